#include "platform/fuse/left_at_origin.h"

#include <memory>
#include <mutex>

namespace vellora::platform::fp::fuse {

namespace {

struct Listener {
  std::mutex mu;
  std::shared_ptr<const std::function<void(const LeftAtOrigin&)>> call;
};

Listener& listener() {
  static auto* l = new Listener;  // a settling pass may still end while the process exits
  return *l;
}

}  // namespace

void set_left_at_origin_listener(std::function<void(const LeftAtOrigin&)> call) {
  auto& l = listener();
  std::lock_guard lock(l.mu);
  l.call = call ? std::make_shared<const std::function<void(const LeftAtOrigin&)>>(std::move(call)) : nullptr;
}

void tell_left_at_origin(const LeftAtOrigin& left) {
  std::shared_ptr<const std::function<void(const LeftAtOrigin&)>> call;
  {
    auto& l = listener();
    std::lock_guard lock(l.mu);
    call = l.call;
  }
  if (call) (*call)(left);
}

}  // namespace vellora::platform::fp::fuse
