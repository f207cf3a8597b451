// What the Drive's files share: the answers of the extension as values,
// the errno of an error, times, and moving files into the store.
#pragma once

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileprovider_types.h"
#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

namespace fs = std::filesystem;


// The identifier an inode takes when it stays with the readers of an older
// version of its item.
inline constexpr std::string_view kOlderIdPrefix = "older-";

// What a rename moves a replaced target to until the move is done.
inline constexpr std::string_view kAsidePrefix = ".vellora-replaced-";
// The journal's record of a target set aside, until the rename is done or undone.
inline constexpr std::string_view kAsideKey = "aside:";
// The journal's record of a file a rename sent over another, until it is
// removed at the origin (or found not to be removed).
inline constexpr std::string_view kGoneKey = "gone:";
// A name the drive itself set aside: programs never see it (its removal may
// come after the rename's answer, and a listing had meanwhile has it).
inline bool is_aside_name(std::string_view name) { return name.starts_with(kAsidePrefix); }
// The journal's key of the target set aside under `hidden` (an aside name).
inline std::string aside_key_of(std::string_view hidden) {
  return std::string(kAsideKey) + std::string(hidden.substr(kAsidePrefix.size()));
}

struct ItemAnswer {
  std::optional<Item> item;
  std::optional<Error> error;
};
struct FetchAnswer {
  std::optional<fs::path> file;
  std::optional<Item> item;
  std::optional<Error> error;
};

inline int errno_or(const std::optional<Error>& e, int fallback = EIO) { return e ? errno_of(*e) : fallback; }

inline timespec timespec_of(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    --ts.tv_sec;
  }
  return ts;
}

inline SystemTime time_of(const timespec& ts) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                     std::chrono::nanoseconds(ts.tv_nsec)));
}

inline std::string extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot + 1));
}

// Puts a file of the extension's into the store: moved when it can be,
// copied otherwise; 0 or the errno (ENOSPC when the disk is full).
inline int adopt_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  std::error_code ec;
  if (int err = util::copy_file(from, to)) {
    fs::remove(to, ec);
    return err;
  }
  fs::remove(from, ec);
  return 0;
}

inline int copy_into(const fs::path& from, const fs::path& to) { return util::copy_file(from, to); }


}  // namespace vellora::platform::fp::fuse
