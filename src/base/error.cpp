#include "src/base/error.h"

#include <array>
#include <utility>

#include "src/base/text.h"

namespace vellora {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kS3Hints{{
    {"NoSuchBucket",
     "that bucket does not exist at this endpoint. Check the bucket name and region"},
    {"AccessDenied", "the key is valid but not allowed to access this bucket"},
    {"PermanentRedirect", "the bucket lives in a different region. Check the endpoint and region"},
    {"AuthorizationHeaderMalformed",
     "the bucket lives in a different region. Check the endpoint and region"},
    {"InvalidAccessKeyId",
     "the Access Key ID is not recognised by this endpoint. Use an S3/Spaces access key (not an "
     "API token) issued for the same provider and region"},
    {"SignatureDoesNotMatch", "the Secret Access Key does not match the Access Key ID"},
}};

std::string s3_sentence(std::uint16_t status, const std::string& body) {
  auto code = error::xml_element_text(body, "Code");
  if (!code) return "S3 error (status " + std::to_string(status) + "): " + body;
  std::string out = *code + " (" + std::to_string(status) + ")";
  if (auto message = error::xml_element_text(body, "Message")) out += ": " + *message;
  for (const auto& [c, hint] : kS3Hints) {
    if (c == *code) {
      out += " \u2014 ";
      out += hint;
      break;
    }
  }
  return out;
}

}  // namespace

std::string Error::fmt() const {
  switch (form) {
    case Form::Http:
      return "HTTP error: " + text;
    case Form::S3:
      return s3_sentence(status, text);
    case Form::WebDav:
      return "WebDAV error (status " + std::to_string(status) + "): " + text;
    case Form::Api:
      return provider + " API error (status " + std::to_string(status) + "): " + text;
    case Form::Parse:
      return "parse error: " + text;
    case Form::NotImplemented:
      return "not implemented for this connection type yet";
    case Form::Other:
      return text;
  }
  return text;
}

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
    default:
      return Kind::Other;
  }
}

namespace error {

std::optional<std::string> xml_element_text(std::string_view body, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  auto start = body.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  auto end = body.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  auto inner = text::trim(body.substr(start, end - start));
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

}  // namespace error
}  // namespace vellora
