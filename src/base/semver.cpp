/*
 * Reads version text into numbers, pre-release and build, ranks two versions and writes one back
 * as text. parse peels the text from the right, build first, then pre-release, then the three
 * numbers, and its errors quote the whole input. compare and to_string take their arguments as
 * they are, without repeating the checks parse made.
 */
#include "src/base/semver.h"

#include <charconv>

namespace vellora::semver {

namespace {

bool all_of_class(std::string_view s, bool allow_dot) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || (allow_dot && c == '.');
    if (!ok) return false;
  }
  // No empty identifier between dots.
  if (allow_dot && (s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos))
    return false;
  return true;
}

std::expected<std::uint64_t, std::string> numeric(std::string_view part, std::string_view whole) {
  std::uint64_t v = 0;
  // For an unsigned value from_chars takes no sign or space and stops at the first non-digit, so
  // "1x" fails on end and a number too large for 64 bits fails on ec. A lone "0" passes, "01" does
  // not.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
      (part.size() > 1 && part.front() == '0'))
    return std::unexpected("not a semantic version: " + std::string(whole));
  return v;
}

bool is_number(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

std::strong_ordering compare_ids(std::string_view a, std::string_view b) {
  const bool na = is_number(a), nb = is_number(b);
  if (na && nb) {
    // Without leading zeros the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // At equal length, character order is numeric order, and with no conversion nothing can
    // overflow.
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemVer, std::string> parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build is cut off first because it may itself hold "-": in "1.0.0+a-b", looking for the dash
  // first would take "b" as a pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    // An empty part is refused, so an empty build in the result means the text had no "+".
    if (!all_of_class(v.build, true)) return std::unexpected("not a semantic version: " + std::string(text));
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!all_of_class(v.pre, true)) return std::unexpected("not a semantic version: " + std::string(text));
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos))
      return std::unexpected("not a semantic version: " + std::string(text));
    auto n = numeric(core.substr(0, dot), text);
    if (!n) return std::unexpected(n.error());
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  std::string_view x = a.pre, y = b.pre;
  for (;;) {
    auto dx = x.find('.'), dy = y.find('.');
    if (auto c = compare_ids(x.substr(0, dx), y.substr(0, dy)); c != 0) return c;
    const bool ex = dx == std::string_view::npos, ey = dy == std::string_view::npos;
    // The loop must end here once either side has no dot left: npos + 1 wraps to 0, so
    // remove_prefix below would keep the last identifier in place. For "alpha" against "alpha.1"
    // only ex is true, which gives less.
    if (ex || ey) {
      if (ex == ey) return std::strong_ordering::equal;
      return ex ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    x.remove_prefix(dx + 1);
    y.remove_prefix(dy + 1);
  }
}

std::string to_string(const SemVer& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                    std::to_string(v.patch);
  if (!v.pre.empty()) out += "-" + v.pre;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

}  // namespace vellora::semver
