// The drive's storage refused the connection's sign-in (a password changed,
// a token revoked or expired): its files are kept and tried again, and the
// window is told once, so the user signs in again for that connection. Told
// again only after an upload has landed since (the sign-in mended, then
// refused anew) or at the next start.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace vellora::platform::fp::fuse {

struct SignInNeeded {
  std::string drive;       // the drive's display name
  std::string connection;  // its domain's identifier: the connection's
};

// Who hears of it besides the log: the extension host sets it once at start
// to the notices the window shows. Called on the uploading thread.
void set_sign_in_listener(std::function<void(const SignInNeeded&)> listener);

class SignInWatch {
 public:
  explicit SignInWatch(SignInNeeded drive) : drive_(std::move(drive)) {}
  // An upload's outcome: 0 when it landed, else its errno.
  void heard(int errnum);

 private:
  SignInNeeded drive_;
  std::mutex mu_;
  bool told_ = false;
};

}  // namespace vellora::platform::fp::fuse
