// Logging in to a MEGA account once per session, and the frame of every
// operation: a failure that keeps the library's error apart from the
// application's, and the one retry after a fresh login on an expired session.
#pragma once

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "src/storage/mega/mega.h"

namespace vellora::mega {

// An operation's failure: a library error (mapped at the end) or an
// application error that passes unchanged.
struct Failure {
  std::variant<AppError, Error> what;
  Failure(AppError e) : what(std::move(e)) {}  // NOLINT: implicit on purpose
  Failure(Error e) : what(std::move(e)) {}      // NOLINT
  bool bad_session() const;
  AppError to_error() const;
};
template <class T>
using Outcome = std::expected<T, Failure>;

// The session's logged-in client, logging in first when there is none.
AppResult<std::shared_ptr<Client>> login(const MegaClient& record);
// Empties the login slot when it still holds this client.
void forget_login(const MegaClient& record, const std::shared_ptr<Client>& client);

// A batch of one command whose answer must be a T (an error code fails with
// that code; anything else is "invalid server response type").
template <class T>
Result<T> send_one(const Client& client, Request command) {
  auto answers = client.send_requests({std::move(command)});
  if (!answers) return std::unexpected(answers.error());
  if (answers->size() == 1) {
    if (auto* t = std::get_if<T>(&(*answers)[0])) return std::move(*t);
    if (auto* code = std::get_if<ErrorCode>(&(*answers)[0])) {
      if constexpr (std::is_same_v<T, ErrorCode>) return *code;
      return std::unexpected(Error::api(*code));
    }
  }
  return std::unexpected(Error::of(Error::Variant::InvalidServerResponseType));
}
// A command whose only success is the answer 0 ("m", "d").
Result<void> send_expect_zero(const Client& client, Request command);

// 10 characters of A-Z, a-z and 0-9 from the system's random source.
std::string random_request_id();
std::string random_bytes(std::size_t n);

// A reader's bytes to its end; more than `max` fails.
Result<std::string> read_all(ByteReader& r, std::uint64_t max);

// Runs attempt(client) after a login; on an expired session (-15) forgets
// the login, logs in again and runs it once more.
template <class T, class F>
AppResult<T> with_login(const MegaClient& record, F&& attempt) {
  bool retried = false;
  for (;;) {
    auto client = login(record);
    if (!client) return std::unexpected(client.error());
    Outcome<T> r = attempt(*client);
    if (r) {
      if constexpr (std::is_void_v<T>) return {};
      else return std::move(*r);
    }
    if (!retried && r.error().bad_session()) {
      forget_login(record, *client);
      retried = true;
      continue;
    }
    return std::unexpected(r.error().to_error());
  }
}

}  // namespace vellora::mega
