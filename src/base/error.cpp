/*
 * Gives a failure its two faces: a kind that callers act on, and a sentence that Error::fmt forms
 * on demand. HTTP statuses, errno values and S3 answers each have their own mapping to a kind. For
 * S3 the error code inside the body is looked up first, and the status decides when the table has
 * no kind for it. The kind and the sentence draw on the same S3 table, so a changed entry can
 * alter both.
 */
#include "src/base/error.h"

#include <array>
#include <cerrno>
#include <utility>

#include "src/base/html_text.h"
#include "src/base/text.h"
#include "src/base/util.h"

namespace vellora {
namespace {

// The S3 error codes this system knows: the hint its sentence gets, if any,
// and its kind where that differs from the status's or the status is shared
// by codes of other kinds.
struct S3Code {
  std::string_view code;
  std::string_view hint;
  // When unset, kind_of_s3 falls back to the status, so an entry can carry a hint alone.
  std::optional<Error::Kind> kind;
};

constexpr std::string_view kWrongRegion =
    "the bucket lives in a different region. Check the endpoint and region";

// Codes are compared exactly, case included. The array size is written out and must grow with the
// entries, or the initialiser no longer compiles.
constexpr std::array<S3Code, 17> kS3Codes{{
    {"NoSuchKey", {}, Error::Kind::NotFound},
    {"NoSuchBucket",
     "that bucket does not exist at this endpoint. Check the bucket name and region",
     Error::Kind::NotFound},
    {"NoSuchUpload", {}, Error::Kind::NotFound},
    {"AccessDenied", "the key is valid but not allowed to access this bucket",
     Error::Kind::Forbidden},
    {"AllAccessDisabled", {}, Error::Kind::Forbidden},
    {"PermanentRedirect", kWrongRegion, std::nullopt},
    {"AuthorizationHeaderMalformed", kWrongRegion, std::nullopt},
    {"InvalidAccessKeyId",
     "the Access Key ID is not recognised by this endpoint. Use an S3/Spaces access key (not an "
     "API token) issued for the same provider and region",
     Error::Kind::Auth},
    {"SignatureDoesNotMatch", "the Secret Access Key does not match the Access Key ID",
     Error::Kind::Auth},
    {"ExpiredToken", {}, Error::Kind::Auth},
    {"InvalidToken", {}, Error::Kind::Auth},
    {"BucketAlreadyExists", {}, Error::Kind::Exists},
    {"BucketAlreadyOwnedByYou", {}, Error::Kind::Exists},
    {"OperationAborted", {}, Error::Kind::Conflict},
    // 400s that heal: the request was slow or damaged on the way, not wrong.
    {"RequestTimeout", {}, Error::Kind::Transport},
    {"IncompleteBody", {}, Error::Kind::Transport},
    {"BadDigest", {}, Error::Kind::Transport},
}};

// The pointer refers to the static table, so it stays valid for the whole run; null means an
// unknown code.
const S3Code* known_code(std::string_view code) {
  for (const auto& c : kS3Codes)
    if (c.code == code) return &c;
  return nullptr;
}

// A body as the sentence shows it: the text of an HTML error page in its
// place (the status line's text when the page has none), anything else as
// received.
std::string shown_body(const Error& e) {
  // No value means the body is not a page and is shown raw; an empty value means a page without
  // readable text.
  if (auto page = html::page_text(e.text, e.html_page)) return page->empty() ? e.status_text : std::move(*page);
  return e.text;
}

// Builds "Code (status): Message — hint", leaving out the message or hint when there is none. A
// 403 with code AccessDenied and no message gives "AccessDenied (403) — the key is valid but not
// allowed to access this bucket".
std::string s3_sentence(const Error& e) {
  const std::uint16_t status = e.status;
  const std::string& body = e.text;
  auto code = error::xml_element_text(body, "Code");
  // Without a code in the body there is nothing to look up, so the body itself is shown.
  if (!code) return "S3 error (status " + std::to_string(status) + "): " + shown_body(e);
  std::string out = *code + " (" + std::to_string(status) + ")";
  if (auto message = error::xml_element_text(body, "Message")) out += ": " + *message;
  if (const S3Code* known = known_code(*code); known && !known->hint.empty()) {
    out += " \u2014 ";
    out += known->hint;
  }
  return out;
}

}  // namespace

std::string Error::fmt() const {
  switch (form) {
    case Form::Http:
      return "HTTP error: " + text;
    case Form::S3:
      return s3_sentence(*this);
    case Form::WebDav:
      return "WebDAV error (status " + std::to_string(status) + "): " + shown_body(*this);
    case Form::Api:
      return provider + " API error (status " + std::to_string(status) + "): " + shown_body(*this);
    case Form::Parse:
      return "parse error: " + text;
    case Form::NotImplemented:
      return "not implemented for this connection type yet";
    case Form::Other:
      return text;
  }
  // Reached only if form holds a value outside the enumerators; every named form returns above.
  return text;
}

// Statuses not listed, 5xx among them, become Other rather than Transport.
Error::Kind Error::kind_of_status(std::uint16_t status) {
  switch (status) {
    case 401:
      return Kind::Auth;
    case 403:
      return Kind::Forbidden;
    case 404:
    case 410:
      return Kind::NotFound;
    case 405:
      return Kind::Exists;
    case 409:
    case 412:
      return Kind::Conflict;
    case 400:
    case 414:
    case 422:
      return Kind::Invalid;
    default:
      return Kind::Other;
  }
}

// The body can overrule the status: a 400 with RequestTimeout is Transport, while a 400 with an
// unknown code stays Invalid. An entry without a kind, such as PermanentRedirect, also leaves the
// decision to the status.
Error::Kind Error::kind_of_s3(std::uint16_t status, std::string_view body) {
  if (auto code = error::xml_element_text(body, "Code")) {
    if (const S3Code* known = known_code(*code); known && known->kind) return *known->kind;
  }
  return kind_of_status(status);
}

Error::Kind Error::kind_of_errno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return Kind::NotFound;
    case EEXIST:
      return Kind::Exists;
    case EACCES:
    case EPERM:
      return Kind::Forbidden;
    default:
      return Kind::Other;
  }
}

Error Error::os(std::string_view subject, int errnum) {
  return other(std::string(subject) + ": " + util::os_error(errnum), kind_of_errno(errnum));
}

namespace error {

// The opening tag must match exactly, so one with attributes or another case is not found. "<Code>
// NoSuchKey </Code>" gives "NoSuchKey"; a blank element counts as missing.
std::optional<std::string> xml_element_text(std::string_view body, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  auto start = body.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  // Steps past the opening tag, so a closing tag that stands earlier in the body is not taken as
  // its end.
  start += open.size();
  auto end = body.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  auto inner = text::trim(body.substr(start, end - start));
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

}  // namespace error
}  // namespace vellora
