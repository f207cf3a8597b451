// Deleting a saved connection for good: its drive and Finder location first,
// then its record, its secrets and its tombstone under one hold of the
// configuration lock, and the sync signal last.
#include "src/commands/bodies.h"

#include <mutex>

#include "src/appgroup/retired.h"
#include "src/base/util.h"
#include "src/config/config.h"
#include "src/config/secrets.h"
#include "src/mount/mount.h"

namespace vellora::commands {

void record_tombstone(config::Tombstones& tombstones, const std::string& id,
                      std::chrono::system_clock::time_point now) {
  tombstones[id] = util::format_rfc3339(now);
  const auto cutoff = now - kTombstoneRetention;
  std::erase_if(tombstones, [&](const auto& entry) {
    auto when = util::parse_rfc3339(entry.second);
    return !when || *when < cutoff;
  });
}

void retire_drive_store(const std::string& id) {
  std::string name;
  {
    std::lock_guard lock(config::config_lock());
    if (auto list = config::load_connections_locked())
      for (const auto& c : *list)
        if (c.id == id) name = c.name;
  }
  if (auto marked = appgroup::retire_drive(id, name); !marked)
    util::log("what the deleted connection's drive has not sent may stay in its store: " + marked.error());
}

Answer cmd_delete_connection(const Args& args, const Call&) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  if (auto refused = id_refusal(*id)) return fail(*refused);

  // No later mount reads the drive's store: the extension host keeps what
  // it has not sent in the recovery folder once it lets the drive go.
  retire_drive_store(*id);
  // Waits for a mount of this id in progress and refuses later ones until
  // the record is gone, so its drive cannot outlive the deletion.
  mount::retire(*id);
  struct EndRetire {
    const std::string& id;
    ~EndRetire() { mount::end_retire(id); }
  } end_retire{*id};

  {
    std::lock_guard lock(config::config_lock());
    auto list = config::load_connections_locked();
    if (!list) return fail(list.error());
    std::erase_if(*list, [&](const Connection& c) { return c.id == *id; });
    if (auto saved = config::save_connections(*list); !saved) return fail(saved.error());

    // A secret left behind outlives the connection the user deleted: say so
    // in the log, the deletion itself stands.
    for (const std::string& name : {*id, config::client_secret_name(*id)}) {
      if (auto deleted = config::secret_delete(name); !deleted)
        util::log("could not delete a saved secret of the deleted connection: " + deleted.error());
    }

    auto tombstones = config::load_tombstones();
    record_tombstone(tombstones, *id, std::chrono::system_clock::now());
    if (auto saved = config::save_tombstones(tombstones); !saved)
      util::log("could not record the deleted connection for sync: " + saved.error());
  }

  connections_changed();
  return "null";
}

}  // namespace vellora::commands
