#include "src/commands/oauth_commands.h"

#include "src/base/json.h"
#include "src/storage/oauth/signin.h"

namespace vellora::commands {

Answer connect_oauth(const Args& args, const platform::InvokeCall&) {
  auto conn = args.connection("conn");
  if (!conn) return std::unexpected(vellora::json::quote(conn.error()));
  // The id names the stored token; "account" or a "#" would name another secret.
  if (auto refused = id_refusal(conn->id)) return std::unexpected(vellora::json::quote(*refused));
  auto done = oauth::authorize(std::move(*conn), open_url);
  if (!done) return std::unexpected(vellora::json::quote(done.error()));
  return vellora::json::quote(*done);
}

}  // namespace vellora::commands
