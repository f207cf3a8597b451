// The states of a drive's item (its open file) and the events each allows.
// The state is read from the item's own fields (item_state_of), so it can
// never disagree with them; the table says, for every state and event,
// the state the event leaves (with the programs the table's test gives
// each state: retire, give_up and a writer's release depend on who still
// has the file, which the counts tell) or the errno a forbidden
// event is refused with. A forbidden event is a fault of the caller:
// the item answers the errno, logs it and counts it (item_refusals),
// and in builds with checks it fails unless a test takes the refusals.
//
//   state      what the item is                                  events it allows
//   fresh      just made, its contents not yet set               the opens, create, taken_up, retire;
//                                                                 hold, unhold, moved, drop, give_up and
//                                                                 begin_upload leave it as it is (a
//                                                                 caller that found it too soon)
//   replica    a clean copy of the origin's version, read        opens, release, fsync, hold, moved,
//              from the store                                    drop, retire; give_up, begin_upload: nothing
//   clean      a working copy the origin has as it is            as replica, and write, truncate, flush
//   written    writes the origin lacks; a writer still has it    as clean; release by the last writer
//                                                                 closes it; begin_upload starts one only
//                                                                 for an fsync
//   closed     writes the origin lacks; every writer closed it   opens, truncate, fsync, begin_upload,
//              (queued, or waiting for its next try)             hold, moved, drop, give_up, release (of
//                                                                 a reader)
//   uploading  an upload reads the copy (in place or a snapshot) opens, write, truncate, flush, release,
//                                                                 fsync, moved, upload_landed/failed/stopped/
//                                                                 cancelled; hold asks it to end early and
//                                                                 waits for its answer
//   diverted   an upload reads the copy a writer left; the       as uploading
//              writers have a copy of their own
//   held       a rename or removal holds it: no upload starts    opens, write, truncate, flush, release,
//                                                                 fsync, hold, unhold, moved, take_place,
//                                                                 drop
//   removed    removed, replaced or given up: nothing is sent;    what its programs still do (opens, write,
//              programs may still have it open                   truncate, flush, release, fsync), unhold,
//                                                                 and retire once none has it; the rest
//                                                                 leave it as it is
//   retired    out of the open files: whoever found it looks     hold, unhold, moved, drop and the opens
//              again                                             leave it as it is (found too late); the
//                                                                 rest are refused
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::platform::fp::fuse {

enum class ItemState : std::uint8_t {
  fresh,
  replica,
  clean,
  written,
  closed,
  uploading,
  diverted,
  held,
  removed,
  retired,
};
inline constexpr std::size_t kItemStates = 10;

enum class ItemEvent : std::uint8_t {
  open_read,       // opened for reading
  open_write,      // opened for writing, contents kept
  open_truncate,   // opened for writing, contents dropped
  create,          // made here, new to the origin, opened for writing
  write,           // a write through a writer's handle
  truncate,        // its size set (by a handle or by name)
  flush,           // a program's close() of a writer's descriptor
  release,         // a handle's last descriptor closed
  fsync,           // a program asks for what it wrote to be at the origin
  begin_upload,    // the write-back's turn for it
  upload_landed,   // the origin has what the upload read
  upload_failed,   // the upload failed, with its class
  upload_stopped,  // the write-back stopped under it
  upload_cancelled,  // ended early for a rename or a removal
  hold,            // a rename or removal takes its turn
  unhold,          // that rename or removal is done
  moved,           // its name or place changed (a rename, its folder's, a new identifier)
  take_place,      // a new file's contents replace another file's, whose identity it takes
  drop,            // removed, or replaced by another file's contents
  give_up,         // kept for the user in the recovery folder
  taken_up,        // made from the journal's record at a start
  retire,          // clean and open nowhere: out of the open files
};
inline constexpr std::size_t kItemEvents = 22;

// A cell of the table: the state the event leaves, or the errno it is refused with.
struct ItemOutcome {
  std::optional<ItemState> to;  // none: refused
  int refused = 0;
  bool allowed() const { return to.has_value(); }
};

std::string_view name_of(ItemState s);
std::string_view name_of(ItemEvent e);

// The table.
const ItemOutcome& item_outcome(ItemState s, ItemEvent e);

// A forbidden event: logged with the item (`item`: its place and identifier), counted, and in builds
// with checks fatal unless a handler is set. Answers the errno to give.
int refuse_item_event(ItemState s, ItemEvent e, std::string_view item);
// How many events were refused in this process so far.
std::uint64_t item_refusals();
// A test's handler of refusals (instead of failing); empty restores the default.
void on_item_refusal(std::function<void(const std::string&)> handler);

}  // namespace vellora::platform::fp::fuse
