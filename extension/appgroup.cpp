/*
 * Finds the shared group folder under the user's home and decodes the drive list and memory limit
 * from small JSON files in it. drive_info and read_memory_limit_mb fetch the text through
 * read_shared and hand it to their _from counterparts, which touch no files. Failures become an
 * empty optional, false or the default limit.
 */
#include "extension/appgroup.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace vellora::ext {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The shared files are a few hundred bytes; anything far larger is not theirs.
constexpr std::uintmax_t kMaxFileBytes = 4 * 1024 * 1024;

// An empty HOME counts as unset, and the user database is asked instead.
std::optional<std::string> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when there is no entry, leaving result null. pw_dir points into buf,
  // so it is copied before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir && *result->pw_dir)
    return std::string(result->pw_dir);
  return std::nullopt;
}

std::optional<std::string> read_shared(std::string_view name) {
  auto dir = group_dir();
  if (!dir) return std::nullopt;
  fs::path path = *dir / name;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec || size > kMaxFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // If the file shrank after it was measured, the string is cut to what was read. Such a short
  // read sets eof and fail but not bad, so it is still returned.
  out.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<fs::path> group_dir() {
  // The same place the application computes, so both processes agree.
  auto home = home_dir();
  if (!home) return std::nullopt;
  return fs::path(*home) / "Library" / "Group Containers" / std::string(kAppGroup);
}

bool quit_by_user() {
  auto dir = group_dir();
  if (!dir) return false;
  std::error_code ec;
  return fs::exists(*dir / "quit", ec);
}

std::optional<DriveInfo> drive_info_from(std::string_view text, std::string_view domain) {
  // With exceptions off, a syntax error yields a discarded value, which is not an object.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  // Every entry must decode, or the whole list counts as unreadable.
  std::optional<DriveInfo> found;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_object()) return std::nullopt;
    auto name = value.find("name");
    auto url = value.find("url");
    if (name == value.end() || url == value.end() || !name->is_string() || !url->is_string())
      return std::nullopt;
    // The loop goes on after a match, so a malformed entry further on still makes the result none.
    if (key == domain) found = DriveInfo{name->get<std::string>(), url->get<std::string>()};
  }
  return found;
}

std::optional<DriveInfo> drive_info(std::string_view domain) {
  auto text = read_shared("drives.json");
  if (!text) return std::nullopt;
  return drive_info_from(*text, domain);
}

int memory_limit_from(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return kDefaultMemoryMB;
  auto it = doc.find("memory_limit_mb");
  if (it == doc.end() || it->is_null()) return kDefaultMemoryMB;
  std::int64_t mb = 0;
  // The library counts unsigned values as integers too and parses non-negative ones as unsigned,
  // so this branch gets the negatives.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    mb = it->get<std::int64_t>();
  } else if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return kDefaultMemoryMB;  // does not fit the signed integer it is read into
    mb = static_cast<std::int64_t>(u);
  } else {
    return kDefaultMemoryMB;  // a fraction, a text or another type
  }
  // Clamping comes before the cast, so the value fits an int: -5 and 100 give 128, 9000 gives
  // 4096. A number above the signed 64-bit range has already given 512, not 4096.
  if (mb < kMinMemoryMB) return kMinMemoryMB;
  if (mb > kMaxMemoryMB) return kMaxMemoryMB;
  return static_cast<int>(mb);
}

int read_memory_limit_mb() {
  auto text = read_shared("settings.json");
  if (!text) return kDefaultMemoryMB;
  return memory_limit_from(*text);
}

}  // namespace vellora::ext
