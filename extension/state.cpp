/*
 * Keeps identifiers and their paths, remembered folder listings, opening times and a change
 * counter in memory, backed by one JSON file per domain. The constructor loads the file and starts
 * a saver thread. Changes are made under mutex_ and end in save_locked, which just schedules a
 * write; the saver waits out the delay, then write_pending copies the data under the lock and
 * writes it without. Methods ending in _locked need mutex_ held, except in the constructor, where
 * no other thread exists yet. Where both locks are taken, write_mutex_ comes before mutex_.
 */
#include "extension/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "src/base/json.h"
#include "platform/fileprovider_types.h"
#include "src/base/atomic_file.h"
#include "src/base/percent.h"
#include "src/appgroup/host_lock.h"
#include "src/base/util.h"

namespace vellora::ext {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// True for the root itself and for what lies below it. The slash test keeps "/ab" from counting as
// under "/a".
bool under(std::string_view p, std::string_view root) {
  return p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/');
}

// Requires that `p` is under `from`: "/a/x" moved from "/a" to "/b" gives "/b/x".
std::string rewrite(std::string_view p, std::string_view from, std::string_view to) {
  return std::string(to) + std::string(p.substr(from.size()));
}

// The file's record, decoded strictly: any member of the wrong type makes the
// whole file unusable.
struct Disk {
  std::unordered_map<std::string, std::string> ids;
  std::unordered_map<std::string, Listing> listed;
  std::unordered_map<std::string, double> opened;
  std::int64_t anchor = 1;
};

namespace reader = vellora::json;

// An object of texts into an unordered map (a repeated member replaces the
// earlier one).
reader::Read<void> read_texts(reader::Reader& r, std::unordered_map<std::string, std::string>& out) {
  auto m = reader::read_string_map(r);
  if (!m) return std::unexpected(m.error());
  out = {m->begin(), m->end()};
  return {};
}

constexpr reader::Field<Disk> kDiskFields[] = {
    {"ids", true, [](reader::Reader& r, Disk& d) { return read_texts(r, d.ids); }},
    {"listed", true,
     [](reader::Reader& r, Disk& d) {
       return r.object("a map", [&](std::string folder) {
         return read_texts(r, d.listed[std::move(folder)]);
       });
     }},
    {"opened", false,
     [](reader::Reader& r, Disk& d) {
       return reader::unless_null(r, [&] {
         return r.object("a map", [&](std::string folder) {
           return reader::store(r.f64(), d.opened[std::move(folder)]);
         });
       });
     }},
    {"anchor", true, [](reader::Reader& r, Disk& d) { return reader::store(r.i64(), d.anchor); }},
};

// None on a failed read; the constructor then carries on with the state it would have without a
// file.
std::optional<Disk> decode(std::string_view text) {
  Disk d;
  auto read = reader::read_document(text, false, [&](reader::Reader& r) {
    return reader::read_record(r, "struct Disk", kDiskFields, d, reader::Reader::Form::map);
  });
  if (!read) return std::nullopt;
  return d;
}

}  // namespace

// A copy of everything that is saved, so that building the JSON and writing it need not hold up
// other callers.
struct State::Snapshot {
  std::unordered_map<std::string, std::string> ids;
  std::unordered_map<std::string, Listing> listed;
  std::unordered_map<std::string, double> opened;
  std::int64_t anchor = 1;
};

fs::path default_state_dir() { return appgroup::extension_dir(); }

std::string state_file_name(std::string_view domain) {
  // A slash in the domain is encoded so the name stays a single path component, and the percent
  // sign so that two domains cannot end up with the same name.
  static constexpr percent::Keep kKeep = percent::Keep{}.with_range(0x20, 0xff).without("/%\x7f");
  return "state-" + percent::encode(domain, kKeep) + ".json";
}

State::State(std::string_view domain, int listed_limit, fs::path folder, StateOptions options)
    : options_(std::move(options)), listed_limit_(listed_limit) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  // Made separately from its parents to give this last folder access for its owner alone; an
  // existing folder keeps its mode.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    // Ignored: the state lives on in memory and every save tries again.
  }
  file_ = folder / state_file_name(domain);
  if (auto text = util::read_file(file_)) {
    if (auto disk = decode(*text)) {
      ids_ = std::move(disk->ids);
      listed_ = std::move(disk->listed);
      opened_ = std::move(disk->opened);
      anchor_ = disk->anchor;
      // The reverse map is not stored in the file but rebuilt from the identifiers.
      for (const auto& [id, path] : ids_) paths_[path] = id;
      // The file may hold more listings than the present limit allows.
      prune_locked();
    }
  }
  // Started last, because the thread uses the members set up above.
  saver_ = std::jthread([this](std::stop_token stop) { save_loop(stop); });
}

// The saver is joined first, then a change still waiting for its delay is written at once.
State::~State() {
  saver_.request_stop();
  if (saver_.joinable()) saver_.join();
  write_pending();
}

// Seconds since the epoch by the system clock, as opening times are saved and compared again after
// a restart.
double State::now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives a path its identifier on first use and the same one afterwards. Both maps must change
// together, since path() reads one and this method the other. The root has a fixed identifier and
// is not entered here.
std::string State::id(std::string_view path) {
  if (path == "/") return std::string(platform::fp::kRootContainer);
  std::lock_guard lock(mutex_);
  if (auto it = paths_.find(std::string(path)); it != paths_.end()) return it->second;
  std::string u = new_uuid();
  ids_[u] = std::string(path);
  paths_[std::string(path)] = u;
  save_locked();
  return u;
}

std::optional<std::string> State::path(std::string_view id) const {
  if (id == platform::fp::kRootContainer) return std::string("/");
  std::lock_guard lock(mutex_);
  if (auto it = ids_.find(std::string(id)); it != ids_.end()) return it->second;
  return std::nullopt;
}

void State::remember(std::string_view folder, const std::vector<DavEntry>& children, bool opened) {
  std::lock_guard lock(mutex_);
  Listing l;
  // If a path occurs twice, the first entry's version stays.
  for (const auto& c : children) l.try_emplace(c.path, c.version());
  listed_[std::string(folder)] = std::move(l);
  // When the folder was not opened, an earlier opening time is left as it was.
  if (opened) opened_[std::string(folder)] = now();
  // At the limit this can drop the folder just added, if it has no opening time.
  prune_locked();
  save_locked();
}

void State::note_child(const DavEntry& entry) {
  std::lock_guard lock(mutex_);
  // A listing is updated but not begun here: one holding a single child would make delete_tree
  // take the folder's other files for new ones and refuse.
  if (auto it = listed_.find(parent_path(entry.path)); it != listed_.end())
    it->second[entry.path] = entry.version();
  ++anchor_;
  save_locked();
}

void State::move(std::string_view from, std::string_view to) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> moved;  // identifier, old path
  for (const auto& [id, p] : ids_)
    if (under(p, from)) moved.emplace_back(id, p);
  for (const auto& [id, old] : moved) {
    std::string fresh = rewrite(old, from, to);
    paths_.erase(old);
    ids_[id] = fresh;
  }
  // New paths go in after all old ones are out. Moving "/a" to "/a/b" while "/a/b" is known too
  // would otherwise let an erase hit a path just entered.
  for (const auto& [id, old] : moved) paths_[ids_[id]] = id;

  // Built anew, as the keys themselves change: the folder's path and the paths of its children may
  // each lie under the moved one.
  std::unordered_map<std::string, Listing> listed;
  for (auto& [folder, children] : listed_) {
    Listing l;
    for (auto& [child, version] : children)
      l[under(child, from) ? rewrite(child, from, to) : child] = std::move(version);
    listed[under(folder, from) ? rewrite(folder, from, to) : folder] = std::move(l);
  }
  listed_ = std::move(listed);

  std::unordered_map<std::string, double> opened;
  for (const auto& [folder, t] : opened_) opened[under(folder, from) ? rewrite(folder, from, to) : folder] = t;
  opened_ = std::move(opened);

  ++anchor_;
  save_locked();
}

// When the target already has an identifier, that one lives on and the identifiers under `from`
// are dropped; otherwise this is a plain move.
void State::replace(std::string_view from, std::string_view to) {
  bool known = false;
  {
    // Held for the lookup alone, because forget and move take mutex_ themselves.
    std::lock_guard lock(mutex_);
    known = paths_.contains(std::string(to));
  }
  if (known)
    forget(from);
  else
    move(from, to);
}

void State::forget(std::string_view p) {
  std::lock_guard lock(mutex_);
  for (auto it = ids_.begin(); it != ids_.end();) {
    if (under(it->second, p)) {
      paths_.erase(it->second);
      it = ids_.erase(it);
    } else {
      ++it;
    }
  }
  // The listings of the path and of folders below it go whole; the loop further down takes the
  // path out of its parent's listing.
  std::erase_if(listed_, [&](const auto& kv) { return under(kv.first, p); });
  std::erase_if(opened_, [&](const auto& kv) { return under(kv.first, p); });
  for (auto& [folder, children] : listed_) children.erase(std::string(p));
  ++anchor_;
  save_locked();
}

void State::bump_anchor() {
  std::lock_guard lock(mutex_);
  ++anchor_;
  save_locked();
}

std::int64_t State::anchor() const {
  std::lock_guard lock(mutex_);
  return anchor_;
}

// Newest first, at most kRecentLimit folders opened within kRecentWindow. An opening time without
// a remembered listing does not count.
std::vector<std::string> State::recently_opened_locked() const {
  double cutoff = now() - kRecentWindow;
  std::vector<std::pair<double, std::string>> recent;
  for (const auto& [folder, t] : opened_)
    if (t >= cutoff && listed_.contains(folder)) recent.emplace_back(t, folder);
  std::sort(recent.begin(), recent.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  if (recent.size() > kRecentLimit) recent.resize(kRecentLimit);
  std::vector<std::string> out;
  out.reserve(recent.size());
  for (auto& r : recent) out.push_back(std::move(r.second));
  return out;
}

std::vector<std::pair<std::string, Listing>> State::recent_folders() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, Listing>> out;
  for (auto& folder : recently_opened_locked()) {
    auto it = listed_.find(folder);
    out.emplace_back(folder, it == listed_.end() ? Listing{} : it->second);
  }
  return out;
}

// Returns a copy, so delete_tree can compare against it while other threads change the state.
std::unordered_map<std::string, Listing> State::known_folders() const {
  std::lock_guard lock(mutex_);
  return listed_;
}

// Keeps the most recently opened listings up to the limit. A folder without an opening time counts
// as 0 and goes first: with a limit of 2 and times A 50, B none, C 90, the listings of C and A
// stay. A negative limit is taken as 0.
void State::prune_locked() {
  std::size_t limit = static_cast<std::size_t>(std::max(listed_limit_, 0));
  if (listed_.size() <= limit) return;
  std::vector<std::pair<double, std::string>> order;
  order.reserve(listed_.size());
  for (const auto& [folder, children] : listed_) {
    auto t = opened_.find(folder);
    order.emplace_back(t == opened_.end() ? 0.0 : t->second, folder);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  order.resize(limit);
  std::vector<std::string> keep;
  keep.reserve(order.size());
  for (auto& o : order) keep.push_back(std::move(o.second));
  keep_only_locked(keep);
}

// Trims listings and opening times alike but leaves the identifiers, so paths still resolve for
// folders whose listing was dropped.
void State::keep_only_locked(const std::vector<std::string>& keep) {
  std::unordered_map<std::string, bool> wanted;
  for (const auto& k : keep) wanted.emplace(k, true);
  std::erase_if(listed_, [&](const auto& kv) { return !wanted.contains(kv.first); });
  std::erase_if(opened_, [&](const auto& kv) { return !wanted.contains(kv.first); });
}

void State::set_listed_limit(int limit) {
  std::lock_guard lock(mutex_);
  if (limit == listed_limit_) return;
  listed_limit_ = limit;
  // The limit itself is not saved, so a write is needed only when listings are dropped.
  if (static_cast<std::size_t>(std::max(limit, 0)) < listed_.size()) {
    prune_locked();
    save_locked();
  }
}

int State::listed_limit() const {
  std::lock_guard lock(mutex_);
  return listed_limit_;
}

// Keeps just the recently opened folders, whatever the limit, and returns how many listings went.
std::size_t State::shrink() {
  std::lock_guard lock(mutex_);
  std::size_t before = listed_.size();
  keep_only_locked(recently_opened_locked());
  std::size_t after = listed_.size();
  if (after < before) save_locked();
  return before - after;
}

std::size_t State::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void State::save_locked() {
  if (save_scheduled_) return;  // the pending save writes this change too
  save_scheduled_ = true;
  // Set by the first change of a batch and not pushed back by later ones, so a steady stream of
  // changes cannot postpone the write forever.
  save_due_ = std::chrono::steady_clock::now() + options_.save_delay;
  save_wanted_.notify_all();
}

// Writes in the caller's thread without waiting for the delay; does nothing when no change is
// pending.
void State::flush() { write_pending(); }

void State::write_pending() {
  // Held through copy and write, so that flush and the saver cannot overlap and put an older copy
  // over a newer one.
  std::lock_guard write_lock(write_mutex_);
  Snapshot snap;
  {
    std::lock_guard lock(mutex_);
    if (!save_scheduled_) return;
    // Cleared before the copy: a change made after it schedules a new save.
    save_scheduled_ = false;
    snap = Snapshot{ids_, listed_, opened_, anchor_};
  }
  json doc = json::object();
  doc["ids"] = snap.ids;
  json listed = json::object();
  for (const auto& [folder, children] : snap.listed) listed[folder] = children;
  doc["listed"] = std::move(listed);
  doc["opened"] = snap.opened;
  doc["anchor"] = snap.anchor;
  // Invalid UTF-8 is replaced here; the library's default would throw, and from the saver thread
  // that would end the process.
  std::string bytes = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  // A failed write is silent; the next change tries again.
  if (atomic_file::write(file_, bytes, 0600)) {
    std::lock_guard lock(mutex_);
    ++writes_;
  }
}

void State::save_loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // Sleeps until a save is scheduled; false means a stop was requested with nothing pending.
    if (!save_wanted_.wait(lock, stop, [&] { return save_scheduled_; })) break;
    auto due = save_due_;
    // The condition is never true, so further changes do not cut the delay short; only the due
    // time or a stop ends the wait. mutex_ is free meanwhile.
    save_wanted_.wait_until(lock, stop, due, [] { return false; });
    // A save still pending is left to the destructor, which writes it after the join.
    if (stop.stop_requested()) break;
    // Written meanwhile by flush(), or rescheduled since: wait again.
    if (!save_scheduled_ || std::chrono::steady_clock::now() < save_due_) continue;
    // write_pending takes write_mutex_ and then mutex_, so holding mutex_ here would deadlock.
    lock.unlock();
    write_pending();
    lock.lock();
  }
}

}  // namespace vellora::ext
