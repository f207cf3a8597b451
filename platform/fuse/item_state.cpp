/*
 * Decides what may happen to a file of the drive in each state of its life: a table maps a state
 * and an event to the next state or to the errno that refuses the event. Callers look a cell up
 * with item_outcome and keep the state themselves; nothing here holds or changes an item. For a
 * forbidden cell they call refuse_item_event, which logs and counts it, then tells the handler or,
 * in a debug build without one, aborts. The counter and the handler are shared by all items.
 */
#include "platform/fuse/item_state.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

namespace {

using S = ItemState;
using E = ItemEvent;

// Indexed by the enum's value, so the order has to be that of ItemState. Too many names fail to
// compile; too few leave empty ones at the end.
constexpr std::array<std::string_view, kItemStates> kStateNames = {
    "fresh", "replica", "clean", "written", "closed", "uploading", "diverted", "held", "removed", "retired"};
constexpr std::array<std::string_view, kItemEvents> kEventNames = {
    "open_read", "open_write", "open_truncate", "create",     "write",      "truncate",      "flush",
    "release",   "fsync",      "begin_upload",  "upload_landed", "upload_failed", "upload_stopped",
    "upload_cancelled", "hold",      "unhold",     "moved",         "take_place", "drop",       "give_up",       "taken_up",
    "retire"};

using Row = std::array<ItemOutcome, kItemEvents>;
using Table = std::array<Row, kItemStates>;

// What each event is refused with where the table forbids it.
constexpr int refusal_of(E e) {
  // Chosen by the event alone, whatever the state: EBADF for what needs a suitable open file,
  // EEXIST for making a file where one is known, EBUSY for a drop, which only the two upload
  // states forbid.
  switch (e) {
    case E::create:
    case E::taken_up: return EEXIST;
    case E::write:
    case E::truncate:
    case E::flush:
    case E::release:
    case E::fsync: return EBADF;
    case E::drop: return EBUSY;
    default: return EINVAL;
  }
}

Table make_table() {
  Table t{};
  // Fills the whole row with refusals, then opens the listed cells. An event left out is therefore
  // forbidden, and one that changes nothing has to be listed with the row's own state.
  auto row = [&](S s, std::initializer_list<std::pair<E, S>> cells) {
    Row& r = t[static_cast<std::size_t>(s)];
    for (std::size_t e = 0; e < kItemEvents; ++e) r[e] = ItemOutcome{std::nullopt, refusal_of(static_cast<E>(e))};
    for (const auto& [e, to] : cells) r[static_cast<std::size_t>(e)] = ItemOutcome{to, 0};
  };
  // The open decides the first state: reading gives replica, writing gives clean because nothing
  // has changed yet, truncating gives written because the contents have changed already.
  row(S::fresh, {{E::open_read, S::replica},
                 {E::open_write, S::clean},
                 {E::open_truncate, S::written},
                 {E::create, S::written},
                 {E::taken_up, S::closed},
                 {E::retire, S::retired},
                 // Found by a caller before it was made: nothing to do.
                 {E::begin_upload, S::fresh},
                 {E::hold, S::fresh},
                 {E::unhold, S::fresh},
                 {E::moved, S::fresh},
                 {E::drop, S::fresh},
                 {E::give_up, S::fresh}});
  // write, truncate and flush are absent and get EBADF: a replica has to pass through open_write
  // or open_truncate before its contents can change.
  row(S::replica, {{E::open_read, S::replica},
                   {E::open_write, S::clean},
                   {E::open_truncate, S::written},
                   {E::release, S::replica},
                   {E::fsync, S::replica},
                   {E::begin_upload, S::replica},
                   {E::hold, S::held},
                   {E::moved, S::replica},
                   {E::take_place, S::replica},
                   {E::drop, S::removed},
                   {E::give_up, S::replica},
                   {E::retire, S::replica}});
  // begin_upload is allowed but starts nothing, as there is no change to send; a write or truncate
  // leads to written.
  row(S::clean, {{E::open_read, S::clean},
                 {E::open_write, S::clean},
                 {E::open_truncate, S::written},
                 {E::write, S::written},
                 {E::truncate, S::written},
                 {E::flush, S::clean},
                 {E::release, S::clean},
                 {E::fsync, S::clean},
                 {E::begin_upload, S::clean},
                 {E::hold, S::held},
                 {E::moved, S::clean},
                 {E::take_place, S::clean},
                 {E::drop, S::removed},
                 {E::give_up, S::clean},
                 {E::retire, S::clean}});
  // begin_upload starts nothing here either: the file becomes ready to send only when release
  // leads to closed.
  row(S::written, {{E::open_read, S::written},
                   {E::open_write, S::written},
                   {E::open_truncate, S::written},
                   {E::write, S::written},
                   {E::truncate, S::written},
                   {E::flush, S::written},
                   {E::release, S::closed},
                   {E::fsync, S::written},
                   {E::begin_upload, S::written},
                   {E::hold, S::held},
                   {E::moved, S::written},
                   {E::take_place, S::written},
                   {E::drop, S::removed},
                   {E::give_up, S::written},
                   {E::retire, S::written}});
  // The one state from which begin_upload leads to uploading. A truncate leaves the file closed
  // and still to be sent, while a write needs an open_write first and gets EBADF without it.
  row(S::closed, {{E::open_read, S::closed},
                  {E::open_write, S::written},
                  {E::open_truncate, S::written},
                  {E::truncate, S::closed},
                  {E::release, S::closed},
                  {E::fsync, S::closed},
                  {E::begin_upload, S::uploading},
                  {E::hold, S::held},
                  {E::moved, S::closed},
                  {E::take_place, S::closed},
                  {E::drop, S::removed},
                  {E::give_up, S::closed},
                  {E::retire, S::closed}});
  // Diverted means the contents changed after the upload began, so its end never gives clean:
  // closed, begin_upload, write, upload_landed ends in written, and without the write in clean.
  // drop is absent and gets EBUSY, so a removal has to wait: once the upload has ended, hold leads
  // to held, and drop from there to removed.
  for (S s : {S::uploading, S::diverted}) {
    // Writes go to a copy of their own once the upload reads one in place.
    row(s, {{E::open_read, s},
            {E::open_write, s},
            {E::open_truncate, S::diverted},
            {E::write, S::diverted},
            {E::truncate, S::diverted},
            {E::flush, s},
            {E::release, s},
            {E::fsync, s},
            {E::begin_upload, s},
            {E::upload_landed, s == S::uploading ? S::clean : S::written},
            {E::upload_failed, s == S::uploading ? S::closed : S::written},
            {E::upload_stopped, s == S::uploading ? S::closed : S::written},
            {E::upload_cancelled, s == S::uploading ? S::closed : S::written},
            // Asks the upload to end early and waits for its answer; a
            // hold stopped while waiting gives its turn back meanwhile.
            {E::hold, s},
            {E::unhold, s},
            {E::moved, s},
            {E::take_place, s},
            {E::give_up, s},
            {E::retire, s}});
  }
  // Opens and writes go on, but no upload starts. unhold gives clean whichever state was held,
  // since the table does not remember it.
  row(S::held, {{E::open_read, S::held},
                {E::open_write, S::held},
                {E::open_truncate, S::held},
                {E::write, S::held},
                {E::truncate, S::held},
                {E::flush, S::held},
                {E::release, S::held},
                {E::fsync, S::held},
                {E::begin_upload, S::held},
                {E::hold, S::held},
                {E::unhold, S::clean},
                {E::moved, S::held},
                {E::take_place, S::held},
                {E::drop, S::removed},
                {E::give_up, S::held},
                {E::retire, S::held}});
  // No event leads out of this state. Only create and taken_up are refused, so late closes and
  // upload answers still pass.
  row(S::removed, {{E::open_read, S::removed},
                   {E::open_write, S::removed},
                   {E::open_truncate, S::removed},
                   {E::write, S::removed},
                   {E::truncate, S::removed},
                   {E::flush, S::removed},
                   {E::release, S::removed},
                   {E::fsync, S::removed},
                   {E::begin_upload, S::removed},
                   // Removed while its upload was under way.
                   {E::upload_landed, S::removed},
                   {E::upload_failed, S::removed},
                   {E::upload_stopped, S::removed},
                   {E::upload_cancelled, S::removed},
                   {E::hold, S::removed},
                   {E::unhold, S::removed},
                   {E::moved, S::removed},
                   {E::take_place, S::removed},
                   {E::drop, S::removed},
                   {E::give_up, S::removed},
                   // Retired by the last close (the table's programs still have it).
                   {E::retire, S::removed}});
  // Found by a caller just before it went: it looks again.
  row(S::retired, {{E::open_read, S::retired},
                   {E::open_write, S::retired},
                   {E::open_truncate, S::retired},
                   {E::begin_upload, S::retired},
                   {E::hold, S::retired},
                   {E::unhold, S::retired},
                   {E::moved, S::retired},
                   {E::drop, S::retired},
                   {E::give_up, S::retired},
                   {E::retire, S::retired}});
  return t;
}

const Table& table() {
  static const Table t = make_table();
  return t;
}

std::atomic<std::uint64_t> refusals{0};
std::mutex handler_mu;
std::function<void(const std::string&)> handler;

}  // namespace

std::string_view name_of(ItemState s) { return kStateNames[static_cast<std::size_t>(s)]; }
std::string_view name_of(ItemEvent e) { return kEventNames[static_cast<std::size_t>(e)]; }

// The reference is into a static table and stays good after the call. The range is not checked:
// both values have to be real enumerators.
const ItemOutcome& item_outcome(ItemState s, ItemEvent e) {
  return table()[static_cast<std::size_t>(s)][static_cast<std::size_t>(e)];
}

int refuse_item_event(ItemState s, ItemEvent e, std::string_view item) {
  const ItemOutcome& o = item_outcome(s, e);
  // An allowed cell has refused 0; EINVAL takes its place so that the result is never 0, which
  // would read as success.
  const int err = o.refused ? o.refused : EINVAL;
  const std::string message = "drive: " + std::string(item) + " refused " + std::string(name_of(e)) +
                              " while " + std::string(name_of(s)) + " (" + util::os_error(err) + ")";
  util::log(message);
  ++refusals;
  std::function<void(const std::string&)> h;
  {
    // Copied under the lock and called outside it, so a handler may itself call on_item_refusal
    // without locking the mutex twice.
    std::lock_guard lock(handler_mu);
    h = handler;
  }
  if (h) {
    h(message);
  } else {
#ifndef NDEBUG
    // A caller that breaks the table is a fault to find, not to answer.
    std::abort();
#endif
  }
  return err;
}

std::uint64_t item_refusals() { return refusals.load(); }

// Replaces the handler set before; an empty function removes it, and a refusal in a debug build
// then aborts.
void on_item_refusal(std::function<void(const std::string&)> h) {
  std::lock_guard lock(handler_mu);
  handler = std::move(h);
}

}  // namespace vellora::platform::fp::fuse
