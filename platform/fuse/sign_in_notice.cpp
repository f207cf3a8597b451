#include "platform/fuse/sign_in_notice.h"

#include <memory>

#include "platform/fuse/failure_class.h"
#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

namespace {

struct Listener {
  std::mutex mu;
  std::shared_ptr<const std::function<void(const SignInNeeded&)>> call;
};

Listener& listener() {
  static Listener l;
  return l;
}

}  // namespace

void set_sign_in_listener(std::function<void(const SignInNeeded&)> call) {
  auto& l = listener();
  std::lock_guard lock(l.mu);
  l.call = call ? std::make_shared<const std::function<void(const SignInNeeded&)>>(std::move(call)) : nullptr;
}

void SignInWatch::heard(int errnum) {
  const bool refused = errnum != 0 && failure_class(errnum) == FailureClass::credentials;
  {
    std::lock_guard lock(mu_);
    if (errnum == 0) told_ = false;
    if (!refused || told_) return;
    told_ = true;
  }
  util::log("drive: the server refused the sign-in of \"" + drive_.drive +
            "\"; its files are kept until the connection signs in again");
  std::shared_ptr<const std::function<void(const SignInNeeded&)>> call;
  {
    auto& l = listener();
    std::lock_guard lock(l.mu);
    call = l.call;
  }
  if (call) (*call)(drive_);
}

}  // namespace vellora::platform::fp::fuse
