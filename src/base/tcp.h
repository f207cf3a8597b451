// Blocking TCP connections for the providers that speak their own protocol
// over a socket (FTP, SFTP): resolving a host and connecting to the first
// address that takes the connection. No time-outs of their own.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <string>

#include "src/base/unique_fd.h"

namespace vellora::tcp {

struct ConnectFailure {
  enum class Stage { Lookup, NoAddress, Connect };
  Stage stage = Stage::Connect;
  // Lookup: the resolver's description; Connect: the system's description
  // of the last attempt's error; NoAddress: empty.
  std::string text;
  int errnum = 0;  // Connect: the last attempt's errno
};

// A stream socket connected to one address (close-on-exec, TCP_NODELAY for
// IP addresses), or connect's errno; an interrupted connect is waited out.
std::expected<UniqueFd, int> connect_address(const sockaddr* address, socklen_t length);

// Resolves host and port (any address family) and tries the addresses in
// the resolver's order until one takes the connection.
std::expected<UniqueFd, ConnectFailure> connect(const std::string& host, std::uint16_t port);

}  // namespace vellora::tcp
