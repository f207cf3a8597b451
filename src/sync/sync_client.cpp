/*
 * Turns an account or vault operation into one HTTP exchange with the sync server and sorts what
 * comes back into answers and errors. The base URL is worked out afresh for each request. request
 * sends, reads the whole body and turns transport failures, oversized answers and 429 into errors;
 * public_request and authed_request are thin layers over it, the second also acting on 401. Other
 * statuses reach the caller, who takes members out with the answer_ readers and turns a status it
 * rejects into an error with server_error.
 */
#include "src/sync/sync_client.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "src/base/base64.h"
#include "src/base/text.h"
#include "src/http/http.h"
#include "src/sync/vault.h"

#ifndef VELLORA_SYNC_BASE_URL
#error "VELLORA_SYNC_BASE_URL is a build setting"
#endif

namespace vellora::sync {

namespace {

// Folds only A to Z, so the result doesn't depend on the locale and other bytes must match
// exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Plain http carries the token and the vault in clear, so it is only for a
// server on this machine: the authority must be exactly a loopback host with
// an optional numeric port (no user info, nothing a URL parser could read as
// another host).
bool loopback_http(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !ascii_iequals(url.substr(0, kScheme.size()), kScheme))
    return false;
  std::string_view rest = url.substr(kScheme.size());
  // The authority ends at the first path, query or fragment mark; with none of them, npos makes
  // substr take the whole rest.
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host has colons of its own, so it is split after the closing bracket, which stays part
  // of host: "[::1]:8080" gives "[::1]" and "8080". An unbracketed "::1" is cut at its first
  // colon, leaving an empty host that is refused.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!(ascii_iequals(host, "localhost") || host == "127.0.0.1" || host == "[::1]")) return false;
  // A colon with nothing after it makes authority longer than host while port is empty, so
  // "localhost:" is refused.
  if (authority.size() != host.size() && port.empty()) return false;
  // The length limit also keeps atoi within int: the largest number it can meet is 99999, which
  // the range check then refuses.
  if (port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  if (!port.empty() && std::atoi(std::string(port).c_str()) > 65535) return false;
  return true;
}

bool https_url(std::string_view url) {
  // The user named a TLS server; its certificate is checked like any other.
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() && ascii_iequals(url.substr(0, kScheme.size()), kScheme);
}

// The largest answer the server may give: one vault blob with its few
// members, room left for "\/" escapes of every "/" of the blob.
constexpr std::uint64_t kMaxAnswer = 4 * vault::kMaxBlob;

// Any cause but too_large, an absent one included, is reported as being offline.
SyncError answer_failure(std::optional<http::Failure> cause) {
  if (cause == http::Failure::too_large) return error(code::too_large, vault::kTooLarge);
  return offline();
}

const http::Client& client() {
  static const http::Client c{http::ClientOptions{}};
  return c;
}

}  // namespace

// A refused value falls back to the built-in base without an error. request appends its path
// directly, so the slash is needed: a value ending in ":8080" becomes ":8080/" and then
// ":8080/vault". The built-in base is returned as it stands, so the build setting has to end in a
// slash itself.
std::string base_url_for(const char* env_value) {
  if (env_value != nullptr) {
    std::string_view v(env_value);
    if (text::is_valid_utf8(v) && (https_url(v) || loopback_http(v))) {
      std::string url(v);
      if (!url.ends_with('/')) url += '/';
      return url;
    }
  }
  return VELLORA_SYNC_BASE_URL;
}

std::string base_url() { return base_url_for(std::getenv("VELLORA_SYNC_URL")); }

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u < 0x7f))) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  // from_chars takes no sign for an unsigned type and reports a number too big for 64 bits. It
  // stops at the first non-digit without an error, so the end check is what refuses "12x" or
  // "5.5".
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return n;
}

SyncResult<ServerAnswer> request(std::string_view method, std::string_view path,
                                 std::optional<std::string_view> token,
                                 const nlohmann::json* body) {
  http::Request req(std::string(method), base_url() + std::string(path));
  req.timeout = http::timeouts().sync_total;
  req.max_body = kMaxAnswer;
  req.header("User-Agent", std::string(http::kUserAgent));
  std::string bearer;
  if (token) {
    bearer = "Bearer " + std::string(*token);
    req.header("Authorization", bearer);
  }
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw instead, past the SyncResult the callers check.
  if (body != nullptr) {
    // nlohmann's object keeps its keys in a std::map: byte order, whatever
    // order the caller built them in.
    std::string text = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.header("Content-Type", "application/json");
    req.body = std::move(text);
  }
  auto wipe_request = [&] {
    wipe(bearer);
    for (auto& h : req.headers) wipe(h.value);
    if (auto* s = std::get_if<std::string>(&req.body)) wipe(*s);
  };
  auto sent = client().exchange(std::move(req));
  wipe_request();
  if (!sent) return std::unexpected(answer_failure(sent.error().cause));
  const std::uint16_t status = sent->status();
  std::optional<std::uint64_t> header_wait;
  if (auto v = sent->header("Retry-After")) header_wait = parse_retry_after(*v);
  auto text = sent->read_all(kMaxAnswer);
  if (!text) return std::unexpected(answer_failure(sent->failure()));

  ServerAnswer answer;
  answer.status = status;
  // A body that doesn't parse is no error here: the status still counts, and a caller that needs a
  // member gets kNotUnderstood from the readers.
  if (auto parsed = json::parse(*text)) answer.body = std::move(*parsed);
  // The wait in the body wins over the Retry-After header, and 60 seconds stands in when neither
  // can be read. With 90 in the body and 30 in the header, the error carries 90 and says "2
  // minutes".
  if (status == 429) {
    std::optional<std::uint64_t> wait;
    if (const json::Value* r = answer.body.find("retry_after")) wait = r->u64();
    if (!wait) wait = header_wait;
    return std::unexpected(rate_limited(wait.value_or(60)));
  }
  return answer;
}

SyncResult<ServerAnswer> public_request(std::string_view path, const nlohmann::json& body) {
  return request("POST", path, std::nullopt, &body);
}

SyncResult<ServerAnswer> authed_request(const Account& account, std::string_view method,
                                        std::string_view path, const nlohmann::json* body) {
  auto answer = request(method, path, account.token, body);
  // Only requests with an account's token treat 401 this way; through public_request it comes back
  // as an ordinary status for the caller to judge.
  if (answer && answer->status == 401) {
    sign_out_local(account.token);
    return std::unexpected(error(code::signed_out, kSignedOutMessage));
  }
  return answer;
}

SyncError server_error(const json::Value& answer, std::uint16_t status) {
  if (const json::Value* m = answer.find("message"); m != nullptr && m->string() != nullptr) {
    const std::string_view trimmed = text::trim(*m->string());
    if (!trimmed.empty()) {
      // The first 300 characters: count UTF-8 lead bytes.
      std::size_t chars = 0, i = 0;
      // Stops at the lead byte of character 301, so i falls on a character boundary and the cut
      // never splits a sequence: 400 two-byte letters are cut to 600 bytes.
      for (; i < trimmed.size(); ++i) {
        if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) != 0x80) {
          if (chars == 300) break;
          ++chars;
        }
      }
      return error(code::server, trimmed.substr(0, i));
    }
  }
  return error(code::server, "The Vellora server had a problem (error " + std::to_string(status) +
                                 "). Try again later.");
}

SyncResult<std::string> answer_text(const json::Value& answer, std::string_view key) {
  const json::Value* v = answer.is_object() ? answer.find(key) : nullptr;
  if (v == nullptr || v->string() == nullptr)
    return std::unexpected(error(code::server, kNotUnderstood));
  return *v->string();
}

SyncResult<std::uint64_t> answer_version(const json::Value& answer) {
  const json::Value* v = answer.is_object() ? answer.find("version") : nullptr;
  if (v == nullptr || !v->u64()) return std::unexpected(error(code::server, kNotUnderstood));
  return *v->u64();
}

SyncResult<std::string> answer_bytes(const json::Value& answer, std::string_view key) {
  auto text = answer_text(answer, key);
  if (!text) return std::unexpected(std::move(text.error()));
  auto bytes = base64::decode(*text);
  if (!bytes) return std::unexpected(error(code::server, kNotUnderstood));
  return std::move(*bytes);
}

SyncResult<Key32> vault_key(const Account& account) {
  auto bytes = base64::decode(account.vault_key);
  // The size is judged before the decoded copy is wiped, and the wipe comes before the error
  // return, so a key of the wrong length is cleared as well.
  const bool ok = bytes && bytes->size() == Key32::kSize;
  Key32 key;
  if (ok) std::memcpy(key.data(), bytes->data(), Key32::kSize);
  if (bytes) wipe(*bytes);
  if (!ok) return std::unexpected(error(code::local, kDamagedSignIn));
  return key;
}

}  // namespace vellora::sync
