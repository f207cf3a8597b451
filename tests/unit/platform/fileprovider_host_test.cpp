// The extension host with fake extensions: which domains of the registry it
// serves, how it follows changes of the registry file (file events and
// polling), and how working-set signals become change passes with their
// anchors, merged while a pass runs and never lost.
#include <gtest/gtest.h>

#include <map>

#include <sys/mount.h>

#include <condition_variable>
#include <mutex>

#include "platform/fileprovider_host.h"
#include "support/fake_fp_host.h"
#include "support/temp_env.h"

namespace vellora::platform::fp {
namespace {

using namespace std::chrono_literals;

// Drives a Host through a registry file in a temporary folder, with fake extensions in place of
// real ones. A test writes domain records, starts the host, rewrites the registry or sends
// signals, and then checks which domains are served and what the callbacks logged. The fixture's
// logs share one mutex and condition variable, so a test can wait for work that the host finishes
// on its own. Small Presentation types stand in for what is shown at a domain's folder, from a
// plain recorder to a real tmpfs mount.
DomainRecord record(std::string id, std::string name, bool connected = true,
                    std::uint64_t signals = 0) {
  DomainRecord r;
  r.identifier = std::move(id);
  r.display_name = std::move(name);
  r.connected = connected;
  r.working_set_signals = signals;
  return r;
}

// Keeps the order of its input, so comparing the result with a list checks the order of serving as
// well as the set.
std::vector<std::string> ids_of(const std::vector<Domain>& domains) {
  std::vector<std::string> out;
  for (const auto& d : domains) out.push_back(d.identifier);
  return out;
}

class ExtensionHost : public testing::Test {
 protected:
  // By default file events are off and polling is a minute apart, so a test decides with rescan()
  // when a changed registry is read. The callbacks capture the fixture; each Host is a local of
  // its test body and so is gone before the fixture's members.
  HostOptions options(bool file_events = false, std::chrono::milliseconds poll = 60s) {
    HostOptions o;
    o.group_dir = [this] { return group.path(); };
    o.factory = made.factory();
    o.file_events = file_events;
    o.poll_interval = poll;
    o.on_serve = [this](const Domain& d) { note(served_log, d.identifier); };
    o.on_stop_serving = [this](const std::string& id) { note(stopped_log, id); };
    o.on_working_set = [this](const WorkingSetReport& r) {
      std::lock_guard lock(mu);
      reports.push_back(r);
      cv.notify_all();
    };
    o.on_registry_error = [this](const std::string& e) { note(errors, e); };
    return o;
  }

  // Takes mu itself, so it must not be called with mu held: std::mutex cannot be locked twice by
  // one thread.
  void note(std::vector<std::string>& log, const std::string& s) {
    std::lock_guard lock(mu);
    log.push_back(s);
    cv.notify_all();
  }

  // Until the condition holds (under the lock) or a generous limit passes.
  bool until(const std::function<bool()>& ready) {
    // The condition runs with mu held, so it may read the logs directly but must not call note()
    // or got(), which lock mu again. The answer is false if the limit passes first.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, test::kAnswerLimit, ready);
  }

  // Returns a copy, so a test can index into it without holding the lock while the host may still
  // add reports.
  std::vector<WorkingSetReport> got() {
    std::lock_guard lock(mu);
    return reports;
  }

  test::TempDir group;
  test::FakeExtensionFactory made;
  // Guards the reports and logs below, and also the local logs that tests fill through note() or a
  // Presented.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WorkingSetReport> reports;
  std::vector<std::string> served_log, stopped_log, errors;
};

TEST_F(ExtensionHost, ServesTheConnectedDomainsInRegistryOrder) {
  // Hidden does not mean unserved: the placeholder is expected among the served domains like the
  // others.
  auto placeholder = record("vellora-placeholder", "Vellora");
  placeholder.hidden = true;
  // c2 stands before c1 on purpose, so sorting by identifier would fail the order checks. c3 is
  // disconnected and gets no extension.
  test::write_registry(group.path(), {record("c2", "Two"), record("c1", "One"),
                                      record("c3", "Three", false), placeholder});
  Host host(options());
  host.start();
  EXPECT_EQ(ids_of(host.served()), (std::vector<std::string>{"c2", "c1", "vellora-placeholder"}));
  EXPECT_EQ(served_log, (std::vector<std::string>{"c2", "c1", "vellora-placeholder"}));
  EXPECT_EQ(host.extension("c3"), nullptr);
  ASSERT_NE(host.extension("c1"), nullptr);
  EXPECT_EQ(made.latest("c1")->domain().display_name, "One");
  // The anchor is known as soon as the domain is served, before any pass has run; the first pass
  // starts from it.
  EXPECT_EQ(host.working_set_anchor("c1"), "1");

  host.stop();
  EXPECT_TRUE(host.served().empty());
  // The factory still lists the extensions it made, so their invalidation can be checked after the
  // host let them go.
  for (const auto& e : made.made()) EXPECT_TRUE(e->invalidated());
}

TEST_F(ExtensionHost, FollowsDomainsAddedRemovedRenamedAndReconnected) {
  test::write_registry(group.path(), {record("c1", "One"), record("c2", "Two"),
                                      record("c3", "Three", false)});
  Host host(options());
  host.start();
  // Kept to tell the instance from before the rename from the one made after it.
  auto first_c2 = made.latest("c2");

  // One rewrite covers four changes: c1 is removed, c2 renamed, c3 connected, and c4 added but
  // disconnected.
  test::write_registry(group.path(), {record("c2", "Home"), record("c3", "Three"),
                                      record("c4", "Four", false)});
  host.rescan();
  EXPECT_EQ(ids_of(host.served()), (std::vector<std::string>{"c2", "c3"}));
  EXPECT_TRUE(made.latest("c1")->invalidated());
  EXPECT_TRUE(first_c2->invalidated());
  // A rename is no update in place: the old instance is invalidated and a new one is made with the
  // new name. That is why c2 also appears in the stopped log below, although it is still served.
  EXPECT_NE(made.latest("c2"), first_c2);
  EXPECT_EQ(made.latest("c2")->domain().display_name, "Home");
  EXPECT_EQ(stopped_log, (std::vector<std::string>{"c1", "c2"}));

  // Disconnected (the application quit): let go.
  test::write_registry(group.path(), {record("c2", "Home", false), record("c3", "Three", false)});
  host.rescan();
  EXPECT_TRUE(host.served().empty());
}

// Records what the host asks of the presentations it makes.
struct Presented final : Presentation {
  // Keeps references to the log, mutex and condition variable, so all three must outlive the
  // presentation. The tests declare their log before the Host for that reason.
  Presented(std::vector<std::string>& log, std::mutex& mu, std::condition_variable& cv,
            std::string id)
      : log_(log), mu_(mu), cv_(cv), id_(std::move(id)) {}
  void changed(const WorkingSetReport& report) override {
    // at(0) throws on an empty list, so this recorder only suits passes that report at least one
    // updated item.
    note("changed " + id_ + " " + test::filenames(report.updated).at(0));
  }
  void stop() override { note("stop " + id_); }
  void note(std::string s) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::vector<std::string>& log_;
  std::mutex& mu_;
  std::condition_variable& cv_;
  std::string id_;
};

TEST_F(ExtensionHost, ShowsServedDomainsAtTheirFoldersWhileServed) {
  // record() sets no path, and a domain without one is served but never shown; this adds the
  // folder.
  auto with_path = [](DomainRecord r, std::string path) {
    r.path = std::move(path);
    return r;
  };
  auto placeholder = record("vellora-placeholder", "Vellora");
  placeholder.hidden = true;
  test::write_registry(group.path(), {with_path(record("c1", "One"), "/drives/One"),
                                      with_path(record("c2", "Two", false), "/drives/Two"),
                                      placeholder});
  std::vector<std::string> log;
  auto o = options();
  o.present = [&](const Domain& d, const std::filesystem::path& folder,
                  std::shared_ptr<ReplicatedExtension> extension) -> std::shared_ptr<Presentation> {
    EXPECT_NE(extension, nullptr);
    {
      std::lock_guard lock(mu);
      log.push_back("show " + d.identifier + " at " + folder.string());
    }
    return std::make_shared<Presented>(log, mu, cv, d.identifier);
  };
  Host host(o);
  host.start();
  host.signal_working_set("c1");
  // Waits for the pass to report before c1 is disconnected, so that "changed c1 u2" has its place
  // ahead of "stop c1".
  ASSERT_TRUE(until([&] { return reports.size() == 1; }));

  // Disconnected: the folder goes before the instance is let go.
  test::write_registry(group.path(), {with_path(record("c1", "One", false), "/drives/One"),
                                      with_path(record("c2", "Two"), "/drives/Two")});
  host.rescan();
  host.stop();
  std::lock_guard lock(mu);
  // The placeholder has no path and leaves no entry. In the rescan c1 is stopped before c2 is
  // shown, and c2 is stopped by host.stop().
  EXPECT_EQ(log, (std::vector<std::string>{"show c1 at /drives/One", "changed c1 u2", "stop c1",
                                           "show c2 at /drives/Two", "stop c2"}));
}

// A presentation with uploads still to send.
struct Sending final : Presentation {
  explicit Sending(std::size_t n) : n_(n) {}
  void changed(const WorkingSetReport&) override {}
  void stop() override {}
  std::size_t pending_uploads() const override { return n_; }
  std::size_t n_;
};

TEST_F(ExtensionHost, PendingUploadsAreThoseOfTheShownDomains) {
  auto with_path = [](DomainRecord r, std::string path) {
    r.path = std::move(path);
    return r;
  };
  test::write_registry(group.path(), {with_path(record("c1", "One"), "/drives/One"),
                                      with_path(record("c2", "Two"), "/drives/Two"),
                                      with_path(record("c3", "Three"), "/drives/Three"),
                                      record("c4", "Four")});
  // c4 would report nine uploads if it were ever presented, so counting a domain without a folder
  // would show in the result.
  const std::map<std::string, std::size_t> sending = {{"c1", 3}, {"c2", 0}, {"c4", 9}};
  auto o = options();
  o.present = [&](const Domain& d, const std::filesystem::path&,
                  std::shared_ptr<ReplicatedExtension>) -> std::shared_ptr<Presentation> {
    if (d.identifier == "c3") return nullptr;  // served, shown nowhere
    auto it = sending.find(d.identifier);
    return std::make_shared<Sending>(it == sending.end() ? 0 : it->second);
  };
  Host host(o);
  host.start();
  // c4 has no folder, so nothing shows it; c2 and c3 have nothing pending.
  EXPECT_EQ(host.pending_uploads(), (std::vector<std::pair<std::string, std::size_t>>{{"c1", 3}}));
  host.stop();
  EXPECT_TRUE(host.pending_uploads().empty());
}

TEST_F(ExtensionHost, FoldersAreMadeReadyBeforeEachShowingAndReleasedAfterIt) {
  auto with_path = [](DomainRecord r, std::string path) {
    r.path = std::move(path);
    return r;
  };
  test::write_registry(group.path(), {with_path(record("c1", "One"), "/drives/One"),
                                      with_path(record("c2", "Two"), "/drives/Two")});
  std::vector<std::string> log, folder_errors;
  auto o = options();
  o.prepare_folder = [&](const Domain& d,
                         const std::filesystem::path& folder) -> std::expected<void, std::string> {
    std::lock_guard lock(mu);
    log.push_back("prepare " + folder.string());
    // Refusing c2's folder must keep present from being called for it, while its extension goes on
    // being served.
    if (d.identifier == "c2") return std::unexpected("holds a file");
    return {};
  };
  o.release_folder = [&](const std::filesystem::path& folder) {
    std::lock_guard lock(mu);
    log.push_back("release " + folder.string());
  };
  o.on_folder_error = [&](const Domain& d, const std::string& error) {
    note(folder_errors, d.identifier + ": " + error);
  };
  o.present = [&](const Domain& d, const std::filesystem::path&,
                  std::shared_ptr<ReplicatedExtension>) -> std::shared_ptr<Presentation> {
    {
      std::lock_guard lock(mu);
      log.push_back("show " + d.identifier);
    }
    return std::make_shared<Presented>(log, mu, cv, d.identifier);
  };
  Host host(o);
  host.start();
  // A folder that cannot be made ready: served all the same, shown nowhere.
  EXPECT_EQ(ids_of(host.served()), (std::vector<std::string>{"c1", "c2"}));
  host.stop();
  std::lock_guard lock(mu);
  // c2 has a "prepare" but neither "show" nor "release": a folder that was not made ready is not
  // released either. For c1 the release follows the stop, when nothing is shown there any more.
  EXPECT_EQ(log, (std::vector<std::string>{"prepare /drives/One", "show c1", "prepare /drives/Two",
                                           "stop c1", "release /drives/One"}));
  EXPECT_EQ(folder_errors, (std::vector<std::string>{"c2: holds a file"}));
}

// A presentation that is a real mount (tmpfs) at its folder.
struct MountedAt final : Presentation {
  explicit MountedAt(std::filesystem::path f) : folder(std::move(f)) {}
  void changed(const WorkingSetReport&) override {}
  // MNT_DETACH unmounts even while something still uses the folder. If the mount is already gone
  // the call fails, and the result is ignored.
  void stop() override { ::umount2(folder.c_str(), MNT_DETACH); }
  std::filesystem::path folder;
};

TEST_F(ExtensionHost, AFolderUnmountedFromOutsideLetsItsDomainGoUntilTheRegistryDoes) {
  const auto folder = group.path() / "Vellora-One";
  auto one = record("c1", "One");
  one.path = folder.string();
  test::write_registry(group.path(), {one, record("c2", "Two")});
  std::vector<std::string> lost, released;
  int shown = 0;
  auto o = options();
  // The fixture's options leave this unset; here it is what lets the host notice an unmount it did
  // not make.
  o.watch_mounts = true;
  o.release_folder = [&](const std::filesystem::path& f) { note(released, f.string()); };
  o.on_lost = [&](const Domain& d) { note(lost, d.identifier); };
  o.present = [&](const Domain&, const std::filesystem::path& f,
                  std::shared_ptr<ReplicatedExtension>) -> std::shared_ptr<Presentation> {
    std::filesystem::create_directories(f);
    // Without the right to mount, nothing is shown and the count stays 0, which the test below
    // takes as its reason to skip.
    if (::mount("vellora-test", f.c_str(), "tmpfs", 0, nullptr) != 0) return nullptr;
    std::lock_guard lock(mu);
    ++shown;
    return std::make_shared<MountedAt>(f);
  };
  Host host(o);
  host.start();
  if (shown == 0) GTEST_SKIP() << "no tmpfs mount here";

  // As `fusermount3 -u` does.
  ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
  // The unmount is noticed by the host on its own, without a rescan(), so the test has to wait for
  // on_lost.
  ASSERT_TRUE(until([&] { return !lost.empty(); }));
  EXPECT_EQ(ids_of(host.served()), std::vector<std::string>{"c2"});
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(lost, std::vector<std::string>{"c1"});
    EXPECT_EQ(released, std::vector<std::string>{folder.string()});
    EXPECT_EQ(stopped_log, std::vector<std::string>{"c1"});
  }
  // Still listed as connected: not shown again behind the user's back.
  host.rescan();
  EXPECT_EQ(ids_of(host.served()), std::vector<std::string>{"c2"});
  // Removed and added again (mounted anew): served and shown again.
  test::write_registry(group.path(), {record("c2", "Two")});
  // This rescan must come between the two writes: the host has to see the registry without c1
  // once. Otherwise c1 would look as if it had been listed all along and would stay let go.
  host.rescan();
  test::write_registry(group.path(), {record("c2", "Two"), one});
  host.rescan();
  EXPECT_EQ(ids_of(host.served()), (std::vector<std::string>{"c2", "c1"}));
  // Its own unmount at stop is not taken for one from outside.
  host.stop();
  std::lock_guard lock(mu);
  // Shown once at the start and once after being added again; the rescan in between, with c1 still
  // listed, added nothing.
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(lost, std::vector<std::string>{"c1"});
}

TEST_F(ExtensionHost, SignalsBecomeChangePassesFromTheLastAnchor) {
  // The counter starts at 5, not 0, so a host that compared it with zero would run a pass at the
  // start.
  test::write_registry(group.path(), {record("c1", "One", true, 5)});
  Host host(options());
  host.start();
  auto ext = made.latest("c1");
  EXPECT_EQ(ext->passes_started(), 0);  // signals from before the start are not replayed

  // From 5 to 6: a counter that moved since the last reading counts as a signal for that domain.
  test::write_registry(group.path(), {record("c1", "One", true, 6)});
  host.rescan();
  ASSERT_TRUE(until([&] { return reports.size() == 1; }));
  auto r = got()[0];
  EXPECT_EQ(r.domain, "c1");
  EXPECT_EQ(r.from, "1");
  EXPECT_EQ(r.anchor, "2");
  EXPECT_EQ(test::filenames(r.updated), (std::vector<std::string>{"u2"}));
  EXPECT_EQ(host.working_set_anchor("c1"), "2");

  host.rescan();  // the counter did not move: no pass
  host.signal_working_set("c1");
  ASSERT_TRUE(until([&] { return reports.size() == 2; }));
  // Each pass starts where the one before ended: the first went from "1" to "2", so the second
  // starts from "2". The rescan with an unchanged counter left no third entry.
  EXPECT_EQ(ext->pass_anchors(), (std::vector<SyncAnchor>{"1", "2"}));
}

TEST_F(ExtensionHost, SignalsDuringAPassAreMergedIntoOneMorePass) {
  test::write_registry(group.path(), {record("c1", "One")});
  Host host(options());
  host.start();
  auto ext = made.latest("c1");
  // Held passes stay unfinished until released, so the second and third signal are sure to arrive
  // while the first pass runs.
  ext->hold_passes(true);
  for (int i = 0; i < 3; ++i) host.signal_working_set("c1");
  EXPECT_EQ(ext->passes_started(), 1);
  ext->release_passes();  // the first ends; the held signals start one more
  EXPECT_EQ(ext->passes_started(), 2);
  // Holding is switched off before the release, so that the second pass and any later one can end
  // without another release.
  ext->hold_passes(false);
  ext->release_passes();
  ASSERT_TRUE(until([&] { return reports.size() == 2; }));
  EXPECT_EQ(ext->pass_anchors(), (std::vector<SyncAnchor>{"1", "2"}));
  // Three signals make two passes: one for the first, and one for the two that came during it.
  EXPECT_EQ(ext->passes_started(), 2);
}

TEST_F(ExtensionHost, FailedPassKeepsTheAnchor) {
  test::write_registry(group.path(), {record("c1", "One")});
  Host host(options());
  host.start();
  auto ext = made.latest("c1");
  ext->fail_next_pass({ErrorDomain::file_provider, kErrorServerUnreachable});
  host.signal_working_set("c1");
  ASSERT_TRUE(until([&] { return reports.size() == 1; }));
  EXPECT_EQ(got()[0].error, (Error{ErrorDomain::file_provider, kErrorServerUnreachable}));
  // The failure is still reported, but with the old anchor and no items.
  EXPECT_EQ(got()[0].anchor, "1");
  EXPECT_TRUE(got()[0].updated.empty());
  host.signal_working_set("c1");
  ASSERT_TRUE(until([&] { return reports.size() == 2; }));
  // The second pass starts from "1" again, so whatever the failed one would have brought is asked
  // for once more.
  EXPECT_EQ(ext->pass_anchors(), (std::vector<SyncAnchor>{"1", "1"}));
}

// The registry is followed without anyone calling rescan(): by file events,
// and by polling when those are off.
TEST_F(ExtensionHost, NoticesRegistryChangesOnItsOwn) {
  for (bool file_events : {true, false}) {
    SCOPED_TRACE(file_events ? "file events" : "polling");
    test::TempDir own;
    test::write_registry(own.path(), {record("c1", "One")});
    // With file events on, polling is a minute apart so that the events have to bring the change;
    // with them off, it polls every 20 ms.
    auto o = options(file_events, file_events ? 60s : 20ms);
    // Replaces the fixture's folder with this round's own. It is captured by reference, so the
    // folder is declared before the Host and outlives it.
    o.group_dir = [&] { return own.path(); };
    {
      // The fixture is shared by both rounds; entries left from the first would satisfy the counts
      // waited for in the second.
      std::lock_guard lock(mu);
      reports.clear();
      served_log.clear();
    }
    Host host(std::move(o));
    host.start();
    // One write brings two changes, a signal for c1 (0 to 1) and the new domain c9. Each is waited
    // for separately, as either may be seen first.
    test::write_registry(own.path(), {record("c1", "One", true, 1), record("c9", "Nine")});
    ASSERT_TRUE(until([&] { return reports.size() == 1; }));
    ASSERT_TRUE(until([&] { return served_log.size() == 2; }));
    EXPECT_EQ(ids_of(host.served()), (std::vector<std::string>{"c1", "c9"}));
  }
}

TEST_F(ExtensionHost, FolderMadeAfterTheStartIsWatchedToo) {
  // Does not exist when the host starts, so there is neither a registry to read nor a folder to
  // watch yet.
  const auto later = group.path() / "later";
  auto o = options(true, 50ms);
  o.group_dir = [&] { return later; };
  Host host(std::move(o));
  host.start();
  EXPECT_TRUE(host.served().empty());
  test::write_registry(later, {record("c1", "One")});
  ASSERT_TRUE(until([&] { return served_log.size() == 1; }));
}

TEST_F(ExtensionHost, UnreadableRegistryKeepsWhatIsServed) {
  test::write_registry(group.path(), {record("c1", "One")});
  Host host(options());
  host.start();
  test::write_file(group.path() / "domains.json", "{ not json");
  host.rescan();
  ASSERT_TRUE(until([&] { return !errors.empty(); }));
  EXPECT_EQ(ids_of(host.served()), (std::vector<std::string>{"c1"}));
  // Still the same running instance: a registry that cannot be parsed is reported as an error and
  // not taken for an empty one, which would let every domain go.
  EXPECT_FALSE(made.latest("c1")->invalidated());
}

}  // namespace
}  // namespace vellora::platform::fp
