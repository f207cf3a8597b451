/*
 * Turns the outcome of a file chooser into the JSON text for the page, without touching the
 * toolkit.
 */
#include "platform/dialogs.h"

#include "src/base/json.h"

namespace vellora::platform::dialogs {

std::string chosen_answer(const std::optional<std::vector<std::string>>& paths, bool multiple) {
  if (!paths) return "null";
  if (!multiple) return paths->empty() ? "null" : json::quote(paths->front());
  std::string out = "[";
  // Paths /a and /b give ["/a","/b"]; an empty list gives [].
  for (std::size_t i = 0; i < paths->size(); ++i) out += (i ? "," : "") + json::quote((*paths)[i]);
  return out + "]";
}

}  // namespace vellora::platform::dialogs
