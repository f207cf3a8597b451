/*
 * Keeps one number, the memory limit in MB, in a JSON file of the data directory, in a shared copy
 * in the app-group folder and in an atomic that the process reads. A change runs through
 * set_settings: parse, check the range, write the file, then apply_and_share, so a failed write
 * leaves the live value and the copy untouched. Reading back through load is lenient instead and
 * always yields a usable limit.
 */
#include "src/config/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/memory.h"
#include "src/config/config.h"
#include "src/appgroup/folder.h"
#include "src/appgroup/memory_limit.h"
#include "src/base/json.h"
#include "src/base/text.h"
#include "src/base/util.h"

namespace vellora::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "settings.json";

using appgroup::kDefaultMemoryMb;
using appgroup::kMaxMemoryMb;
using appgroup::kMinMemoryMb;

// Written only on the main thread; a single aligned word, read anywhere.
std::atomic<std::uint32_t> g_live_limit{kDefaultMemoryMb};

// The initial value is what a record without the member yields, since read_settings starts from a
// fresh object.
struct SettingsFile {
  std::uint32_t memory_limit_mb = kDefaultMemoryMb;
};

constexpr json::Field<SettingsFile> kFields[] = {
    {"memory_limit_mb", false,
     [](json::Reader& r, SettingsFile& s) { return json::store(r.u32(), s.memory_limit_mb); }},
};

std::string limit_object(std::uint32_t limit_mb) {
  return "{\"memory_limit_mb\":" + std::to_string(limit_mb) + "}";
}

}  // namespace

std::uint32_t load(const fs::path& data_dir) {
  auto text = util::read_file(data_dir / kFileName);
  // Missing, unreadable or not UTF-8: the default, silently; the file is only
  // written once the user changes the setting.
  if (!text || !text::is_valid_utf8(*text)) return kDefaultMemoryMb;
  auto value = read_settings(*text);
  if (!value) {
    util::log_raw(std::string("vellora settings: ") + kFileName +
                  " unreadable, using defaults: " + value.error());
    return kDefaultMemoryMb;
  }
  // A stored number outside the range is pulled to the nearer bound, not refused: 64 loads as 128
  // and 9000 as 4096. The file keeps its own number.
  return std::clamp(*value, kMinMemoryMb, kMaxMemoryMb);
}

void apply_and_share(std::uint32_t limit_mb) {
  // Stored first and as given, so the limit holds in this process even when sharing fails; the
  // range is the caller's duty.
  g_live_limit.store(limit_mb);
  const std::string text = to_json(limit_mb);
  Status shared = appgroup::ensure_group_dir();
  if (shared) shared = config::write_atomic(appgroup::shared_settings_path(), text);
  if (!shared)
    util::log_raw("vellora settings: could not share them with the Finder extension: " +
                  shared.error());
}

std::string to_json(std::uint32_t limit_mb) {
  return "{\n  \"memory_limit_mb\": " + std::to_string(limit_mb) + "\n}";
}

// Does not check the range: load clamps the result, while set_settings refuses it.
std::expected<std::uint32_t, std::string> read_settings(std::string_view text) {
  SettingsFile file;
  auto read = json::read_document(
      text, true, [&](json::Reader& r) { return json::read_record(r, "struct Settings", kFields, file); });
  if (!read) return std::unexpected(read.error());
  return file.memory_limit_mb;
}

std::uint32_t live_limit_mb() { return g_live_limit.load(); }

// For example, 1572864 bytes leave a remainder of exactly 524288 and give 2, while one byte less
// gives 1.
std::uint64_t footprint_mb(std::uint64_t bytes) {
  // Written so that it cannot overflow near the top of the range.
  return bytes / 1048576 + (bytes % 1048576 >= 524288 ? 1 : 0);
}

std::string get_settings() { return limit_object(load(config::data_dir())); }

std::expected<std::string, std::string> set_settings(std::string_view argument_json) {
  auto value = read_settings(argument_json);
  if (!value) return std::unexpected(value.error());
  if (*value < kMinMemoryMb || *value > kMaxMemoryMb)
    return std::unexpected("The memory limit must be between " + std::to_string(kMinMemoryMb) +
                           " and " + std::to_string(kMaxMemoryMb) + " MB.");
  if (auto written = config::write_atomic(config::data_dir() / kFileName, to_json(*value));
      !written)
    return std::unexpected(written.error());
  apply_and_share(*value);
  return limit_object(*value);
}

std::string memory_usage_text(std::optional<std::uint64_t> footprint_bytes, std::uint32_t limit_mb) {
  // Without a measurement the member is a bare JSON null, distinct from a footprint that rounds to
  // 0.
  std::string app = footprint_bytes ? std::to_string(footprint_mb(*footprint_bytes)) : "null";
  return "{\"app_mb\":" + app + ",\"limit_mb\":" + std::to_string(limit_mb) + "}";
}

std::string memory_usage() {
  return memory_usage_text(platform::footprint_bytes(), live_limit_mb());
}

}  // namespace vellora::settings
