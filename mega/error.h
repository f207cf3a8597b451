// The MEGA library's result codes and its one error type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::mega {

// A result code of the API, standing in for an answer. Codes the library does
// not know are held as Unknown (1).
enum class ErrorCode : std::int8_t {
  Ok = 0,
  Unknown = 1,
  Internal = -1,
  Args = -2,
  Again = -3,
  RateLimit = -4,
  Failed = -5,
  TooMany = -6,
  Range = -7,
  Expired = -8,
  NotFound = -9,
  Circular = -10,
  Access = -11,
  Exists = -12,
  Incomplete = -13,
  Key = -14,
  BadSession = -15,
  Blocked = -16,
  OverQuota = -17,
  TempUnavailable = -18,
  TooManyConnections = -19,
  Write = -20,
  Read = -21,
  AppKey = -22,
  Ssl = -23,
  GoingOverQuota = -24,
  MfaRequired = -26,
  MasterOnly = -27,
  BusinessPastDue = -28,
  PaywallQuota = -29,
};

// The wire rule: 0, -1..-24 and -26..-29 stand for themselves; any other
// 8-bit value is Unknown.
ErrorCode error_code_from_wire(std::int8_t value);
// The code's own sentence ("not found", "unknown error", ...).
std::string_view error_code_text(ErrorCode code);

// Every failure of the library. `detail` is the text of the carried value
// (a field name, a version, a library's own message); `code` the API code of
// ApiError.
struct Error {
  enum class Variant : std::uint8_t {
    MissingUserSession,
    InvalidUrlFormat,
    UrlTooShort,
    InvalidAlgorithmVersion,
    InvalidSessionKind,
    InvalidPublicUrlFormat,
    InvalidChecksumFormat,
    InvalidServerResponseType,
    InvalidResponseFormat,
    MissingResponseField,
    UnknownUserLoginVersion,
    InvalidRsaPrivateKeyFormat,
    CondensedMacMismatch,
    NodeNotFound,
    NodeAttributesNotFound,
    MaxRetriesReached,
    EventCursorMismatch,
    Utf8Error,
    ParseIntError,
    HttpError,
    UrlParseError,
    JsonError,
    Base64EncodeError,
    Base64DecodeError,
    HkdfInvalidLength,
    HkdfInvalidPrkLength,
    HmacMismatch,
    AesGcmError,
    ApiError,
    IoError,
    Other,
  };

  Variant variant = Variant::Other;
  std::string detail;
  ErrorCode code = ErrorCode::Ok;

  static Error of(Variant v, std::string detail = {}) { return {v, std::move(detail), ErrorCode::Ok}; }
  static Error api(ErrorCode c) { return {Variant::ApiError, {}, c}; }
  static Error json(std::string message) { return of(Variant::JsonError, std::move(message)); }
  static Error http(std::string message) { return of(Variant::HttpError, std::move(message)); }

  // The sentence the error displays.
  std::string text() const;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace vellora::mega
