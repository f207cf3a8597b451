// The presenter's inode table, cut the way libfuse's passthrough_ll keeps
// its inodes: each inode the kernel knows stands for one item, counts the
// kernel's lookups and goes when the kernel forgets it. Each folder's
// listing is a map by name, so a lookup never copies or walks a listing;
// a folder carries a generation that local changes move, so an
// enumeration that started before a change never undoes what the change
// made (the names changed since are kept as they are here), and one that
// started before a change pass said the folder changed is not installed;
// concurrent misses of one folder share a single enumeration.
// Local changes the origin does not have yet (a file made here and not yet
// sent) are an overlay kept by the folder's identifier: every listing of the
// folder shows them, whatever the origin answers and however often a change
// pass drops the listing, until they are settled.
// Not locked: its owner holds one lock around every use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fileprovider_types.h"

namespace vellora::platform::fp::fuse {

using Ino = std::uint64_t;
inline constexpr Ino kRootIno = 1;
using Clock = std::chrono::steady_clock;

bool is_folder(const Item& item);

struct Node {
  ItemIdentifier id;
  Ino parent = 0;
  std::string name;
  Item item;
  Clock::time_point heard{};  // when the item was last had from the extension
  std::uint64_t lookups = 0;
  int opens = 0;          // open files keep a forgotten node until they close
  bool unlinked = false;  // removed while open: nlink 0
  // A child made, renamed or removed here: the folder's times move.
  std::optional<SystemTime> touched;
  // Last changed here (written, truncated, renamed, times set): its ctime.
  std::optional<SystemTime> changed;
};

struct Listing {
  std::unordered_map<std::string, Item> children;
  Clock::time_point at{};
  std::uint64_t generation = 0;
  bool complete = false;
};

struct TableCounts {
  std::size_t nodes = 0;
  std::size_t listings = 0;
  std::uint64_t enumerations = 0;  // listings started (misses that shared one count once)
  std::uint64_t listing_copies = 0;
};

class NodeTable {
 public:
  // Nodes that took a new identifier in install(): (inode, old, new).
  struct Rekeyed {
    Ino ino;
    ItemIdentifier from, to;
  };
  explicit NodeTable(Item root);

  Node* find(Ino ino);
  Ino ino_of(const ItemIdentifier& id) const;

  // The inode of an item seen in `parent` (made or brought up to date); no
  // lookup is counted.
  Ino note(const Item& item, Ino parent, Clock::time_point now);
  void count_lookup(Ino ino) {
    if (Node* n = find(ino)) ++n->lookups;
  }
  // The kernel forgot n lookups: a node with none left and nothing open goes
  // (with its listing). True when it went.
  bool forget(Ino ino, std::uint64_t n);
  void open(Ino ino);
  void close(Ino ino);
  // A new identifier for a node (a local item the origin has now made).
  void rekey(Ino ino, const ItemIdentifier& id);

  // ---- listings ----
  // The folder's listing when one was had after `fresh_after`; none otherwise.
  const Listing* listing(Ino dir, Clock::time_point fresh_after) const;
  // The child by name in a fresh listing: the item, or none with `known`
  // telling whether the listing says there is no such name.
  const Item* child(Ino dir, const std::string& name, Clock::time_point fresh_after, bool* known) const;
  std::uint64_t generation(Ino dir) const;
  // An enumeration started at `generation` ended with `items`: installed,
  // with the names changed here since kept as they are here and the items
  // made here and not yet at the origin kept; false (not installed) when a
  // change pass dropped the folder's listing since it started.
  bool install(Ino dir, std::vector<Item> items, std::uint64_t generation, Clock::time_point asked,
               std::vector<Rekeyed>* rekeyed = nullptr);
  // Local changes: the listing (when there is one) follows and its
  // generation moves.
  void put_child(Ino dir, const Item& item);
  void remove_child(Ino dir, const std::string& name);
  void drop_listing(Ino dir);
  // Items gone at the origin that no node stands for: taken out of every
  // listing that holds them (a walk of the listings; change passes are rare).
  std::vector<std::pair<Ino, std::string>> remove_listed(const std::vector<ItemIdentifier>& ids);
  // Drops every listing that holds one of the items, so the folders are
  // listed again.
  void drop_listings_holding(const std::vector<ItemIdentifier>& ids);

  // ---- the overlay ----
  // `name` in the folder shows `item` (none: no item) whatever the origin's
  // listings say, until unpend(); the folder's listing follows at once.
  void pend(const ItemIdentifier& folder, const std::string& name, std::optional<Item> item);
  // What is pending at folder/name went or reached the origin.
  void unpend(const ItemIdentifier& folder, const std::string& name);
  // Whether the folder shows an item the origin does not have yet.
  bool has_pending(const ItemIdentifier& folder) const;

  // ---- identity after the presenter's own moves ----
  // The presenter moved the item into another folder: the extension's next
  // change pass may report its identifier deleted and forget it.
  void note_moved(const ItemIdentifier& id);
  // True (once) when the item was moved here: then it is not gone.
  bool take_moved(const ItemIdentifier& id);
  // The folder's listing is dropped and its next one names its children
  // anew: a child of a known node's name under an identifier no node has
  // is that node (the extension forgot the old identifier).
  void reidentify(Ino dir);

  // Shared misses: the first asker of a folder's listing enumerates (true);
  // the others' waiters run when finish() is called with the outcome.
  using Waiter = std::function<void(int errnum)>;
  bool join_listing(Ino dir, Waiter waiter);
  std::vector<Waiter> finish_listing(Ino dir);

  TableCounts counts() const;
  void count_copy() { ++listing_copies_; }

 private:
  std::unordered_map<Ino, Node> nodes_;
  std::unordered_map<ItemIdentifier, Ino> by_id_;
  std::unordered_map<Ino, Listing> listings_;
  std::unordered_map<Ino, std::vector<Waiter>> listing_waiters_;
  std::unordered_map<Ino, std::uint64_t> generations_;
  struct Touch {
    std::uint64_t generation = 0;
    std::optional<Item> item;  // none: removed here
  };
  std::unordered_map<Ino, std::unordered_map<std::string, Touch>> touched_;
  std::unordered_map<Ino, std::uint64_t> dropped_;  // the generation of the last drop
  // folder identifier -> name -> what shows there (none: nothing)
  std::unordered_map<ItemIdentifier, std::unordered_map<std::string, std::optional<Item>>> pending_;
  static constexpr std::size_t kMovedLimit = 4096;
  std::unordered_map<ItemIdentifier, bool> moved_;
  std::unordered_map<Ino, bool> reidentify_;
  Ino next_ino_ = kRootIno + 1;
  std::uint64_t enumerations_ = 0;
  std::uint64_t listing_copies_ = 0;
};

// Names a folder can hold: one path piece of at most 255 bytes.
bool is_plain_name(std::string_view name);
inline constexpr std::size_t kNameMax = 255;
// Items made here that the origin has not made yet carry this prefix.
inline constexpr std::string_view kLocalIdPrefix = "local-";

}  // namespace vellora::platform::fp::fuse
