// The connection list (config.json) and the tombstones of deleted connections.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/bookmark.h"
#include "src/base/base64.h"
#include "src/config/config.h"
#include "src/base/json.h"
#include "src/config/secrets.h"
#include "src/base/text.h"
#include "src/base/util.h"

namespace vellora::config {

namespace fs = std::filesystem;

namespace {

struct ConfigFile {
  std::vector<Connection> connections;
};

// The false flag makes the member optional, so a file holding just {} reads as an empty list.
constexpr json::Field<ConfigFile> kConfigFields[] = {
    {"connections", false,
     [](json::Reader& r, ConfigFile& f) {
       return r.sequence("a sequence", [&]() -> json::Read<void> {
         auto c = Connection::read(r);
         if (!c) return std::unexpected(c.error());
         f.connections.push_back(std::move(*c));
         return {};
       });
     }},
};

// A blank client_secret counts too, because the key alone should lead to a rewrite without it.
bool needs_stash(const std::vector<Connection>& list) {
  for (const auto& c : list)
    if (c.fields.contains("client_secret")) return true;
  return false;
}

// holding_lock: the caller holds config_lock(). A client secret found in the
// file is moved out under the lock, so the rewrite never races a locked save.
std::expected<std::vector<Connection>, std::string> load_impl(bool holding_lock) {
  const fs::path path = data_dir() / "config.json";
  struct stat st {};
  // No file yet, as on a first start, is an empty list and not an error.
  if (::stat(path.c_str(), &st) != 0) return std::vector<Connection>{};
  restrict_permissions();
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  auto list = read_config_file(*text);
  if (!list) return std::unexpected(list.error());
  if (!needs_stash(*list)) return list;
  // The list read without the lock is dropped and the file is read again under it, since another
  // thread may have saved in between. Passing true keeps this to one level of recursion and one
  // locking of the mutex.
  if (!holding_lock) {
    std::lock_guard lock(config_lock());
    return load_impl(true);
  }
  bool moved = false;
  // The call stands left of || so that it runs for each connection; the other way round, the first
  // success would skip the rest.
  for (auto& c : *list) moved = stash_client_secret(c) || moved;
  // When no secret could be moved, the file stays as it is and the next load tries again.
  if (moved) {
    if (auto saved = save_connections(*list); !saved) return std::unexpected(saved.error());
  }
  return list;
}

}  // namespace

std::string config_file_text(const std::vector<Connection>& list) {
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  auto arr = nlohmann::ordered_json::array();
  for (const auto& c : list) arr.push_back(c.to_json());
  file["connections"] = std::move(arr);
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::vector<Connection>, std::string> read_config_file(std::string_view text) {
  ConfigFile file;
  auto read = json::read_document(
      text, true, [&](json::Reader& r) { return json::read_record(r, "struct ConfigFile", kConfigFields, file); });
  if (!read) return std::unexpected(read.error());
  return std::move(file.connections);
}

std::expected<std::vector<Connection>, std::string> load_connections() { return load_impl(false); }

// Takes no lock itself: a caller that read the list in order to change it must hold config_lock()
// from the read to this write.
Status save_connections(const std::vector<Connection>& list) {
  return write_atomic(data_dir() / "config.json", config_file_text(list));
}

// True means that fields changed and the connection needs saving, not that a secret reached the
// keychain: a blank one is just dropped.
bool stash_client_secret(Connection& connection) {
  auto it = connection.fields.find("client_secret");
  if (it == connection.fields.end()) return false;
  if (text::trim(it->second).empty()) {
    connection.fields.erase(it);
    return true;
  }
  if (auto stored = secret_set(client_secret_name(connection.id), it->second); !stored) {
    util::log("could not save the client_secret of " + connection.name +
              " in the keychain: " + stored.error());
    // The secret stays in fields, so a keychain failure does not lose it; it is then saved with
    // the connection.
    return false;
  }
  connection.fields.erase(it);
  return true;
}

// The lock covers reading, changing and writing, so two saves cannot overwrite each other's entry.
// A list that fails to load ends the save before the file is touched.
Status save_connection(Connection connection) {
  std::lock_guard lock(config_lock());
  auto list = load_impl(true);
  if (!list) return std::unexpected(list.error());

  connection.updated_at = util::now_rfc3339();
  stash_client_secret(connection);

  // Points into the list, so nothing may be added to the list while it is in use; push_back comes
  // after its last use.
  const Connection* previous = nullptr;
  for (const auto& c : *list) {
    if (c.id == connection.id) {
      previous = &c;
      break;
    }
  }

  // Trimmed for the comparison below, so added blanks around an unchanged path do not cost the
  // stored bookmark.
  const std::string key(text::trim(connection.field("key")));
  if (!key.empty() && connection.type == ConnType::Sftp) {
    if (auto mark = platform::make_bookmark(util::expand_home(key))) {
      connection.fields["key_bookmark"] = base64::encode(*mark);
    } else if (previous && text::trim(previous->field("key")) == key &&
               !previous->field("key_bookmark").empty()) {
      // No new bookmark could be made, but the path is the same as before, so the earlier bookmark
      // still fits. With a changed path it would point to another file and is erased instead.
      connection.fields["key_bookmark"] = previous->field("key_bookmark");
    } else {
      connection.fields.erase("key_bookmark");
    }
  } else {
    connection.fields.erase("key_bookmark");
  }

  bool replaced = false;
  for (auto& c : *list) {
    if (c.id == connection.id) {
      // Overwriting in place keeps the connection's position in the list; new ones go to the end.
      c = connection;
      replaced = true;
      break;
    }
  }
  if (!replaced) list->push_back(std::move(connection));
  return save_connections(*list);
}

std::string tombstones_text(const Tombstones& tombstones) {
  std::vector<std::pair<std::string, std::string>> members(tombstones.begin(), tombstones.end());
  return json::pretty_string_map(members);
}

// A missing file and text that does not parse both give an empty map, without telling the caller
// which it was.
Tombstones load_tombstones() {
  auto text = read_text_file(data_dir() / "tombstones.json");
  if (!text) return {};
  auto map = json::read_string_map(*text);
  if (!map) return {};
  return Tombstones(map->begin(), map->end());
}

Status save_tombstones(const Tombstones& tombstones) {
  return write_atomic(data_dir() / "tombstones.json", tombstones_text(tombstones));
}

}  // namespace vellora::config
