/*
 * Maps the server library's filesystem calls onto a folder on disk, and speaks HTTP/1.1 over a
 * socket so that a test can play the client. Operations on a path first pass the hook through
 * check, and an error from it ends the call before the disk is touched. Open files call back into
 * the filesystem that opened them for the hook, the write counters and the flush gate, so it must
 * outlive them. The client keeps one receive buffer across calls: read_response takes one response
 * off its front and leaves bytes that came after it for the next call.
 */
#include "tests/support/dav_test_fs.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

namespace vellora::test {
namespace {

namespace fs = std::filesystem;
using dav::FsError;

dav::Meta meta_of(const struct stat& st) {
  dav::Meta m;
  m.is_dir = S_ISDIR(st.st_mode);
  // A folder's own st_size depends on the filesystem beneath, so 0 is reported instead; the etag
  // is built from that 0 as well.
  m.len = m.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  m.modified = dav::SystemTime(std::chrono::duration_cast<dav::SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  m.etag = dav::make_etag(m.len, m.modified, m.is_dir);
  return m;
}

// Reads errno, so it must be called straight after the failed call, before another one can
// overwrite it.
std::unexpected<FsError> os_failure() { return std::unexpected(errno_to_fs_error(errno)); }
std::unexpected<FsError> ec_failure(const std::error_code& ec) {
  return std::unexpected(errno_to_fs_error(ec.value()));
}

class LocalFile : public dav::File {
 public:
  // Takes ownership of fd, which the destructor closes. The path is the server's, not the local
  // one, because the hook and the flush gate are given it.
  LocalFile(LocalDirFs& owner, std::string path, int fd) : owner_(owner), path_(std::move(path)), fd_(fd) {}
  ~LocalFile() override { ::close(fd_); }

  dav::Meta metadata() override {
    struct stat st {};
    ::fstat(fd_, &st);
    return meta_of(st);
  }

  // May return fewer bytes than asked for, and 0 at the end of the file. Only a read interrupted
  // by a signal is tried again.
  dav::FsResult<std::size_t> read(char* buf, std::size_t size) override {
    if (auto e = owner_.check("read", path_)) return std::unexpected(*e);
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return os_failure();
    }
  }

  dav::FsResult<void> write(std::string_view data) override {
    if (auto e = owner_.check("write", path_)) return std::unexpected(*e);
    // Counted once per call and before writing, so the figures show the piece sizes the caller
    // handed over, however the system splits them and even if the write then fails.
    owner_.note_write(data.size());
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_failure();
      }
      // The system may accept only a part: if it takes 4 of 10 bytes, the other 6 go out in the
      // next round.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  dav::FsResult<std::uint64_t> seek(dav::SeekFrom from, std::int64_t offset) override {
    if (auto e = owner_.check("seek", path_)) return std::unexpected(*e);
    int whence = from == dav::SeekFrom::start ? SEEK_SET
                 : from == dav::SeekFrom::end ? SEEK_END
                                              : SEEK_CUR;
    off_t pos = ::lseek(fd_, offset, whence);
    if (pos < 0) return std::unexpected(FsError::general_failure);
    return static_cast<std::uint64_t>(pos);
  }

  dav::FsResult<void> flush() override {
    if (auto e = owner_.check("flush", path_)) return std::unexpected(*e);
    // Passes a copy of the stop, so a second flush still has it. Until stop_with is called this is
    // a default token, which never asks for a stop.
    return owner_.gate_flush(path_, stop_);
  }
  void stop_with(std::stop_token stop) override { stop_ = std::move(stop); }

 private:
  LocalDirFs& owner_;
  std::string path_;
  int fd_;
  std::stop_token stop_;
};

}  // namespace

dav::FsError errno_to_fs_error(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return FsError::not_found;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return FsError::forbidden;
    case EEXIST:
    case ENOTEMPTY: return FsError::exists;
    case ENOSPC:
    case EDQUOT: return FsError::insufficient_storage;
    case EFBIG: return FsError::too_large;
    default: return FsError::general_failure;
  }
}

LocalDirFs::LocalDirFs(fs::path root, Hook hook) : root_(std::move(root)), hook_(std::move(hook)) {}

fs::path LocalDirFs::local(const std::string& path) const {
  if (path.empty() || path == "/") return root_;
  // Appending an absolute path with operator/ would replace root_, so the leading slash is
  // dropped: with root /tmp/r, "/a/b" gives /tmp/r/a/b. The first character goes whatever it is,
  // so paths must begin with a slash.
  return root_ / path.substr(1);
}

std::optional<dav::FsError> LocalDirFs::check(std::string_view op, const std::string& path) const {
  if (!hook_) return std::nullopt;
  return hook_(op, path);
}

void LocalDirFs::note_write(std::size_t n) {
  bytes_written_ += n;
  std::uint64_t seen = max_write_;
  // A failed exchange reloads seen, and the comparison runs again with it. With a maximum of 100
  // and n = 300, a thread that stores 500 in between makes seen 500, and the loop ends without
  // lowering the maximum.
  while (n > seen && !max_write_.compare_exchange_weak(seen, n)) {
  }
}

dav::FsResult<dav::Meta> LocalDirFs::metadata(const std::string& path) {
  if (auto e = check("metadata", path)) return std::unexpected(*e);
  struct stat st {};
  if (::stat(local(path).c_str(), &st) != 0) return os_failure();
  return meta_of(st);
}

dav::FsResult<std::vector<dav::DirEntry>> LocalDirFs::read_dir(const std::string& path) {
  if (auto e = check("read_dir", path)) return std::unexpected(*e);
  std::string dir = local(path).string();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return os_failure();
  std::vector<dav::DirEntry> out;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that stat cannot resolve, such as a dangling link or a file removed meanwhile, is
    // left out rather than failing the whole listing.
    if (::stat((dir + "/" + name).c_str(), &st) != 0) continue;
    out.push_back({name, meta_of(st)});
  }
  ::closedir(d);
  // readdir gives no particular order; sorting by name makes listings repeatable for tests.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

dav::FsResult<std::unique_ptr<dav::File>> LocalDirFs::open(const std::string& path,
                                                           const dav::OpenOptions& o) {
  if (auto e = check("open", path)) return std::unexpected(*e);
  std::string p = local(path).string();
  struct stat st {};
  // The system would let a folder be opened for reading, so folders are turned away here, with the
  // same error EISDIR maps to.
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::unexpected(FsError::forbidden);
  int flags = O_CLOEXEC | (o.write ? O_RDWR : O_RDONLY);
  // The create and truncate options count only together with write. create_new also needs O_CREAT,
  // because O_EXCL has a defined meaning only with it; an existing file then fails with EEXIST,
  // which becomes FsError::exists.
  if (o.write && (o.create || o.create_new)) flags |= O_CREAT;
  if (o.write && o.create_new) flags |= O_EXCL;
  if (o.write && o.truncate) flags |= O_TRUNC;
  int fd = ::open(p.c_str(), flags, 0644);
  if (fd < 0) return os_failure();
  // Sets only the starting position; a later seek can move away from the end.
  if (o.append) ::lseek(fd, 0, SEEK_END);
  return std::make_unique<LocalFile>(*this, path, fd);
}

dav::FsResult<void> LocalDirFs::create_dir(const std::string& path) {
  if (auto e = check("create_dir", path)) return std::unexpected(*e);
  if (::mkdir(local(path).c_str(), 0755) != 0) return os_failure();
  return {};
}

dav::FsResult<void> LocalDirFs::remove_file(const std::string& path) {
  if (auto e = check("remove_file", path)) return std::unexpected(*e);
  if (::unlink(local(path).c_str()) != 0) return os_failure();
  return {};
}

dav::FsResult<void> LocalDirFs::remove_dir(const std::string& path) {
  if (auto e = check("remove_dir", path)) return std::unexpected(*e);
  std::error_code ec;
  // remove_all would delete a plain file too and treats a missing path as success, so both cases
  // are answered with not_found before it runs.
  if (!fs::is_directory(local(path), ec)) return std::unexpected(FsError::not_found);
  fs::remove_all(local(path), ec);
  if (ec) return ec_failure(ec);
  return {};
}

dav::FsResult<void> LocalDirFs::rename(const std::string& from, const std::string& to) {
  if (auto e = check("rename", from + " -> " + to)) return std::unexpected(*e);
  if (::rename(local(from).c_str(), local(to).c_str()) != 0) return os_failure();
  return {};
}

dav::FsResult<void> LocalDirFs::copy(const std::string& from, const std::string& to) {
  if (auto e = check("copy", from + " -> " + to)) return std::unexpected(*e);
  std::error_code ec;
  // A single file replaces an existing target. A folder is copied without the overwrite option, so
  // a file already present in the target tree makes the copy fail.
  if (fs::is_directory(local(from), ec))
    fs::copy(local(from), local(to), fs::copy_options::recursive, ec);
  else
    fs::copy_file(local(from), local(to), fs::copy_options::overwrite_existing, ec);
  if (ec) return ec_failure(ec);
  return {};
}

dav::FsResult<dav::Quota> LocalDirFs::quota() {
  struct statvfs sv {};
  if (::statvfs(root_.c_str(), &sv) != 0) return os_failure();
  // The first figure is the space in use, the second what an ordinary user can still fill.
  // f_bavail leaves out blocks reserved for root, so the two need not add up to the disk: of 1000
  // blocks with 300 free and 250 available, 700 and 250 are reported, each times f_frsize.
  return dav::Quota{(sv.f_blocks - sv.f_bfree) * sv.f_frsize, sv.f_bavail * sv.f_frsize};
}

// ---- client ----

std::optional<std::string> HttpResponse::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

DavTestClient::DavTestClient(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port) {
  // A colon appears in IPv6 addresses but not in IPv4 ones, so it picks the address family.
  bool v6 = host_.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host_.c_str(), &a.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd_);
    // connected() and the destructor both go by this value, so a failed connection is neither used
    // nor closed twice.
    fd_ = -1;
  }
}

DavTestClient::~DavTestClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool DavTestClient::send(std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, sending to a server that has closed the connection would raise SIGPIPE
    // and end the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Adds what one recv yields to the buffer. False means the stream ended or failed: a reader
// waiting for a known amount gives up, while a body without a length is taken as complete.
bool DavTestClient::fill() {
  char tmp[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<HttpResponse> DavTestClient::read_response(bool head_request) {
  if (fd_ < 0) return std::nullopt;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  HttpResponse r;
  // The last header's line end is kept, so the loop below finds one for each line. For "HTTP/1.1
  // 200 OK", "A: b" and the blank line, end is 21: head gets 23 characters, 25 leave the buffer,
  // and parsing starts at 17 and stops at 23.
  r.head = buf_.substr(0, end + 2);
  buf_.erase(0, end + 4);
  std::size_t sp = r.head.find(' ');
  r.status = std::stoi(r.head.substr(sp + 1, 3));
  std::size_t pos = r.head.find("\r\n") + 2;
  while (pos < r.head.size()) {
    std::size_t eol = r.head.find("\r\n", pos);
    std::string line = r.head.substr(pos, eol - pos);
    pos = eol + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace(name, value);
  }
  // These responses carry no body whatever their headers say; a HEAD response may name a content
  // length, and waiting for those bytes would block.
  if (r.status < 200 || r.status == 204 || r.status == 304 || head_request) return r;
  if (r.header("transfer-encoding").value_or("") == "chunked") {
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
      // The size is hexadecimal, so "1a" means 26 bytes; stoul stops at the first other character,
      // which skips a chunk extension.
      std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
      buf_.erase(0, eol + 2);
      // The two extra bytes are the line end after the chunk's data. For the closing chunk, "0"
      // and a blank line, they are that blank line.
      while (buf_.size() < size + 2)
        if (!fill()) return std::nullopt;
      r.body += buf_.substr(0, size);
      buf_.erase(0, size + 2);
      if (size == 0) return r;
    }
  }
  if (auto cl = r.header("content-length")) {
    std::size_t len = std::stoull(*cl);
    while (buf_.size() < len)
      if (!fill()) return std::nullopt;
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }
  // With neither chunks nor a length, the body runs until the server closes the connection.
  while (fill()) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

std::optional<HttpResponse> DavTestClient::request(const std::string& method,
                                                   const std::string& target,
                                                   const std::map<std::string, std::string>& headers,
                                                   const std::optional<std::string>& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool v6 = host_.find(':') != std::string::npos;
  // An IPv6 address needs brackets here, or its colons would run into the port: "[::1]:8080".
  req += "Host: " + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + "\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  // An empty body still sends a length of 0, while no body sends none. Callers giving a body must
  // not put Content-Length in headers as well, or it goes out twice.
  if (body) req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  req += "\r\n";
  if (body) req += *body;
  if (!send(req)) return std::nullopt;
  return read_response(method == "HEAD");
}

bool DavTestClient::peer_closed() {
  // Unread bytes mean there is still a response to take, so the connection does not count as
  // closed.
  if (!buf_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  // A generous bound only so that a broken server cannot hang the test.
  if (::poll(&p, 1, 30000) <= 0) return false;
  char c;
  // Only an orderly end of stream counts. If data arrives instead, this takes one byte of it, so
  // call it when no response is due.
  return ::recv(fd_, &c, 1, 0) == 0;
}

std::string DavTestClient::local_address() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(s->sin6_port));
  }
  auto* s = reinterpret_cast<sockaddr_in*>(&a);
  ::inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(s->sin_port));
}

}  // namespace vellora::test
