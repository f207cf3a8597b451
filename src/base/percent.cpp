/*
 * Turns bytes into percent escapes and reads them back. Encoding and checking consult the caller's
 * Keep set, while the two decoders copy bytes outside escapes whatever they are. Escapes are read
 * through escape_at, which never moves the position: the calling loop steps over the two digits
 * itself.
 */
#include "src/base/percent.h"

namespace vellora::percent {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape at text[i] ("%" included), or -1 when none starts there.
int escape_at(std::string_view text, std::size_t i) {
  // The second digit sits at i + 2, so that index must lie inside the view; for "%4" at 0, 2 >= 2
  // ends here before a read past the end.
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  int hi = hex_value(text[i + 1]);
  int lo = hex_value(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::string encode(std::string_view bytes, const Keep& keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // Where char is signed, a byte such as 0xE9 would be negative and index kHex out of bounds;
    // unsigned, it gives 14 and 9, so "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (keep.contains(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool is_encoded(std::string_view text, const Keep& keep) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (escape_at(text, i) < 0) return false;
      i += 2;
    } else if (!keep.contains(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    int byte = escape_at(text, i);
    if (byte < 0) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

std::string decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the failing "%" is copied and scanning resumes right after it, so "%%41" becomes "%A".
    int byte = text[i] == '%' ? escape_at(text, i) : -1;
    if (byte < 0) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even an empty pair adds "=", so out is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += encode(name) + "=" + encode(value);
  }
  return out;
}

}  // namespace vellora::percent
