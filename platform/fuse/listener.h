// One process-wide listener of a kind of event the drive tells besides its
// log (the extension host sets it once at start to the window's notices).
// Kept alive past exit: a drive's thread may still tell while the process ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace vellora::platform::fp::fuse {

template <class Event>
class Listener {
 public:
  using Call = std::function<void(const Event&)>;
  static void set(Call call) {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    s.call = call ? std::make_shared<const Call>(std::move(call)) : nullptr;
  }
  // Tells the listener, if any, outside the lock.
  static void tell(const Event& event) {
    std::shared_ptr<const Call> call;
    {
      auto& s = slot();
      std::lock_guard lock(s.mu);
      call = s.call;
    }
    if (call) (*call)(event);
  }

 private:
  struct Slot {
    std::mutex mu;
    std::shared_ptr<const Call> call;
  };
  static Slot& slot() {
    static auto* s = new Slot;
    return *s;
  }
};

}  // namespace vellora::platform::fp::fuse
