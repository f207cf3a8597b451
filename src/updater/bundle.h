// The application bundle on disk: the folder of the running program, the
// sibling staging folder an update is unpacked into, the checks of the new
// program, and the swap of the two folders.
#pragma once

#include <filesystem>
#include <string_view>

#include "src/base/error.h"

namespace vellora::updater {

inline constexpr std::string_view kProgramName = "vellora";

inline constexpr std::string_view kNoTempDir = "failed to create temporary directory";
inline constexpr std::string_view kOtherMount =
    "temp directory is not on the same mount point as the app";
inline constexpr std::string_view kNoBinary = "binary for the current target not found in the archive";
inline constexpr std::string_view kBadBinary = "invalid updater binary format";
inline constexpr std::string_view kMoveFailed = "Failed to move the new app into place";

// The folder that holds the running program (canonical).
Result<std::filesystem::path> running_bundle();

// The bundle folder and its parent must be writable by this user: the update
// never raises privileges, so a folder it cannot change fails here, before
// anything is downloaded or moved.
Result<void> check_writable(const std::filesystem::path& bundle);

// A private (0700) folder beside the bundle, so that the swap is two renames
// on one file system; removed with everything in it unless kept.
class Staging {
 public:
  static Result<Staging> make(const std::filesystem::path& bundle);
  Staging(Staging&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  Staging& operator=(Staging&&) = delete;
  ~Staging();

  const std::filesystem::path& path() const { return path_; }
  // Leaves the folder in place (it holds the previous app after a failed restore).
  void keep() { path_.clear(); }

 private:
  explicit Staging(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Unpacks a gzip-compressed tar archive into the existing folder `into`.
// Entries with an absolute name, a ".." component, a link that points out of
// the folder (judged with every other link followed), or a kind other than
// file, folder and link are refused, and so is writing through a link;
// permission bits beyond 0755 are dropped.
// Answers the new bundle: `into` when it holds the program, else its one
// folder when that holds it (kNoBinary otherwise).
Result<std::filesystem::path> extract(const std::filesystem::path& archive,
                                      const std::filesystem::path& into);

// A regular, executable ELF file for this machine's processor (kBadBinary).
Result<void> check_program(const std::filesystem::path& program);

// bundle -> backup, then fresh -> bundle; when the second rename fails the
// first is undone. kMoveFailed, or the text naming where the previous app was
// left when even that fails.
Result<void> swap(const std::filesystem::path& bundle, const std::filesystem::path& fresh,
                  const std::filesystem::path& backup);

}  // namespace vellora::updater
