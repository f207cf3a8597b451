/*
 * Lower-cases, trims, compares and cuts UTF-8 text with the help of ICU. Lower-casing and
 * comparison go through UTF-16 copies, while trimming and cutting only narrow the caller's view,
 * so their results live no longer than the caller's bytes. trim strips the front and leaves the
 * back to trim_end. Ill-formed bytes stop a trim and never count as white space.
 */
#include "src/base/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

namespace vellora::text {

std::string to_lower(std::string_view utf8) {
  if (utf8.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  // A null buffer makes ICU only measure the length. It reports that as an overflow, so status has
  // to be cleared before the real conversion, or ICU would return at once without doing anything.
  u_strFromUTF8WithSub(nullptr, 0, &len16, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD,
                       nullptr, &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  u_strFromUTF8WithSub(src.data(), len16 + 1, &len16, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(utf8);

  // The first guess is generous because lower-casing can lengthen text: U+0130 becomes two units.
  // If it still falls short, lower_len holds the needed size for the second try.
  std::vector<UChar> lower(static_cast<std::size_t>(len16) * 3 + 8);
  status = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), src.data(),
                                   len16, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(static_cast<std::size_t>(lower_len) + 1);
    status = U_ZERO_ERROR;
    lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), src.data(), len16,
                             "", &status);
  }
  if (U_FAILURE(status)) return std::string(utf8);

  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_len, lower.data(), lower_len, &status);
  std::string out(static_cast<std::size_t>(out_len), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_len, nullptr, lower.data(), lower_len, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::string(utf8);
  return out;
}

std::string_view trim(std::string_view s) {
  auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 c;
    // U8_NEXT moves i past a whole character and makes c negative for ill-formed bytes. start
    // follows only once the character is known to be white space.
    U8_NEXT(p, i, len, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    start = i;
  }
  return trim_end(s.substr(static_cast<std::size_t>(start)));
}

std::string_view trim_end(std::string_view s) {
  auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t end = static_cast<int32_t>(s.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = i;
  }
  return s.substr(0, static_cast<std::size_t>(end));
}

bool canonically_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Conversion turns bad bytes into U+FFFD, so two different invalid texts could compare equal
  // without this check.
  if (!is_valid_utf8(a) || !is_valid_utf8(b)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  icu::UnicodeString ua = nfc->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size()))),
      status);
  icu::UnicodeString ub = nfc->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size()))),
      status);
  return U_SUCCESS(status) && ua == ub;
}

bool is_valid_utf8(std::string_view s) {
  auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

std::size_t white_space_at(std::string_view s) {
  auto* p = reinterpret_cast<const uint8_t*>(s.data());
  // No UTF-8 character is longer than four bytes. For U+3000 (E3 80 80) i ends at 3, which is the
  // answer.
  int32_t len = static_cast<int32_t>(std::min<std::size_t>(s.size(), 4));
  int32_t i = 0;
  UChar32 c;
  if (len == 0) return 0;
  U8_NEXT(p, i, len, c);
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) ? static_cast<std::size_t>(i) : 0;
}

std::string_view cut_utf8(std::string_view utf8, std::size_t max_bytes) {
  if (utf8.size() <= max_bytes) return utf8;
  // utf8[end] is the first byte left out, and it exists because the text is longer than max_bytes.
  // With 61 C3 A9 and a limit of 2, A9 is a continuation byte, so end drops to 1 and only 61
  // stays.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return utf8.substr(0, end);
}

}  // namespace vellora::text
