/*
 * Turns connection settings into a host and port, and builds the path strings that the FTP
 * operations put into their commands. The functions keep no state of their own, so they need no
 * lock. A write first joins start folder and path with server_path, then gives the result and a
 * random_id to temp_name, so that the temporary file lands in the target's own folder.
 */
#include "src/storage/ftp/ftp.h"

#include <algorithm>
#include <charconv>

#include "src/base/text.h"
#include "src/base/util.h"

namespace vellora::ftp {
namespace {

// The whole text must be digits: "21x" leaves p short of the end, "-1" and "+21" do not parse as
// unsigned, and 70000 parses but is above 65535.
std::optional<std::uint16_t> valid_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::pair<std::string, std::uint16_t> parse_endpoint(std::string_view endpoint,
                                                     std::string_view port_field) {
  std::string_view e = text::trim(endpoint);
  // An SFTP endpoint comes through here too: its scheme must not become the host.
  for (std::string_view scheme : {"ftp://", "sftp://", "http://", "https://"}) {
    if (e.size() >= scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), e.begin(),
                   [](char s, char c) { return s == (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); })) {
      e.remove_prefix(scheme.size());
      break;
    }
  }
  while (e.starts_with('/')) e.remove_prefix(1);
  while (e.ends_with('/')) e.remove_suffix(1);
  auto colon = e.find(':');
  std::string host(colon == std::string_view::npos ? e : e.substr(0, colon));
  std::uint16_t port = 21;
  if (auto p = valid_port(port_field)) {
    port = *p;
  } else if (auto last = e.rfind(':'); last != std::string_view::npos) {
    if (auto q = valid_port(e.substr(last + 1))) port = *q;
  }
  return {host, port};
}

// 48 random bits keep temporary names short; they only have to differ from
// the other writes into one folder.
std::string random_id() { return util::uuid_hex().substr(0, 12); }

std::string temp_name(std::string_view target, std::string_view id) {
  auto slash = target.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : target.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? target : target.substr(slash + 1);
  if (name.size() > 200) {
    // name[cut] is the first byte dropped. With a three-byte character at offsets 199 to 201, cut
    // moves from 200 to 199 and the whole character goes.
    std::size_t cut = 200;
    // Back up to a character boundary (not inside a UTF-8 continuation).
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  return std::string(folder) + "." + std::string(name) + ".vellora-" + std::string(id);
}

// Leading slashes go first, so the join has one slash: "/pub" and "/a/b" give "/pub/a/b". An empty
// path means the start folder itself, or "/" without one.
std::string server_path(std::string_view start_folder, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (start_folder.empty()) return "/" + std::string(path);
  if (path.empty()) return std::string(start_folder);
  return std::string(start_folder) + "/" + std::string(path);
}

}  // namespace vellora::ftp
