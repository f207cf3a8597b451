// The item: its journal record, its names and places, its removal, giving
// it up to the user, taking it up at a start, and what it shows.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/fuse/open_file.h"
#include "platform/fuse/drive_util.h"
#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

namespace fs = std::filesystem;

// Keeps an item's pending change the same in memory and in the journal, so that a start can take
// up what had not reached the origin. A change of name, folder or identifier is made under mu, and
// rerecord_locked() then writes the new fields under a key made from the local copy's file name.
// Two records can stand at once: the current copy's and that of a closed copy a reopening writer
// left. Removal and giving up go through drop_locked() and forget_locked(). The methods ending in
// _locked expect the caller to hold mu.
std::string upload_key(const std::string& copy_name) { return std::string(kUploadKeyPrefix) + copy_name; }

// "<size>:<sha256>" a send, blank between them.
std::string sends_field(const Sends& sends) {
  std::string out;
  for (const auto& d : sends) {
    if (!out.empty()) out += ' ';
    out += std::to_string(d.size) + ':' + d.sha256;
  }
  return out;
}

// No "sent" field gives nullopt, while an empty one gives an empty list. put_record_locked() keeps
// the two apart as well, since it leaves the field out only when sends_ is not set.
std::optional<Sends> sends_of(const Fields& record) {
  auto it = record.find("sent");
  if (it == record.end()) return std::nullopt;
  Sends out;
  std::string_view rest = it->second;
  while (!rest.empty()) {
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view one = rest.substr(0, end);
    // Steps over the blank too; the min keeps the last entry, which has none, from running past
    // the end. For "12:" and 64 hex digits followed by " 7:x", end is 67 and 68 characters go;
    // "7:x" is then dropped, its digest being 1 character and not 64.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // One that does not read as a send is left out: it matches nothing.
    const auto colon = one.find(':');
    // At most 19 digits are taken, so the largest size, 9999999999999999999, still fits in 64 bits
    // and the sum below cannot overflow for a valid entry.
    if (colon == std::string_view::npos || colon == 0 || colon > 19 || one.size() - colon - 1 != 64) continue;
    FileDigest d;
    bool ok = true;
    for (char c : one.substr(0, colon)) {
      if (c < '0' || c > '9') ok = false;
      d.size = d.size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    d.sha256 = std::string(one.substr(colon + 1));
    for (char c : d.sha256) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (ok && out.size() < kSendsKept) out.push_back(std::move(d));
  }
  return out;
}

// The key follows the copy's file name, not the item's name or identifier, so a rename writes to
// the same key again.
std::string OpenFile::key_locked() const { return upload_key(path_.filename().string()); }

std::string OpenFile::place_locked() const {
  return meta_.parent_path.empty() ? meta_.name : meta_.parent_path + "/" + meta_.name;
}

// ---- the journal's record ---------------------------------------------------------

int OpenFile::record_locked(bool closed) {
  // The two flags change only after the journal has taken the record, so on an error they still
  // tell what was last written.
  if (int err = put_record_locked(key_locked(), closed)) return err;
  recorded_ = true;
  recorded_closed_ = closed;
  return 0;
}

// While the current copy's record is still open, the closed copy left behind is the one that
// stands for the item in the journal.
bool OpenFile::left_named_locked() const {
  return left_copy_locked() && recorded_ && !recorded_closed_;
}

int OpenFile::rerecord_locked() {
  if (!recorded_) return 0;
  // The closed copy a writer left moves and is filed with the item too.
  if (left_named_locked())
    if (int err = put_record_locked(upload_key(upload_reads_.filename().string()), true)) return err;
  return record_locked(recorded_closed_);
}

// Both copies' records carry the same item fields and differ only in key and closed flag, so each
// must be written again when a field changes.
int OpenFile::put_record_locked(const std::string& key, bool closed) {
  Fields record{{"id", id_},
                {"parent", meta_.parent_id},
                {"path", meta_.parent_path},
                {"name", meta_.name},
                {"type", meta_.content_type},
                {"version", meta_.base_version},
                {"new", is_new_ ? "1" : "0"},
                {"closed", closed ? "1" : "0"}};
  // Left out for a record of an earlier version taken up and not sent since:
  // it still takes whatever file is at its place as its own.
  if (sends_) record["sent"] = sends_field(*sends_);
  return env_->journal->put(key, record);
}

// Without the test against path_, an upload reading the current copy in place would lose that
// copy's own record here.
void OpenFile::supersede_locked() {
  // The copy the upload in flight reads is no longer the newest closed
  // state (a writer that diverted to a copy of its own closed it): its
  // record goes, so a restart sends only the newer.
  if (upload_reads_.empty() || upload_reads_ == path_) return;
  if (env_->journal->erase(upload_key(upload_reads_.filename().string())) != 0)
    util::log("drive: an older copy of \"" + meta_.name + "\" stays named in the pending-change log");
}

// With an upload in flight the copies stay, as it may be reading them; upload_ended() clears them
// later, once it sees unlinked_ or a landed generation.
void OpenFile::forget_locked() {
  // A closed copy a reopening writer left goes with the rest.
  if (!uploading_) {
    // Must come before upload_reads_ is cleared, because the key to erase is made from it.
    supersede_locked();
    std::error_code ec;
    if (left_copy_locked()) fs::remove(upload_reads_, ec);
    upload_reads_.clear();
    if (!sync_copy_.empty()) fs::remove(spend_sync_copy_locked(), ec);
  }
  if (recorded_ && env_->journal->erase(key_locked()) != 0)
    util::log("drive: \"" + meta_.name + "\" stays named in the pending-change log until the next start");
  recorded_ = false;
  recorded_closed_ = false;
  if (env_->dequeue) env_->dequeue(this);
}

void OpenFile::drop_locked() {
  // Set before the wake-up, so that a waiter in wait_synced() finds the item removed and returns 0
  // instead of an error.
  unlinked_ = true;
  forget_locked();
  cv.notify_all();
}

// ---- names and places -------------------------------------------------------------

int OpenFile::moved(const ItemMeta& to) {
  std::lock_guard lock(mu);
  int err = 0;
  if (!allows_locked(ItemEvent::moved, &err)) return err;
  meta_.parent_id = to.parent_id;
  meta_.parent_path = to.parent_path;
  meta_.name = to.name;
  return rerecord_locked();
}

int OpenFile::moved(const std::string& parent_id, const std::string& parent_path, const std::string& name) {
  ItemMeta to;
  to.parent_id = parent_id;
  to.parent_path = parent_path;
  to.name = name;
  return moved(to);
}

// nullopt means the item is no longer new or is removed, and nothing was changed; otherwise the
// value is 0 or an error number. Test and rename share one lock, so upload_landed() cannot clear
// is_new_ between them.
std::optional<int> OpenFile::moved_unsent(const std::string& parent_id, const std::string& parent_path,
                                          const std::string& name) {
  std::lock_guard lock(mu);
  if (!is_new_ || unlinked_) return std::nullopt;
  int err = 0;
  if (!allows_locked(ItemEvent::moved, &err)) return err;
  meta_.parent_id = parent_id;
  meta_.parent_path = parent_path;
  meta_.name = name;
  return rerecord_locked();
}

void OpenFile::folder_moved(const std::string& from, const std::string& to,
                            const std::function<bool(const ItemIdentifier&)>& inside) {
  std::lock_guard lock(mu);
  // The added slash keeps siblings out: with from "a/b", "a/b/d" matches and "a/bc" does not.
  const std::string under = from + "/";
  if (meta_.parent_path != from && !meta_.parent_path.starts_with(under)) return;
  // The path alone does not decide: the parent's identifier must be inside the folder as well. The
  // callback runs with mu held.
  if (!inside(meta_.parent_id)) return;
  if (!allows_locked(ItemEvent::moved)) return;
  // Swaps the prefix only: moving "a/b" to "c" turns "a/b/d" into "c/d", and "a/b" itself into
  // "c".
  meta_.parent_path = to + meta_.parent_path.substr(from.size());
  if (rerecord_locked() != 0)
    util::log("drive: the new place of \"" + meta_.name + "\" is not in the pending-change log");
}

// Only the direct parent's identifier is looked up, and once; the path stays as it is.
void OpenFile::folder_reidentified(const std::map<ItemIdentifier, ItemIdentifier>& folders) {
  std::lock_guard lock(mu);
  auto it = folders.find(meta_.parent_id);
  if (it == folders.end()) return;
  if (!allows_locked(ItemEvent::moved)) return;
  meta_.parent_id = it->second;
  rerecord_locked();
}

// Changes the identifier in memory only, unlike reidentified(), which also writes the record
// again.
void OpenFile::landed_as(const ItemIdentifier& to) {
  std::lock_guard lock(mu);
  id_ = to;
}

// From here the item counts as a change to an existing file: the next begin_upload() hands over
// this version as the base, with the new and resolve flags off.
void OpenFile::found_as(const ItemIdentifier& parent, const std::string& version) {
  std::lock_guard lock(mu);
  is_new_ = false;
  resolve_ = false;
  meta_.parent_id = parent;
  meta_.base_version = version;
  if (rerecord_locked() != 0)
    util::log("drive: \"" + meta_.name + "\" found at its place is not in the pending-change log as such");
}

void OpenFile::reidentified(const ItemIdentifier& to) {
  std::lock_guard lock(mu);
  if (!allows_locked(ItemEvent::moved)) return;
  id_ = to;
  rerecord_locked();
}

bool OpenFile::take_place(const ItemIdentifier& id, const ItemMeta& of) {
  std::lock_guard lock(mu);
  if (!allows_locked(ItemEvent::take_place)) return false;
  // An upload in flight already carries the old identifier and the new flag in its job, so the
  // item can't change identity under it.
  if (!is_new_ || uploading_ || unlinked_) return false;
  is_new_ = false;
  id_ = id;
  meta_.base_version = of.base_version;
  meta_.name = of.name;
  meta_.parent_id = of.parent_id;
  meta_.parent_path = of.parent_path;
  if (rerecord_locked() != 0)
    util::log("drive: the save over \"" + meta_.name + "\" is not in the pending-change log");
  return true;
}

bool OpenFile::settled(bool unopened) const {
  std::lock_guard lock(mu);
  return !is_new_ && !dirty() && !uploading_ && !recorded_ && !unlinked_ && (!unopened || handles_ == 0);
}

bool OpenFile::written_new() const {
  std::lock_guard lock(mu);
  // A close() by its only writer names the copy closed before the release
  // comes (later, in the background): that copy stands for the name. So
  // does the closed copy a writer that opened it again left named.
  const bool closed = (recorded_ && recorded_closed_) || left_named_locked();
  return is_new_ && writers_ > 0 && !closed && !uploading_ && !unlinked_;
}

bool OpenFile::copy_clean_to(const fs::path& to) {
  std::lock_guard lock(mu);
  if (handles_ > 0 || uploading_ || unlinked_ || dirty() || path_.empty()) return false;
  return util::copy_file(path_, to) == 0;
}

// Nothing is waited for: an upload in flight goes on, and its end finds unlinked_ set.
void OpenFile::drop() {
  std::lock_guard lock(mu);
  if (!allows_locked(ItemEvent::drop)) return;
  drop_locked();
}

bool OpenFile::may_give_up_locked() const {
  if (!allows_locked(ItemEvent::give_up)) return false;
  // Opened again meanwhile: tried again after its close.
  return handles_ == 0 && holds_ == 0 && !unlinked_ && !uploading_ && !retired_ && !path_.empty();
}

// False means either that the item may not be given up now or that keep itself failed. This
// belongs before give_up(), which erases the record that names the copy.
bool OpenFile::keep_for_user(const std::function<bool(const fs::path&, const std::string&)>& keep) {
  std::lock_guard lock(mu);
  return may_give_up_locked() && keep(path_, place_locked());
}

std::optional<OpenFile::GivenUp> OpenFile::give_up() {
  std::lock_guard lock(mu);
  // Asked again, since the lock was free after keep_for_user() and a program may have opened the
  // item meanwhile.
  if (!may_give_up_locked()) return std::nullopt;
  drop_locked();
  return GivenUp{ino_, is_new_, meta_.parent_id, meta_.name};
}

// Restores the state of a closed, unsent copy. The journal already holds the record, so the flags
// are set and nothing is written. With generation_ at 1, a landed_ of 0 leaves the copy still to
// be sent.
void OpenFile::taken_up(const ItemMeta& meta, bool is_new, bool resolve, const fs::path& copy,
                        std::optional<Sends> sends) {
  std::lock_guard lock(mu);
  if (!allows_locked(ItemEvent::taken_up)) return;
  meta_ = meta;
  is_new_ = is_new;
  resolve_ = resolve;
  sends_ = std::move(sends);
  path_ = copy;
  working_ = true;
  generation_ = 1;
  recorded_ = true;
  recorded_closed_ = true;
}

// ---- what it shows ----------------------------------------------------------------

ItemIdentifier OpenFile::id() const {
  std::lock_guard lock(mu);
  return id_;
}

Ino OpenFile::ino() const {
  std::lock_guard lock(mu);
  return ino_;
}

bool OpenFile::is_new() const {
  std::lock_guard lock(mu);
  return is_new_;
}

std::string OpenFile::base_version() const {
  std::lock_guard lock(mu);
  return meta_.base_version;
}

bool OpenFile::is_working() const {
  std::lock_guard lock(mu);
  return working_;
}

bool OpenFile::unlinked() const {
  std::lock_guard lock(mu);
  return unlinked_;
}

int OpenFile::handles() const {
  std::lock_guard lock(mu);
  return handles_;
}

// A new item counts even when it is not dirty, because the origin does not have it yet.
bool OpenFile::unsent() const {
  std::lock_guard lock(mu);
  return dirty() || is_new_;
}

OpenFile::Landed OpenFile::landing_facts() const {
  std::lock_guard lock(mu);
  return Landed{written_at_, meta_.parent_id, meta_.name};
}

OpenFile::Shown OpenFile::shown() const {
  Shown out;
  std::lock_guard lock(mu);
  out.unlinked = unlinked_;
  struct stat local {};
  // An open descriptor is asked first, as it still reaches the file if its path is gone. When the
  // call fails, size stays unset.
  if (working_ && (fd_ >= 0 ? ::fstat(fd_, &local) : ::stat(path_.c_str(), &local)) == 0) out.size = local.st_size;
  // The local time stands in for the modification time only while there are unsent changes; the
  // change time below is given for any working copy.
  if (dirty() && written_at_) out.mtime = written_at_;
  if (working_) out.changed = written_at_;
  return out;
}

std::optional<OpenFile::Pending> OpenFile::pending() const {
  std::lock_guard lock(mu);
  // One a removal holds is on its way out, not to the origin.
  if (!dirty() || unlinked_ || holds_ != 0) return std::nullopt;
  return Pending{writers_ > 0, last_error_ != 0, place_locked()};
}

bool OpenFile::read_at_other_version(const std::string& current) const {
  std::lock_guard lock(mu);
  // An empty replica key tells nothing about the version being read, so it does not count as a
  // different one.
  return !working_ && handles_ > 0 && !replica_key_.empty() && replica_key_ != current;
}

// Lets a file the origin does not know yet be listed. Once upload_landed() or found_as() clears
// is_new_, this gives nullopt.
std::optional<Item> OpenFile::overlay_entry() const {
  std::lock_guard lock(mu);
  if (!is_new_ || unlinked_ || retired_) return std::nullopt;
  Item item;
  item.identifier = id_;
  item.parent_identifier = meta_.parent_id;
  item.filename = meta_.name;
  item.content_type =
      meta_.content_type.empty() ? content_type_for_extension(extension_of(meta_.name)) : meta_.content_type;
  struct stat local {};
  item.document_size = 0;
  // If the copy can't be examined, the item is still shown, with size 0.
  if ((fd_ >= 0 ? ::fstat(fd_, &local) : ::stat(path_.c_str(), &local)) == 0) item.document_size = local.st_size;
  item.content_modification_date = written_at_;
  item.capabilities = kAllowsReading | kAllowsWriting | kAllowsRenaming | kAllowsReparenting | kAllowsDeleting;
  return item;
}

}  // namespace vellora::platform::fp::fuse
