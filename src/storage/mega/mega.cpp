/*
 * Keeps the process-wide state the MEGA code shares and turns paths and library errors into the
 * application's forms. An email and secret are hashed into a key, and that key picks one session
 * from a map guarded by its own mutex, so connections with the same credentials share a login and
 * a cached tree. The memory guard walks a snapshot of those sessions and empties the tree slots it
 * can lock at once. Library errors pass through one mapping that picks the status and the sentence
 * shown.
 */
#include "src/storage/mega/mega.h"

#include <openssl/sha.h>

#include <map>

#include "src/base/text.h"
#include "src/base/util.h"

#ifndef VELLORA_MEGA_API_ORIGIN
#define VELLORA_MEGA_API_ORIGIN "https://g.api.mega.co.nz/"
#endif
#ifndef VELLORA_MEGA_WEBSITE
// Must stay a string literal, because api_code_error joins it to its sentence at compile time.
#define VELLORA_MEGA_WEBSITE "mega.nz"
#endif

namespace vellora::mega {

Settings& settings() {
  static Settings s{.origin = VELLORA_MEGA_API_ORIGIN};
  return s;
}

// Empty parts are skipped, so "/a//b/" gives "a" and "b", while "" and "/" give nothing. A
// trailing slash leaves start equal to the size, which substr still accepts.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Components are only appended: "." and ".." are not resolved here and come through as ordinary
// names.
std::vector<std::string> path_segments(const std::vector<std::string>& start_folder,
                                       std::string_view path) {
  auto out = start_folder;
  for (auto& p : split_path(path)) out.push_back(std::move(p));
  return out;
}

bool valid_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Only the email is normalised, so its case and outer spaces do not split a session, while a
// changed secret gives another key and therefore a fresh session.
std::string session_key(std::string_view email, std::string_view secret) {
  std::string material = text::to_lower(text::trim(email)) + "\n" + std::string(secret);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  return util::hex_lower(digest, sizeof digest);
}

namespace {
struct SessionMap {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;
};
SessionMap& session_map() {
  static SessionMap m;
  return m;
}
}  // namespace

std::shared_ptr<Session> session_for(const std::string& key) {
  auto& m = session_map();
  std::lock_guard lock(m.mu);
  // The reference points into the map, so it is used only under the lock; callers get their own
  // shared_ptr.
  auto& s = m.sessions[key];
  if (!s) s = std::make_shared<Session>();
  return s;
}

std::vector<std::shared_ptr<Session>> sessions() {
  auto& m = session_map();
  std::lock_guard lock(m.mu);
  std::vector<std::shared_ptr<Session>> out;
  for (auto& [k, v] : m.sessions) out.push_back(v);
  return out;
}

std::uint64_t drop_idle_trees() {
  std::uint64_t dropped = 0;
  // Iterating over a copy means the map's lock is already released when a tree lock is tried.
  for (const auto& s : sessions()) {
    std::unique_lock lock(s->tree_lock, std::try_to_lock);
    if (!lock.owns_lock() || !s->tree.tree) continue;
    s->tree = TreeSlot{};
    // The bump keeps a fetch sent before the drop from being stored afterwards. Readers still
    // holding the tree's shared_ptr keep their copy alive.
    ++s->version;
    ++dropped;
  }
  return dropped;
}

AppError error(std::uint16_t status, std::string message) {
  return AppError::api(std::string(kProvider), status, std::move(message));
}

AppError not_found(std::string_view path) {
  std::string shown(path);
  // An empty string also gives npos here, so one test covers both "" and "///".
  if (shown.find_first_not_of('/') == std::string::npos) shown = "/";
  return error(404, shown + " not found");
}

namespace {

struct CodeRow {
  ErrorCode code;
  std::uint16_t status;
  std::string_view message;
};
constexpr std::string_view kBusy = "MEGA is busy; try again in a moment";
constexpr CodeRow kCodes[] = {
    {ErrorCode::Again, 503, kBusy},
    {ErrorCode::RateLimit, 503, kBusy},
    {ErrorCode::TooMany, 503, kBusy},
    {ErrorCode::TempUnavailable, 503, kBusy},
    {ErrorCode::TooManyConnections, 503, kBusy},
    {ErrorCode::NotFound, 404, "not found"},
    {ErrorCode::Access, 403, "access denied"},
    {ErrorCode::Exists, 409, "already exists"},
    {ErrorCode::BadSession, 401, "the session has expired; sign in again"},
    {ErrorCode::Blocked, 403, "MEGA has blocked this account"},
    {ErrorCode::OverQuota, 507, "the account is out of storage space"},
    {ErrorCode::GoingOverQuota, 507, "the account is out of storage space"},
    {ErrorCode::MfaRequired, 401,
     "this account uses two-factor authentication: enter a current code from your authenticator app "
     "in the connection's Two-factor code field, then connect again"},
};

AppError api_code_error(ErrorCode code) {
  if (code == ErrorCode::BusinessPastDue || code == ErrorCode::PaywallQuota)
    return error(402, "the account needs attention on " VELLORA_MEGA_WEBSITE);
  // Codes without a row fall through to a 502 that carries the library's text and the number.
  for (const auto& row : kCodes)
    if (row.code == code) return error(row.status, std::string(row.message));
  return error(502, std::string(error_code_text(code)) + " (code " +
                        std::to_string(static_cast<int>(code)) + ")");
}

}  // namespace

AppError map_error(const Error& e) {
  using V = Error::Variant;
  switch (e.variant) {
    case V::CondensedMacMismatch:
      return AppError::other("MEGA: the downloaded file failed its integrity check");
    case V::MaxRetriesReached:
      return AppError::http("MEGA did not answer (gave up after several tries)");
    case V::HttpError: {
      // The transport's own failures arrive already displayed: keep one prefix.
      std::string_view text = e.detail;
      // 12 is the length of "HTTP error: ", so "HTTP error: timed out" becomes "timed out".
      if (text.starts_with("HTTP error: ")) text.remove_prefix(12);
      return AppError::http(std::string(text));
    }
    case V::IoError: return AppError::other("MEGA: " + e.detail);
    case V::ApiError: return api_code_error(e.code);
    case V::Base64DecodeError: return error(502, "base64 encode error: " + e.detail);
    default: return error(502, e.text());
  }
}

}  // namespace vellora::mega
