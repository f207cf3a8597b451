/*
 * Rejects reserved names first, then scans for forbidden bytes.
 */
#include "src/storage/mega/valid_name.h"

namespace vellora::mega {

bool valid_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the searched set.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace vellora::mega
