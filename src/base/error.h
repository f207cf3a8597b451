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
  enum class Kind : std::uint8_t { Http, S3, WebDav, Api, Parse, NotImplemented, Other };

  Kind kind = Kind::Other;
  std::string provider;      // Api only
  std::uint16_t status = 0;  // S3, WebDav, Api
  std::string text;          // the text of Http/Parse/Other, the body of S3/WebDav/Api

  static Error http(std::string text) { return {Kind::Http, {}, 0, std::move(text)}; }
  static Error s3(std::uint16_t status, std::string body) {
    return {Kind::S3, {}, status, std::move(body)};
  }
  static Error webdav(std::uint16_t status, std::string body) {
    return {Kind::WebDav, {}, status, std::move(body)};
  }
  static Error api(std::string provider, std::uint16_t status, std::string body) {
    return {Kind::Api, std::move(provider), status, std::move(body)};
  }
  static Error parse(std::string text) { return {Kind::Parse, {}, 0, std::move(text)}; }
  static Error not_implemented() { return {Kind::NotImplemented, {}, 0, {}}; }
  static Error other(std::string text) { return {Kind::Other, {}, 0, std::move(text)}; }

  // The user's sentence.
  std::string fmt() const;

  bool operator==(const Error&) const = default;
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
