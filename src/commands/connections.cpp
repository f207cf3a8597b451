// The saved connection records and their secrets, as the page reads and
// writes them.
#include "src/commands/bodies.h"

#include "src/config/config.h"
#include "src/config/secrets.h"

namespace vellora::commands {

namespace {

// A secret as the page gets it: a read failure is the same as no secret.
Answer secret_answer(std::string_view name) {
  // Two layers: the outer one tells whether the read worked, the inner one whether a secret
  // exists, hence the double dereference below. A secret that is stored but empty comes back as an
  // empty JSON string, not as null.
  auto secret = config::secret_get(name);
  if (!secret || !*secret) return "null";
  return json::quote(**secret);
}

}  // namespace

Answer cmd_list_connections(const Args&, const Call&) {
  auto list = config::load_connections();
  if (!list) return fail(list.error());
  std::string out = "[";
  // The comma goes before each record but the first, so no records give [] and two give [a,b].
  for (std::size_t i = 0; i < list->size(); ++i) out += (i ? "," : "") + (*list)[i].serialize();
  return out + "]";
}

Answer cmd_save_connection(const Args& args, const Call&) {
  auto conn = args.connection("conn");
  if (!conn) return fail(conn.error());
  auto secret = args.optional_text("secret");
  if (!secret) return fail(secret.error());
  if (auto refused = id_refusal(conn->id)) return fail(*refused);
  // An absent secret leaves the stored one alone; an empty one is present and is passed on to be
  // stored.
  if (*secret) {
    // Runs before the record is moved away below, since it still needs conn->id. A failure here
    // returns with the record unwritten.
    if (auto stored = config::secret_set(conn->id, **secret); !stored) return fail(stored.error());
  }
  if (auto saved = config::save_connection(std::move(*conn)); !saved) return fail(saved.error());
  connections_changed();
  return "null";
}

Answer cmd_get_secret(const Args& args, const Call&) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  if (auto refused = id_refusal(*id)) return fail(*refused);
  return secret_answer(*id);
}

// A missing key argument is a failure, but a key other than "client_secret" answers null, as if no
// secret were stored.
Answer cmd_get_field_secret(const Args& args, const Call&) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto key = args.text("key");
  if (!key) return fail(key.error());
  if (auto refused = id_refusal(*id)) return fail(*refused);
  if (*key != "client_secret") return "null";
  return secret_answer(config::client_secret_name(*id));
}

}  // namespace vellora::commands
