#include "bench/splice_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "davserver/http_util.h"
#include "src/base/tcp.h"
#include "src/base/unique_fd.h"
#include "src/base/util.h"

namespace vellora::bench {

namespace {

constexpr std::size_t kPipeSize = 1 << 20;

bool send_all(int fd, std::string_view bytes) { return util::write_all(fd, bytes) == 0; }

// Reads until the end of a message head; `buffer` keeps what came after it.
std::optional<std::string> read_head(int fd, std::string& buffer) {
  char piece[16384];
  for (;;) {
    if (auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      return head;
    }
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(piece, static_cast<std::size_t>(n));
  }
}

std::optional<std::uint64_t> content_length(std::string_view raw_head) {
  const std::string head = dav::lower_ascii(raw_head);
  auto at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  at = head.find_first_not_of(' ', at + 17);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(head.data() + at, head.data() + head.size(), n);
  if (ec != std::errc{}) return std::nullopt;
  return n;
}

// Moves count bytes from one socket to the other through a pipe.
bool splice_body(int from, int to, std::uint64_t count) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  UniqueFd in(p[0]), out(p[1]);
  ::fcntl(out.get(), F_SETPIPE_SZ, static_cast<int>(kPipeSize));  // a smaller pipe only costs calls
  while (count > 0) {
    ssize_t got = ::splice(from, nullptr, out.get(), nullptr,
                           static_cast<std::size_t>(std::min<std::uint64_t>(count, kPipeSize)), SPLICE_F_MOVE);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    count -= static_cast<std::uint64_t>(got);
    for (ssize_t left = got; left > 0;) {
      ssize_t sent = ::splice(in.get(), nullptr, to, nullptr, static_cast<std::size_t>(left),
                              SPLICE_F_MOVE | (count > 0 ? SPLICE_F_MORE : 0));
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      left -= sent;
    }
  }
  return true;
}

// One request: forwarded on a connection of its own, the answer's head
// passed on as it came, then the body spliced.
bool relay_one(int client, const std::string& request_head, std::uint16_t upstream) {
  const auto line_end = request_head.find("\r\n");
  const std::string_view line(request_head.data(), line_end);
  if (!line.starts_with("GET ")) {
    send_all(client, "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }
  const auto target_end = line.find(' ', 4);
  if (target_end == std::string_view::npos) return false;
  auto up = tcp::connect("127.0.0.1", upstream);
  if (!up) return false;
  const std::string forward = "GET " + std::string(line.substr(4, target_end - 4)) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(upstream) + "\r\n\r\n";
  if (!send_all(up->get(), forward)) return false;
  std::string body;
  auto head = read_head(up->get(), body);
  if (!head) return false;
  auto length = content_length(*head);
  if (!length || body.size() > *length) return false;
  if (!send_all(client, *head) || !send_all(client, body)) return false;
  return splice_body(up->get(), client, *length - body.size());
}

}  // namespace

struct SpliceRelay::State {
  UniqueFd listener;
  std::uint16_t port = 0;
  std::uint16_t upstream = 0;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::vector<int> clients;  // open, for the destructor to end
  std::vector<std::thread> threads;
  std::thread acceptor;

  void serve(UniqueFd client) {
    // Writing or splicing to a closed socket raises SIGPIPE; the failure is enough.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::string buffer;
    while (auto head = read_head(client.get(), buffer)) {
      if (!relay_one(client.get(), *head, upstream)) break;
    }
    std::lock_guard lock(mutex);
    std::erase(clients, client.get());
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mutex);
      clients.push_back(fd);
      threads.emplace_back([this, fd] { serve(UniqueFd(fd)); });
    }
  }
};

SpliceRelay::SpliceRelay(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<SpliceRelay>, std::string> SpliceRelay::start(std::uint16_t upstream_port) {
  auto state = std::make_unique<State>();
  state->upstream = upstream_port;
  state->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->listener) return std::unexpected("socket: " + util::last_os_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(state->listener.get(), 64) != 0 ||
      ::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return std::unexpected("listen: " + util::last_os_error());
  state->port = ntohs(address.sin_port);
  State* s = state.get();
  state->acceptor = std::thread([s] { s->accept_loop(); });
  return std::unique_ptr<SpliceRelay>(new SpliceRelay(std::move(state)));
}

SpliceRelay::~SpliceRelay() {
  state_->stopping = true;
  ::shutdown(state_->listener.get(), SHUT_RDWR);  // wakes accept()
  state_->acceptor.join();
  {
    std::lock_guard lock(state_->mutex);
    for (int fd : state_->clients) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : state_->threads) t.join();
}

std::string SpliceRelay::origin() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

}  // namespace vellora::bench
