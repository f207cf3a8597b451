// The WebDAV methods over a FileSystem, one request at a time, independent of
// how the bytes travel: the connection hands each request to the handler as
// an Exchange.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "davserver/fs.h"
#include "davserver/uploads.h"

namespace vellora::dav {

using Headers = std::vector<std::pair<std::string, std::string>>;  // lower-case names

struct Request {
  std::string method;
  std::string target;
  Headers headers;
  // Several fields of one name are joined with ", ".
  std::optional<std::string> header(std::string_view lower_name) const;
};

struct ResponseHead {
  int status = 200;
  Headers headers;  // lower-case names; the connection adds date, content-length and connection
  std::optional<std::uint64_t> content_length;  // none: no content-length (204, 304)
  bool close = false;  // end the connection after this response
  // Length unknown: the body goes out in chunks (HTTP/1.1) or until the
  // connection closes (HTTP/1.0); end_body() ends it.
  bool chunked = false;
};

class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& request() const = 0;
  // True when the request has a body that has not been read to its end.
  virtual bool body_pending() const = 0;
  // The next piece of the request body, 0 at its end. Sends "100 Continue"
  // first when the client waits for it. An error means that the connection
  // failed; no response can be sent any more.
  virtual std::expected<std::size_t, std::string> read_body(char* buf, std::size_t size) = 0;
  // Sends the response head. False when the connection failed.
  virtual bool send_head(ResponseHead head) = 0;
  virtual bool send_body(std::string_view data) = 0;
  // send_head, then send_body of the body's first bytes; a connection may
  // send both in one go, so that a small answer costs its client one wake-up.
  virtual bool send_head_with(ResponseHead head, std::string_view first) {
    return send_head(std::move(head)) && (first.empty() || send_body(first));
  }
  // Sends the bytes of a local file as body bytes of a response whose head
  // announced its length (not a chunked body). False when the connection
  // failed, or the file could not be read (the response is then broken off).
  virtual bool send_file(const FileSpan& span) = 0;
  // Ends a chunked body.
  virtual bool end_body() = 0;
  // The body cannot be completed as announced: end the connection after
  // what was sent.
  virtual void abort() = 0;
  // Stopped once the client hangs up before its answer went out: what the
  // request still does is for nobody. Never stopped by default.
  virtual std::stop_token client_gone() { return {}; }
};

class Handler {
 public:
  Handler(std::shared_ptr<FileSystem> fs, std::string path_prefix);
  // Answers one request through the exchange.
  void handle(Exchange& ex) const;

  const std::vector<std::string>& prefix() const { return prefix_; }

 private:
  struct Call;
  std::shared_ptr<FileSystem> fs_;
  std::vector<std::string> prefix_;
  std::shared_ptr<Uploads> uploads_ = std::make_shared<Uploads>();
};

}  // namespace vellora::dav
