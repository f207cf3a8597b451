/*
 * Runs the page's account calls against the sync service and words the results as JSON. A body
 * reads its text arguments by key, stops with a plain sentence if one fails, and passes the values
 * on by position. A failure of the service goes through refused instead, which answers the error's
 * own reply. Verifying, logging in, recovering and finishing a reset also send SyncNow on success,
 * once the service has returned and before the answer is built.
 */
#include "src/commands/account.h"

#include <array>

#include "src/commands/bodies.h"

#include "src/sync/account.h"
#include "src/sync/account_settings.h"
#include "src/sync/recovery.h"
#include "src/sync/secret.h"
#include "src/sync/sign_in.h"

namespace vellora::commands {

namespace {

// The call's text arguments, read in order; the first missing or non-text one
// is the dispatcher's argument error. Wiped when they go: they hold passwords
// and recovery keys.
template <std::size_t N>
struct TextArgs {
  std::array<std::string, N> values;
  std::optional<std::string> failure;

  // The position of a key becomes the index of its value: with {"email", "password"}, a[0] is the
  // email. N must equal the number of keys, since a shorter list still compiles and leaves empty
  // keys to be looked up.
  TextArgs(const Args& args, const std::array<std::string_view, N>& keys) {
    for (std::size_t i = 0; i < N; ++i) {
      auto v = args.text(keys[i]);
      // The constructor returns normally here, so the destructor still wipes the values read
      // before the failure. Later values stay empty, which is why a body checks failure before it
      // uses an index.
      if (!v) {
        failure = v.error();
        return;
      }
      // Moving a short string copies its characters, so the source is wiped as well as the stored
      // value.
      values[i] = std::move(*v);
      sync::wipe(*v);
    }
  }
  ~TextArgs() {
    for (auto& v : values) sync::wipe(v);
  }
  const std::string& operator[](std::size_t i) const { return values[i]; }
};

Answer refused(const sync::SyncError& e) { return std::unexpected(sync::error_reply(e)); }

// to_json runs only on success and may be a lambda or a plain function such as sync::devices_json.
template <class T, class Json>
Answer answer(sync::SyncResult<T> result, Json to_json) {
  if (!result) return refused(result.error());
  return to_json(*result);
}

Answer null_answer(sync::SyncResult<void> result) {
  if (!result) return refused(result.error());
  return "null";
}

// A new sign-in is stored: the first pass starts now. Sent after the service
// has let the account operation lock go.
Answer signed_in(sync::SyncResult<sync::AccountStatus> result) {
  if (!result) return refused(result.error());
  tell_sync(sync::SyncCommand::SyncNow);
  return result->to_json();
}

}  // namespace

Answer cmd_account_status(const Args&, const platform::InvokeCall&) {
  return sync::account_status().to_json();
}

// Answers the recovery key and sends no SyncNow; that waits for cmd_account_verify.
Answer cmd_account_register(const Args& args, const Call&) {
  TextArgs<2> a(args, {"email", "password"});
  if (a.failure) return fail(*a.failure);
  return answer(sync::account_register(a[0], a[1]),
                [](const sync::RecoveryKeyReply& r) { return r.serialize(); });
}

Answer cmd_account_verify(const Args& args, const Call&) {
  TextArgs<3> a(args, {"email", "code", "password"});
  if (a.failure) return fail(*a.failure);
  return signed_in(sync::account_verify(a[0], a[1], a[2]));
}

Answer cmd_account_resend(const Args& args, const Call&) {
  TextArgs<1> a(args, {"email"});
  if (a.failure) return fail(*a.failure);
  return null_answer(sync::account_resend(a[0]));
}

Answer cmd_account_login(const Args& args, const Call&) {
  TextArgs<2> a(args, {"email", "password"});
  if (a.failure) return fail(*a.failure);
  return signed_in(sync::account_login(a[0], a[1]));
}

// The service's logout is given no way to fail here, so the answer is null in every case.
Answer cmd_account_logout(const Args&, const Call&) {
  sync::account_logout();
  return "null";
}

Answer cmd_account_reset(const Args& args, const Call&) {
  TextArgs<1> a(args, {"email"});
  if (a.failure) return fail(*a.failure);
  return null_answer(sync::account_reset(a[0]));
}

// The reply is not an AccountStatus, so signed_in does not fit; the same order is kept by hand:
// refusal first, then SyncNow, then the reply's own JSON.
Answer cmd_account_reset_finish(const Args& args, const Call&) {
  TextArgs<3> a(args, {"email", "code", "newPassword"});
  if (a.failure) return fail(*a.failure);
  auto reply = sync::account_reset_finish(a[0], a[1], a[2]);
  if (!reply) return refused(reply.error());
  tell_sync(sync::SyncCommand::SyncNow);
  return reply->serialize();
}

Answer cmd_account_recover(const Args& args, const Call&) {
  TextArgs<3> a(args, {"email", "recoveryKey", "newPassword"});
  if (a.failure) return fail(*a.failure);
  return signed_in(sync::account_recover(a[0], a[1], a[2]));
}

Answer cmd_account_change_password(const Args& args, const Call&) {
  TextArgs<2> a(args, {"current", "new"});
  if (a.failure) return fail(*a.failure);
  return null_answer(sync::account_change_password(a[0], a[1]));
}

Answer cmd_account_delete(const Args& args, const Call&) {
  TextArgs<1> a(args, {"password"});
  if (a.failure) return fail(*a.failure);
  return null_answer(sync::account_delete(a[0]));
}

Answer cmd_account_devices(const Args&, const Call&) {
  return answer(sync::account_devices(), sync::devices_json);
}

Answer cmd_account_revoke_device(const Args& args, const Call&) {
  TextArgs<1> a(args, {"id"});
  if (a.failure) return fail(*a.failure);
  return null_answer(sync::account_revoke_device(a[0]));
}

}  // namespace vellora::commands
