/*
 * Sends one batch of commands and brings back the decoded answers, leaving the sending itself to a
 * function the caller passes in. run_batch builds the URL and the body once, then repeats the
 * attempt until an answer decodes, an error is final, the stop token fires or max_retries is used
 * up. A challenge leads it through answer_challenge, whose string goes out with the next attempt.
 * The client record is only read, apart from its sequence counter, which is atomic so that calls
 * on several threads can share it.
 */
#include "mega/client.h"

#include <openssl/evp.h>

#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <cctype>
#include <cstring>

namespace vellora::mega {

namespace {

// A token of 48 bytes repeated 262144 times makes 12582912 bytes to hash per try, plus the 4 of
// the nonce.
constexpr std::size_t kTokenBytes = 48;
constexpr std::size_t kTokenRepeats = 262144;

// Waits d unless the stop token fires first; false when it fired.
bool wait_for(Millis d, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies this condition variable and the predicate stays false, so the wait ends by
  // time or by the stop token; a spurious wake-up goes back to waiting.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Error cancelled() { return Error::of(Error::Variant::Other, "the call was cancelled"); }

std::string form_encode(std::string_view s) {
  std::string out;
  // Bytes are taken as unsigned: isalnum is undefined for negative values, and c >> 4 must stay
  // within 0 to 15. "a b/" becomes "a+b%2F".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<std::string> command_url(const Client& client, const Query& query) {
  // Keep the origin's scheme and authority; the path becomes "/cs".
  const std::string_view origin = client.origin;
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return std::unexpected(Error::of(Error::Variant::UrlParseError, "relative URL without a base"));
  // With an https origin scheme_end is 5, so the authority starts at 8.
  const auto auth_start = scheme_end + 3;
  const auto auth_end = origin.find_first_of("/?#", auth_start);
  const std::string_view authority = origin.substr(auth_start, auth_end == std::string_view::npos
                                                                   ? std::string_view::npos
                                                                   : auth_end - auth_start);
  if (authority.empty()) return std::unexpected(Error::of(Error::Variant::UrlParseError, "empty host"));
  // The counter moves only once the origin has passed its checks, so a refused origin uses up no
  // number.
  std::string url = std::string(origin.substr(0, auth_start)) + std::string(authority) + "/cs?id=" +
                    std::to_string(client.id_counter.fetch_add(1));
  if (client.session) url += "&sid=" + form_encode(client.session->sid);
  for (const auto& [k, v] : query) url += "&" + form_encode(k) + "=" + form_encode(v);
  return url;
}

std::optional<ErrorCode> bare_error(std::string_view body) {
  const auto ws = " \t\n\r";
  const auto first = body.find_first_not_of(ws);
  if (first == std::string_view::npos) return std::nullopt;
  body = body.substr(first, body.find_last_not_of(ws) - first + 1);
  std::string_view digits = body;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  // One minus and then digits only: "-9" passes, while "-", "--9" and "+9" do not. A JSON list
  // fails here too and is left to the JSON reader.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int value = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // "300" does not fit the 8 bits of a wire code and is no bare error; run_batch then reads it as
  // JSON and fails because it is not a sequence.
  if (ec != std::errc() || p != body.data() + body.size() || value < -128 || value > 127) return std::nullopt;
  return error_code_from_wire(static_cast<std::int8_t>(value));
}

Result<std::vector<Response>> run_batch(const Client& client, const std::vector<Request>& requests,
                                        const Query& query, std::stop_token stop, const AttemptFn& attempt) {
  // Built once for the whole call, so a retry repeats the same sequence number instead of taking a
  // new one.
  auto url = command_url(client, query);
  if (!url) return std::unexpected(url.error());
  const std::string body = serialize_batch(requests);
  std::string hashcash;
  bool just_answered = false;
  Millis delay = client.min_retry_delay;
  for (unsigned n = 1; n <= client.max_retries; ++n) {
    // With the defaults the waits before attempts 2 to 6 are 250, 500, 1000, 2000 and 4000 ms. The
    // attempt after a solved challenge goes out at once and leaves the delay as it was.
    if (n > 1) {
      if (just_answered) {
        just_answered = false;
      } else {
        if (!wait_for(delay, stop)) return std::unexpected(cancelled());
        delay = std::min(delay * 2, client.max_retry_delay);
      }
    }
    if (stop.stop_requested()) return std::unexpected(cancelled());
    Attempt a = attempt(*url, body, hashcash, client.timeout, stop);
    // Checked before the result is looked at, so a call stopped during the attempt reports the
    // cancellation whatever the attempt gave.
    if (stop.stop_requested()) return std::unexpected(cancelled());
    if (a.kind == Attempt::Kind::Failed) continue;
    if (a.kind == Attempt::Kind::Refused) return std::unexpected(Error::http(std::move(a.text)));
    if (a.kind == Attempt::Kind::Challenge) {
      auto answer = answer_challenge(a.text, stop, std::chrono::steady_clock::now() + client.hashcash_limit);
      if (!answer) return std::unexpected(Error::of(Error::Variant::InvalidResponseFormat));
      hashcash = std::move(*answer);
      // The answer stays in hashcash for later attempts until another challenge replaces it. A
      // challenge uses up one of max_retries, just as a failure does.
      just_answered = true;
      continue;
    }
    // A bare number instead of a list concerns the whole batch: Again is retried after the wait,
    // another code ends the call.
    if (auto code = bare_error(a.text)) {
      if (*code == ErrorCode::Again) continue;
      return std::unexpected(Error::api(*code));
    }
    auto v = read_json(a.text);
    if (!v) return std::unexpected(v.error());
    const json::Value::Array* answers = v->array();
    if (!answers)
      return std::unexpected(Error::json("invalid type: " + json::found(*v) + ", expected a sequence"));
    std::vector<Response> out;
    // Answers belong to requests by position. The shorter list decides, so the result can hold
    // fewer entries than there are requests.
    const std::size_t n_pairs = std::min(requests.size(), answers->size());
    out.reserve(n_pairs);
    for (std::size_t i = 0; i < n_pairs; ++i) {
      auto r = parse_responses(requests[i], (*answers)[i]);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
  return std::unexpected(Error::of(Error::Variant::MaxRetriesReached));
}

// ---- proof of work ----

std::uint32_t hashcash_threshold(std::uint8_t easiness) {
  // The low six bits give an odd factor from 1 to 127, the top two a shift of 3, 10, 17 or 24. An
  // easiness of 180 gives 2 * 52 + 1 = 105, shifted by 17: 13762560. The largest, 127 << 24, still
  // fits 32 bits.
  return static_cast<std::uint32_t>(2 * (easiness % 64) + 1) << (3 + 7 * (easiness / 64));
}

std::optional<std::array<unsigned char, 4>> solve_hashcash(std::string_view token, std::uint8_t easiness,
                                                           std::stop_token stop,
                                                           std::chrono::steady_clock::time_point deadline) {
  if (token.size() != kTokenBytes) return std::nullopt;
  const std::uint32_t threshold = hashcash_threshold(easiness);
  // The nonce takes the first 4 bytes and starts at zero; the token copies behind it stay
  // unchanged during the search.
  std::vector<unsigned char> buf(4 + kTokenBytes * kTokenRepeats, 0);
  for (std::size_t i = 0; i < kTokenRepeats; ++i)
    std::memcpy(buf.data() + 4 + i * kTokenBytes, token.data(), kTokenBytes);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (std::uint64_t tries = 0; tries < (std::uint64_t{1} << 32); ++tries) {
    // Checked every try: one try hashes 12 MB, so a stop is seen within milliseconds.
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    unsigned int len = 0;
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), buf.data(), buf.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
      return std::nullopt;
    const std::uint32_t head = (std::uint32_t(digest[0]) << 24) | (std::uint32_t(digest[1]) << 16) |
                               (std::uint32_t(digest[2]) << 8) | digest[3];
    if (head <= threshold) return std::array<unsigned char, 4>{buf[0], buf[1], buf[2], buf[3]};
    // Counts the nonce up with its lowest byte first: a byte that wraps to 0 carries into the
    // next, so 255, 0, 0, 0 becomes 0, 1, 0, 0.
    for (int i = 0; i < 4 && ++buf[i] == 0; ++i) {
    }
  }
  return std::nullopt;
}

std::optional<std::string> answer_challenge(std::string_view header, std::stop_token stop,
                                            std::chrono::steady_clock::time_point deadline) {
  const auto ws = " \t\n\r\f\v";
  const auto first = header.find_first_not_of(ws);
  if (first == std::string_view::npos) return std::nullopt;
  header = header.substr(first, header.find_last_not_of(ws) - first + 1);
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    const auto colon = header.find(':', at);
    fields.push_back(header.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  // Four fields are needed: the version "1", the easiness, one that is not read here, and the
  // token.
  if (fields.size() != 4 || fields[0] != "1") return std::nullopt;
  std::string_view e = fields[1];
  // from_chars accepts no plus sign, so one is dropped by hand: "+180" reads as 180, while "180x"
  // and "256" are refused.
  if (!e.empty() && e.front() == '+') e.remove_prefix(1);
  std::uint32_t easiness = 0;
  auto [p, ec] = std::from_chars(e.data(), e.data() + e.size(), easiness);
  if (e.empty() || ec != std::errc() || p != e.data() + e.size() || easiness > 255) return std::nullopt;
  auto token = b64_decode(fields[3]);
  if (!token || token->size() != kTokenBytes) return std::nullopt;
  auto nonce = solve_hashcash(*token, static_cast<std::uint8_t>(easiness), stop, deadline);
  if (!nonce) return std::nullopt;
  // The token goes back in the text form it arrived in, followed by the encoded nonce.
  return "1:" + std::string(fields[3]) + ":" +
         b64_encode(std::string_view(reinterpret_cast<const char*>(nonce->data()), 4));
}

}  // namespace vellora::mega
