/*
 * Takes the memory limit from the shared settings copy, reading the file at each call. A file or
 * text that cannot be used gives the default, while a number out of range moves to the nearest
 * bound.
 */
#include "src/appgroup/memory_limit.h"

#include <optional>

#include "src/appgroup/folder.h"
#include "src/base/json.h"

namespace vellora::appgroup {

namespace {

constexpr std::string_view kFileName = "settings.json";

// The part of the settings copy the extension reads.
struct SharedSettings {
  std::optional<std::int64_t> memory_limit_mb;
};

constexpr json::Field<SharedSettings> kFields[] = {
    {"memory_limit_mb", false,
     [](json::Reader& r, SharedSettings& s) {
       return json::unless_null(r, [&] { return json::store(r.i64(), s.memory_limit_mb); });
     }},
};

}  // namespace

std::filesystem::path shared_settings_path() { return group_dir() / kFileName; }

int memory_limit_from(std::string_view text) {
  SharedSettings shared;
  auto read = json::read_document(text, false, [&](json::Reader& r) {
    return json::read_record(r, "struct Shared", kFields, shared, json::Reader::Form::map);
  });
  if (!read || !shared.memory_limit_mb) return static_cast<int>(kDefaultMemoryMb);
  // Kept in 64 bits until the bounds are checked, so the casts cannot overflow: -5 gives 128, 300
  // stays 300 and 9000 gives 4096.
  const std::int64_t mb = *shared.memory_limit_mb;
  if (mb < kMinMemoryMb) return static_cast<int>(kMinMemoryMb);
  if (mb > kMaxMemoryMb) return static_cast<int>(kMaxMemoryMb);
  return static_cast<int>(mb);
}

int read_memory_limit_mb() {
  auto text = read_group_file(kFileName);
  if (!text) return static_cast<int>(kDefaultMemoryMb);
  return memory_limit_from(*text);
}

}  // namespace vellora::appgroup
