// The one error type of every storage operation, shown to the user as one
// sentence by Error::fmt.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellora {

struct Error {
  // How the sentence is formed.
  enum class Form : std::uint8_t { Http, S3, WebDav, Api, Parse, NotImplemented, Other };
  // What went wrong, for callers that act on it (the served filesystem's
  // status codes, retries); set where the error arises.
  // Auth is the connection's credentials refused (a password changed, a
  // token revoked or expired): mended by signing in again, unlike Forbidden.
  // Invalid is the request refused for what it names (a name or path the
  // storage does not take: 400, 414, 422 and the providers' own codes).
  enum class Kind : std::uint8_t {
    NotFound, Exists, Forbidden, Auth, Conflict, Transport, Cancelled, Other, Invalid
  };

  Form form = Form::Other;
  std::string provider;      // Api only
  std::uint16_t status = 0;  // S3, WebDav, Api
  std::string text;          // the text of Http/Parse/Other, the body of S3/WebDav/Api
  Kind kind = Kind::Other;
  // The body came as an HTML page (its content type said so): the sentence
  // shows the page's text, as it does for a body whose markup is a page.
  // How the error reads, not what it is: equality leaves it out.
  bool html_page = false;
  // The status line's text ("Internal Server Error"), shown in place of an
  // HTML page that gives no text of its own; also left out of equality.
  std::string status_text;

  static Error http(std::string text, Kind kind = Kind::Transport) {
    return {Form::Http, {}, 0, std::move(text), kind};
  }
  static Error s3(std::uint16_t status, std::string body) {
    Kind kind = kind_of_s3(status, body);
    return {Form::S3, {}, status, std::move(body), kind};
  }
  static Error webdav(std::uint16_t status, std::string body) {
    return {Form::WebDav, {}, status, std::move(body), kind_of_status(status)};
  }
  static Error api(std::string provider, std::uint16_t status, std::string body) {
    return {Form::Api, std::move(provider), status, std::move(body), kind_of_status(status)};
  }
  static Error parse(std::string text) { return {Form::Parse, {}, 0, std::move(text), Kind::Other}; }
  static Error not_implemented() { return {Form::NotImplemented, {}, 0, {}, Kind::Other}; }
  static Error other(std::string text, Kind kind = Kind::Other) {
    return {Form::Other, {}, 0, std::move(text), kind};
  }
  // "{subject}: {the system's description of errnum}", of the kind errnum
  // stands for.
  static Error os(std::string_view subject, int errnum);

  // The kind an HTTP status stands for: 404 and 410 not found, 401 auth, 403
  // forbidden, 405 (a folder made where one is) exists, 409 and 412 conflict,
  // 400, 414 and 422 invalid.
  static Kind kind_of_status(std::uint16_t status);
  // The kind of an S3 answer: its error code where that says more than the
  // status (NoSuchKey not found, SignatureDoesNotMatch auth, ...), else the
  // status's.
  static Kind kind_of_s3(std::uint16_t status, std::string_view body);
  // ENOENT not found, EEXIST exists, EACCES and EPERM forbidden, else other.
  static Kind kind_of_errno(int errnum);

  // The same error with another kind.
  Error with_kind(Kind k) && {
    kind = k;
    return std::move(*this);
  }

  // The user's sentence.
  std::string fmt() const;

  bool operator==(const Error& o) const {
    return form == o.form && provider == o.provider && status == o.status && text == o.text &&
           kind == o.kind;
  }
};

template <class T>
using Result = std::expected<T, Error>;

// Operations of the application's own files answer nothing or an error text.
using Status = std::expected<void, std::string>;

namespace error {

// The trimmed text between the first "<tag>" and the first "</tag>" after it;
// no XML parsing, no entity decoding.
std::optional<std::string> xml_element_text(std::string_view body, std::string_view tag);

}  // namespace error
}  // namespace vellora
