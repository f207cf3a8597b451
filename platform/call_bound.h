// The one bound on the work a drive asks of its origin at once, from the
// presenter's calls through the extension's requests to the drive server's
// connections. Each layer sizes itself from it: the presenter has at most
// this many extension requests of a domain under way and makes a program
// beyond it wait for a slot (interruptibly) rather than fail; the extension
// runs at most this many requests of a domain on threads at once and queues
// the rest; the drive server takes several times as many connections, so
// the extension's never fill it and other clients still get in.
#pragma once

#include <cstddef>

namespace vellora::platform::fp {

inline constexpr std::size_t kCallBound = 64;

}  // namespace vellora::platform::fp
