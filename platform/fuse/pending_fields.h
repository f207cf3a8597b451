// Fields of an item the extension does not apply (it answers them "still
// pending"): the modification time set by touch, cp -p, rsync -a or tar.
// As the system does on macOS, the presenter keeps them with the item's
// content version, in the store's journal so they survive a restart, and
// shows them until the item's version moves on. A time set while new
// contents are on their way binds to the version the upload brings.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fileprovider_types.h"
#include "platform/fuse/journal.h"

namespace vellora::platform::fp::fuse {

class PendingTimes {
 public:
  // Takes up the times the journal kept.
  explicit PendingTimes(Journal* journal);

  // `version` empty: the time waits for the item's next upload.
  void set(const ItemIdentifier& id, SystemTime mtime, const std::string& version);
  // The item's upload landed as `version`: a waiting time binds to it.
  void landed(const ItemIdentifier& id, const std::string& version);
  void rekey(const ItemIdentifier& from, const ItemIdentifier& to);
  void erase(const ItemIdentifier& id);
  // The time to show for the item as it is now; one kept for an older
  // version is dropped.
  std::optional<SystemTime> get(const Item& item);
  std::size_t size() const;

 private:
  struct Kept {
    SystemTime mtime;
    std::string version;  // empty: waiting for an upload
  };
  void store_locked(const ItemIdentifier& id, const Kept& k);
  mutable std::mutex mu_;
  Journal* journal_;
  std::map<ItemIdentifier, Kept> kept_;
};

}  // namespace vellora::platform::fp::fuse
