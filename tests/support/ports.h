// Loopback ports for test peers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace vellora::test {

// A port on 127.0.0.1 that was free a moment ago (the kernel's choice); 0
// when none could be had. Someone else may take it before the peer binds it:
// a launcher that sees "Address already in use" picks again.
std::uint16_t pick_free_port();

// True once something accepts TCP connections on 127.0.0.1:port. A plain
// connect, so that it counts as no request to the server.
bool port_accepts(std::uint16_t port);

// Starts a server on a free port: calls `start` with a fresh port until it
// succeeds, fails for another reason than the port being taken meanwhile
// ("address already in use" in its sentence), or five ports were tried.
// The port it succeeded on, or the last failure.
std::expected<std::uint16_t, std::string> start_on_free_port(
    const std::function<std::expected<void, std::string>(std::uint16_t port)>& start);

}  // namespace vellora::test
