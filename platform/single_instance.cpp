/*
 * Decides whether this process becomes the running instance or passes its launch to the one
 * already there. claim_instance() tries a file lock: the winner binds the socket and returns a
 * Listener, whose thread decodes incoming launches and passes them to the callback; a loser
 * connects through forward() and waits for the acknowledgement. The lock decides who is first and
 * the socket only carries messages, so the socket file may be replaced or removed only while the
 * lock is held.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "src/base/unique_fd.h"

namespace vellora::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr const char* kAck = "ok";

std::string errno_text(int err) { return std::strerror(err); }

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The path needs room for its ending NUL, hence >=: with Linux's 108-byte sun_path, 107 bytes
  // fit and 108 are refused.
  if (p.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // The remainder goes into microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send() may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a closed peer into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side; none on error, time-out or overflow.
std::optional<std::string> read_all(int fd, std::size_t cap) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after appending, so out can pass cap by up to one buffer before the message is
    // refused.
    if (out.size() > cap) return std::nullopt;
  }
}

// Owns the lock, the bound socket and the serving thread. The destructor joins that thread, so the
// guard must not be destroyed from within on_launch.
class Listener final : public InstanceGuard {
 public:
  Listener(UniqueFd lock, UniqueFd sock, fs::path socket_path,
           std::function<void(Launch)> on_launch)
      : lock_(std::move(lock)),
        sock_(std::move(sock)),
        socket_path_(std::move(socket_path)),
        on_launch_(std::move(on_launch)) {}

  std::expected<void, std::string> start() {
    int p[2];
    // This pipe exists only to wake serve() out of its unlimited poll() when the guard is
    // destroyed.
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    stop_read_ = UniqueFd(p[0]);
    stop_write_ = UniqueFd(p[1]);
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  ~Listener() override {
    if (thread_.joinable()) {
      char c = 1;
      (void)!::write(stop_write_.get(), &c, 1);
      thread_.join();
    }
    // The socket file is removed while lock_ is still held, as members are released after this
    // body. Were the lock freed first, a successor could already have bound its own socket at this
    // path and would lose it here.
    sock_.reset();
    std::error_code ec;
    fs::remove(socket_path_, ec);
    // The lock goes with lock_'s descriptor.
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // Stopping comes before accepting, so connections still queued at that moment are not
      // served.
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      UniqueFd client(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      handle(client.get());
    }
  }

  void handle(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id, so it does not depend on what the client sends. This
    // and the other early returns close the connection without an acknowledgement, which forward()
    // reports as an error.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid())
      return;
    set_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(5));
    set_timeout(fd, SO_SNDTIMEO, std::chrono::seconds(5));
    // Returns only once the client has shut down its sending side, as forward() does after its
    // message; the time-out keeps a silent client from holding the thread.
    auto bytes = read_all(fd, kMaxMessage);
    if (!bytes) return;
    auto launch = decode_launch(*bytes);
    if (!launch) return;
    if (on_launch_) on_launch_(std::move(*launch));
    // Sent after on_launch has returned, so a handler that takes longer than the 10 seconds
    // forward() waits makes the sender report failure.
    write_all(fd, kAck);
  }

  UniqueFd lock_;
  UniqueFd sock_;
  fs::path socket_path_;
  std::function<void(Launch)> on_launch_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  std::thread thread_;
};

// Hands the launch to the instance listening at path; false when nobody
// listens there (yet).
std::expected<bool, std::string> forward(const fs::path& path, const Launch& self) {
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // A refused connection means a socket file without a listener, and ENOENT means no file yet.
    // Both can pass, so the caller retries; other errors are final.
    if (errno == ECONNREFUSED || errno == ENOENT) return false;
    return std::unexpected(errno_text(errno));
  }
  set_timeout(fd.get(), SO_RCVTIMEO, std::chrono::seconds(10));
  set_timeout(fd.get(), SO_SNDTIMEO, std::chrono::seconds(10));
  if (!write_all(fd.get(), encode_launch(self)))
    return std::unexpected("the running instance did not take the launch");
  ::shutdown(fd.get(), SHUT_WR);
  auto ack = read_all(fd.get(), 64);
  if (!ack || *ack != kAck) return std::unexpected("the running instance did not answer");
  return true;
}

}  // namespace

// Fields must not contain a NUL themselves, or decoding would split them. A launch from /home with
// the single argument "app" becomes "0", "/home" and "app", each followed by a NUL.
std::string encode_launch(const Launch& launch) {
  std::string out;
  out += launch.login_item ? '1' : '0';
  out += '\0';
  out += launch.cwd;
  out += '\0';
  for (const auto& a : launch.args) {
    out += a;
    out += '\0';
  }
  return out;
}

std::expected<Launch, std::string> decode_launch(std::string_view bytes) {
  std::vector<std::string> parts;
  while (!bytes.empty()) {
    auto end = bytes.find('\0');
    // Every field must end in a NUL, so a message cut off inside a field is refused rather than
    // read as a shorter one.
    if (end == std::string_view::npos) return std::unexpected("unterminated field");
    parts.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  // The flag and cwd are required; the argument list may be empty.
  if (parts.size() < 2 || (parts[0] != "0" && parts[0] != "1"))
    return std::unexpected("not a launch message");
  Launch launch;
  launch.login_item = parts[0] == "1";
  launch.cwd = std::move(parts[1]);
  launch.args.assign(std::make_move_iterator(parts.begin() + 2),
                     std::make_move_iterator(parts.end()));
  return launch;
}

std::expected<fs::path, std::string> runtime_dir() {
  fs::path dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg)
    dir = fs::path(xdg) / "vellora";
  else
    dir = fs::path("/tmp") / ("vellora-" + std::to_string(::geteuid()));
  // An existing folder is accepted here and checked below. Only the last level is created, so its
  // parent must exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(dir.string() + ": " + errno_text(errno));
  // A folder in a shared place must be ours and closed to others, or another
  // user could stand in for the running instance.
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link at this path fails the folder test instead
  // of being judged by its target.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(dir.string() + ": not a private folder of this user");
  // Any group or other bit triggers the chmod: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(dir.string() + ": " + errno_text(errno));
  return dir;
}

std::expected<std::unique_ptr<InstanceGuard>, std::string> claim_instance(
    const fs::path& dir, const Launch& self, std::function<void(Launch)> on_launch) {
  const fs::path lock_path = dir / "vellora.lock";
  const fs::path socket_path = dir / "vellora.sock";
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());

  // The lock file is left in place on exit. Deleting it would let one process lock the old file
  // while another creates and locks a new one, and both would count as first.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return std::unexpected(lock_path.string() + ": " + errno_text(errno));

  // The running instance may still be between taking the lock and listening,
  // or may be ending: keep trying both roles for a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // The kernel drops the lock when its holder's descriptor closes, even after a crash, so
    // success means no instance holds it now.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      // bind() fails on an existing path, so the old file must go first.
      fs::remove(socket_path, ec);  // left by an instance that died
      UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!sock) return std::unexpected(errno_text(errno));
      if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
          ::listen(sock.get(), 8) != 0)
        return std::unexpected(socket_path.string() + ": " + errno_text(errno));
      auto listener = std::make_unique<Listener>(std::move(lock), std::move(sock), socket_path,
                                                 std::move(on_launch));
      // On failure the listener is destroyed on return, which removes the socket file and frees
      // the lock.
      if (auto started = listener->start(); !started) return std::unexpected(started.error());
      return listener;
    }
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected(lock_path.string() + ": " + errno_text(errno));
    auto sent = forward(socket_path, self);
    if (!sent) return std::unexpected(sent.error());
    // Null is a success here: the launch was delivered.
    if (*sent) return nullptr;
    // Tested after both roles were tried, so at least one full attempt is made. With pauses of 50
    // ms, a holder that ends meanwhile is succeeded by this process on a later pass.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected("the running instance does not answer on " + socket_path.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vellora::platform
