/*
 * Builds the SyncError values and their user-facing sentences, and writes an error as the JSON
 * reply of a command. The more specific makers add their own text to a code, and only rate_limited
 * fills retry_after, which error_reply leaves out when unset.
 */
#include "src/sync/sync_error.h"

#include "src/base/json.h"

#ifndef VELLORA_SYNC_DOMAIN
#error "VELLORA_SYNC_DOMAIN is a build setting"
#endif

namespace vellora::sync {

SyncError error(std::string_view code, std::string_view message) {
  return {std::string(code), std::string(message), std::nullopt};
}

SyncError local_error(std::string_view cause) {
  return error(code::local, std::string(kLocalPrefix) + std::string(cause));
}

SyncError rate_limited(std::uint64_t wait) {
  std::string text;
  // Minutes round up, so the text doesn't promise too short a wait: 61 gives "2 minutes". Dividing
  // first avoids the overflow that adding 59 to a huge wait could cause.
  if (wait >= 60) {
    const std::uint64_t n = wait / 60 + (wait % 60 != 0 ? 1 : 0);
    text = std::to_string(n) + (n == 1 ? " minute" : " minutes");
  } else {
    const std::uint64_t shown = wait == 0 ? 1 : wait;
    text = std::to_string(shown) + (shown == 1 ? " second" : " seconds");
  }
  return {std::string(code::rate_limited), "Too many attempts. Try again in " + text + ".", wait};
}

SyncError offline() {
  return error(code::offline, std::string("Can't reach ") + VELLORA_SYNC_DOMAIN +
                                  "; your connections are still saved on this Mac.");
}

std::string error_reply(const SyncError& e) {
  std::string out = "{\"code\":" + json::quote(e.code) + ",\"message\":" + json::quote(e.message);
  if (e.retry_after) out += ",\"retry_after\":" + std::to_string(*e.retry_after);
  return out + "}";
}

}  // namespace vellora::sync
