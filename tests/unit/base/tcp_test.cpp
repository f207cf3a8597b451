#include "src/base/tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace vellora {
namespace {

// A listening loopback socket of the family on an ephemeral port.
struct Listener {
  UniqueFd fd;
  std::uint16_t port = 0;
};

std::optional<Listener> listen_on(int family) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof *in6;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return std::nullopt;
  if (::listen(fd.get(), 4) != 0) return std::nullopt;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  std::uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                                         : ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return Listener{std::move(fd), port};
}

int nodelay_of(int fd) {
  int on = -1;
  socklen_t len = sizeof on;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return -1;
  return on;
}

// Every client socket of the program comes from this helper; small
// request-answer exchanges (FTP commands, SSH packets) must not wait for
// the peer's delayed acknowledgement.
TEST(Tcp, ClientSocketsSendSmallWritesAtOnce) {
  struct Case {
    const char* host;
    int family;
  } cases[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}, {"localhost", AF_INET}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto listener = listen_on(c.family);
    if (!listener) {
      ASSERT_EQ(c.family, AF_INET6) << "no IPv4 loopback";
      continue;  // a machine without IPv6 loopback
    }
    auto s = tcp::connect(c.host, listener->port);
    if (!s && c.family == AF_INET && std::strcmp(c.host, "localhost") == 0) continue;
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(nodelay_of(s->get()), 1);
  }
}

}  // namespace
}  // namespace vellora
