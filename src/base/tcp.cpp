#include "src/base/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cerrno>
#include <memory>

#include "src/base/util.h"

namespace vellora::tcp {

std::expected<UniqueFd, int> connect_address(const sockaddr* address, socklen_t length) {
  UniqueFd s(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return std::unexpected(errno);
  // The protocols spoken over these sockets send small requests and wait
  // for the answer; Nagle's algorithm would hold a request back until the
  // peer's delayed acknowledgement (40 ms) of the one before.
  if (address->sa_family == AF_INET || address->sa_family == AF_INET6) {
    int on = 1;
    (void)::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  if (::connect(s.get(), address, length) == 0) return s;
  if (errno != EINTR) return std::unexpected(errno);
  // An interrupted connect goes on in the background; calling connect again
  // would only say so. Wait for it to finish and read its outcome.
  pollfd p{s.get(), POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(errno);
  if (err != 0) return std::unexpected(err);
  return s;
}

std::expected<UniqueFd, ConnectFailure> connect(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    std::string why = rc == EAI_SYSTEM ? util::last_os_error() : ::gai_strerror(rc);
    return std::unexpected(ConnectFailure{ConnectFailure::Stage::Lookup, std::move(why), 0});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  int last_error = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    auto s = connect_address(a->ai_addr, a->ai_addrlen);
    if (s) return std::move(*s);
    last_error = s.error();
  }
  if (last_error == 0) return std::unexpected(ConnectFailure{ConnectFailure::Stage::NoAddress, {}, 0});
  return std::unexpected(
      ConnectFailure{ConnectFailure::Stage::Connect, util::os_error(last_error), last_error});
}

}  // namespace vellora::tcp
