// Test helpers for the WebDAV server library: a filesystem over a local
// folder (with a hook to watch or fail its calls) and a small HTTP/1.1 client
// on a plain socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "davserver/fs.h"

namespace vellora::test {

// Serves the files below a local folder. Thread-safe: every call works on the
// folder afresh. Writes go straight into the file.
class LocalDirFs : public dav::FileSystem {
 public:
  // Called before every operation with its name ("metadata", "read_dir",
  // "open", "create_dir", "remove_file", "remove_dir", "rename", "copy", and
  // for open files "read", "write", "seek", "flush") and its path ("rename"
  // and "copy" as "from -> to"). An error it returns fails the operation.
  using Hook = std::function<std::optional<dav::FsError>(std::string_view op,
                                                         const std::string& path)>;

  explicit LocalDirFs(std::filesystem::path root, Hook hook = {});

  // Called by a file's flush after the hook, with the stop the server gave
  // the file: stands for an upload to storage behind the server, which may
  // wait, heed the stop or not, and fail.
  using FlushGate = std::function<dav::FsResult<void>(const std::string& path, std::stop_token stop)>;
  void set_flush_gate(FlushGate gate) { flush_gate_ = std::move(gate); }
  dav::FsResult<void> gate_flush(const std::string& path, std::stop_token stop) const {
    return flush_gate_ ? flush_gate_(path, std::move(stop)) : dav::FsResult<void>{};
  }

  dav::FsResult<dav::Meta> metadata(const std::string& path) override;
  dav::FsResult<std::vector<dav::DirEntry>> read_dir(const std::string& path) override;
  dav::FsResult<std::unique_ptr<dav::File>> open(const std::string& path,
                                                 const dav::OpenOptions& options) override;
  dav::FsResult<void> create_dir(const std::string& path) override;
  dav::FsResult<void> remove_file(const std::string& path) override;
  dav::FsResult<void> remove_dir(const std::string& path) override;
  dav::FsResult<void> rename(const std::string& from, const std::string& to) override;
  dav::FsResult<void> copy(const std::string& from, const std::string& to) override;
  dav::FsResult<dav::Quota> quota() override;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path local(const std::string& path) const;

  // The largest single write and the number of bytes written so far.
  std::uint64_t max_write() const { return max_write_; }
  std::uint64_t bytes_written() const { return bytes_written_; }

  std::optional<dav::FsError> check(std::string_view op, const std::string& path) const;
  void note_write(std::size_t n);

 private:
  std::filesystem::path root_;
  Hook hook_;
  FlushGate flush_gate_;
  std::atomic<std::uint64_t> max_write_{0};
  std::atomic<std::uint64_t> bytes_written_{0};
};

dav::FsError errno_to_fs_error(int e);

struct HttpResponse {
  int status = 0;
  std::string head;                            // status line and headers as received
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::optional<std::string> header(const std::string& lower_name) const;
};

// One client connection, kept alive across requests.
class DavTestClient {
 public:
  // Connects to host ("127.0.0.1" or "::1") and port; connected() tells.
  DavTestClient(std::string host, std::uint16_t port);
  ~DavTestClient();
  DavTestClient(const DavTestClient&) = delete;
  DavTestClient& operator=(const DavTestClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends raw bytes.
  bool send(std::string_view data);
  // Reads one response (an interim 1xx one too); none when the connection
  // ended first. For a HEAD request no body is read.
  std::optional<HttpResponse> read_response(bool head_request = false);
  // Sends a request with content-length (when body is given or the method
  // usually has one) and reads its response.
  std::optional<HttpResponse> request(const std::string& method, const std::string& target,
                                      const std::map<std::string, std::string>& headers = {},
                                      const std::optional<std::string>& body = std::nullopt);
  // True when the server has closed the connection (reads end of stream).
  bool peer_closed();
  // The local address as the server sees it: "127.0.0.1:port" or "[::1]:port".
  std::string local_address() const;

 private:
  bool fill();
  int fd_ = -1;
  std::string host_;
  std::uint16_t port_;
  std::string buf_;
};

}  // namespace vellora::test
