/*
 * Turns upload outcomes into one log line and one listener call per run of refused sign-ins, which
 * a success ends.
 */
#include "platform/fuse/sign_in_notice.h"

#include "platform/fuse/failure_class.h"
#include "platform/fuse/listener.h"
#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

void set_sign_in_listener(std::function<void(const SignInNeeded&)> call) {
  Listener<SignInNeeded>::set(std::move(call));
}

void SignInWatch::heard(int errnum) {
  const bool refused = errnum != 0 && failure_class(errnum) == FailureClass::credentials;
  {
    std::lock_guard lock(mu_);
    // Other failures leave the flag alone: refused, timed out, refused tells once.
    if (errnum == 0) told_ = false;
    if (!refused || told_) return;
    told_ = true;
  }
  util::log("drive: the server refused the sign-in of \"" + drive_.drive +
            "\"; its files are kept until the connection signs in again");
  // Told with mu_ released, so a listener may call heard() without deadlocking on it.
  Listener<SignInNeeded>::tell(drive_);
}

}  // namespace vellora::platform::fp::fuse
