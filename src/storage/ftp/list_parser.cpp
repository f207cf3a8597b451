/*
 * Turns LIST text into entries, one line at a time. A line is split into fields only to recognise
 * its layout and find where the date ends; the name is then cut from the line itself, because
 * joining fields would lose runs of spaces. parse_list sorts its result, while a caller that feeds
 * parse_list_line directly, as the streaming listing does, has to sort for itself.
 */
#include "src/storage/ftp/list_parser.h"

#include <charconv>
#include <optional>
#include <string>

#include "src/base/text.h"
#include "src/storage/listing.h"
#include "src/storage/paths.h"

namespace vellora::ftp {
namespace {

// text points into the line that was split, so that line must outlive its fields.
struct Field {
  std::string_view text;
  std::size_t end = 0;  // the offset just after it in the line
};

// The fields of a line split at runs of white space, with where each ends.
std::vector<Field> split_fields(std::string_view line) {
  std::vector<Field> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    // The result is the byte length of the white space found here, 0 for none, so i can step over
    // a character of several bytes.
    if (std::size_t w = text::white_space_at(line.substr(i))) {
      i += w;
      continue;
    }
    std::size_t start = i;
    while (i < line.size() && text::white_space_at(line.substr(i)) == 0) ++i;
    fields.push_back({line.substr(start, i - start), i});
  }
  return fields;
}

// Nothing for a sign, a stray character or a value past 64 bits, so a line with such a size column
// does not match that layout.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Runs of white space become one space: "Jan  5 12:00" reads "Jan 5 12:00". The caller makes sure
// that first + count fields exist.
std::string joined(const std::vector<Field>& f, std::size_t first, std::size_t count) {
  std::string out;
  for (std::size_t i = first; i < first + count; ++i) {
    if (!out.empty()) out += ' ';
    out += f[i].text;
  }
  return out;
}

}  // namespace

std::optional<Entry> parse_list_line(std::string_view line, std::string_view folder) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (text::trim(line).empty()) return std::nullopt;

  auto fields = split_fields(line);
  Entry e;
  // The date column ends at the end of field `date_end` (1-based); the
  // name starts one white-space character after it.
  std::size_t date_end = 0;
  // In "-rw-r--r-- 1 ann staff 1234 Jan 5 12:00 a.txt" field 4 (from 0) is the size and fields 5
  // to 7 the date. Asking for nine fields guarantees that a name follows the date.
  if (fields.size() >= 9 && decimal(fields[4].text)) {
    e.size = *decimal(fields[4].text);
    e.modified = joined(fields, 5, 3);
    date_end = 8;
  } else if (fields.size() >= 7 && decimal(fields[2].text)) {
    e.size = *decimal(fields[2].text);
    e.modified = joined(fields, 3, 3);
    date_end = 6;
  }
  if (date_end != 0) {
    e.perms = std::string(fields[0].text);
    e.is_dir = fields[0].text.starts_with('d');
    std::size_t at = fields[date_end - 1].end;
    // Just one white-space character is the separator; further ones belong to the name.
    at += text::white_space_at(line.substr(at));
    e.name = std::string(line.substr(at));
    if (fields[0].text.starts_with('l')) {
      if (auto arrow = e.name.find(" -> "); arrow != std::string::npos) e.name.resize(arrow);
    }
  } else {
    // The summary line of many servers, not a file.
    if (fields.size() == 2 && fields[0].text == "total" && decimal(fields[1].text)) return std::nullopt;
    e.name = std::string(line);
  }
  if (!backend::listable_name(e.name)) return std::nullopt;
  // Relies on folder having no outer slashes: "pub" and "a" give "/pub/a".
  e.path = folder.empty() ? "/" + e.name : "/" + std::string(folder) + "/" + e.name;
  return e;
}

std::vector<Entry> parse_list(std::string_view text, std::string_view folder) {
  std::vector<Entry> entries;
  while (!text.empty()) {
    auto lf = text.find('\n');
    // Without an LF, substr(0, npos) takes all that is left, so an unterminated last line still
    // counts.
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (auto e = parse_list_line(line, folder)) entries.push_back(std::move(*e));
  }
  backend::sort_entries(entries);
  return entries;
}

}  // namespace vellora::ftp
