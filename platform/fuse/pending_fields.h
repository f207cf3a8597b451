// Fields of an item the extension does not apply (it answers them "still
// pending"): the modification and access times set by touch, cp -p, rsync -a
// or tar. As the system does on macOS, the presenter keeps them with the
// item's content version, in the store's journal so they survive a restart,
// and shows them until the item's version moves on. A time set while new
// contents are on their way binds to the version the upload brings. A
// folder's version moves with every child the origin takes (our own uploads
// too), so a folder's time is kept whatever its version, until a child is
// made, renamed or removed here.
// A file written here keeps the time of its last write once its upload
// lands, not the origin's time of the landing (for this run only: the
// journal is not grown by every upload).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fileprovider_types.h"
#include "platform/fuse/journal.h"

namespace vellora::platform::fp::fuse {

struct KeptTimes {
  SystemTime mtime;
  std::optional<SystemTime> atime;  // none: the modification time
  bool operator==(const KeptTimes&) const = default;
};

class PendingTimes {
 public:
  // Takes up the times the journal kept.
  explicit PendingTimes(Journal* journal);

  // `version` empty: the times wait for the item's next upload. 0, or the
  // errno of a record the journal could not take (ENOSPC): then nothing of
  // them is kept.
  int set(const ItemIdentifier& id, const KeptTimes& times, const std::string& version);
  // A folder's times, kept whatever its version; answers as set() does.
  int set_folder(const ItemIdentifier& id, const KeptTimes& times);
  // The item's upload landed as `version`: waiting times bind to it; with
  // none waiting, `written` (the time of the last write sent) shows for it.
  void landed(const ItemIdentifier& id, const std::string& version, std::optional<SystemTime> written);
  void rekey(const ItemIdentifier& from, const ItemIdentifier& to);
  // The item, at version `was`, was moved and is `now`: its times follow it,
  // those kept for `was` to the version the move answered.
  void moved(const ItemIdentifier& from, const std::string& was, const Item& now);
  void erase(const ItemIdentifier& id);
  // The times to show for the item as it is now; ones kept for an older
  // version are dropped.
  std::optional<KeptTimes> get(const Item& item);
  // Times the journal keeps.
  std::size_t size() const;

 private:
  struct Kept {
    KeptTimes times;
    std::string version;  // empty: waiting for an upload
    bool any_version = false;
    bool journaled = true;
  };
  int store_locked(const ItemIdentifier& id, const Kept& k);
  void erase_locked(std::map<ItemIdentifier, Kept>::iterator it);
  mutable std::mutex mu_;
  Journal* journal_;
  std::map<ItemIdentifier, Kept> kept_;
};

}  // namespace vellora::platform::fp::fuse
