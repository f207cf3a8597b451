// The file browser's commands on one saved connection: listing a folder,
// reading a file for the preview, writing the editor's text, creating a
// folder and deleting. Every call builds its own storage client.
#include "src/commands/bodies.h"

#include <algorithm>

#include "src/base/base64.h"
#include "src/config/secrets.h"
#include "src/storage/http_helpers.h"
#include "src/storage/paths.h"

namespace vellora::commands {

std::expected<Backend, std::string> resolve_backend(std::string_view id) {
  auto connection = find_connection(id);
  if (!connection) return std::unexpected(connection.error());
  auto secret = config::secret_get(connection->id);
  if (!secret) return std::unexpected(secret.error());
  // Building never fails here: values a provider cannot use surface as the
  // first operation's error.
  return backend::build_backend(*connection, secret->value_or(""));
}

namespace {

std::string entry_json(const Entry& e) {
  std::string out = "{\"name\":" + json::quote(e.name) + ",\"path\":" + json::quote(e.path) +
                    ",\"is_dir\":" + (e.is_dir ? "true" : "false") +
                    ",\"size\":" + std::to_string(e.size);
  if (e.modified) out += ",\"modified\":" + json::quote(*e.modified);
  if (e.perms) out += ",\"perms\":" + json::quote(*e.perms);
  return out + "}";
}

// The file's bytes, the cap passed down so that a larger file stops its
// transfer instead of arriving whole first.
std::expected<std::string, std::string> capped_read(const Args& args) {
  auto target = id_and_path(args);
  if (!target) return std::unexpected(target.error());
  auto cap = args.optional_uint("maxBytes");
  if (!cap) return std::unexpected(cap.error());
  auto resolved = resolve_backend(target->id);
  if (!resolved) return std::unexpected(resolved.error());
  auto bytes = backend::read_bytes(*resolved, target->path, *cap);
  if (!bytes) return std::unexpected(bytes.error().fmt());
  return std::move(*bytes);
}

}  // namespace

Answer change(const std::string& id, const std::function<Result<void>(const Backend&)>& op) {
  auto resolved = resolve_backend(id);
  if (!resolved) return fail(resolved.error());
  if (Result<void> done = op(*resolved); !done) return fail(done.error().fmt());
  mount::signal_changed(id);
  return "null";
}

Answer cmd_browse(const Args& args, const Call&) {
  auto target = id_and_path(args);
  if (!target) return fail(target.error());
  auto resolved = resolve_backend(target->id);
  if (!resolved) return fail(resolved.error());
  auto entries = backend::list(*resolved, target->path);
  if (!entries) return fail(entries.error().fmt());
  std::string out = "[";
  for (std::size_t i = 0; i < entries->size(); ++i) out += (i ? "," : "") + entry_json((*entries)[i]);
  return out + "]";
}

Answer cmd_read_file(const Args& args, const Call&) {
  auto bytes = capped_read(args);
  if (!bytes) return fail(bytes.error());
  return json::quote(base64::encode(*bytes));
}

Answer cmd_read_text(const Args& args, const Call&) {
  auto bytes = capped_read(args);
  if (!bytes) return fail(bytes.error());
  return json::quote(backend::utf8_lossy(*bytes));
}

Answer cmd_write_text(const Args& args, const Call&) {
  auto target = id_and_path(args);
  if (!target) return fail(target.error());
  auto content = args.text("content");
  if (!content) return fail(content.error());
  return change(target->id, [&](const Backend& b) { return backend::write_bytes(b, target->path, *content); });
}

Answer cmd_mkdir_entry(const Args& args, const Call&) {
  auto target = id_and_path(args);
  if (!target) return fail(target.error());
  return change(target->id, [&](const Backend& b) -> Result<void> {
    auto made = backend::mkdir(b, target->path);
    // Servers refuse a taken name in their own words (WebDAV's "405 Method
    // Not Allowed", FTP's "Create directory operation failed"), words they
    // also use for other refusals: the name is looked for before the
    // refusal is said to be about it.
    if (!made && made.error().kind == Error::Kind::Exists) {
      const auto [parent, name] = backend::split_parent(target->path);
      auto listed = backend::list(b, parent);
      const std::string& wanted = name;
      const bool taken = listed && std::any_of(listed->begin(), listed->end(),
                                               [&](const Entry& e) { return e.name == wanted; });
      if (taken)
        return std::unexpected(Error::other("a folder or file named \"" + name + "\" already exists",
                                            Error::Kind::Exists));
    }
    return made;
  });
}

Answer cmd_remove_entry(const Args& args, const Call&) {
  auto target = id_and_path(args);
  if (!target) return fail(target.error());
  auto is_dir = args.boolean("isDir");
  if (!is_dir) return fail(is_dir.error());
  return change(target->id, [&](const Backend& b) { return backend::remove(b, target->path, *is_dir); });
}

}  // namespace vellora::commands
