// A deterministic simulation of the drive, as FoundationDB and SQLite prove
// such code: the Drive's calls (those FUSE makes) driven in one process
// against the recording fake of the extension, over random sequences of
// opens, writes in place and with O_TRUNC, closes, fsyncs, renames (over a
// file too), removals, folders made and removed, uploads that land or fail
// with each class of error, another client's changes with a change pass,
// and kills (the Drive's memory dropped, the store and journal as they were
// at that instant, and the Drive opened again on them).
//
// Every upload waits at a gate until the sequence lets it land or fail, and
// between steps the simulation waits until the Drive is quiet, so one seed
// is one run. After every step and at the end the run is checked against a
// model of what programs closed (see check_step and check_end).
//
// VELLORA_SIM_SEED=<n>       replays one seed (its steps are printed)
// VELLORA_SIM_SEQUENCES=<n>  soaks: n seeds from VELLORA_SIM_FIRST (default 1)
// VELLORA_SIM_THREADS=<n>    sequences run at once (default 4)
// VELLORA_SIM_STEPS=<n>      steps per sequence (default 40)
// VELLORA_SIM_DIR=<path>     where the stores go (default /dev/shm when there)
// VELLORA_SIM_TWICE=1        runs every seed twice: the runs must agree
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/fuse/drive.h"
#include "platform/fuse/drive_util.h"
#include "platform/fuse/recovery.h"
#include "support/forwarding_extension.h"
#include "support/recording_extension.h"
#include "support/temp_env.h"

namespace vellora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace platform::fp;
using namespace platform::fp::fuse;

// The sequences make and drop thousands of stores: on a tmpfs when there is one.
const fs::path& sim_dir() {
  static const fs::path dir = [] {
    if (const char* d = std::getenv("VELLORA_SIM_DIR"); d && *d) return fs::path(d);
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return fs::path("/dev/shm");
    return fs::temp_directory_path();
  }();
  return dir;
}

// ---- a small deterministic PRNG (splitmix64) ---------------------------------------
class Rng {
 public:
  // Seeds near each other start far apart in the stream.
  explicit Rng(std::uint64_t seed) : s_(seed) { s_ = next() ^ 0x6A09E667F3BCC909ull; }
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return n <= 0 ? 0 : static_cast<int>((next() >> 16) % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }

 private:
  std::uint64_t s_;
};

// ---- classes of an upload's failure --------------------------------------------------
enum class Failure { network, folder_gone, access_refused, name_refused, origin_full, credentials };
constexpr std::array kFailures = {Failure::network,      Failure::folder_gone, Failure::access_refused,
                                  Failure::name_refused, Failure::origin_full, Failure::credentials};

const char* name_of(Failure f) {
  switch (f) {
    case Failure::network: return "network";
    case Failure::folder_gone: return "folder-gone";
    case Failure::access_refused: return "access-refused";
    case Failure::name_refused: return "name-refused";
    case Failure::origin_full: return "origin-full";
    case Failure::credentials: return "credentials";
  }
  return "?";
}

// The extension's answer for the class.
std::optional<Error> error_of(Failure f) {
  switch (f) {
    case Failure::network: return Error{ErrorDomain::file_provider, kErrorServerUnreachable};
    case Failure::folder_gone: return Error{ErrorDomain::file_provider, kErrorNoSuchItem};
    case Failure::access_refused: return Error{ErrorDomain::cocoa, kCocoaFileWriteNoPermission};
    case Failure::origin_full: return Error{ErrorDomain::file_provider, kErrorInsufficientQuota};
    case Failure::name_refused: return Error{ErrorDomain::cocoa, kCocoaFileWriteInvalidFileName};
    case Failure::credentials: return Error{ErrorDomain::file_provider, kErrorNotAuthenticated};
  }
  return std::nullopt;
}

void note(const std::string& what);  // what the sequences went through, below

// ---- the gate: every upload waits for the sequence's word ----------------------------
void note(const std::string& what);
class Gate final : public ForwardingExtension {
 public:
  struct Parked {
    int ticket = 0;
    int order = 0;  // its place in the order parks were seen (none yet: 0)
    bool by_caller = false;  // sent by the call the sequence runs, not the write-back
    bool create = false;
    ItemTemplate t;
    Item item;
    ItemVersion base;
    ItemFields fields = 0;
    fs::path contents;
    std::string head;  // what the upload had read when it was parked: the first half
    ChangeCompletion done;
    std::string place;  // as it is now: its folder may have been renamed since
    ItemIdentifier parent;
    std::string name;
    // A call that is no upload (a move, a removal) held for the sequence:
    // sent on as it is, or answered with an error.
    std::function<void()> forward;
    std::function<void(const Error&)> refuse;
    bool replacing = false;  // a move that replaces a file
  };

  explicit Gate(std::shared_ptr<FakeExtension> fake) : ForwardingExtension(fake), fake_(std::move(fake)) {}

  // `hold_all`: the call's moves and removals wait at the gate too.
  void set_caller(std::thread::id id, bool hold_all = false) {
    std::lock_guard lock(mu_);
    caller_ = id;
    hold_all_ = hold_all;
    dead_ = false;
  }
  // Numbers what parked since the last look in an order that does not
  // depend on which thread came first (the caller looks once quiet).
  void number() {
    std::lock_guard lock(mu_);
    number_locked();
  }
  void kill_caller() {
    std::lock_guard lock(mu_);
    dead_ = true;
    cv_.notify_all();
  }
  std::size_t parked(bool by_caller) {
    std::lock_guard lock(mu_);
    return std::count_if(parked_.begin(), parked_.end(), [&](const Parked& p) { return p.by_caller == by_caller; });
  }
  // The parked uploads in an order that does not depend on which thread came first.
  std::vector<std::string> places() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    refresh_locked();
    for (const auto& p : parked_) out.push_back(p.place);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return parked_.size();
  }
  bool parked_at(const std::string& place) {
    std::lock_guard lock(mu_);
    refresh_locked();
    return std::any_of(parked_.begin(), parked_.end(), [&](const Parked& p) { return p.place == place; });
  }
  // Waits for a change at the gate or the call's return, or a short while
  // (the caller looks again: the Drive's own threads tell nobody).
  void wait_a_little() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 500us);
  }
  void poke() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  // The upload reads the rest of its file now and reaches the origin (which
  // may still refuse it).
  void land(int pick) {
    auto p = take(pick);
    if (!p) return;
    if (p->forward) return p->forward();
    if (!send(*p, heard(*p))) p->done(std::nullopt, 0, false, Error{ErrorDomain::file_provider, kErrorServerUnreachable});
  }
  // The places where uploads landed that the Drive heard of since the last call.
  std::set<std::string> take_heard() {
    std::lock_guard lock(mu_);
    return std::exchange(heard_, {});
  }
  // A rename done: a landing heard under the old name (one the rename
  // cancelled and that landed all the same) is the new name's.
  void rename_heard(const std::string& a, const std::string& b) {
    std::lock_guard lock(mu_);
    std::set<std::string> moved;
    for (const auto& p : heard_)
      moved.insert(p == a ? b : p.starts_with(a + "/") ? b + p.substr(a.size()) : p);
    heard_ = std::move(moved);
  }
  // True when the upload failed was one the call under way sent.
  bool fail(int pick, const Error& e) {
    auto p = take(pick);
    if (!p) return false;
    if (p->refuse)
      p->refuse(e);
    else
      p->done(std::nullopt, 0, false, e);
    return p->by_caller;
  }
  // The host is killed: each parked upload reached the origin or did not,
  // and the Drive never hears.
  void kill(Rng& rng) {
    std::vector<Parked> all;
    {
      std::lock_guard lock(mu_);
      refresh_locked();
      all = std::exchange(parked_, {});
    }
    std::sort(all.begin(), all.end(), [](const Parked& a, const Parked& b) { return a.place < b.place; });
    for (auto& p : all) {
      if (p.replacing) note("kill during a rename over by one move");
      if (!rng.chance(50)) {
        // Lost with the host; the dying call is told, so its thread ends
        // (what it does then reaches neither the origin nor the store).
        if (p.by_caller) {
          const Error lost{ErrorDomain::cocoa, kCocoaUserCancelled};
          if (p.refuse)
            p.refuse(lost);
          else
            p.done(std::nullopt, 0, false, lost);
        }
        continue;
      }
      if (p.forward)
        p.forward();  // its answer goes to a Drive that is gone: dropped
      else
        send(p, [](std::optional<Item>, ItemFields, bool, std::optional<Error>) {});
    }
  }

  // The Drive is gone: what waits here is forgotten.
  void drop() {
    std::lock_guard lock(mu_);
    parked_.clear();
  }

  std::shared_ptr<Progress> delete_item(const ItemIdentifier& id, const ItemVersion& v, DeleteItemOptions o,
                                        DeleteCompletion done) override {
    if (dead_caller()) {
      done(Error{ErrorDomain::cocoa, kCocoaUserCancelled});
      return std::make_shared<Progress>(1);
    }
    if (!holding()) return inner_->delete_item(id, v, o, std::move(done));
    Parked p;
    try {
      const Item item = fake_->item_now(id);
      p.parent = item.parent_identifier;
      p.name = item.filename;
    } catch (const std::out_of_range&) {
      p.place = id;
    }
    auto inner = inner_;
    p.forward = [inner, id, v, o, done] { inner->delete_item(id, v, o, done); };
    p.refuse = [done](const Error& e) { done(e); };
    return hold(std::move(p));
  }
  std::shared_ptr<Progress> create_item(const ItemTemplate& t, ItemFields fields,
                                        const std::optional<fs::path>& contents, CreateItemOptions o,
                                        ChangeCompletion done) override {
    if (dead_caller()) {
      done(std::nullopt, 0, false, Error{ErrorDomain::cocoa, kCocoaUserCancelled});
      return std::make_shared<Progress>(1);
    }
    if (!contents) return inner_->create_item(t, fields, contents, o, std::move(done));
    Parked p;
    p.create = true;
    p.t = t;
    p.fields = fields;
    p.parent = t.parent_identifier;
    p.name = t.filename;
    return park(std::move(p), *contents, std::move(done));
  }
  std::shared_ptr<Progress> modify_item(const Item& item, const ItemVersion& base, ItemFields changed,
                                        const std::optional<fs::path>& contents, ModifyItemOptions o,
                                        ChangeCompletion done) override {
    if (dead_caller()) {
      done(std::nullopt, 0, false, Error{ErrorDomain::cocoa, kCocoaUserCancelled});
      return std::make_shared<Progress>(1);
    }
    if (!contents || !(changed & kFieldContents)) {
      const bool held = holding();
      if (o & kModifyItemReplacing) note(held ? "rename over by one move, held" : "rename over by one move");
      if (!held)
        return inner_->modify_item(item, base, changed, contents, o, std::move(done));
      Parked p;
      p.parent = item.parent_identifier;
      p.name = item.filename;
      p.replacing = (o & kModifyItemReplacing) != 0;
      auto inner = inner_;
      p.forward = [inner, item, base, changed, contents, o, done] {
        inner->modify_item(item, base, changed, contents, o, done);
      };
      p.refuse = [done](const Error& e) { done(std::nullopt, 0, false, e); };
      return hold(std::move(p));
    }
    Parked p;
    p.item = item;
    p.base = base;
    p.fields = changed;
    p.parent = item.parent_identifier;
    p.name = item.filename;
    return park(std::move(p), *contents, std::move(done));
  }

 private:
  void refresh_locked() {
    for (auto& p : parked_)
      if (!p.parent.empty()) p.place = place_of(p.parent, p.name);
  }
  void number_locked() {
    refresh_locked();
    std::vector<Parked*> fresh;
    for (auto& p : parked_)
      if (p.order == 0) fresh.push_back(&p);
    std::sort(fresh.begin(), fresh.end(), [](const Parked* a, const Parked* b) {
      return std::tie(a->place, a->head, a->by_caller, a->create) < std::tie(b->place, b->head, b->by_caller, b->create);
    });
    for (auto* p : fresh) p->order = ++numbered_;
  }
  bool holding() {
    std::lock_guard lock(mu_);
    return hold_all_ && std::this_thread::get_id() == caller_;
  }
  // The host was killed during the call: nothing it would still send gets out.
  bool dead_caller() {
    std::lock_guard lock(mu_);
    return dead_ && std::this_thread::get_id() == caller_;
  }
  std::shared_ptr<Progress> hold(Parked p) {
    std::lock_guard lock(mu_);
    p.ticket = ++tickets_;
    p.by_caller = true;
    parked_.push_back(std::move(p));
    cv_.notify_all();
    return std::make_shared<Progress>(1);
  }
  // The upload reads the rest of its file and goes to the origin; false
  // when the file is gone (the read fails).
  bool send(const Parked& p, const ChangeCompletion& done) {
    std::error_code ec;
    if (!fs::exists(p.contents, ec)) return false;
    const std::string now = test::read_file(p.contents);
    std::string sent = p.head;
    if (now.size() > sent.size()) sent += now.substr(sent.size());
    const fs::path file = scratch_.path() / ("up" + std::to_string(p.ticket));
    test::write_file(file, sent);
    if (p.create)
      inner_->create_item(p.t, p.fields, file, 0, done);
    else
      inner_->modify_item(p.item, p.base, p.fields, file, 0, done);
    fs::remove(file, ec);
    return true;
  }
  std::string place_of(const ItemIdentifier& parent, const std::string& name) {
    if (parent == kRootContainer) return name;
    std::string dir = parent;
    try {
      dir = fake_->item_now(parent).filename;
    } catch (const std::out_of_range&) {
    }
    return dir + "/" + name;
  }
  std::shared_ptr<Progress> park(Parked p, const fs::path& contents, ChangeCompletion done) {
    std::error_code ec;
    std::string all = fs::exists(contents, ec) ? test::read_file(contents) : std::string();
    p.contents = contents;
    p.head = all.substr(0, all.size() / 2);
    p.done = std::move(done);
    auto progress = std::make_shared<Progress>(1);
    int ticket = 0;
    {
      std::lock_guard lock(mu_);
      ticket = p.ticket = ++tickets_;
      p.by_caller = std::this_thread::get_id() == caller_;
      parked_.push_back(std::move(p));
      cv_.notify_all();
    }
    progress->set_cancellation_handler([this, ticket] { cancel(ticket); });
    return progress;
  }
  // A parked upload cancelled (a rename or removal wants the file) ends
  // without the sequence's word, as the extension ends one once its request
  // has: most often stopped before the origin had it whole, now and then
  // after (it lands and answers so). One cancelled by a Drive that stops
  // never lands: what a dying host sends after the kill never leaves.
  // (The call under way asks; the Drive may pass it on from the upload's
  // own thread, when the upload had not yet listened for it.)
  void cancel(int ticket) {
    std::optional<Parked> p;
    bool lands = false;
    {
      std::lock_guard lock(mu_);
      number_locked();
      auto it = std::find_if(parked_.begin(), parked_.end(), [&](const Parked& q) { return q.ticket == ticket; });
      if (it == parked_.end()) return;
      p = std::move(*it);
      parked_.erase(it);
      cv_.notify_all();
      // Every third by the order parks were seen in, not by ticket
      // (uploads that park at once take tickets in any order).
      lands = !dead_ && caller_ != std::thread::id() && p->order % 3 == 0;
    }
    if (lands && send(*p, heard(*p))) {
      note("upload cancelled after it landed");
      return;
    }
    note("upload cancelled");
    p->done(std::nullopt, 0, false, Error{ErrorDomain::cocoa, kCocoaUserCancelled});
  }
  // The upload's answer, which the Drive hears: its place noted when it landed.
  ChangeCompletion heard(const Parked& p) {
    return [this, place = p.parent.empty() ? p.place : place_of(p.parent, p.name), done = p.done](
               std::optional<Item> item, ItemFields fields, bool more, std::optional<Error> error) {
      if (item && !error) {
        std::lock_guard lock(mu_);
        heard_.insert(place);
      }
      done(std::move(item), fields, more, std::move(error));
    };
  }
  std::optional<Parked> take(int pick) {
    std::lock_guard lock(mu_);
    if (parked_.empty()) return std::nullopt;
    refresh_locked();
    std::vector<std::size_t> order(parked_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (parked_[a].place != parked_[b].place) return parked_[a].place < parked_[b].place;
      return parked_[a].head < parked_[b].head;
    });
    const std::size_t at = order[static_cast<std::size_t>(pick) % order.size()];
    Parked p = std::move(parked_[at]);
    parked_.erase(parked_.begin() + static_cast<std::ptrdiff_t>(at));
    cv_.notify_all();
    return p;
  }

  std::shared_ptr<FakeExtension> fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Parked> parked_;
  std::set<std::string> heard_;
  std::thread::id caller_;
  bool hold_all_ = false;
  bool dead_ = false;
  int tickets_ = 0;
  int numbered_ = 0;
  test::TempDir scratch_{sim_dir()};
};

// ---- what the sequences went through ------------------------------------------------
struct Coverage {
  std::mutex mu;
  std::map<std::string, std::uint64_t> seen;
};
Coverage& coverage() {
  static auto* c = new Coverage;
  return *c;
}
thread_local std::uint64_t notes_here = 0;  // what this thread's sequence did, counted
void note(const std::string& what) {
  ++notes_here;
  auto& c = coverage();
  std::lock_guard lock(c.mu);
  ++c.seen[what];
}
// Every transition the fixed seeds must pass through.
const std::vector<std::string> kTransitions = {
    "open in place", "open O_TRUNC", "create", "write at start", "write at middle", "write at end",
    "close writer", "close with another writer", "fsync", "fsync waits for its upload", "read",
    "open in place during upload", "open O_TRUNC during upload", "write during upload", "write during an fsync's upload",
    "rename", "rename over", "rename over unsent", "rename over by one move", "rename over by one move, held",
    "kill during a rename over by one move", "rename during upload", "rename folder", "unlink",
    "unlink during upload", "mkdir", "mkdir EEXIST", "rmdir", "rmdir ENOTEMPTY", "rmdir ENOENT", "land",
    "fail network", "fail folder-gone", "fail access-refused", "fail origin-full", "fail name-refused", "fail credentials",
    "kept for the user",
    "other-change", "other-add", "other-remove", "other-remove-folder", "other-remove-folder unsent",
    "kill", "kill with uploads in flight", "kill with a writer open", "kill with unsent closed files",
    "kill-damaging-journal", "change-pass", "rename with its calls held", "kill during a rename", "kill during an unlink",
    "upload cancelled", "upload cancelled after it landed"};

// ---- events the items refused (their table forbids them) ------------------------------
// Shared by the sequences of every thread: one may be told of another's
// refusal, whose message and a replay of that seed on one thread tell.
struct Refusals {
  std::mutex mu;
  std::vector<std::string> messages;
};
Refusals& refusals() {
  static auto* r = new Refusals;
  return *r;
}
std::optional<std::string> take_refusal() {
  auto& r = refusals();
  std::lock_guard lock(r.mu);
  if (r.messages.empty()) return std::nullopt;
  std::string first = r.messages.front();
  r.messages.clear();
  return first;
}

// ---- notices of files kept for the user, by drive ------------------------------------
struct Notices {
  std::mutex mu;
  std::map<std::string, std::vector<RecoveredFile>> by_drive;
};
Notices& notices() {
  static auto* n = new Notices;
  return *n;
}
// Whether a copy of the file at `place` was kept for the user and not yet taken.
bool kept_now(const std::string& drive, const std::string& place) {
  auto& n = notices();
  std::lock_guard lock(n.mu);
  const auto& all = n.by_drive[drive];
  return std::any_of(all.begin(), all.end(), [&](const RecoveredFile& f) { return f.path == place; });
}
std::vector<RecoveredFile> take_notices(const std::string& drive) {
  auto& n = notices();
  std::lock_guard lock(n.mu);
  return std::exchange(n.by_drive[drive], {});
}

// ---- steps ----------------------------------------------------------------------------
enum class Op {
  open_write,
  open_trunc,
  create,
  write,
  close,
  fsync,
  read,
  rename,
  unlink,
  mkdir,
  rmdir,
  land,
  fail,
  other_change,
  other_add,
  other_remove,
  other_remove_folder,
  kill,
  kill_damaging_journal,
  change_pass,
};

const char* name_of(Op op) {
  switch (op) {
    case Op::open_write: return "open-write";
    case Op::open_trunc: return "open-trunc";
    case Op::create: return "create";
    case Op::write: return "write";
    case Op::close: return "close";
    case Op::fsync: return "fsync";
    case Op::read: return "read";
    case Op::rename: return "rename";
    case Op::unlink: return "unlink";
    case Op::mkdir: return "mkdir";
    case Op::rmdir: return "rmdir";
    case Op::land: return "land";
    case Op::fail: return "fail";
    case Op::other_change: return "other-change";
    case Op::other_add: return "other-add";
    case Op::other_remove: return "other-remove";
    case Op::other_remove_folder: return "other-remove-folder";
    case Op::kill: return "kill";
    case Op::kill_damaging_journal: return "kill-damaging-journal";
    case Op::change_pass: return "change-pass";
  }
  return "?";
}

struct Step {
  Op op = Op::read;
  std::string a, b;
  int slot = 0;
  int pick = 0;
  Failure failure = Failure::network;
  bool hold = false;  // the call's moves and removals wait at the gate too
};

std::string describe(const Step& s) {
  std::ostringstream o;
  o << name_of(s.op);
  switch (s.op) {
    case Op::open_write:
    case Op::open_trunc:
    case Op::create: o << " " << s.a << " h" << s.slot; break;
    case Op::write: o << " h" << s.slot << " at " << (s.pick % 3 == 0 ? "start" : s.pick % 3 == 1 ? "middle" : "end"); break;
    case Op::close:
    case Op::fsync: o << " h" << s.slot; break;
    case Op::rename: o << " " << s.a << " -> " << s.b << (s.hold ? " (its calls held)" : ""); break;
    case Op::unlink: o << " " << s.a << (s.hold ? " (its calls held)" : ""); break;
    case Op::land: o << " #" << s.pick; break;
    case Op::fail: o << " #" << s.pick << " " << name_of(s.failure); break;
    case Op::kill:
    case Op::kill_damaging_journal: o << " (in flight: " << s.pick << ")"; break;
    case Op::change_pass: break;
    default: o << " " << s.a; break;
  }
  return o.str();
}

const std::vector<std::string> kFolders = {"d", "e"};
const std::vector<std::string> kFiles = {"a", "b", "d/a", "d/b", "e/a", "e/b"};
constexpr int kSlots = 3;

std::string parent_of(const std::string& place) {
  auto at = place.rfind('/');
  return at == std::string::npos ? std::string() : place.substr(0, at);
}
std::string leaf_of(const std::string& place) {
  auto at = place.rfind('/');
  return at == std::string::npos ? place : place.substr(at + 1);
}

// ---- one sequence ------------------------------------------------------------------------
class Sequence {
 public:
  Sequence(std::uint64_t seed, std::string drive) : seed_(seed), rng_(seed), drive_name_(std::move(drive)) {}
  ~Sequence() { shut(); }

  void trace(bool on) { trace_ = on; }
  // Steps that did nothing (a handle not open, a place that does not fit).
  const std::set<int>& skipped() const { return skipped_; }
  // The contents of every copy kept for the user.
  const std::set<std::string>& kept() const { return recovered_; }

  // Runs `steps` (a replay), or makes `count` steps up as it goes when
  // `steps` is empty; the first failure, if any.
  std::optional<std::string> run(std::vector<Step>& steps, int count) {
    const bool replay = !steps.empty();
    if (auto e = start()) return e;
    const int n = replay ? static_cast<int>(steps.size()) : count;
    for (int i = 0; i < n; ++i) {
      Step s = replay ? steps[static_cast<std::size_t>(i)] : make_step();
      if (!replay) steps.push_back(s);
      step_ = i;
      if (trace_) std::cerr << "-- step " << i << ": " << describe(s) << "\n";
      const auto notes_before = notes_here;
      auto applied = apply(s);
      if (notes_here == notes_before && !replay) skipped_.insert(i);
      if (auto e = applied) return "step " + std::to_string(i) + " (" + describe(s) + "): " + *e;
      if (auto e = settle()) return "step " + std::to_string(i) + " (" + describe(s) + "): " + *e;
      if (trace_) {
        for (const auto& c : fake_->take_calls()) std::cerr << "   " << c << "\n";
        for (const auto& p : gate_->places()) std::cerr << "   parked: " << p << "\n";
      }
      if (auto e = check_step()) return "after step " + std::to_string(i) + " (" + describe(s) + "): " + *e;
    }
    if (auto e = finish()) return "at the end: " + *e;
    return std::nullopt;
  }

 private:
  struct MFile {
    std::string data;    // as programs see it now
    std::string closed;  // as a writer last closed it
    // As the last writer's close left it (or as the origin had it): the
    // drive keeps that state apart from a writer that opens it again.
    std::optional<std::string> closed_alone;
    std::set<std::string> synced_since_alone;  // fsyncs since, which may land over it
    bool alone_unsent = false;  // closed_alone is a close the origin has not had yet
    // What the origin got from a landing as the host died while closed_alone
    // was unsent: the Drive never heard of it, so it still names that copy
    // (and sends it again) until it hears a landing there.
    std::optional<std::string> unheard;
    bool ever_closed = false;
    bool open_at_kill = false;  // a writer had it when the host was killed
    std::set<std::string> synced;  // contents an fsync sent while writers had it
    std::string last_synced;       // of them, the newest
    int handles = 0, writers = 0;
  };
  struct Slot {
    Handle* h = nullptr;
    int file = -1;
    bool writable = false;
  };

  // ---- set-up ----
  std::optional<std::string> start() {
    fake_ = std::make_shared<FakeExtension>(100);
    fake_->put_folder("fd", std::string(kRootContainer), "d");
    fake_->put_file("fa", std::string(kRootContainer), "a", "init-a");
    fake_->put_file("fda", "fd", "a", "init-d/a");
    gate_ = std::make_shared<Gate>(fake_);
    folders_ = {"d"};
    add_file("a", "init-a");
    add_file("d/a", "init-d/a");
    legit_ = {"init-a", "init-d/a"};
    test::write_file(dir_.path() / "outside.txt", "not the drive's");
    {
      auto& n = notices();
      std::lock_guard lock(n.mu);
      n.by_drive[drive_name_].clear();
    }
    return open_drive();
  }
  void add_file(const std::string& place, const std::string& data) {
    MFile f;
    f.data = f.closed = data;
    f.closed_alone = data;
    f.ever_closed = true;
    files_.push_back(f);
    names_[place] = static_cast<int>(files_.size()) - 1;
  }
  std::optional<std::string> open_drive() {
    DriveOptions o;
    o.store.dir = dir_.path() / "store";
    o.store.free_floor = 0;
    o.entry_lifetime = 3600s;
    o.listing_lifetime = 3600s;
    o.write_back.delay = 0ms;
    o.write_back.first_retry = 0ms;
    o.write_back.last_retry = 0ms;
    o.recovery_root = dir_.path() / "Recovered";
    auto d = Drive::open({"dom", drive_name_}, gate_, o);
    if (!d) return "the drive did not open: " + d.error();
    drive_ = *d;
    return settle();
  }
  void shut() {
    if (op_.joinable()) {
      gate_->kill_caller();
      op_stop_.request_stop();
      if (drive_) drive_->stop();
      op_.join();
    }
    if (drive_) {
      for (auto& s : slots_)
        if (s.h) delete std::exchange(s.h, nullptr);
      drive_->stop();
      drive_.reset();
    }
    if (gate_) gate_->drop();
  }

  // ---- waiting until quiet ----
  // The Drive is quiet when nothing is due or running in the background
  // but uploads parked at the gate, and the call under way (if any) has
  // returned or waits for one of them.
  std::optional<std::string> settle() {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    int quiet_looks = 0;
    while (quiet_looks < 2) {
      if (std::chrono::steady_clock::now() > limit) {
        auto c = drive_->counts();
        std::ostringstream o;
        o << "the drive never became quiet (uploads due " << c.write_back.due << ", running "
          << c.write_back.running << ", parked " << gate_->size() << ", callers waiting " << c.write_back.waiting
          << ", background " << c.background_jobs << ", call done " << op_done_.load() << ")";
        return o.str();
      }
      auto c = drive_->counts();
      const bool done = !op_.joinable() || op_done_;
      const bool quiet = c.write_back.due == 0 && c.write_back.woken == 0 && c.write_back.ending == 0 &&
                         c.background_jobs == 0 &&
                         c.write_back.running == gate_->parked(false) &&
                         (done || c.write_back.waiting > 0 || gate_->parked(true) > 0);
      auto again = drive_->counts();
      if (quiet && again.write_back.running == c.write_back.running && again.write_back.due == 0 &&
          again.write_back.woken == 0 && again.write_back.ending == 0 && again.background_jobs == 0)
        ++quiet_looks;
      else
        quiet_looks = 0;
      // Quiet has no gaps (a job counts as due, running or busy until it
      // is done, a caller whose wait is over as woken until it runs on),
      // so the second look need not wait; while busy, what parks or
      // returns wakes the wait at once.
      if (quiet_looks == 1)
        std::this_thread::yield();
      else if (quiet_looks == 0)
        gate_->wait_a_little();
    }
    if (op_.joinable() && !op_done_) note(op_fsync_ ? "fsync waits for its upload" : "call waits for an upload");
    if (op_.joinable() && op_done_) {
      op_.join();
      if (auto e = op_after_()) return e;
    }
    gate_->number();
    if (start_unsure_) std::exchange(start_unsure_, {})();
    auto e = take_notices_now();
    // A renamed file's old place stands for its new one only in the notices
    // of its own call: a file made later at the old place is another.
    if (!op_.joinable()) renamed_in_call_.clear();
    return e;
  }

  // ---- the model's changes from notices ----
  std::optional<std::string> take_notices_now() {
    // A file whose folder another client removed may be sent, found by its
    // place, into a folder made again under that name: it is there again.
    std::erase_if(orphans_, [&](const std::pair<std::string, std::string>& o) {
      if (exists(o.first) || !has_folder(parent_of(o.first)) || origin_at(o.first) != o.second) return false;
      add_file(o.first, o.second);
      note("unsent file sent into a folder made again");
      return true;
    });
    for (const auto& n : take_notices(drive_name_)) {
      std::error_code ec;
      if (!fs::exists(n.saved, ec)) return "a notice names \"" + n.saved.string() + "\", which is not there";
      if (!n.saved.string().starts_with((dir_.path() / "Recovered").string()))
        return "a copy was kept outside the recovery folder: " + n.saved.string();
      recovered_.insert(test::read_file(n.saved));
      kept_in_call_.insert(n.path);
      kept_leaves_.insert(leaf_of(n.path));
      note("kept for the user");
      std::string path = n.path;
      // Its folder renamed by a call the kill cut short: the record still
      // names the old place.
      if (!names_.contains(path))
        if (auto m = moved_folders_.find(parent_of(path)); m != moved_folders_.end())
          path = m->second + "/" + leaf_of(path);
      // Kept while the call under way waited to rename it: it is at its new place.
      if (!names_.contains(path))
        if (auto r = renamed_in_call_.find(path); r != renamed_in_call_.end()) path = r->second;
      auto it = names_.find(path);
      if (it == names_.end()) continue;
      MFile& f = files_[static_cast<std::size_t>(it->second)];
      if (f.handles > 0) continue;
      auto origin = origin_at(path);
      // Set aside by a rename refused halfway, its putting back refused
      // too: the file comes back to its name when that is settled. (Only
      // a file a rename went over: one set aside is another file's.)
      if (!origin && renamed_over_.contains(path))
        if (auto folder = folder_id(parent_of(path)))
          for (const auto& name : fake_->names_in(*folder))
            if (is_aside_name(name) && (origin = origin_at(place_of_child(parent_of(path), name)))) break;
      // A writer's copy kept at a start (not a closed one given up): what
      // the last writer closed before it opened is still the drive's to send.
      const bool writers_copy = n.reason.find("still open") != std::string::npos;
      if (writers_copy && f.open_at_kill && f.closed_alone && f.alone_unsent && origin != f.closed_alone) {
        f.data = f.closed = *f.closed_alone;
        f.open_at_kill = false;
        continue;
      }
      // Its last closed state is owed unless the origin has it already:
      // the copy kept may be of another file that had the place (one a
      // rename replaced while its upload failed).
      if (f.ever_closed && !f.open_at_kill && origin != f.closed) owed_.push_back({path, f.closed});
      if (origin) {
        f.data = f.closed = *origin;
        f.closed_alone = *origin;
        // Landed as the host died, unheard: the drive still names that copy
        // and sends it again, over an fsync's that lands unheard too.
        f.alone_unsent = f.unheard && origin == f.unheard;
        f.ever_closed = true;
        f.open_at_kill = false;
      } else {
        names_.erase(it);
      }
    }
    return std::nullopt;
  }
  // A copy of the file at `place` was kept for the user since the call
  // under way began (its notice taken, or not yet).
  bool kept_during_call(const std::string& place) {
    return kept_in_call_.contains(place) || kept_now(drive_name_, place);
  }

  // ---- the origin ----
  std::optional<std::string> folder_id(const std::string& folder) {
    if (folder.empty()) return std::string(kRootContainer);
    return fake_->id_at(std::string(kRootContainer), folder);
  }
  static std::string place_of_child(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
  }
  std::optional<std::string> origin_at(const std::string& place) {
    auto parent = folder_id(parent_of(place));
    if (!parent) return std::nullopt;
    auto id = fake_->id_at(*parent, leaf_of(place));
    if (!id) return std::nullopt;
    if (fake_->item_now(*id).content_type == kTypeFolder) return std::nullopt;
    return fake_->contents_of(*parent, leaf_of(place));
  }
  // Every file at the origin, by place.
  std::map<std::string, std::string> origin_files() {
    std::map<std::string, std::string> out;
    std::vector<std::pair<std::string, std::string>> dirs = {{std::string(kRootContainer), ""}};
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      auto [id, place] = dirs[i];
      for (const auto& name : fake_->names_in(id)) {
        auto child = fake_->id_at(id, name);
        if (!child) continue;
        const std::string p = place.empty() ? name : place + "/" + name;
        if (fake_->item_now(*child).content_type == kTypeFolder)
          dirs.emplace_back(*child, p);
        else
          out[p] = *fake_->contents_of(id, name);
      }
    }
    return out;
  }
  void change_pass() { drive_->changed(fake_->change_pass("dom")); }

  // ---- the drive's side ----
  std::expected<Ino, int> ino_of(const std::string& place) {
    Ino at = kRootIno;
    std::size_t start = 0;
    while (start < place.size()) {
      auto end = place.find('/', start);
      if (end == std::string::npos) end = place.size();
      auto got = drive_->lookup(at, place.substr(start, end - start), {});
      if (!got) return std::unexpected(got.error());
      at = got->first;
      start = end + 1;
    }
    return at;
  }
  // A call that may wait for an upload runs apart; `after` then updates the
  // model from its answer.
  void run_apart(std::function<int(std::stop_token)> call, std::function<std::optional<std::string>(int)> after,
                 bool hold = false, std::function<void()> unsure = {}) {
    kept_in_call_.clear();
    renamed_in_call_.clear();
    op_rename_.reset();
    op_unsure_ = std::move(unsure);
    op_done_ = false;
    op_fsync_ = false;
    op_refused_ = false;
    op_stop_ = std::stop_source();
    op_after_ = [this, after] { return after(op_result_); };
    op_ = std::thread([this, call, hold, token = op_stop_.get_token()] {
      gate_->set_caller(std::this_thread::get_id(), hold);
      op_result_ = call(token);
      gate_->set_caller({});
      op_done_ = true;
      gate_->poke();
    });
  }
  bool busy() const { return op_.joinable(); }

  // ---- the model ----
  bool has_file(const std::string& p) const { return names_.contains(p); }
  bool has_folder(const std::string& p) const { return p.empty() || folders_.contains(p); }
  bool exists(const std::string& p) const { return has_file(p) || has_folder(p); }
  MFile& file_at(const std::string& p) { return files_[static_cast<std::size_t>(names_.at(p))]; }
  std::set<std::string> model_names(const std::string& folder) const {
    std::set<std::string> out;
    for (const auto& [p, i] : names_)
      if (parent_of(p) == folder) out.insert(leaf_of(p));
    if (folder.empty())
      for (const auto& f : folders_) out.insert(f);
    return out;
  }
  // Nothing of the file is unsent or open: another client may change it.
  bool settled(const std::string& place) {
    if (!has_file(place)) return false;
    const MFile& f = file_at(place);
    if (f.handles > 0 || gate_->parked_at(place)) return false;
    return origin_at(place) == f.data;
  }
  std::string token() {
    std::ostringstream o;
    o << "<" << seed_ << "." << step_ << ">";
    return o.str();
  }

  // ---- making steps up ----
  Step make_step() {
    Step s;
    if (busy()) {
      // A call waits for the origin: it answers, or the host is killed.
      if (rng_.chance(25)) {
        s.op = Op::kill;
        s.pick = rng_.below(8);
        return s;
      }
      s.op = rng_.chance(70) ? Op::land : Op::fail;
      s.pick = rng_.below(8);
      s.failure = pick_failure();
      return s;
    }
    const int roll = rng_.below(100);
    s.slot = rng_.below(kSlots);
    s.pick = rng_.below(8);
    s.failure = pick_failure();
    s.a = pick_place();
    s.b = pick_place();
    s.hold = rng_.chance(30);
    if (roll < 10) s.op = Op::open_write;
    else if (roll < 17) s.op = Op::open_trunc;
    else if (roll < 24) s.op = Op::create;
    else if (roll < 38) s.op = Op::write;
    else if (roll < 50) s.op = Op::close;
    else if (roll < 53) s.op = Op::fsync;
    else if (roll < 56) s.op = Op::read;
    else if (roll < 63) {
      s.op = Op::rename;
      if (rng_.chance(15)) {
        s.a = kFolders[static_cast<std::size_t>(rng_.below(2))];
        s.b = kFolders[static_cast<std::size_t>(rng_.below(2))];
      }
    } else if (roll < 66) s.op = Op::unlink;
    else if (roll < 68) {
      s.op = Op::mkdir;
      s.a = kFolders[static_cast<std::size_t>(rng_.below(2))];
    } else if (roll < 70) {
      s.op = Op::rmdir;
      s.a = kFolders[static_cast<std::size_t>(rng_.below(2))];
    } else if (roll < 80) s.op = Op::land;
    else if (roll < 82) s.op = Op::change_pass;
    else if (roll < 89) s.op = Op::fail;
    else if (roll < 92) s.op = Op::other_change;
    else if (roll < 94) s.op = Op::other_add;
    else if (roll < 95) s.op = Op::other_remove;
    else if (roll < 96) {
      s.op = Op::other_remove_folder;
      s.a = kFolders[static_cast<std::size_t>(rng_.below(2))];
    } else s.op = rng_.chance(15) ? Op::kill_damaging_journal : Op::kill;
    return s;
  }
  // A place, more often one whose upload is under way or a file programs see.
  std::string pick_place() {
    const auto parked = gate_->places();
    const int roll = rng_.below(100);
    if (roll < 30 && !parked.empty()) return parked[static_cast<std::size_t>(rng_.below(static_cast<int>(parked.size())))];
    if (roll < 60 && !names_.empty()) {
      auto it = names_.begin();
      std::advance(it, rng_.below(static_cast<int>(names_.size())));
      return it->first;
    }
    return kFiles[static_cast<std::size_t>(rng_.below(static_cast<int>(kFiles.size())))];
  }
  Failure pick_failure() {
    for (;;) {
      Failure f = kFailures[static_cast<std::size_t>(rng_.below(static_cast<int>(kFailures.size())))];
      if (error_of(f)) return f;
    }
  }

  // ---- applying a step ----
  std::optional<std::string> apply(const Step& s) {
    if (busy() && s.op != Op::land && s.op != Op::fail && s.op != Op::kill) return std::nullopt;
    switch (s.op) {
      case Op::open_write:
      case Op::open_trunc: return open_step(s);
      case Op::create: return create_step(s);
      case Op::write: return write_step(s);
      case Op::close: return close_step(s);
      case Op::fsync: return fsync_step(s);
      case Op::read: return read_step(s);
      case Op::rename: return rename_step(s);
      case Op::unlink: return unlink_step(s);
      case Op::mkdir: return mkdir_step(s);
      case Op::rmdir: return rmdir_step(s);
      case Op::land:
        if (gate_->size() > 0) note("land");
        gate_->land(s.pick);
        return std::nullopt;
      case Op::fail:
        if (gate_->size() > 0) note(std::string("fail ") + name_of(s.failure));
        if (auto e = error_of(s.failure))
          if (gate_->fail(s.pick, *e)) op_refused_ = true;
        return std::nullopt;
      case Op::other_change: return other_change_step(s);
      case Op::other_add: return other_add_step(s);
      case Op::other_remove: return other_remove_step(s);
      case Op::other_remove_folder: return other_remove_folder_step(s);
      case Op::kill:
      case Op::kill_damaging_journal: return kill_step(s);
      case Op::change_pass:
        // The extension's own pass, with nothing changed by another client.
        note("change-pass");
        change_pass();
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<std::string> open_step(const Step& s) {
    Slot& slot = slots_[static_cast<std::size_t>(s.slot)];
    if (slot.h || !has_file(s.a)) return std::nullopt;
    const bool trunc = s.op == Op::open_trunc;
    auto ino = ino_of(s.a);
    if (!ino) return "lookup answered " + std::to_string(ino.error());
    note(trunc ? "open O_TRUNC" : "open in place");
    if (gate_->parked_at(s.a)) note(trunc ? "open O_TRUNC during upload" : "open in place during upload");
    auto h = drive_->open_file(*ino, O_WRONLY | (trunc ? O_TRUNC : 0), {});
    if (!h) return "open answered " + std::to_string(h.error());
    MFile& f = file_at(s.a);
    ++f.handles;
    ++f.writers;
    f.open_at_kill = false;
    if (trunc) f.data.clear();
    slot = {*h, names_.at(s.a), true};
    return std::nullopt;
  }
  std::optional<std::string> create_step(const Step& s) {
    Slot& slot = slots_[static_cast<std::size_t>(s.slot)];
    if (slot.h || exists(s.a) || !has_folder(parent_of(s.a))) return std::nullopt;
    auto dir = ino_of(parent_of(s.a));
    if (!dir) return "lookup of the folder answered " + std::to_string(dir.error());
    note("create");
    auto made = drive_->create(*dir, leaf_of(s.a), O_WRONLY | O_CREAT | O_TRUNC, {});
    if (!made) return "create answered " + std::to_string(made.error());
    MFile f;
    f.handles = f.writers = 1;
    files_.push_back(f);
    names_[s.a] = static_cast<int>(files_.size()) - 1;
    slot = {made->first, names_.at(s.a), true};
    return std::nullopt;
  }
  std::optional<std::string> write_step(const Step& s) {
    Slot& slot = slots_[static_cast<std::size_t>(s.slot)];
    if (!slot.h || !slot.writable) return std::nullopt;
    MFile& f = files_[static_cast<std::size_t>(slot.file)];
    const std::string t = token();
    const std::size_t off = s.pick % 3 == 0 ? 0 : s.pick % 3 == 1 ? f.data.size() / 2 : f.data.size();
    note(s.pick % 3 == 0 ? "write at start" : s.pick % 3 == 1 ? "write at middle" : "write at end");
    for (const auto& [p, i] : names_)
      if (i == slot.file && gate_->parked_at(p)) note(f.synced.empty() ? "write during upload" : "write during an fsync's upload");
    auto wrote = drive_->write(slot.h, t.data(), t.size(), static_cast<off_t>(off));
    if (!wrote || *wrote != t.size()) return "write answered " + std::to_string(wrote ? 0 : wrote.error());
    if (f.data.size() < off + t.size()) f.data.resize(off + t.size());
    f.data.replace(off, t.size(), t);
    return std::nullopt;
  }
  std::optional<std::string> close_step(const Step& s) {
    Slot& slot = slots_[static_cast<std::size_t>(s.slot)];
    if (!slot.h) return std::nullopt;
    drive_->flush(slot.h);
    drive_->release(slot.h);
    MFile& f = files_[static_cast<std::size_t>(slot.file)];
    --f.handles;
    if (slot.writable) {
      note(f.writers > 1 ? "close with another writer" : "close writer");
      --f.writers;
      f.synced.clear();  // what is closed now is newer than any fsync before
      f.closed = f.data;
      if (f.writers == 0) {
        f.closed_alone = f.data;
        f.synced_since_alone.clear();
        f.alone_unsent = true;
        f.unheard.reset();
      }
      f.ever_closed = true;
      legit_.insert(f.data);
    }
    slot = {};
    return std::nullopt;
  }
  std::optional<std::string> fsync_step(const Step& s) {
    Slot& slot = slots_[static_cast<std::size_t>(s.slot)];
    if (!slot.h || !slot.writable) return std::nullopt;
    // What an fsync sends is what was written before it.
    legit_.insert(files_[static_cast<std::size_t>(slot.file)].data);
    note("fsync");
    Handle* h = slot.h;
    const int file = slot.file;
    const std::string synced = files_[static_cast<std::size_t>(file)].data;
    files_[static_cast<std::size_t>(file)].synced.insert(synced);
    files_[static_cast<std::size_t>(file)].last_synced = synced;
    files_[static_cast<std::size_t>(file)].synced_since_alone.insert(synced);
    run_apart([this, h](std::stop_token stop) { return drive_->fsync(h, stop); },
              [this, file, synced](int err) -> std::optional<std::string> {
                // Made durable: what a crash leaves of the file from now on.
                if (!err) {
                  files_[static_cast<std::size_t>(file)].closed = synced;
                  files_[static_cast<std::size_t>(file)].closed_alone = synced;
                  files_[static_cast<std::size_t>(file)].alone_unsent = false;
                  files_[static_cast<std::size_t>(file)].ever_closed = true;
                }
                return std::nullopt;
              });
    op_fsync_ = true;
    return std::nullopt;
  }
  std::optional<std::string> read_step(const Step& s) {
    if (!has_file(s.a)) return std::nullopt;
    auto ino = ino_of(s.a);
    if (!ino) return "lookup answered " + std::to_string(ino.error());
    note("read");
    auto h = drive_->open_file(*ino, O_RDONLY, {});
    if (!h) return "open for reading answered " + std::to_string(h.error());
    std::string got(4096, '\0');
    auto n = drive_->read(*h, got.data(), got.size(), 0);
    drive_->release(*h);
    if (!n) return "read answered " + std::to_string(n.error());
    got.resize(*n);
    if (got != file_at(s.a).data) return "read \"" + got + "\" where programs wrote \"" + file_at(s.a).data + "\"";
    return std::nullopt;
  }
  std::optional<std::string> rename_step(const Step& s) {
    if (s.a == s.b || !exists(s.a)) return std::nullopt;
    const bool folder = has_folder(s.a);
    if (folder && (exists(s.b) || s.b.find('/') != std::string::npos)) return std::nullopt;
    if (!folder && (has_folder(s.b) || !has_folder(parent_of(s.b)))) return std::nullopt;
    auto from = ino_of(parent_of(s.a));
    auto to = ino_of(parent_of(s.b));
    if (!from || !to) return "lookup of a folder failed";
    note(folder ? "rename folder" : has_file(s.b) ? "rename over" : "rename");
    if (!folder && has_file(s.b)) renamed_over_.insert(s.b);
    if (gate_->parked_at(s.a) || gate_->parked_at(s.b)) note("rename during upload");
    if (has_file(s.b) && origin_at(s.b) != file_at(s.b).data) note("rename over unsent");
    if (has_file(s.a) && origin_at(s.a) != file_at(s.a).data) note("rename of unsent");
    const Ino f = *from, t = *to;
    const std::string a = s.a, b = s.b;
    const bool hold = s.hold;
    if (hold) note("rename with its calls held");
    auto renamed = [this, a, b, folder] {
      gate_->rename_heard(a, b);
      if (folder) {
        moved_folders_[a] = b;
        folders_.erase(a);
        folders_.insert(b);
        std::map<std::string, int> moved;
        for (const auto& [p, i] : names_) moved[parent_of(p) == a ? b + "/" + leaf_of(p) : p] = i;
        names_ = std::move(moved);
      } else if (names_.contains(a)) {
        names_[b] = names_.at(a);
        names_.erase(a);
        renamed_in_call_[a] = b;
      }
    };
    run_apart([this, f, t, a, b](std::stop_token stop) { return drive_->rename(f, leaf_of(a), t, leaf_of(b), 0, stop); },
              [this, a, renamed](int err) -> std::optional<std::string> {
                if (err && op_refused_) return std::nullopt;
                // Given up to the recovery folder while the rename waited for its upload.
                if (err == ENOENT && kept_during_call(a)) return std::nullopt;
                if (err) return "rename answered " + std::to_string(err);
                renamed();
                return std::nullopt;
              },
              hold, [this, a, b, renamed, never_closed = has_file(a) && !file_at(a).ever_closed,
                     moved = has_file(a) ? names_.at(a) : -1, replaced = has_file(b) ? names_.at(b) : -1,
                     synced = has_file(a) ? file_at(a).synced : std::set<std::string>{}] {
                const bool fsynced = !synced.empty();
                // Killed during the rename: done when the old name is gone.
                note("kill during a rename");
                if (!ino_of(a)) renamed();
                // A file never closed went with the kill (or for what its
                // fsync sent): the rename over was done when the name
                // stands for that, or is empty.
                if (never_closed && !names_.contains(a) && names_.contains(b) && !ino_of(a)) {
                  MFile& f = files_[static_cast<std::size_t>(moved)];
                  if (!ino_of(b)) {
                    note("kill during a rename over by a file never closed");
                    names_.erase(b);
                  } else if (fsynced && synced.contains(origin_at(b).value_or(""))) {
                    note("kill during a rename over by a file fsynced, never closed");
                    f.data = f.closed = f.last_synced;
                    f.ever_closed = f.open_at_kill = true;
                    names_[b] = moved;
                  } else if (fsynced && replaced >= 0) {
                    // Never got to the name (it waited for the fsync's
                    // upload): it still stands for the file that was there.
                    names_[b] = replaced;
                  }
                }
              });
    op_rename_ = {a, b};
    return std::nullopt;
  }
  std::optional<std::string> unlink_step(const Step& s) {
    if (!has_file(s.a)) return std::nullopt;
    auto dir = ino_of(parent_of(s.a));
    if (!dir) return "lookup of the folder failed";
    note(gate_->parked_at(s.a) ? "unlink during upload" : "unlink");
    const Ino d = *dir;
    const std::string a = s.a;
    run_apart([this, d, a](std::stop_token stop) { return drive_->unlink(d, leaf_of(a), false, stop); },
              [this, a](int err) -> std::optional<std::string> {
                if (err && op_refused_) return std::nullopt;
                if (err == ENOENT && kept_during_call(a)) return std::nullopt;
                if (err) return "unlink answered " + std::to_string(err);
                names_.erase(a);
                return std::nullopt;
              },
              s.hold, [this, a] {
                note("kill during an unlink");
                if (!ino_of(a)) names_.erase(a);
              });
    return std::nullopt;
  }
  std::optional<std::string> mkdir_step(const Step& s) {
    const int want = exists(s.a) ? EEXIST : 0;
    note(want ? "mkdir EEXIST" : "mkdir");
    auto made = drive_->mkdir(kRootIno, s.a, {});
    const int got = made ? 0 : made.error();
    if (got != want) return "mkdir answered " + std::to_string(got) + ", not " + std::to_string(want);
    folders_.insert(s.a);
    return std::nullopt;
  }
  std::optional<std::string> rmdir_step(const Step& s) {
    const int want = !has_folder(s.a) ? ENOENT : model_names(s.a).empty() ? 0 : ENOTEMPTY;
    note(want == ENOENT ? "rmdir ENOENT" : want ? "rmdir ENOTEMPTY" : "rmdir");
    const int got = drive_->unlink(kRootIno, s.a, true, {});
    if (got != want) return "rmdir answered " + std::to_string(got) + ", not " + std::to_string(want);
    if (!got) folders_.erase(s.a);
    return std::nullopt;
  }

  std::optional<std::string> other_change_step(const Step& s) {
    if (!settled(s.a)) return std::nullopt;
    auto parent = folder_id(parent_of(s.a));
    auto id = fake_->id_at(*parent, leaf_of(s.a));
    const std::string t = token() + "other";
    note("other-change");
    fake_->change_behind(*id, t);
    legit_.insert(t);
    MFile& f = file_at(s.a);
    f.data = f.closed = t;
    f.closed_alone = t;
    f.alone_unsent = false;
    f.ever_closed = true;
    change_pass();
    return std::nullopt;
  }
  std::optional<std::string> other_add_step(const Step& s) {
    if (!has_folder(parent_of(s.a))) return std::nullopt;
    auto parent = folder_id(parent_of(s.a));
    if (!parent || fake_->id_at(*parent, leaf_of(s.a))) return std::nullopt;
    // An upload of ours may be under way to that place (a file whose folder
    // was removed, sent into one made again): its making never writes over
    // this file, which stays at the origin; ours is owed to the recovery
    // folder (an orphan's check).
    if (gate_->parked_at(s.a)) note("other-add where an upload of ours is under way");
    if (exists(s.a)) {
      // Ours, set aside at the origin by a rename refused halfway (its
      // putting back refused too), its name free there: another client may
      // take the name, and what ours holds is owed to the recovery folder.
      if (!has_file(s.a) || busy()) return std::nullopt;
      const MFile& f = file_at(s.a);
      if (f.handles > 0 || !f.ever_closed || f.data != f.closed) return std::nullopt;
      const bool aside = [&] {
        for (const auto& name : fake_->names_in(*parent))
          if (is_aside_name(name) && origin_at(place_of_child(parent_of(s.a), name)) == f.data) return true;
        return false;
      }();
      if (!aside) return std::nullopt;
      owed_.push_back({s.a, f.data});
      note("other-add at the name of a file set aside");
    }
    const std::string t = token() + "other";
    note("other-add");
    fake_->put_file_behind(*parent, leaf_of(s.a), t);
    legit_.insert(t);
    add_file(s.a, t);
    change_pass();
    return std::nullopt;
  }
  std::optional<std::string> other_remove_step(const Step& s) {
    if (!settled(s.a)) return std::nullopt;
    auto parent = folder_id(parent_of(s.a));
    note("other-remove");
    fake_->remove_behind(*fake_->id_at(*parent, leaf_of(s.a)));
    names_.erase(s.a);
    change_pass();
    return std::nullopt;
  }
  // Another client removes a folder with everything in it; what was not
  // sent of the files in it is owed to the recovery folder.
  std::optional<std::string> other_remove_folder_step(const Step& s) {
    if (!has_folder(s.a)) return std::nullopt;
    auto id = folder_id(s.a);
    if (!id) return std::nullopt;
    for (const auto& [p, i] : names_)
      if (parent_of(p) == s.a && files_[static_cast<std::size_t>(i)].handles > 0) return std::nullopt;
    for (auto it = names_.begin(); it != names_.end();) {
      if (parent_of(it->first) != s.a) {
        ++it;
        continue;
      }
      const MFile& f = files_[static_cast<std::size_t>(it->second)];
      // A file a refused rename left set aside is at the origin all the
      // same, and goes with the folder.
      const bool aside = origin_at(it->first) != f.data && [&] {
        for (const auto& name : fake_->names_in(*id))
          if (is_aside_name(name) && origin_at(s.a + "/" + name) == f.data) return true;
        return false;
      }();
      if ((origin_at(it->first) != f.data && !aside) || gate_->parked_at(it->first)) {
        orphans_.push_back({it->first, f.data});
        note("other-remove-folder unsent");
      }
      it = names_.erase(it);
    }
    note("other-remove-folder");
    for (const auto& name : fake_->names_in(*id)) fake_->remove_behind(*fake_->id_at(*id, name));
    fake_->remove_behind(*id);
    folders_.erase(s.a);
    change_pass();
    return std::nullopt;
  }

  // The host killed: the Drive's memory goes without its clean stop; the
  // store and journal are as they were at this instant.
  std::optional<std::string> kill_step(const Step& s) {
    const fs::path store = dir_.path() / "store", kept = dir_.path() / "store-at-kill";
    std::error_code ec;
    fs::remove_all(kept, ec);
    if (fs::exists(store)) fs::copy(store, kept, fs::copy_options::recursive, ec);
    if (ec) return "the store could not be copied: " + ec.message();
    std::function<void()> unsure;
    const bool dying_call = busy();
    if (!dying_call) op_rename_.reset();
    if (dying_call) {
      // The call dies with the host: nothing it would still send gets out.
      gate_->kill_caller();
      op_stop_.request_stop();
      unsure = std::exchange(op_unsure_, {});
    }
    note(name_of(s.op));
    if (gate_->size() > 0) note("kill with uploads in flight");
    for (const auto& [p, i] : names_) {
      if (files_[static_cast<std::size_t>(i)].writers > 0) note("kill with a writer open");
      else if (origin_at(p) != files_[static_cast<std::size_t>(i)].data) note("kill with unsent closed files");
    }
    Rng landing(seed_ * 31 + static_cast<std::uint64_t>(s.pick));
    const auto before = origin_files();
    gate_->kill(landing);
    for (const auto& [p, i] : names_) {
      MFile& f = files_[static_cast<std::size_t>(i)];
      auto origin = origin_at(p);
      auto was = before.find(p);
      if (f.alone_unsent && origin && (was == before.end() || was->second != *origin)) f.unheard = origin;
    }
    // Only now: a wait of the call its stop does not end ends with the
    // answers the kill gave.
    if (dying_call) op_.join();
    for (auto& slot : slots_)
      if (slot.h) delete std::exchange(slot.h, nullptr);
    slots_ = {};
    drive_->stop();
    drive_.reset();
    // What the dying Drive sent after the instant of the kill never left.
    gate_->drop();
    fs::remove_all(store, ec);
    if (fs::exists(kept)) fs::rename(kept, store, ec);
    if (s.op == Op::kill_damaging_journal) {
      // A line of garbage before the records (a disk's or an editor's damage).
      const fs::path log = store / "pending.log";
      if (fs::exists(log)) {
        test::write_file(log, "garbage that is no record\n" + test::read_file(log));
        note("kill damaging the journal");
      }
    }
    // Whether the call took effect is read from the Drive started again,
    // before the notices of what it kept aside are taken.
    start_unsure_ = std::move(unsure);
    kept_leaves_.clear();
    moved_folders_.clear();
    return open_drive_after_kill();
  }
  // What programs had open for writing is as they last closed it, or gone
  // when they never closed it.
  std::optional<std::string> open_drive_after_kill() {
    for (auto it = names_.begin(); it != names_.end();) {
      MFile& f = files_[static_cast<std::size_t>(it->second)];
      const bool writing = f.writers > 0;
      f.handles = f.writers = 0;
      if (writing) {
        // An fsync's contents may have reached the origin even when it failed
        // (the upload is tried again): then they are what the crash left,
        // at its place or where the rename the kill cut short took it (or its folder).
        std::vector<std::string> places = {it->first};
        if (op_rename_ && op_rename_->first == it->first) places.push_back(op_rename_->second);
        if (op_rename_ && op_rename_->first == parent_of(it->first))
          places.push_back(op_rename_->second + "/" + leaf_of(it->first));
        // Set aside under a hidden name by a rename over it that a kill or a
        // refusal left halfway (nothing at its name, or the rename the kill
        // cut short named it): the next start puts it back.
        if (!origin_at(it->first) || (op_rename_ && op_rename_->second == it->first))
          if (auto folder = folder_id(parent_of(it->first)))
            for (const auto& name : fake_->names_in(*folder))
              if (is_aside_name(name)) places.push_back(place_of_child(parent_of(it->first), name));
        for (const auto& p : places)
          if (auto origin = origin_at(p); origin && f.synced.contains(*origin)) {
            // Unless it landed as the host died, over a closed copy the
            // drive still names (a landing it heard supersedes that copy):
            // the copy is sent again.
            if (f.alone_unsent && f.closed_alone && *origin != *f.closed_alone) {
              f.closed = *f.closed_alone;
            } else {
              f.closed = *origin;
              f.closed_alone = *origin;
              f.alone_unsent = false;
            }
            f.ever_closed = true;
            break;
          }
        f.synced.clear();
        f.data = f.closed;
        f.open_at_kill = true;
        if (!f.ever_closed) {
          it = names_.erase(it);
          continue;
        }
      }
      ++it;
    }
    for (auto& f : files_) f.handles = f.writers = 0;
    return open_drive();
  }

  // ---- checks ----
  // After every step: the origin holds no contents no program closed,
  // every listing shows what programs made, and nothing is outside the
  // store and the recovery folder.
  std::optional<std::string> check_step() {
    if (auto refused = take_refusal()) return "an item refused an event the drive sent it: " + *refused;
    // What the drive heard land: a closed copy it held apart is sent, or
    // superseded by an fsync's copy that landed after it.
    const auto heard = gate_->take_heard();
    for (const auto& [place, i] : names_) {
      MFile& f = files_[static_cast<std::size_t>(i)];
      bool landed_here = heard.contains(place);
      auto origin = origin_at(place);
      // Set aside by a rename over it refused halfway: it is at the origin
      // under its hidden name until put back.
      if (!origin && renamed_over_.contains(place))
        if (auto folder = folder_id(parent_of(place)))
          for (const auto& name : fake_->names_in(*folder)) {
            const std::string aside = place_of_child(parent_of(place), name);
            if (!is_aside_name(name)) continue;
            landed_here = landed_here || heard.contains(aside);
            origin = origin_at(aside);
            if (landed_here) break;
          }
      if (landed_here) f.unheard.reset();
      if (!origin || !f.alone_unsent || origin == f.unheard) continue;
      // The same contents there say it was sent, unless an upload still in
      // flight (of an older copy) may yet land over them.
      if (origin == f.closed_alone && (landed_here || !gate_->parked_at(place))) f.alone_unsent = false;
      // Only a landing says so: the origin may have had those contents before.
      if (landed_here && f.synced_since_alone.contains(*origin)) {
        f.closed_alone = *origin;
        f.synced_since_alone.clear();
        f.alone_unsent = false;
      }
    }
    for (const auto& [place, contents] : origin_files())
      if (!legit_.contains(contents))
        return "the origin holds \"" + contents + "\" at " + place + ", which no program closed";
    if (busy()) return std::nullopt;
    for (const std::string& folder : [&] {
           std::vector<std::string> all{""};
           for (const auto& f : folders_) all.push_back(f);
           return all;
         }()) {
      auto ino = ino_of(folder);
      if (!ino) return "lookup of folder \"" + folder + "\" answered " + std::to_string(ino.error());
      auto listed = drive_->list(*ino, {});
      if (!listed) return "the listing of \"" + folder + "\" answered " + std::to_string(listed.error());
      std::set<std::string> names;
      for (const auto& e : *listed) names.insert(e.name);
      const auto want = model_names(folder);
      if (names != want) {
        std::ostringstream o;
        o << "the listing of \"" << folder << "\" has {";
        for (const auto& n : names) o << n << " ";
        o << "} where programs made {";
        for (const auto& n : want) o << n << " ";
        o << "}";
        return o.str();
      }
    }
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string n = e.path().filename().string();
      if (n != "store" && n != "Recovered" && n != "outside.txt") return "something was made outside the store: " + n;
    }
    if (test::read_file(dir_.path() / "outside.txt") != "not the drive's") return "a file outside the drive changed";
    return std::nullopt;
  }

  // The programs close what they have, every upload lands, and once quiet
  // every file is at the origin as last closed or kept for the user.
  std::optional<std::string> finish() {
    for (int i = 0; busy() && i < 200; ++i) {
      gate_->land(0);
      if (auto e = settle()) return e;
    }
    if (busy()) return "a call never returned";
    for (int i = 0; i < kSlots; ++i) {
      Step s;
      s.slot = i;
      if (auto e = close_step(s)) return e;
    }
    if (auto e = settle()) return e;
    for (int i = 0; gate_->size() > 0 && i < 500; ++i) {
      gate_->land(0);
      if (auto e = settle()) return e;
    }
    if (gate_->size() > 0) return "uploads are still being sent after 500 landings";
    if (auto e = settle()) return e;
    change_pass();
    if (auto e = settle()) return e;
    if (auto e = check_step()) return e;
    const auto origin = origin_files();
    std::set<std::string> at_origin;
    for (const auto& [p, c] : origin) at_origin.insert(c);
    for (const auto& [place, i] : names_) {
      const MFile& f = files_[static_cast<std::size_t>(i)];
      auto there = origin.find(place);
      if (there != origin.end() && there->second == f.data) continue;
      if (recovered_.contains(f.data)) continue;
      // Open for writing at a kill: what the writer left went to the
      // recovery folder (under the place its record named then).
      if (f.open_at_kill && kept_leaves_.contains(leaf_of(place))) continue;
      return place + ": closed as \"" + f.data + "\", the origin has " +
             (there == origin.end() ? std::string("nothing") : "\"" + there->second + "\"") +
             " and the recovery folder has no copy";
    }
    for (const auto& [place, data] : owed_)
      if (!recovered_.contains(data) && !at_origin.contains(data))
        return place + ": \"" + data + "\" was closed and is neither at the origin nor in the recovery folder";
    for (const auto& [place, data] : orphans_)
      if (!recovered_.contains(data) && !at_origin.contains(data))
        return "\"" + data + "\", closed in a folder another client removed, is neither at the origin nor in the recovery folder";
    if (drive_->counts().pending_uploads != 0) return "uploads still pending once quiet";
    // A file a rename set aside is put back, removed, or kept for the user
    // and removed: none stays hidden at the origin once quiet.
    for (const auto& [place, data] : origin)
      if (is_aside_name(leaf_of(place)))
        return place + ": \"" + data + "\", set aside by a rename, stays hidden at the origin once quiet";
    return std::nullopt;
  }

  // VELLORA_SIM_TRACE=1: each step and the extension's calls it made, on stderr.
  bool trace_ = std::getenv("VELLORA_SIM_TRACE") && *std::getenv("VELLORA_SIM_TRACE") == '1';
  std::uint64_t seed_;
  Rng rng_;
  std::string drive_name_;
  test::TempDir dir_{sim_dir()};
  std::shared_ptr<FakeExtension> fake_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<Drive> drive_;
  std::array<Slot, kSlots> slots_{};
  std::vector<MFile> files_;
  std::map<std::string, int> names_;
  std::set<std::string> folders_;
  std::set<std::string> legit_, recovered_;
  std::set<std::string> renamed_over_;  // the places renames over a file went to
  std::vector<std::pair<std::string, std::string>> owed_;
  std::vector<std::pair<std::string, std::string>> orphans_;  // place, contents
  std::map<std::string, std::string> moved_folders_;  // by a call a kill cut short
  std::set<std::string> kept_leaves_;  // names of the copies kept for the user since the last kill
  std::set<std::string> kept_in_call_;  // places kept for the user since the call under way began
  std::map<std::string, std::string> renamed_in_call_;  // a file the last call renamed: old place, new
  int step_ = 0;
  std::set<int> skipped_;
  std::thread op_;
  std::atomic<bool> op_done_{false};
  bool op_fsync_ = false;
  bool op_refused_ = false;
  std::optional<std::pair<std::string, std::string>> op_rename_;  // the call renames this file or folder: from, to
  // A kill during the call: what the model makes of it, seen from the Drive
  // started again (whether the call took effect).
  std::function<void()> op_unsure_;
  std::function<void()> start_unsure_;  // the origin refused what the call sent: it may fail
  int op_result_ = 0;
  std::stop_source op_stop_;
  std::function<std::optional<std::string>()> op_after_;
};

// ---- running sequences ---------------------------------------------------------------
std::uint64_t env_number(const char* name, std::uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : otherwise;
}

struct Outcome {
  std::uint64_t seed;
  std::string failure;
  std::vector<Step> steps;
  std::set<int> skipped;
};

// What one run of a seed did: its steps, which did nothing, the copies
// kept for the user and how it ended.
struct Run {
  std::vector<Step> made;
  std::optional<std::string> failure;
  std::set<int> skipped;
  std::set<std::string> kept;

  std::string summary() const {
    std::ostringstream o;
    for (std::size_t i = 0; i < made.size(); ++i)
      o << i << ": " << describe(made[i]) << (skipped.contains(static_cast<int>(i)) ? " (nothing to do)" : "") << "; ";
    o << "kept {";
    for (const auto& k : kept) o << k << " ";
    o << "}; " << failure.value_or("passed");
    return o.str();
  }
};

Run run_once(std::uint64_t seed, int steps, const std::string& drive) {
  Run r;
  Sequence seq(seed, drive);
  r.failure = seq.run(r.made, steps);
  r.skipped = seq.skipped();
  r.kept = seq.kept();
  return r;
}

std::optional<Outcome> run_seed(std::uint64_t seed, int steps, const std::string& drive) {
  Run first = run_once(seed, steps, drive);
  // VELLORA_SIM_TWICE=1: every seed runs twice and both runs must do the
  // same; what differs depends on timing, a fault even where each passes.
  if (!first.failure && env_number("VELLORA_SIM_TWICE", 0)) {
    const Run second = run_once(seed, steps, drive);
    if (first.summary() != second.summary())
      first.failure = "a second run did otherwise:\n    first:  " + first.summary() + "\n    second: " + second.summary();
  }
  if (!first.failure) return std::nullopt;
  return Outcome{seed, *first.failure, first.made, first.skipped};
}

// Fewer steps that still fail the same way: each step left out in turn,
// kept out when the failure stays (bounded).
std::vector<Step> minimized(const Outcome& o, const std::string& drive) {
  auto kind = [](const std::string& f) {
    auto at = f.find("): ");
    std::string k = at == std::string::npos ? f : f.substr(at + 3);
    return k.substr(0, std::min<std::size_t>(k.size(), 18));
  };
  const auto want = kind(o.failure);
  auto still_fails = [&](const std::vector<Step>& trial) {
    if (trial.empty()) return false;
    Sequence seq(o.seed, drive);
    auto copy = trial;
    auto f = seq.run(copy, 0);
    return f && kind(*f) == want;
  };
  std::vector<Step> best;
  for (std::size_t i = 0; i < o.steps.size(); ++i)
    if (!o.skipped.contains(static_cast<int>(i))) best.push_back(o.steps[i]);
  if (!still_fails(best)) {
    best = o.steps;
    // Passed when replayed: the failure hangs on the timing of the drive's
    // threads, which a shorter list cannot show.
    if (!still_fails(best)) return {};
  }
  // Runs of steps left out, halving their length down to one.
  for (std::size_t chunk = std::max<std::size_t>(1, best.size() / 2);; chunk /= 2) {
    for (std::size_t at = 0; at < best.size();) {
      auto trial = best;
      trial.erase(trial.begin() + static_cast<std::ptrdiff_t>(at),
                  trial.begin() + static_cast<std::ptrdiff_t>(std::min(best.size(), at + chunk)));
      if (still_fails(trial))
        best = std::move(trial);
      else
        at += chunk;
    }
    if (chunk == 1) break;
  }
  return best;
}

std::string report(const Outcome& o, const std::vector<Step>& small) {
  std::ostringstream out;
  out << "seed " << o.seed << " failed (replay: VELLORA_SIM_SEED=" << o.seed << "): " << o.failure << "\n  steps:\n";
  for (std::size_t i = 0; i < o.steps.size(); ++i)
    out << "    " << i << ": " << describe(o.steps[i]) << (o.skipped.contains(static_cast<int>(i)) ? "  (nothing to do)" : "")
        << "\n";
  if (small.empty())
    out << "  replayed, it passed: the drive's threads' timing is part of it (a race)\n";
  else
    out << "  the same failure in " << small.size() << " steps:\n";
  for (const auto& s : small) out << "    " << describe(s) << "\n";
  return out.str();
}

void listen_for_notices() {
  static std::once_flag once;
  std::call_once(once, [] {
    // An event an item's table forbids fails the sequence that sent it
    // (instead of ending the process), with the item's message.
    on_item_refusal([](const std::string& message) {
      auto& r = refusals();
      std::lock_guard lock(r.mu);
      r.messages.push_back(message);
    });
    set_recovery_listener([](const RecoveredFile& f) {
      auto& n = notices();
      std::lock_guard lock(n.mu);
      n.by_drive[f.drive].push_back(f);
    });
  });
}

// Runs seeds [first, first + count) on `threads` threads; the failures.
std::vector<std::string> run_seeds(std::uint64_t first, std::uint64_t count, int steps, int threads) {
  listen_for_notices();
  std::atomic<std::uint64_t> next{first};
  std::atomic<std::uint64_t> done{0};
  std::mutex mu;
  std::vector<std::string> failures;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      const std::string drive = "Sim" + std::to_string(t);
      for (;;) {
        const std::uint64_t seed = next++;
        if (seed >= first + count) return;
        if (auto o = run_seed(seed, steps, drive)) {
          std::vector<Step> small = env_number("VELLORA_SIM_MINIMIZE", 1) ? minimized(*o, drive) : o->steps;
          if (env_number("VELLORA_SIM_TRACE_SMALL", 0)) {
            // The shorter list once more, traced.
            Sequence seq(seed, drive);
            seq.trace(true);
            auto copy = small;
            auto f = seq.run(copy, 0);
            std::cerr << "-- the shorter list: " << f.value_or("passed") << "\n";
          }
          std::string r = report(*o, small);
          std::lock_guard lock(mu);
          std::cerr << r << std::flush;
          failures.push_back(r);
        }
        const auto n = ++done;
        if (count >= 1000 && n % 1000 == 0) {
          std::lock_guard lock(mu);
          std::cerr << n << " sequences, " << failures.size() << " failed, "
                    << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
                    << " s\n" << std::flush;
        }
      }
    });
  for (auto& t : pool) t.join();
  return failures;
}

// Seeds that found a fault, replayed on every run (each with the check that
// caught it on). Under load some found it only sometimes.
constexpr std::uint64_t kFoundFaults[] = {
    225,     // an unlink woken by a landing taken for blocked: "a call never returned"
    101481,  // a rename's ENOENT for a file given up meanwhile, its notice read already
    602450,  // a new file's making landed before a kill: sent again over it, then hidden
    603395, 604839,  // a copy kept of a file a rename replaced, taken for the one at its place now
    100540,  // an unsent file whose folder another client removed, found by place
    139, 100809,  // a new file still written renamed over a file, killed: the file came back
    204532,  // a kill during an unlink whose removal reached the origin: the upload made the file again
    404818,  // a rename over a new file given up meanwhile: the origin asked to move a file it never had
    405639,  // under load: a file given up while a rename waited for its upload, its notice by the old name
    1032814,  // a new file found by place in a folder made anew: that folder's listing did not show it
    // The model's faults: a notice of a file made later at a renamed file's
    // old place taken for the renamed one (stale reads, ENOENT, files
    // neither at the origin nor kept)
    3010280, 3004078, 5005902, 5011431,
    3002086,  // the model's: an fsynced writer moved by a rename the kill cut short, taken for gone
    1091426,  // a file moved where a removed file had its name: named anew, the removed one took the new name
    30000071, 30001553,  // a closed copy a writer left when it opened again, sent after a kill (the model)
    30000870,  // a notice after a kill taken for one of a rename long done (the model)
    30010485, 30010764,  // an fsync landed over what the last writer closed (the model)
    30010077, 30011857,  // an upload of a closed copy a writer left failed: the copy went with it
    30010599,  // a writer opened during an upload that failed wrote in place over the closed copy
    30011144, 30010576,  // a rename while a writer had a copy of its own: the closed copy kept its old place
    30011292,  // a failed fsync's upload tried again with the writes made after it
    30103036, 30110294,  // a closed copy sent after a kill, then given up: taken for a writer's copy (the model)
    10000236, 10003421,  // a new file's making found by place after a kill: a rename over it did not wait for its upload
    40001161, 40001830,  // a rename over a file not yet sent, refused or killed: that file's record went first
    40001130,  // a rename over refused halfway, the putting back refused too: the name stayed empty for the run
    40001923, 40003893, 40004091, 40005256,  // the moved file's removal after its contents landed, refused or
                                             // killed: it came back, or the replaced file kept older contents
    40015540, 40026633,  // that removal left over: forgotten once the replaced file moved on; rmdir refused
    40031326,  // a rename onto the name a refused removal left at the origin: settled in the background too late
    40073747,  // a file set aside, its putting back refused, then given up: the model took it for gone
    40031956,  // a folder another client removed with a file set aside in it: the model owed that file
    40000275, 40000730, 40015662,  // a rename over by a file never closed (or only fsynced), killed: the
                                   // model took the rename for undone though the name stood for that file
    5009800,   // a listing had while the set-aside target's removal waited showed its hidden name
    30112485, 30112606,  // a writer opened after another closed during an upload wrote over what that one closed
    30115082,  // a closed copy given up at a start taken for a writer's copy kept aside (the model)
    30319473,  // an fsync's copy landed as the host died, over a closed copy sent again after (the model)
    30511357,  // a removed file's writer wrote after its upload was cancelled: the closed copy was named again
    40005601, 40068399,  // an fsync's retry landed in a folder a rename the kill cut short moved: the
                         // model looked for it at the old place only
    7106875,  // a file found by place after a kill, set aside by a rename over refused halfway: its
              // next try looked for it by place again, found nothing there and gave it up
    11010757,  // another client added a file where an unsent one was being made in a folder made
               // again: the making wrote over theirs (it never does now: ours is kept for the user)
    11036404,  // a closed copy that reached the origin as the host died is sent again after, over a
               // failed fsync's copy (the model took the unheard landing for one the drive knew of)
    80003833,  // a file set aside, its move and putting back refused: missing from its folder's listing
    11026199,  // the same, its folder renamed then: the record named the old place and was dropped
    11014151, 11054402, 11085191,  // a new file a writer opened again renamed over a file: that file
                                   // was removed first, and a kill left the name empty
    20056695, 9023558,  // an fsynced writer's file set aside by a rename over it the kill cut short: the
                        // model looked for what its fsync sent at its name only (the start puts it back)
    20117531,  // a moved file whose removal was refused, named anew by the origin: taken for another file
    12028647, 12063994,  // a new file taken up at a start whose making had landed: its upload found it
                         // by place before the start showed it, which then put back an entry under the
                         // identifier it no longer had (open and rename answered ENOENT; a race)
    50026770,  // a file queued again during its upload, that upload refused: another write-back thread
               // sent it while the failure gave it up, so its copy went to the recovery folder and the
               // item stayed (open answered ENOENT; a race)
    50004506,  // a file a refused rename over left set aside, its putting back refused too, then its
               // upload's folder gone: the retry looked for it by place before the aside was settled
               // and gave it up, leaving it out of the listing
    50504759,  // an unsent file whose folder another client removed followed a folder renamed to that place
    50109925,  // a moved file whose contents landed in the file it replaced, its removal refused: listed again
    12061459, 12091545,  // the soak of main at the stop's start: the same as 9023558 and 11026199
    13002092,  // a rename after a start answered ENOENT (the start's race of 12028647)
    70010415,  // a moved file listed again while its removal was refused (as 50109925)
    100020862,  // an fsync that never landed, the file closed, a writer opening during the retry: the next
                // retry sent a copy of that writer's contents instead of the closed copy it left
    140063820,  // a closed copy landed unheard at a kill, its writer's copy kept: the model took it for
                // sent, though the drive still named it and sent it again over an unheard fsync's copy
    160102138,  // a new file given up while a rename over another file had set that one aside: the model
                // took the set-aside file for the one given up, coming back
    170149981,  // a closed copy that landed under the hidden name of a rename over refused halfway: the
                // model missed the landing and owed the copy again over an fsync's
    200064816,  // a new file fsynced, never closed, renamed over another client's file, killed while the
                // rename waited for the fsync's upload: the model took the rename for done
};

// Found by soaks of longer sequences (VELLORA_SIM_STEPS=100).
constexpr std::uint64_t kFoundFaultsIn100Steps[] = {
    120008326,  // model: a landing the drive heard while a rename moved the file was taken for unheard
    120003455,  // model: an fsync's contents the origin already had were taken for its landing
    180026704, 220016977,  // model: a closed copy with the contents the origin had by chance was taken
                           // for sent while an older copy's upload could still land over it
};

TEST(FuseSimulation, SeedsThatFoundFaultsHold) {
  const int steps = static_cast<int>(env_number("VELLORA_SIM_STEPS", 40));
  std::vector<std::string> failures;
  for (const auto seed : kFoundFaults)
    for (auto& f : run_seeds(seed, 1, steps, 1)) failures.push_back(std::move(f));
  for (const auto seed : kFoundFaultsIn100Steps)
    for (auto& f : run_seeds(seed, 1, 100, 1)) failures.push_back(std::move(f));
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed; the first:\n" << (failures.empty() ? "" : failures.front());
}

// One step of a fixed sequence.
Step step(Op op, std::string a = {}, int slot = 0, int pick = 0, Failure failure = Failure::network) {
  Step s;
  s.op = op;
  s.a = std::move(a);
  s.slot = slot;
  s.pick = pick;
  s.failure = failure;
  return s;
}

// Uploads a kill cut short, found by their place at the next start: the
// file there is the item's own when its version is the one the copy was
// made from or it holds what the upload sent; any other stays whole and
// the copy is kept for the user.
TEST(FuseSimulation, FoundByPlaceAfterAKill) {
  listen_for_notices();
  struct Case {
    const char* what;
    std::uint64_t seed;  // with the kill's pick, whether the upload in flight landed
    std::vector<Step> steps;
    bool kept;  // a copy is kept for the user
  };
  const std::vector<Case> cases = {
      {"a new file whose making landed before the kill is sent over its making", 1,
       {step(Op::create, "b"), step(Op::write), step(Op::close), step(Op::kill, {}, 0, 6)},
       false},
      {"a new file whose making did not land is made", 1,
       {step(Op::create, "b"), step(Op::write), step(Op::close), step(Op::kill, {}, 0, 0)},
       false},
      {"a changed file whose upload landed before the kill is sent over it", 1,
       {step(Op::open_write, "d/a"), step(Op::write), step(Op::close), step(Op::kill, {}, 0, 6)},
       false},
      {"a changed file whose folder another client made anew with a file of its own at the place", 1,
       {step(Op::open_write, "d/a"), step(Op::write), step(Op::close), step(Op::other_remove_folder, "d"),
        step(Op::mkdir, "d"), step(Op::other_add, "d/a"), step(Op::kill, {}, 0, 0)},
       true},
      {"the same found by place after its folder was gone, without a kill", 1,
       {step(Op::open_write, "d/a"), step(Op::write), step(Op::close), step(Op::other_remove_folder, "d"),
        step(Op::mkdir, "d"), step(Op::other_add, "d/a"), step(Op::fail, {}, 0, 0, Failure::folder_gone)},
       true},
  };
  for (const auto& c : cases) {
    Sequence seq(c.seed, "Fixed");
    auto steps = c.steps;
    auto failure = seq.run(steps, 0);
    EXPECT_FALSE(failure) << c.what << ": " << *failure;
    EXPECT_EQ(!seq.kept().empty(), c.kept) << c.what;
  }
}

// A closed file a rename over set aside when the host was killed: at the
// start, the rename's remains are settled (the file put back at its name)
// before its upload looks for it there, so it is sent, never given up for
// missing its place. Which came first once depended on the threads; run
// several times so a race shows.
TEST(FuseSimulation, ASetAsideFileIsPutBackBeforeItsUploadLooksForIt) {
  listen_for_notices();
  auto step = [](Op op, std::string a = {}, std::string b = {}, int pick = 0, bool hold = false) {
    Step s;
    s.op = op;
    s.a = std::move(a);
    s.b = std::move(b);
    s.pick = pick;
    s.hold = hold;
    return s;
  };
  for (int run = 0; run < 20; ++run) {
    std::vector<Step> steps = {step(Op::open_write, "a"), step(Op::write, {}, {}, 1), step(Op::close),
                               step(Op::rename, "d/a", "a", 0, true), step(Op::kill, {}, {}, 3),
                               step(Op::change_pass)};
    Sequence seq(3, "Fixed");
    auto failure = seq.run(steps, 0);
    ASSERT_FALSE(failure) << "run " << run << ": " << *failure;
    ASSERT_TRUE(seq.kept().empty()) << "run " << run << ": the closed file was given up, not sent";
  }
}

// A rename over a file, its move and the putting back of the file it set
// aside refused, then another client makes a file at that name: the file
// set aside is kept for the user, and goes from the origin.
TEST(FuseSimulation, AFileSetAsideWhoseNameWasTakenIsKept) {
  listen_for_notices();
  Step rename = step(Op::rename, "d/a");
  rename.b = "a";
  rename.hold = true;
  // The move aside lands; the move is refused, and so is the putting back.
  std::vector<Step> steps = {step(Op::open_write, "d/a", 0), rename, step(Op::land, {}, 0, 0),
                             step(Op::fail, {}, 0, 0), step(Op::fail, {}, 0, 0), step(Op::close, {}, 0),
                             step(Op::other_add, "a")};
  Sequence seq(1, "Fixed");
  auto failure = seq.run(steps, 0);
  EXPECT_FALSE(failure) << *failure;
  EXPECT_FALSE(seq.kept().empty());
}

TEST(FuseSimulation, SequencesHoldWhatProgramsClosed) {
  const int steps = static_cast<int>(env_number("VELLORA_SIM_STEPS", 40));
  const int threads = static_cast<int>(env_number("VELLORA_SIM_THREADS", 4));
  std::uint64_t first = env_number("VELLORA_SIM_FIRST", 1);
  // Enough fixed seeds to pass through every step of the table and every
  // class of failure, in well under a minute.
  std::uint64_t count = env_number("VELLORA_SIM_SEQUENCES", 300);
  if (const char* one = std::getenv("VELLORA_SIM_SEED"); one && *one) {
    first = std::strtoull(one, nullptr, 10);
    count = 1;
  }
  const auto failures = run_seeds(first, count, steps, threads);
  std::set<std::string> missed(kTransitions.begin(), kTransitions.end());
  {
    auto& c = coverage();
    std::lock_guard lock(c.mu);
    std::cout << "sequences " << count << ", steps each " << steps << "; transitions seen:\n";
    for (const auto& [what, n] : c.seen) {
      std::cout << "  " << what << ": " << n << "\n";
      missed.erase(what);
    }
  }
  // The fixed seeds pass through every transition (a replay of one need not).
  if (count >= 300)
    for (const auto& m : missed) ADD_FAILURE() << "no sequence went through \"" << m << "\"";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << count << " sequences failed; the first:\n"
                                << (failures.empty() ? "" : failures.front());
}

}  // namespace
}  // namespace vellora::test
