/*
 * Both functions share one process-wide slot per event type, so a later set replaces the listener
 * an earlier one left.
 */
#include "platform/fuse/left_at_origin.h"

#include "platform/fuse/listener.h"

namespace vellora::platform::fp::fuse {

void set_left_at_origin_listener(std::function<void(const LeftAtOrigin&)> call) {
  Listener<LeftAtOrigin>::set(std::move(call));
}

void tell_left_at_origin(const LeftAtOrigin& left) { Listener<LeftAtOrigin>::tell(left); }

}  // namespace vellora::platform::fp::fuse
