// The extension's small HTTP/1.1 client for its drive's loopback server:
// plain http only, no proxy, no redirects, no cookies or caches, an idle
// time-out per request and cancellation through a stop token. Connections
// are kept alive between requests.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extension/errors.h"

namespace vellora::ext::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body: from memory, or streamed from a file (a PUT); none sends no body.
  std::optional<std::string> body;
  std::optional<std::filesystem::path> body_file;
  // When set, the answer's body goes into this open file instead of memory.
  int download_fd = -1;
  // Fails with a time-out when nothing moves for this long.
  std::chrono::milliseconds timeout{60000};
};

struct Response {
  int status = 0;
  Headers headers;   // lower-case names, values trimmed
  std::string body;  // empty when written to download_fd
  std::optional<std::string> header(std::string_view lower_name) const;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer. Fails with Error::transport
  // (what failed in the connection), Error::local (the body file could not
  // be read or the download file written), Error::bad_response (an answer
  // too large to hold) or Error::cancelled when `stop` was requested.
  Result<Response> perform(const Request& request, std::stop_token stop = {});

  // Closes the kept-alive connections and frees their buffers.
  void drop_idle_connections();

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace vellora::ext::http
