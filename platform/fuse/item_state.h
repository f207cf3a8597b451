// The states of a drive's item (its open file) and the events each allows.
// The state is read from the item's own fields (OpenFile::state), so it
// can never disagree with them; the table (item_state.cpp) says, for every
// state and event, the state the event leaves (as the table's test sets
// each state up: retire, give_up and a writer's release also depend on
// who still has the file, which the counts tell) or the errno a forbidden
// event is refused with. A forbidden event is a fault of the caller: the
// item answers the errno (EBADF for a program's call, EEXIST to make or
// take up one that is there, EBUSY to drop one being sent, else EINVAL),
// logs it, counts it (item_refusals), and in builds with checks it is
// fatal unless a test takes the refusals (the simulation fails the
// sequence).
//
//   state      what the item is                          refused (the rest are allowed; some leave it
//                                                        as it is: begin_upload while there is nothing
//                                                        to send, give_up while a program has it, ...)
//   fresh      just made, its contents not yet set       write, truncate, flush, release, fsync,
//                                                        upload_*, take_place
//   replica    a clean copy of the origin's version      create, write, truncate, flush, upload_*,
//                                                        unhold, taken_up
//   clean      a working copy the origin has as it is    create, upload_*, unhold, taken_up
//   written    writes the origin lacks, a writer has it  create, upload_*, unhold, taken_up (the last
//                                                        writer's release closes it)
//   closed     writes the origin lacks, every writer     create, write, flush, upload_*, unhold,
//              closed it (queued or waiting to retry)    taken_up (begin_upload starts the upload)
//   uploading  an upload reads the copy (in place or a   create, drop, taken_up (a write goes to a copy
//              snapshot)                                 of its own; hold asks the upload to end early
//                                                        and waits for its answer, and a hold stopped
//                                                        meanwhile unholds it still uploading)
//   diverted   an upload reads the copy a writer left;   as uploading
//              the writers have a copy of their own
//   held       a rename or removal holds it: no upload   create, upload_*, taken_up
//              starts
//   removed    removed, replaced or given up: nothing    create, taken_up (retired once no program
//              is sent; programs may still have it       has it)
//   retired    out of the open files: whoever found it   create, write, truncate, flush, release,
//              looks again                               fsync, upload_*, take_place, taken_up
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
