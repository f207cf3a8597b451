/*
 * Finds loopback ports by binding to port 0 and lets a launcher try again when another process
 * takes the port in between. start_on_free_port() draws a new port for each attempt and hands it
 * to the caller's launcher, while port_accepts() is a separate probe that connects and closes at
 * once.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace vellora::test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

std::uint16_t pick_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  auto a = loopback(0);
  std::uint16_t port = 0;
  socklen_t len = sizeof a;
  // Port 0 asks the kernel to choose, and getsockname() then puts the choice into a, in network
  // byte order. If either call fails, port stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto a = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::expected<std::uint16_t, std::string> start_on_free_port(
    const std::function<std::expected<void, std::string>(std::uint16_t port)>& start) {
  std::string last = "no free port";
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = pick_free_port();
    // A failed pick uses up one of the five attempts and leaves the last message as it was.
    if (port == 0) continue;
    auto started = start(port);
    if (started) return port;
    last = started.error();
    std::string lower = last;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Only a port lost to someone else is worth another try, so other failures end the loop at
    // once.
    if (lower.find("address already in use") == std::string::npos) break;
  }
  return std::unexpected(last);
}

}  // namespace vellora::test
