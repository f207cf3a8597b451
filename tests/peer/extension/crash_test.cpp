// Crash rounds over a drive of apache2 mod_dav behind a fault proxy: the
// host (vellora-files), the application (a stand-in with its start-up and
// its drives' servers, tests/support/app_standin_main.cpp) or both are
// killed with SIGKILL at the steps that matter while programs write to the
// drive, and started again as the application does. Every program logs
// what it did (tests/scripts/crash_writer.py), so the rounds know exactly
// which contents were closed: each of them must reach the origin whole and
// show in the drive's folder, and the origin must never hold a content of a
// file that no program closed (a torn copy, or a mix of two programs'
// writes), at any look from the workload's start to the round's end.
//
// The kill points are found by conditions (a close logged, a request held
// at the proxy, the host ending at a step armed through
// VELLORA_FILES_CRASH_FILE), never by time; every wait is bounded. Fixed
// seeds pick the parameters; VELLORA_CRASH_ROUNDS=<n> runs n more seeded
// rounds (a soak), VELLORA_CRASH_VERBOSE=1 prints each round's logs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/fileprovider_domains.h"
#include "platform/fuse/crash_point.h"
#include "platform/fuse/presenter.h"
#include "platform/stale_mount.h"
#include "src/appgroup/folder.h"
#include "src/appgroup/host_lock.h"
#include "src/base/json.h"
#include "src/base/unique_fd.h"
#include "src/base/util.h"
#include "src/config/config.h"
#include "src/config/secrets.h"
#include "src/mount/extension_host.h"
#include "support/apache_peer.h"
#include "support/child_process.h"
#include "support/fuse_check.h"
#include "support/proxy_peer.h"
#include "support/temp_env.h"

namespace vellora::test {
namespace {

namespace fs = std::filesystem;
namespace fuse = platform::fp::fuse;
using namespace std::chrono_literals;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret";
constexpr const char* kDriveId = "crash-dav";
// Long enough for an upload retried after the longest pause and a 200 MiB
// file through the relay on a busy machine; it only ends a failed round.
constexpr auto kLimit = 300s;
// Past the longest pause between two tries of an upload.
constexpr auto kPendingLimit = 120s;
constexpr std::uint32_t kSeed = 48;
// The files the in-place writer starts from, by name and size.
constexpr std::pair<const char*, std::size_t> kPatched[] = {
    {"notes.txt", 3000}, {"app.log", 20000}, {"data.bin", 64 * 1024}};
// The file a second program writes into during its upload: large enough to
// be streamed to the origin (under a hidden name, then moved over its own).
constexpr std::size_t kSecondSize = 16u << 20;

bool until(const std::function<bool()>& ready, std::chrono::milliseconds limit = kLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return util::hex_lower(md, n);
}

// A content by its digest; none for a path that is not there.
using State = std::optional<std::string>;

// The last `lines` lines of a text.
std::string tail_of(const std::string& text, int lines) {
  std::size_t at = text.size();
  for (int n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

std::string describe(const State& s) { return s ? s->substr(0, 12) : "absent"; }

// The digest of a file, remembered while its size, time and inode stay.
class Digests {
 public:
  State of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Key key{st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
    auto& slot = seen_[p.string()];
    if (slot.first == key && !slot.second.empty()) return slot.second;
    slot = {key, sha256_hex(read_file(p))};
    return slot.second;
  }

 private:
  using Key = std::tuple<ino_t, off_t, long long>;
  std::map<std::string, std::pair<Key, std::string>> seen_;
};

// What a writer's log says the drive must end with. `last` holds each
// path's state after the operations that answered success; a path of the
// operation that was cut short may also end as that operation leaves it
// (`also`); `ever` holds every state a path had, the only ones the origin
// may show on the way.
struct Expected {
  std::map<std::string, State> last;
  std::map<std::string, std::set<State>> also;
  std::map<std::string, std::set<State>> ever;
  std::size_t done = 0;
  bool written = false;
  std::optional<std::string> failed;
  std::vector<std::string> unreadable;

  bool allows(const std::string& path, const State& s) const {
    if (auto it = last.find(path); it != last.end() && it->second == s) return true;
    auto it = also.find(path);
    return it != also.end() && it->second.contains(s);
  }
};

// The contents the origin showed of the writer's paths at each look, by
// path. A name missing for a moment is no content (a large file replaced
// over WebDAV is moved over its name, which Apache does as a removal and a
// rename); whether the right one ends there is checked at the end.
struct Looks {
  Digests digests;
  std::map<std::string, std::set<State>> seen;
  void at(const fs::path& served, const Expected& e) {
    for (const auto& [path, states] : e.ever)
      if (State s = digests.of(served / path)) seen[path].insert(std::move(s));
  }
};

Expected read_log(const fs::path& log, const std::map<std::string, State>& before) {
  Expected e;
  e.last = before;
  for (const auto& [path, s] : before) e.ever[path].insert(s);
  auto state = [&](const std::string& path) {
    auto it = e.last.find(path);
    if (it == e.last.end()) it = e.last.emplace(path, std::nullopt).first;
    e.ever[path].insert(it->second);
    return it->second;
  };
  // The effects of one operation, as (path, state after).
  using Effects = std::vector<std::pair<std::string, State>>;
  std::optional<Effects> open;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    if (!v || !v->is_object()) {
      e.unreadable.push_back(line);
      continue;
    }
    if (const json::Value* begin = v->find("begin")) {
      Effects fx;
      if (const json::Value* w = begin->find("writes"); w && w->object())
        for (const auto& m : *w->object()) {
          state(m.key);
          fx.emplace_back(m.key, *m.value.string());
        }
      if (const json::Value* r = begin->find("renames"); r && r->array())
        for (const auto& pair : *r->array()) {
          const auto& from = *(*pair.array())[0].string();
          const auto& to = *(*pair.array())[1].string();
          const State moved = state(from);
          state(to);
          fx.emplace_back(to, moved);
          fx.emplace_back(from, std::nullopt);
        }
      for (const auto& [path, s] : fx) e.ever[path].insert(s);
      open = std::move(fx);
    } else if (v->find("done")) {
      if (open)
        for (const auto& [path, s] : *open) e.last[path] = s;
      open.reset();
      ++e.done;
    } else if (v->find("written")) {
      e.written = true;
    } else if (const json::Value* part = v->find("closed_part"); part && part->object()) {
      // A failed write's file, closed holding what was written before: a
      // content its program closed, which may land (not one it must).
      for (const auto& m : *part->object()) {
        e.ever[m.key].insert(*m.value.string());
        e.also[m.key].insert(*m.value.string());
      }
    } else if (const json::Value* f = v->find("failed"); f && f->string()) {
      e.failed = *f->string();
    }
  }
  if (open)
    for (const auto& [path, s] : *open) e.also[path].insert(s);
  return e;
}

enum class Work { tree, saves, many_saves, hold, cp_r, cp_big, rsync, fill, patches, second };
enum class Point {
  closed,      // the writer logged `k` operations done
  written,     // a rewrite wrote half and holds the file open
  after_tool,  // the tool ended: everything closed, uploads about to start
  held_put,    // the proxy holds the `k`th upload before the origin sees it
  compaction,  // the host ends itself as it compacts its journal
  landed,      // the host ends itself once the origin took an upload
  // A file's upload has taken it (the host paused there) and a second
  // program has opened it (no O_TRUNC) and written into it, holding it open.
  second_writer,
};
// `none`: nothing is killed; the paused upload goes on while the second
// program still has the file open, and the origin is looked at once it ended.
enum class Victim { host, app, both, none };

struct Round {
  const char* name;
  Work work;
  Point point;
  Victim victim;
  int k = 1;
};

std::string where(const Round& r) {
  static const char* works[] = {"tree", "saves", "many saves", "hold", "cp -r", "cp 200 MiB",
                                "rsync -a", "fill", "writes in place", "a second writer"};
  static const char* points[] = {"after closes", "between write and close", "after the tool",
                                 "mid-upload", "mid-compaction", "after an upload landed",
                                 "a second writer during the upload"};
  static const char* victims[] = {"the host", "the application", "both", "nothing"};
  return std::string(works[static_cast<int>(r.work)]) + ", " +
         points[static_cast<int>(r.point)] + " (k=" + std::to_string(r.k) + "), killing " +
         victims[static_cast<int>(r.victim)];
}

// The source files of the copying rounds, made once per program.
struct Sources {
  fs::path tree;  // 500 files of 0 to 32 KiB in 10 folders
  fs::path big;   // a folder with one file of 200 MiB
};

const Sources& sources() {
  static TempDir dir;
  static const Sources s = [] {
    Sources out{dir.path() / "tree", dir.path() / "big"};
    std::mt19937_64 rng(kSeed);
    for (int i = 0; i < 500; ++i) {
      const fs::path p = out.tree / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".bin");
      fs::create_directories(p.parent_path());
      std::string data(rng() % (32 * 1024), '\0');
      for (auto& c : data) c = static_cast<char>(rng());
      write_file(p, data);
    }
    fs::create_directories(out.big);
    std::string big(200u << 20, '\0');
    for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
      const std::uint64_t x = rng();
      std::memcpy(big.data() + i, &x, 8);
    }
    write_file(out.big / "big.bin", big);
    return out;
  }();
  return s;
}

class Crash : public ::testing::Test {
 protected:
  // Made before any test's HOME, whose temporary folder goes with the test.
  static void SetUpTestSuite() { sources(); }

  void SetUp() override {
    std::string why;
    if (!fuse_usable(&why)) GTEST_SKIP() << "FUSE is missing on this machine: " << why;
    fs::create_directories(served_);
    auto url = apache_.start(served_, kUser, kPassword);
    ASSERT_TRUE(url) << url.error();
    auto port = proxy_.start(apache_.port());
    ASSERT_TRUE(port) << port.error();
    Connection c;
    c.id = kDriveId;
    c.name = "Crash Files";
    c.type = ConnType::Webdav;
    c.endpoint = "http://127.0.0.1:" + std::to_string(*port) + ApachePeer::kPath;
    c.access_key = kUser;
    c.fields["auto_mount"] = "1";
    ASSERT_TRUE(config::save_connections({c}).has_value());
    ASSERT_TRUE(config::secret_set(kDriveId, kPassword).has_value());
  }

  void TearDown() override {
    proxy_.release();
    std::error_code ec;
    fs::remove(arm_, ec);
    if (app_) app_->stop();
    mount::stop_extension_host();
    std::string error;
    if (!folder_.empty()) (void)platform::clear_stale_mount(folder_, &error);
  }

  fs::path store_dir() const { return platform::fp::replica_store_dir(kDriveId); }
  // The file the host makes once it pauses at an armed step.
  fs::path reached_at(std::string_view step) const { return arm_.string() + "." + std::string(step); }

  // The application, started as at a login: it mounts the drive and
  // starts the host (or follows the one that runs).
  void start_app(std::optional<pid_t> not_this = std::nullopt) {
    app_ = std::make_unique<ChildProcess>();
    auto spawned = app_->spawn({VELLORA_APP_STANDIN_BIN, VELLORA_FILES_BIN},
                               {.env = {"VELLORA_FILES_CRASH_FILE=" + arm_.string()},
                                .log = home_.dir.path() / "app.log"});
    ASSERT_TRUE(spawned) << spawned.error();
    auto ready = app_->wait_for_line("ready ", kLimit);
    ASSERT_TRUE(ready) << ready.error();
    ASSERT_EQ(*ready, "ready 1") << app_->log_tail();
    auto records = platform::read_domain_registry(platform::domain_registry_path(appgroup::group_dir()));
    ASSERT_TRUE(records) << records.error();
    for (const auto& r : *records)
      if (r.identifier == kDriveId) folder_ = r.path;
    ASSERT_FALSE(folder_.empty());
    wait_shown(not_this);
  }

  // Until a host other than `not_this` holds its lock and its own mount at
  // the folder answers. A killed host's mount stays until the new host takes
  // it away, and still shows its cached attributes, so only a call every
  // answer of which comes from the host counts (statfs; a dead mount answers
  // ENOTCONN), and where the kernel names mounts uniquely, the mount is not
  // the one shown before.
  void wait_shown(std::optional<pid_t> not_this = std::nullopt) {
    const std::uint64_t dead = not_this ? shown_mount_ : 0;
    ASSERT_TRUE(until([&] {
      const auto holder = appgroup::host_lock_holder();
      if (!holder || holder == not_this) return false;
      const std::uint64_t now = mount_of(folder_);
      if (dead != 0 && now == dead) return false;
      struct statfs answer {};
      if (::statfs(folder_.c_str(), &answer) != 0 || answer.f_type != FUSE_SUPER_MAGIC) return false;
      shown_mount_ = now;
      return true;
    })) << "the drive is not shown again\n" << host_log();
  }

  // The mount at a folder by the identifier the kernel never gives again; 0
  // where it has none (kernels before 6.8) or the folder does not answer.
  static std::uint64_t mount_of(const fs::path& folder) {
    constexpr unsigned kUniqueMountId = 0x4000;  // STATX_MNT_ID_UNIQUE
    struct statx sx {};
    if (::statx(AT_FDCWD, folder.c_str(), AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, kUniqueMountId, &sx) != 0)
      return 0;
    return (sx.stx_mask & kUniqueMountId) ? sx.stx_mnt_id : 0;
  }

  // The last lines of the host's and the application's logs.
  std::string host_log() const {
    return "--- vellora-files:\n" + tail_of(read_file(mount::extension_host_log()), 60) +
           "\n--- application:\n" + (app_ ? app_->log_tail() : std::string());
  }

  // Writes `content` to `rel` through the drive and waits until the origin has it.
  std::string settled_file(const std::string& rel, const std::string& content) {
    write_file(folder_ / rel, content);
    EXPECT_TRUE(until([&] { return read_file(served_ / rel) == content; })) << host_log();
    return sha256_hex(content);
  }

  // Writes a small file through the drive and syncs it: 0 or the errno.
  int synced_file(const std::string& rel) {
    UniqueFd fd(::open((folder_ / rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return errno;
    if (int e = util::write_all(fd.get(), "settled\n"); e != 0) return e;
    if (::fsync(fd.get()) != 0) return errno;
    return ::close(fd.release()) == 0 ? 0 : errno;
  }

  std::vector<std::string> writer_args(const Round& r, const fs::path& log, const std::string& dir) {
    const std::string drive = folder_.string();
    std::vector<std::string> a{"/usr/bin/python3", std::string(VELLORA_TEST_SCRIPTS) + "/crash_writer.py",
                               log.string()};
    auto add = [&](std::initializer_list<std::string> more) { a.insert(a.end(), more); };
    const Sources& src = sources();
    switch (r.work) {
      case Work::tree: add({"tree", src.tree.string(), drive, dir + "/tree"}); break;
      case Work::saves: add({"saves", drive, dir + "/doc.txt", "40"}); break;
      case Work::many_saves: add({"saves", drive, dir + "/doc.txt", "800", "nofsync"}); break;
      case Work::hold: add({"hold", drive, dir + "/doc.txt", release_.string()}); break;
      case Work::fill: add({"fill", drive, dir, "200", std::to_string(1 << 20)}); break;
      case Work::patches:
        add({"patches", drive, "60", std::to_string(kSeed)});
        for (const auto& [name, size] : kPatched) add({dir + "/" + name});
        break;
      case Work::second:
        add({"second", drive, dir + "/big.bin", std::to_string(kSecondSize), release_.string(),
             second_release_.string()});
        break;
      case Work::cp_r:
        add({"run", src.tree.string(), drive, dir + "/tree", "--", "cp", "-r", src.tree.string(),
             drive + "/" + dir + "/tree"});
        break;
      case Work::cp_big:
        add({"run", src.big.string(), drive, dir, "--", "cp", (src.big / "big.bin").string(),
             drive + "/" + dir + "/"});
        break;
      case Work::rsync:
        add({"run", src.tree.string(), drive, dir + "/sync", "--", "rsync", "-a",
             src.tree.string() + "/", drive + "/" + dir + "/sync/"});
        break;
    }
    return a;
  }

  // One round: the workload, the kill at its point, the restart, and the
  // origin and the folder checked against what the writer closed.
  void run_round(const Round& r, int index) {
    SCOPED_TRACE(where(r));
    const std::string dir = "r" + std::to_string(index);
    std::error_code ec;
    ASSERT_TRUE(fs::create_directory(folder_ / dir, ec)) << ec.message();
    std::map<std::string, State> before;
    if (r.work == Work::hold) {
      std::string doc;
      for (int i = 0; i < 100; ++i) doc += "line " + std::to_string(i) + " of the first document\n";
      before[dir + "/doc.txt"] = settled_file(dir + "/doc.txt", doc);
    }
    if (r.work == Work::patches) {
      for (const auto& [name, size] : kPatched) {
        std::string text;
        for (int line = 0; text.size() < size; ++line) text += "line " + std::to_string(line) + " of " + name + "\n";
        text.resize(size);
        before[dir + "/" + name] = settled_file(dir + "/" + name, text);
      }
    }
    if (r.work == Work::second) before[dir + "/big.bin"] = settled_file(dir + "/big.bin", "the first version\n");
    fs::remove(release_);
    fs::remove(second_release_);

    if (r.point == Point::held_put) proxy_.hold("PUT");
    for (auto step : {fuse::kAtUploadStart, fuse::kAtUploadEnd}) fs::remove(reached_at(step));
    if (r.point == Point::second_writer) write_file(arm_, "pause " + std::string(fuse::kAtUploadStart));
    if (r.point == Point::compaction) write_file(arm_, std::string(fuse::kCrashAtCompaction));
    if (r.point == Point::landed) write_file(arm_, std::string(fuse::kCrashAtUploadLanded));
    const pid_t host = appgroup::host_lock_holder().value_or(0);
    ASSERT_GT(host, 0);

    const fs::path log = home_.dir.path() / (dir + ".log");
    ChildProcess writer;
    ASSERT_TRUE(writer.spawn(writer_args(r, log, dir), {.log = home_.dir.path() / (dir + ".out")}));

    // The kill point; the origin is looked at all the while.
    Looks looks;
    auto reached = [&] {
      const Expected e = read_log(log, before);
      looks.at(served_, e);
      switch (r.point) {
        case Point::closed: return e.done >= static_cast<std::size_t>(r.k);
        case Point::written: return e.written;
        case Point::after_tool: return e.done >= 1;
        case Point::held_put: return proxy_.count("HELD PUT") >= static_cast<std::size_t>(r.k);
        case Point::second_writer: return fs::exists(reached_at(fuse::kAtUploadStart));
        case Point::compaction:
        case Point::landed: return appgroup::host_lock_holder() != host;
      }
      return false;
    };
    // Points the writer's log gives are never reached once it has ended.
    const bool by_log = r.point == Point::closed || r.point == Point::written || r.point == Point::after_tool;
    const bool hit = until([&] { return reached() || (by_log && !writer.running() && !reached()); });
    ASSERT_TRUE(hit && reached()) << "the kill point was never reached\n"
                                  << tail_of(read_file(log), 10) << host_log();
    if (r.point == Point::second_writer) {
      // The second program opens the file whose upload is paused and writes.
      write_file(release_, "go");
      ASSERT_TRUE(until([&] {
        const Expected e = read_log(log, before);
        looks.at(served_, e);
        return e.written || !writer.running();
      }));
      ASSERT_TRUE(read_log(log, before).written) << "the second program never wrote\n"
                                                 << tail_of(read_file(log), 10) << host_log();
      if (r.victim == Victim::none) {
        // The upload goes on (or is given up) while that program still has
        // the file open; the origin is looked at once it ended.
        write_file(arm_, "pause " + std::string(fuse::kAtUploadEnd));
        ASSERT_TRUE(until([&] {
          looks.at(served_, read_log(log, before));
          return fs::exists(reached_at(fuse::kAtUploadEnd));
        })) << "the upload never ended\n" << tail_of(proxy_.log(), 20) << host_log();
        looks.at(served_, read_log(log, before));
        fs::remove(arm_);
        write_file(second_release_, "go");
      }
    }
    const bool app_killed = r.victim == Victim::app || r.victim == Victim::both;
    const bool host_ends = r.victim == Victim::host || r.victim == Victim::both;
    if (app_killed) { ASSERT_TRUE(app_->signal(SIGKILL)); }
    if (host_ends && r.point != Point::compaction && r.point != Point::landed) {
      ASSERT_EQ(::kill(host, SIGKILL), 0);
    }
    // Gone before anything starts again: a dying host still holds its lock.
    if (app_killed) { ASSERT_TRUE(app_->wait_exit(60s)); }
    if (host_ends) {
      ASSERT_TRUE(until([&] { return appgroup::host_lock_holder() != host; }));
    }
    proxy_.release();
    if (r.point == Point::second_writer) fs::remove(arm_);
    write_file(release_, "go");
    write_file(second_release_, "go");

    // Started again as the application does.
    if (r.victim == Victim::host) {
      wait_shown(host);
    } else if (app_killed) {
      start_app(r.victim == Victim::both ? std::optional(host) : std::nullopt);
    }
    if (HasFatalFailure()) return;
    ASSERT_TRUE(writer.wait_exit(kLimit)) << tail_of(read_file(log), 10);

    const Expected want = read_log(log, before);
    ASSERT_TRUE(want.unreadable.empty()) << want.unreadable.front();
    if (!host_ends) { EXPECT_EQ(want.failed, std::nullopt) << "the host lived on"; }
    check_origin(want, dir, looks);
    check_folder(want);
    if (std::getenv("VELLORA_CRASH_VERBOSE")) {
      std::cerr << "--- the writer's log ends with:\n" << tail_of(read_file(log), 6) << host_log() << proxy_.log();
      for (const auto& e : tree_of(store_dir())) std::cerr << "store: " << e << "\n";
      std::cerr << read_file(store_dir() / "pending.log");
    }
  }

  // Until the origin holds what was closed; on the way (and at the looks
  // taken before) it never shows a content that no program closed.
  void check_origin(const Expected& want, const std::string& dir, const Looks& looks = {}) {
    Digests digests;
    std::map<std::string, State> torn;
    for (const auto& [path, states] : looks.seen)
      for (const State& s : states)
        if (auto it = want.ever.find(path); (it == want.ever.end() || !it->second.contains(s)) && !torn.contains(path))
          torn[path] = s;
    std::map<std::string, State> now;
    auto holds = [&] {
      bool all = true;
      for (const auto& [path, allowed] : want.ever) {
        const State s = digests.of(served_ / path);
        now[path] = s;
        // A name missing for a moment is no content (see Looks).
        if (s && !allowed.contains(s) && !torn.contains(path)) torn[path] = s;
        if (!want.allows(path, s)) all = false;
      }
      return all;
    };
    bool settled = until(holds);
    // The origin may hold the right contents before the host has sent all
    // it means to (a torn copy sent late). An upload of a file synced now
    // is queued behind every upload the restart took up; once it is
    // answered and the origin has answered every request in flight,
    // nothing is on its way.
    if (settled) {
      ASSERT_EQ(synced_file(dir + "/.settled"), 0) << host_log();
      ASSERT_TRUE(until([&] { return proxy_.in_flight() == 0; }))
          << proxy_.in_flight().value_or(-1) << " requests are still in flight\n" << tail_of(proxy_.log(), 20);
      settled = holds();
      // And nothing is left to send: an upload kept in the store and tried
      // again for ever is lost to the user, and a copy that was open at
      // the crash may still land over the origin's file.
      const fs::path work = store_dir() / "work";
      auto pending = [&] {
        std::error_code ec;
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(work, ec)) out.push_back(e.path().filename().string());
        return out;
      };
      EXPECT_TRUE(until([&] { return pending().empty(); }, kPendingLimit))
          << pending().size() << " uploads are still pending in " << work << "\n"
          << read_file(store_dir() / "pending.log") << host_log();
    }
    for (const auto& [path, s] : torn) {
      std::error_code ec;
      const auto size = fs::file_size(served_ / path, ec);
      ADD_FAILURE() << "the origin held a content of " << path << " that no program closed: "
                    << describe(s) << " (" << (ec ? std::string("gone now") : std::to_string(size) + " bytes now")
                    << ")";
    }
    if (settled) return;
    std::string lost;
    int n = 0;
    for (const auto& [path, s] : now)
      if (!want.allows(path, s) && n++ < 20)
        lost += "  " + path + ": closed " + describe(want.last.at(path)) + ", the origin has " +
                describe(s) + "\n";
    ADD_FAILURE() << n << " closed files did not reach the origin whole:\n" << lost << host_log();
  }

  // The folder shows what was closed.
  void check_folder(const Expected& want) {
    Digests digests;
    std::string wrong;
    int n = 0;
    for (const auto& [path, s] : want.last) {
      const State shown = digests.of(folder_ / path);
      if (!want.allows(path, shown) && n++ < 20)
        wrong += "  " + path + ": closed " + describe(s) + ", the folder shows " + describe(shown) + "\n";
    }
    EXPECT_EQ(n, 0) << "the folder does not show what was closed:\n" << wrong;
  }

  IsolatedHome home_;
  ApachePeer apache_;
  FaultProxyPeer proxy_;
  const fs::path served_ = home_.dir.path() / "served";
  const fs::path arm_ = home_.dir.path() / "crash-at";
  const fs::path release_ = home_.dir.path() / "release";
  const fs::path second_release_ = home_.dir.path() / "release-second";
  std::unique_ptr<ChildProcess> app_;
  fs::path folder_;
  std::uint64_t shown_mount_ = 0;  // the host's mount at the folder when last shown
};

// The fixed rounds: each step that matters, each workload and each victim
// at least once.
const Round kRounds[] = {
    {"TreeHostAfterCloses", Work::tree, Point::closed, Victim::host, 0},
    {"RewriteHostBetweenWriteAndClose", Work::hold, Point::written, Victim::host},
    {"BigCopyHostMidUpload", Work::cp_big, Point::held_put, Victim::host, 1},
    {"SavesBothAfterCloses", Work::saves, Point::closed, Victim::both, 0},
    {"CopyTreeHostBeforeUploads", Work::cp_r, Point::after_tool, Victim::host},
    {"RsyncAppMidUpload", Work::rsync, Point::held_put, Victim::app, 0},
    {"SavesHostMidCompaction", Work::many_saves, Point::compaction, Victim::host},
    {"TreeHostAfterAnUploadLanded", Work::tree, Point::landed, Victim::host},
    {"TreeAppAfterCloses", Work::tree, Point::closed, Victim::app, 0},
    {"RewriteBothBetweenWriteAndClose", Work::hold, Point::written, Victim::both},
    {"BigCopyBothBeforeTheUpload", Work::cp_big, Point::after_tool, Victim::both},
    {"PatchesAppAfterCloses", Work::patches, Point::closed, Victim::app, 0},
};

// Programs that open a closed file again for writing without O_TRUNC while
// its contents are not at the origin yet (during its upload, or before it):
// the origin must never get a mix of what was closed and what they are
// writing, and a kill before they close must not lose what was closed.
const Round kWriterDuringUploadRounds[] = {
    {"SecondWriterDuringTheUpload", Work::second, Point::second_writer, Victim::none, 1},
    {"SecondWriterHostKilledDuringTheUpload", Work::second, Point::second_writer, Victim::host, 1},
    {"PatchesHostAfterCloses", Work::patches, Point::closed, Victim::host, 0},
    {"PatchesBothMidUpload", Work::patches, Point::held_put, Victim::both, 1},
};

// A round's k: given, or drawn from the fixed seed by the round's place.
Round seeded(Round r, std::uint32_t place) {
  if (r.k != 0) return r;
  std::mt19937 rng(kSeed + place);
  switch (r.work) {
    case Work::tree: r.k = 1 + static_cast<int>(rng() % 450); break;
    case Work::saves: r.k = 1 + static_cast<int>(rng() % 70); break;
    default: r.k = 1 + static_cast<int>(rng() % 20); break;
  }
  return r;
}

class CrashRound : public Crash, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(CrashRound, NothingClosedIsLost) {
  const std::size_t i = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_app());
  run_round(seeded(kRounds[i], static_cast<std::uint32_t>(i)), static_cast<int>(i));
}

INSTANTIATE_TEST_SUITE_P(Rounds, CrashRound, ::testing::Range<std::size_t>(0, std::size(kRounds)),
                         [](const auto& info) { return std::string(kRounds[info.param].name); });

class WriterDuringUpload : public Crash, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(WriterDuringUpload, NothingClosedIsLostNorMixed) {
  const std::size_t i = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_app());
  run_round(seeded(kWriterDuringUploadRounds[i], static_cast<std::uint32_t>(100 + i)), static_cast<int>(i));
}

// A second writer during the upload, or one reopening a file whose closed
// contents are not sent yet, writes a copy of its own.
INSTANTIATE_TEST_SUITE_P(Rounds, WriterDuringUpload,
                         ::testing::Range<std::size_t>(0, std::size(kWriterDuringUploadRounds)),
                         [](const auto& info) { return std::string(kWriterDuringUploadRounds[info.param].name); });

// More rounds, drawn from the seed, one after another over one drive, when
// VELLORA_CRASH_ROUNDS asks for them.
TEST_F(Crash, SeededSoak) {
  const char* asked = std::getenv("VELLORA_CRASH_ROUNDS");
  const int rounds = asked ? std::atoi(asked) : 0;
  if (rounds <= 0) GTEST_SKIP() << "VELLORA_CRASH_ROUNDS sets how many rounds to run";
  ASSERT_NO_FATAL_FAILURE(start_app());
  std::mt19937 rng(kSeed);
  for (int i = 0; i < rounds && !HasFailure(); ++i) {
    Round r = kRounds[rng() % std::size(kRounds)];
    r.victim = static_cast<Victim>(rng() % 3);
    if (r.point == Point::compaction || r.point == Point::landed) r.victim = Victim::host;
    r.k = 0;
    if (r.point == Point::written || r.point == Point::after_tool || r.work == Work::cp_big) r.k = 1;
    r = seeded(r, static_cast<std::uint32_t>(1000 + i));
    run_round(r, i);
    // A fresh application for the next round: one that saw its host end
    // several times within a minute would leave it ended.
    app_->stop();
    ASSERT_NO_FATAL_FAILURE(start_app());
  }
}

// The presenter's store on a small disk of its own.
class CrashFullDisk : public Crash {
 protected:
  void SetUp() override {
    Crash::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(store_dir());
    ASSERT_EQ(::mount("tmpfs", store_dir().c_str(), "tmpfs", 0, "size=48m,mode=0700"), 0)
        << "tmpfs: " << util::last_os_error();
    mounted_ = true;
  }
  void TearDown() override {
    Crash::TearDown();
    if (mounted_ && ::umount(store_dir().c_str()) != 0) ::umount2(store_dir().c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

// Uploads held at the proxy, so the store fills: a write that cannot be
// kept fails with ENOSPC, every file closed before reaches the origin, also
// after the host is killed with the disk full, and none of a refused write's
// bytes ever reach it.
TEST_F(CrashFullDisk, ClosedFilesAreKeptAndAWriteThatCannotBeKeptFails) {
  ASSERT_NO_FATAL_FAILURE(start_app());
  const std::string dir = "full";
  proxy_.hold("PUT");
  const pid_t host = appgroup::host_lock_holder().value_or(0);
  const fs::path log = home_.dir.path() / "fill.log";
  ChildProcess writer;
  ASSERT_TRUE(writer.spawn(writer_args({"fill", Work::fill, Point::closed, Victim::host}, log, dir),
                           {.log = home_.dir.path() / "fill.out"}));
  ASSERT_TRUE(writer.wait_exit(kLimit)) << tail_of(read_file(log), 10);
  SCOPED_TRACE("the writer's log ends with " + tail_of(read_file(log), 3));
  const Expected filled = read_log(log, {});
  ASSERT_TRUE(filled.failed) << "200 MiB written onto a 48 MiB store without a failure\n" << host_log();
  EXPECT_NE(filled.failed->find("[Errno 28]"), std::string::npos) << *filled.failed;

  ASSERT_EQ(::kill(host, SIGKILL), 0);
  proxy_.release();
  wait_shown(host);
  if (HasFatalFailure()) return;
  check_origin(filled, dir);
  check_folder(filled);
}

// mv of a file whose upload is held at the origin returns without the
// upload's end: the upload is cancelled (while its body is still on its way
// to the drive's server, or by a cancel the server heeds once it has the
// whole body) and goes again under the new name; nothing lands under the
// old one, also with the host killed right after the rename.
TEST_F(Crash, ARenameDuringAHeldUploadDoesNotWaitForIt) {
  ASSERT_NO_FATAL_FAILURE(start_app());
  struct Case {
    const char* name;
    std::size_t size;
    bool kill;
  };
  // A large file goes to the origin while the drive's server receives it;
  // a smaller one is whole at the server before its upload to the origin.
  const Case cases[] = {
      {"the body on its way", 64u << 20, false},
      {"the body on its way, the host killed after the rename", 64u << 20, true},
      {"the body whole at the drive's server", 7u << 20, false},
  };
  int round = 0;
  for (const auto& [name, size, kill] : cases) {
    SCOPED_TRACE(name);
    ++round;
    const std::string from = "held-" + std::to_string(round) + ".bin", to = "moved-" + std::to_string(round) + ".bin";
    std::string data(size, '\0');
    std::mt19937_64 rng(round);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const std::uint64_t x = rng();
      std::memcpy(data.data() + i, &x, 8);
    }
    const auto held_before = proxy_.count("HELD PUT");
    proxy_.hold("PUT");
    write_file(folder_ / from, data);
    ASSERT_TRUE(until([&] { return proxy_.count("HELD PUT") > held_before; })) << host_log();
    const pid_t host = appgroup::host_lock_holder().value_or(0);
    std::atomic<int> moved = -1;
    std::thread mv([&] {
      moved = ::rename((folder_ / from).c_str(), (folder_ / to).c_str()) == 0 ? 0 : errno;
    });
    // The hold stays: the rename must end without the upload's end.
    const bool ended = until([&] { return moved != -1; }, 60s);
    if (!ended) proxy_.release();
    mv.join();
    ASSERT_TRUE(ended) << "the rename waited for the held upload\n" << host_log();
    EXPECT_EQ(moved, 0) << std::strerror(moved);
    if (kill) ASSERT_EQ(::kill(host, SIGKILL), 0);
    proxy_.release();
    if (kill) wait_shown(host);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(until([&] { return fs::exists(served_ / to) && sha256_hex(read_file(served_ / to)) == sha256_hex(data); }))
        << host_log();
    EXPECT_FALSE(fs::exists(served_ / from));
    EXPECT_EQ(sha256_hex(read_file(folder_ / to)), sha256_hex(data));
    EXPECT_FALSE(fs::exists(folder_ / from));
  }
}

}  // namespace
}  // namespace vellora::test
