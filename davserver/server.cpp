#include "davserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "davserver/handler.h"
#include "davserver/http_util.h"
#include "src/base/http_date.h"
#include "src/base/unique_fd.h"

namespace vellora::dav {
namespace {

namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

// The largest request head accepted (408 KiB).
constexpr std::size_t kHeadLimit = 417792;
// A body the handler left unread is read and dropped up to this size so that
// the connection can serve the next request; a longer one ends it.
constexpr std::size_t kDrainLimit = 1024 * 1024;
// What one read of a request body may take from the socket.
constexpr std::size_t kBodyReadSize = 256 * 1024;
// Body bytes up to this many go out in one write with the head: copying
// them costs less than a second write and a second wake-up of the client.
constexpr std::size_t kJoinedBody = 64 * 1024;
// After the last response of a connection, what the client still sends is
// read and dropped for a short while, so that closing does not reset the
// connection before the client has read that response.
constexpr int kLingerMillis = 2000;

std::string errno_text(int e) { return std::strerror(e); }

// A connected socket as Beast's synchronous stream.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (deadline_ && !wait_readable(ec)) return 0;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends all of data; false with errno's text in error on failure.
  bool write_all(std::string_view data, std::string& error) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno_text(errno);
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends span.count bytes of span.fd from span.offset; false with the
  // failure's text in error.
  bool send_file(const FileSpan& span, std::string& error) {
    off_t offset = static_cast<off_t>(span.offset);
    std::size_t left = span.count;
    while (left > 0) {
      ssize_t n = ::sendfile(fd_, span.fd, &offset, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno_text(errno);
        return false;
      }
      if (n == 0) {
        error = "the file ended before the bytes to send";
        return false;
      }
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd() const { return fd_; }

  // Reads after this time fail with timed_out; none: reads wait for ever.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }

  // Waits until the client sends something (or closes); false when the
  // connection failed.
  bool wait_for_data() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, -1);
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0;
    }
  }

 private:
  bool wait_readable(error_code& ec) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      *deadline_ - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        ec = net::error::timed_out;
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
      if (rc > 0) return true;
    }
  }

  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

std::string format_peer(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

// Binds a listening socket on the loopback address of the family.
std::expected<UniqueFd, std::string> listen_on(int family, std::uint16_t port) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(errno_text(errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (family == AF_INET6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(errno_text(errno));
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Reads and drops what the client still sends, for a short while, after our
// side has finished sending.
void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  std::size_t total = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMillis);
  while (total < kDrainLimit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

// A request parser that keeps the head in our own form (no limit per field,
// only on the whole head) and copies body bytes into the caller's buffer.
class RequestParser final : public http::basic_parser<true> {
 public:
  Request request;
  int version = 11;

  // Where the next body bytes go; read_body() resets it for every piece.
  void set_output(char* out, std::size_t size) {
    out_ = out;
    left_ = size;
  }
  std::size_t left() const { return left_; }

 private:
  void on_request_impl(http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int v, error_code&) override {
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_field_impl(http::field, boost::beast::string_view name,
                     boost::beast::string_view value, error_code&) override {
    request.headers.emplace_back(lower_ascii(std::string_view(name.data(), name.size())),
                                 std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(boost::beast::string_view body, error_code& ec) {
    std::size_t n = std::min(body.size(), left_);
    // Bytes received straight into the output are already in place.
    if (n > 0 && out_ != body.data()) std::memcpy(out_, body.data(), n);
    out_ += n;
    left_ -= n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }

  char* out_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  Handler handler;  // holds the filesystem: connections keep it alive
  ServerOptions options;
  std::string prefix_text;  // "/tok" or ""
  UniqueFd v4;
  UniqueFd v6;
  bool has_v6 = false;
  std::uint16_t port = 0;
  UniqueFd wake;
  std::thread acceptor;
  std::mutex stop_mutex;
  bool stopped = false;

  struct Conn {
    int fd = -1;
    // Has made a request below the prefix: may idle between requests and
    // is never ended to make room.
    bool proven = false;
    // Waiting for (or reading) a request head rather than serving one.
    bool in_head = true;
    bool evicted = false;
  };
  mutable std::mutex conn_mutex;
  std::condition_variable conn_cv;
  std::map<std::uint64_t, Conn> connections;  // by id: the oldest first
  std::uint64_t next_id = 0;

  Core(std::shared_ptr<FileSystem> f, ServerOptions o)
      : handler(std::move(f), o.path_prefix), options(std::move(o)) {
    for (const auto& s : handler.prefix()) prefix_text += "/" + encode_segment(s);
  }

  void emit(const ServerEvent& e) const {
    if (options.on_event) options.on_event(e);
  }
  // False when nobody hears events: none need be made.
  bool listened() const { return static_cast<bool>(options.on_event); }

  void accept_loop();
  // Ends the oldest connection that has made no request below the prefix
  // and is waiting for a head; false when there is none. conn_mutex held.
  bool evict_one();
  void set_state(std::uint64_t id, bool in_head, bool proven);
  bool is_proven(std::uint64_t id) const;
  void serve(std::uint64_t id, int fd, std::string peer);
  void serve_requests(std::uint64_t id, int fd, FdStream& stream,
                      boost::beast::flat_buffer& buffer, const std::string& peer,
                      std::optional<std::string>& error);
  void stop();
};

namespace {

// One request on a connection, as the handler sees it.
// Watches a connection for its client's hang-up while a request is worked
// on, without reading from it (a next request's bytes stay where they are).
class HangUpWatch {
 public:
  explicit HangUpWatch(int fd) : wake_(::eventfd(0, EFD_CLOEXEC)) {
    if (wake_.get() < 0) return;
    thread_ = std::thread([this, fd] {
      for (;;) {
        pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake_.get(), POLLIN, 0}};
        const int rc = ::poll(p, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || p[1].revents != 0) return;
        if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          gone_.request_stop();
          return;
        }
      }
    });
  }
  ~HangUpWatch() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;
  std::stop_token gone() const { return gone_.get_token(); }

 private:
  UniqueFd wake_;
  std::stop_source gone_;
  std::thread thread_;
};

class ConnExchange final : public Exchange {
 public:
  ConnExchange(const Server::Core& core, FdStream& stream, boost::beast::flat_buffer& buffer,
               RequestParser& parser, const std::string& peer)
      : core_(core), stream_(stream), buffer_(buffer), parser_(parser), req_(parser.request),
        peer_(peer), start_(std::chrono::steady_clock::now()) {
    auto expect = req_.header("expect");
    expect_continue_ = parser_.version >= 11 && expect &&
                       lower_ascii(trim(*expect)) == "100-continue";
    keep_alive_ = parser_.keep_alive();
    http10_ = parser_.version < 11;
  }

  const Request& request() const override { return req_; }
  bool body_pending() const override { return !parser_.is_done(); }

  std::expected<std::size_t, std::string> read_body(char* buf, std::size_t size) override {
    if (failed()) return std::unexpected(*error_);
    if (parser_.is_done() || size == 0) return 0;
    // The buffer reads as much as it has room for; left at the size of the
    // head it would take a body in 512-byte reads.
    if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      std::string e;
      if (!stream_.write_all("HTTP/1.1 100 Continue\r\n\r\n", e)) return fail(e);
    }
    for (;;) {
      parser_.set_output(buf, size);
      error_code ec;
      // A plain body with nothing read ahead is received straight into the
      // caller's buffer; the parser then only counts it.
      if (buffer_.size() == 0 && !parser_.chunked()) {
        if (auto remaining = parser_.content_length_remaining(); remaining && *remaining > 0) {
          const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, *remaining));
          const std::size_t got = stream_.read_some(net::mutable_buffer(buf, want), ec);
          if (ec == net::error::eof) parser_.put_eof(ec);
          if (!ec) parser_.put(net::const_buffer(buf, got), ec);
          if (ec) return fail(ec.message());
          return got;
        }
      }
      http::read(stream_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return fail(ec.message());
      std::size_t n = size - parser_.left();
      if (n > 0 || parser_.is_done()) return n;
    }
  }

  bool send_head(ResponseHead head) override {
    auto out = head_bytes(std::move(head));
    return out && write_out(*out);
  }

  bool send_head_with(ResponseHead head, std::string_view first) override {
    auto out = head_bytes(std::move(head));
    if (!out) return false;
    if (first.empty()) return write_out(*out);
    if (chunked_ || first.size() > kJoinedBody) return write_out(*out) && send_body(first);
    out->append(first);
    return write_out(*out);
  }

  // The head as sent, after the request's body was dealt with; none when
  // the connection failed or a head went out already.
  std::optional<std::string> head_bytes(ResponseHead head) {
    if (failed() || head_sent_) return std::nullopt;
    head_sent_ = true;
    close_ = close_ || head.close || !keep_alive_;
    if (!close_ && !parser_.is_done()) {
      // The client must not be left waiting for a 100 that will never come,
      // and an unread body must go before the next request can be read.
      if (expect_continue_ && !continue_sent_) {
        close_ = true;
      } else {
        char scratch[16384];
        std::size_t total = 0;
        while (!parser_.is_done() && total <= kDrainLimit) {
          auto n = read_body(scratch, sizeof scratch);
          if (!n) return std::nullopt;
          total += *n;
        }
        if (!parser_.is_done()) close_ = true;
      }
    }

    std::string out = "HTTP/1.1 " + std::to_string(head.status) + " " +
                      std::string(reason_phrase(head.status)) + "\r\n";
    out += "date: " + http_date::format(std::chrono::system_clock::now()) + "\r\n";
    for (const auto& [name, value] : head.headers) out += name + ": " + value + "\r\n";
    if (head.chunked) {
      chunked_ = !http10_;
      // An HTTP/1.0 client learns the end of the body from the closing.
      if (http10_) close_ = true;
    }
    if (chunked_)
      out += "transfer-encoding: chunked\r\n";
    else if (head.content_length)
      out += "content-length: " + std::to_string(*head.content_length) + "\r\n";
    if (close_)
      out += "connection: close\r\n";
    else if (http10_)
      out += "connection: keep-alive\r\n";
    out += "\r\n";

    if (core_.listened()) {
      ServerEvent ev;
      ev.kind = ServerEvent::Kind::request;
      ev.peer = peer_;
      ev.method = req_.method;
      ev.path = target_path(req_.target).value_or(req_.target);
      ev.status = head.status;
      auto elapsed = std::chrono::steady_clock::now() - start_;
      ev.elapsed = std::max(std::chrono::nanoseconds(0),
                            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
      core_.emit(ev);
    }
    return out;
  }

  bool write_out(std::string_view bytes) {
    std::string e;
    if (stream_.write_all(bytes, e)) return true;
    fail(e);
    return false;
  }

  bool send_body(std::string_view data) override {
    if (failed()) return false;
    if (chunked_ && data.empty()) return true;  // an empty chunk would end the body
    std::string e;
    bool ok = true;
    if (chunked_) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      ok = stream_.write_all(std::string_view(size, static_cast<std::size_t>(n)), e) &&
           stream_.write_all(data, e) && stream_.write_all("\r\n", e);
    } else {
      ok = stream_.write_all(data, e);
    }
    if (!ok) {
      fail(e);
      return false;
    }
    return true;
  }

  bool send_file(const FileSpan& span) override {
    if (failed()) return false;
    if (chunked_) {
      fail("a file is sent only as a body of known length");
      return false;
    }
    // The kernel copies from the page cache to the socket.
    std::string e;
    if (stream_.send_file(span, e)) return true;
    fail(e);
    return false;
  }

  bool end_body() override {
    if (failed()) return false;
    if (!chunked_) return true;
    chunked_ = false;
    std::string e;
    if (!stream_.write_all("0\r\n\r\n", e)) {
      fail(e);
      return false;
    }
    return true;
  }

  void abort() override {
    close_ = true;
    aborted_ = true;
  }

  // Watched from the first ask until the exchange ends.
  std::stop_token client_gone() override {
    if (!watch_) watch_.emplace(stream_.fd());
    return watch_->gone();
  }

  bool failed() const { return error_.has_value(); }
  // Why the connection has to end in error, if it does.
  std::optional<std::string> error() const {
    if (error_) return error_;
    if (aborted_) return std::string("response body ended early");
    return std::nullopt;
  }
  bool head_sent() const { return head_sent_; }
  // A chunked body the handler left unfinished cannot be completed.
  bool body_unfinished() const { return chunked_; }
  bool close() const { return close_; }

 private:
  std::unexpected<std::string> fail(std::string e) {
    if (!error_) error_ = std::move(e);
    close_ = true;
    return std::unexpected(*error_);
  }

  const Server::Core& core_;
  FdStream& stream_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  const Request& req_;
  const std::string& peer_;
  std::chrono::steady_clock::time_point start_;
  bool expect_continue_ = false;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool continue_sent_ = false;
  bool head_sent_ = false;
  bool close_ = false;
  bool aborted_ = false;
  bool chunked_ = false;  // a chunked body has been started and not ended
  std::optional<std::string> error_;
  std::optional<HangUpWatch> watch_;
};

}  // namespace

void Server::Core::serve_requests(std::uint64_t id, int fd, FdStream& stream,
                                  boost::beast::flat_buffer& buffer, const std::string& peer,
                                  std::optional<std::string>& error) {
  for (;;) {
    RequestParser parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);
    error_code ec;
    set_state(id, true, false);
    // A proven connection may idle; the clock starts with the head's first
    // byte. Any other has the time-out from now.
    if (is_proven(id) && buffer.size() == 0 && !stream.wait_for_data()) break;
    stream.set_deadline(std::chrono::steady_clock::now() + options.head_timeout);
    http::read_header(stream, buffer, parser, ec);
    stream.set_deadline(std::nullopt);
    if (ec == net::error::timed_out) {
      error = "request head timed out";
      break;
    }
    if (ec) {
      if (ec == http::error::end_of_stream) break;
      bool http_error = ec.category() == http::make_error_code(http::error::bad_target).category();
      if (http_error && ec != http::error::partial_message) {
        // A head that cannot be read gets a last answer before the end.
        bool too_large = ec == http::error::header_limit || ec == http::error::buffer_overflow;
        int status = too_large ? 431 : 400;
        std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                          std::string(reason_phrase(status)) +
                          "\r\ndate: " + http_date::format(std::chrono::system_clock::now()) +
                          "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
        std::string ignored;
        if (stream.write_all(out, ignored)) linger_close(fd);
      }
      error = ec.message();
      break;
    }

    {
      auto raw = target_path(parser.request.target);
      bool below = raw && *raw != "*" &&
                   resolve_path(*raw, handler.prefix()).outcome == ResolvedPath::Outcome::ok;
      set_state(id, false, below);
    }
    ConnExchange ex(*this, stream, buffer, parser, peer);
    try {
      handler.handle(ex);
    } catch (const std::exception&) {
      // A throwing filesystem (or an allocation failure) ends this
      // connection, never the process.
      if (ex.head_sent())
        ex.abort();
      else
        ex.send_head({500, {}, 0, true});
    }
    if (!ex.head_sent() && !ex.failed()) {
      ResponseHead head{500, {}, 0, true};
      ex.send_head(std::move(head));
    }
    if (ex.body_unfinished()) ex.abort();
    if (ex.error()) {
      error = ex.error();
      break;
    }
    if (ex.close()) {
      linger_close(fd);
      break;
    }
  }
}

void Server::Core::serve(std::uint64_t id, int fd, std::string peer) {
  // sendfile cannot be told MSG_NOSIGNAL: on this connection's own thread a
  // client that went away fails the call instead of ending the process.
  sigset_t pipe;
  ::sigemptyset(&pipe);
  ::sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  emit({ServerEvent::Kind::accept, peer, {}, {}, 0, {}, {}});
  FdStream stream(fd);
  boost::beast::flat_buffer buffer(kHeadLimit + 65536);
  std::optional<std::string> error;
  try {
    serve_requests(id, fd, stream, buffer, peer, error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  emit({ServerEvent::Kind::close, peer, {}, {}, 0, {}, error});
  {
    std::lock_guard lock(conn_mutex);
    connections.erase(id);
    ::close(fd);
  }
  conn_cv.notify_all();
}

bool Server::Core::evict_one() {
  for (auto& [id, c] : connections) {
    if (c.proven || !c.in_head || c.evicted) continue;
    c.evicted = true;
    ::shutdown(c.fd, SHUT_RDWR);  // its thread sees the end and closes it
    return true;
  }
  return false;
}

void Server::Core::set_state(std::uint64_t id, bool in_head, bool proven) {
  std::lock_guard lock(conn_mutex);
  auto it = connections.find(id);
  if (it == connections.end()) return;
  it->second.in_head = in_head;
  it->second.proven = it->second.proven || proven;
}

bool Server::Core::is_proven(std::uint64_t id) const {
  std::lock_guard lock(conn_mutex);
  auto it = connections.find(id);
  return it != connections.end() && it->second.proven;
}

void Server::Core::accept_loop() {
  std::vector<pollfd> fds;
  fds.push_back({wake.get(), POLLIN, 0});
  fds.push_back({v4.get(), POLLIN, 0});
  if (v6) fds.push_back({v6.get(), POLLIN, 0});
  bool paused = false;
  for (;;) {
    for (auto& p : fds) p.revents = 0;
    // While paused only the wake-up is watched: the listeners stay readable
    // and would turn the pause into a spin.
    int rc = ::poll(fds.data(), paused ? 1 : fds.size(), paused ? 100 : -1);
    if (rc < 0 && errno != EINTR) {
      paused = true;
      continue;
    }
    if (fds[0].revents) return;
    if (paused) {
      paused = false;
      continue;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: free one held by a connection that has made
          // no request, and try again a little later.
          std::lock_guard lock(conn_mutex);
          evict_one();
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
          paused = true;
        continue;
      }
      std::uint64_t id;
      {
        std::lock_guard lock(conn_mutex);
        std::size_t live = 0;
        for (const auto& [cid, c] : connections) live += c.evicted ? 0 : 1;
        if (live >= options.max_connections && !evict_one()) {
          // Every slot serves a client that has shown the token: refuse.
          ::close(fd);
          continue;
        }
        id = next_id++;
        connections.emplace(id, Conn{fd});
      }
      // Heads and bodies go out in separate writes; without this every answer
      // after the first on a kept-alive connection waits for a delayed ACK.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      try {
        std::thread([self = shared_from_this(), id, fd, peer = format_peer(addr)]() mutable {
          self->serve(id, fd, std::move(peer));
        }).detach();
      } catch (const std::system_error&) {
        std::lock_guard lock(conn_mutex);
        connections.erase(id);
        ::close(fd);
      }
    }
  }
}

void Server::Core::stop() {
  std::lock_guard lock(stop_mutex);
  if (stopped) return;
  stopped = true;
  std::uint64_t one = 1;
  if (::write(wake.get(), &one, sizeof one) < 0) {
    // An eventfd write only fails when the counter overflows; the loop is awake anyway.
  }
  if (acceptor.joinable()) acceptor.join();
  v4.reset();
  v6.reset();
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(std::shared_ptr<FileSystem> fs,
                                                                  ServerOptions options) {
  bool want_v6 = options.ipv6;
  std::uint16_t port = options.port;
  auto core = std::make_shared<Core>(std::move(fs), std::move(options));
  auto v4 = listen_on(AF_INET, port);
  if (!v4) return std::unexpected(v4.error());
  core->v4 = std::move(*v4);
  core->port = local_port(core->v4.get());
  if (want_v6) {
    auto v6 = listen_on(AF_INET6, core->port);
    if (v6) {
      core->v6 = std::move(*v6);
      core->has_v6 = true;
    }
  }
  core->wake.reset(::eventfd(0, EFD_CLOEXEC));
  if (!core->wake) return std::unexpected(errno_text(errno));
  try {
    core->acceptor = std::thread([c = core.get()] { c->accept_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return core_->port; }

bool Server::ipv6() const { return core_->has_v6; }

std::string Server::url() const {
  return "http://127.0.0.1:" + std::to_string(core_->port) + core_->prefix_text + "/";
}

void Server::stop() { core_->stop(); }

void Server::shutdown() {
  stop();
  std::unique_lock lock(core_->conn_mutex);
  for (const auto& [id, c] : core_->connections) ::shutdown(c.fd, SHUT_RDWR);
  core_->conn_cv.wait(lock, [&] { return core_->connections.empty(); });
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(core_->conn_mutex);
  return core_->connections.size();
}

std::string_view reason_phrase(int status) {
  if (status < 100 || status > 999) return {};
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

}  // namespace vellora::dav
