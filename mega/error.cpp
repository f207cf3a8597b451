/*
 * Turns the library's result codes and errors into readable sentences, and raw 8-bit wire values
 * into result codes. One constant table pairs each code with its sentence, and a lookup walks it
 * from the top. An Error picks its sentence by variant: some are fixed, some append the carried
 * detail, and the API variant goes through the code table instead. Nothing here changes state, so
 * the functions can be called in any order.
 */
#include "mega/error.h"

#include <array>

namespace vellora::mega {

namespace {

// The text is a view, so it must point at storage that outlives the table; the string literals
// below do.
struct CodeText {
  ErrorCode code;
  std::string_view text;
};

// One row per ErrorCode enumerator: Ok, Unknown, 24 codes from -1 to -24 and 4 from -26 to -29
// make 30. A new code needs a row here and a larger size, or its lookup falls through to the
// unknown text.
constexpr std::array<CodeText, 30> kCodeTexts{{
    {ErrorCode::Ok, "no error"},
    {ErrorCode::Unknown, "unknown error"},
    {ErrorCode::Internal, "internal error"},
    {ErrorCode::Args, "invalid argument"},
    {ErrorCode::Again, "request failed, retrying"},
    {ErrorCode::RateLimit, "rate limit exceeded"},
    {ErrorCode::Failed, "failed permanently"},
    {ErrorCode::TooMany, "too many concurrent connections or transfers"},
    {ErrorCode::Range, "out of range"},
    {ErrorCode::Expired, "expired"},
    {ErrorCode::NotFound, "not found"},
    {ErrorCode::Circular, "circular linkage detected"},
    {ErrorCode::Access, "access denied"},
    {ErrorCode::Exists, "already exists"},
    {ErrorCode::Incomplete, "incomplete"},
    {ErrorCode::Key, "invalid key / decryption error"},
    {ErrorCode::BadSession, "bad session ID"},
    {ErrorCode::Blocked, "blocked"},
    {ErrorCode::OverQuota, "over quota"},
    {ErrorCode::TempUnavailable, "temporarily not available"},
    {ErrorCode::TooManyConnections, "connection overflow"},
    {ErrorCode::Write, "write error"},
    {ErrorCode::Read, "read error"},
    {ErrorCode::AppKey, "invalid application key"},
    {ErrorCode::Ssl, "SSL verification failed"},
    {ErrorCode::GoingOverQuota, "not enough quota"},
    {ErrorCode::MfaRequired, "multi-factor authentication required"},
    {ErrorCode::MasterOnly, "access denied for users"},
    {ErrorCode::BusinessPastDue, "business account has expired"},
    {ErrorCode::PaywallQuota, "storage quota exceeded"},
}};

}  // namespace

ErrorCode error_code_from_wire(std::int8_t value) {
  // The gap at -25 is deliberate in the test: -24 and -26 are cast to their enumerators, while
  // -25, -30 and 5 become Unknown. Widen these ranges together with the enum, since a cast alone
  // would yield a value with no name.
  if (value == 0 || (value <= -1 && value >= -24) || (value <= -26 && value >= -29))
    return static_cast<ErrorCode>(value);
  return ErrorCode::Unknown;
}

std::string_view error_code_text(ErrorCode code) {
  // A linear scan suffices for 30 rows, and row order doesn't matter while codes are unique.
  for (const auto& c : kCodeTexts)
    if (c.code == code) return c.text;
  return "unknown error";
}

std::string Error::text() const {
  using V = Variant;
  // There is no default label, so a compiler can warn when a new variant has no case.
  switch (variant) {
    case V::MissingUserSession: return "missing user session (consider logging in first)";
    case V::InvalidUrlFormat: return "invalid URL format";
    case V::UrlTooShort: return "the URL too short";
    case V::InvalidAlgorithmVersion: return "invalid algorithm version";
    case V::InvalidSessionKind: return "invalid session kind";
    case V::InvalidPublicUrlFormat: return "invalid (or unsupported) public URL format";
    case V::InvalidChecksumFormat: return "invalid node checksum format";
    case V::InvalidServerResponseType: return "invalid server response type";
    case V::InvalidResponseFormat: return "invalid response format";
    case V::MissingResponseField: return "missing response field: `" + detail + "`";
    case V::UnknownUserLoginVersion: return "unknown user login version: `" + detail + "`";
    case V::InvalidRsaPrivateKeyFormat: return "invalid RSA private key format";
    case V::CondensedMacMismatch: return "condensed MAC mismatch";
    case V::NodeNotFound: return "failed to find node";
    case V::NodeAttributesNotFound: return "failed to find node attribute";
    case V::MaxRetriesReached: return "could not get a meaningful response after maximum retries";
    case V::EventCursorMismatch:
      return "the involved event cursors do not match, continuing would result in inconsistencies";
    case V::Utf8Error: return "UTF-8 validation error: " + detail;
    case V::ParseIntError: return "integer parse error: " + detail;
    case V::HttpError: return "HTTP client error: " + detail;
    case V::UrlParseError: return "URL parse error: " + detail;
    case V::JsonError: return "JSON error: " + detail;
    case V::Base64EncodeError: return "base64 encode error: " + detail;
    case V::Base64DecodeError: return "base64 decode error: " + detail;
    case V::HkdfInvalidLength: return "HKDF error: invalid number of blocks, too large output";
    case V::HkdfInvalidPrkLength: return "HKDF error: invalid pseudorandom key length, too short";
    case V::HmacMismatch: return "HMAC mismatch (invalid link or wrong password)";
    case V::AesGcmError: return "AES-GCM error: authentication failed";
    // The sentence comes from code, not detail: Error::api(ErrorCode::NotFound) ends in "not
    // found".
    case V::ApiError: return "MEGA error: " + std::string(error_code_text(code));
    case V::IoError: return "IO error: " + detail;
    case V::Other: return "other error: " + detail;
  }
  // Reached only when variant holds a value outside the enumerators.
  return "other error: " + detail;
}

}  // namespace vellora::mega
