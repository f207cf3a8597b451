// Where a file the drive could not send is kept for the user: a copy that
// will never reach the origin (the folder is gone there, access refused,
// the name refused) or that a crash left half written is moved out of the
// store to <root>/<drive>/<path in the drive>, never over another file,
// and the window is told so it can name the file, the drive and the reason.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace vellora::platform::fp::fuse {

// "~/Vellora Recovered Files"
std::filesystem::path default_recovery_root();

struct RecoveredFile {
  std::string drive;             // the drive's display name
  std::string path;              // the file's place in the drive ("a/b.txt")
  std::string reason;            // why it was not sent, a sentence for the user
  std::filesystem::path saved;   // where the copy is now
};

// Who hears of each kept file besides the log: the extension host sets it
// once at start to the notices the window shows. Called on the keeping
// thread; none: only logged.
void set_recovery_listener(std::function<void(const RecoveredFile&)> listener);

// Moves `copy` (copied when it cannot be moved) to
// <root>/<drive>/<path>, taking "name (2).ext" and so on when that name is
// taken, logs it and tells the listener. The copy is the caller's until this
// answers: on an error it stays where it was.
std::expected<RecoveredFile, int> keep_recovered(const std::filesystem::path& root,
                                                 const std::filesystem::path& copy,
                                                 const std::string& drive, const std::string& path,
                                                 const std::string& reason);

}  // namespace vellora::platform::fp::fuse
