// The extension host with fake extensions: which domains of the registry it
// serves, how it follows changes of the registry file (file events and
// polling), and how working-set signals become change passes with their
// anchors, merged while a pass runs and never lost.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/fileprovider_host.h"
#include "support/fake_fp_host.h"
#include "support/temp_env.h"

namespace vellora::platform::fp {
namespace {

using namespace std::chrono_literals;

DomainRecord record(std::string id, std::string name, bool connected = true,
                    std::uint64_t signals = 0) {
  DomainRecord r;
  r.identifier = std::move(id);
  r.display_name = std::move(name);
  r.connected = connected;
  r.working_set_signals = signals;
  return r;
}

std::vector<std::string> ids_of(const std::vector<Domain>& domains) {
  std::vector<std::string> out;
  for (const auto& d : domains) out.push_back(d.identifier);
  return out;
}

class ExtensionHost : public testing::Test {
 protected:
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

  void note(std::vector<std::string>& log, const std::string& s) {
    std::lock_guard lock(mu);
    log.push_back(s);
    cv.notify_all();
  }

  // Until the condition holds (under the lock) or a generous limit passes.
  bool until(const std::function<bool()>& ready) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, test::kAnswerLimit, ready);
  }

  std::vector<WorkingSetReport> got() {
    std::lock_guard lock(mu);
    return reports;
  }

  test::TempDir group;
  test::FakeExtensionFactory made;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WorkingSetReport> reports;
  std::vector<std::string> served_log, stopped_log, errors;
};

TEST_F(ExtensionHost, ServesTheConnectedDomainsInRegistryOrder) {
  auto placeholder = record("vellora-placeholder", "Vellora");
  placeholder.hidden = true;
  test::write_registry(group.path(), {record("c2", "Two"), record("c1", "One"),
                                      record("c3", "Three", false), placeholder});
  Host host(options());
  host.start();
  EXPECT_EQ(ids_of(host.served()), (std::vector<std::string>{"c2", "c1", "vellora-placeholder"}));
  EXPECT_EQ(served_log, (std::vector<std::string>{"c2", "c1", "vellora-placeholder"}));
  EXPECT_EQ(host.extension("c3"), nullptr);
  ASSERT_NE(host.extension("c1"), nullptr);
  EXPECT_EQ(made.latest("c1")->domain().display_name, "One");
  EXPECT_EQ(host.working_set_anchor("c1"), "1");

  host.stop();
  EXPECT_TRUE(host.served().empty());
  for (const auto& e : made.made()) EXPECT_TRUE(e->invalidated());
}

TEST_F(ExtensionHost, FollowsDomainsAddedRemovedRenamedAndReconnected) {
  test::write_registry(group.path(), {record("c1", "One"), record("c2", "Two"),
                                      record("c3", "Three", false)});
  Host host(options());
  host.start();
  auto first_c2 = made.latest("c2");

  test::write_registry(group.path(), {record("c2", "Home"), record("c3", "Three"),
                                      record("c4", "Four", false)});
  host.rescan();
  EXPECT_EQ(ids_of(host.served()), (std::vector<std::string>{"c2", "c3"}));
  EXPECT_TRUE(made.latest("c1")->invalidated());
  EXPECT_TRUE(first_c2->invalidated());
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
  Presented(std::vector<std::string>& log, std::mutex& mu, std::condition_variable& cv,
            std::string id)
      : log_(log), mu_(mu), cv_(cv), id_(std::move(id)) {}
  void changed(const WorkingSetReport& report) override {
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
  ASSERT_TRUE(until([&] { return reports.size() == 1; }));

  // Disconnected: the folder goes before the instance is let go.
  test::write_registry(group.path(), {with_path(record("c1", "One", false), "/drives/One"),
                                      with_path(record("c2", "Two"), "/drives/Two")});
  host.rescan();
  host.stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(log, (std::vector<std::string>{"show c1 at /drives/One", "changed c1 u2", "stop c1",
                                           "show c2 at /drives/Two", "stop c2"}));
}

TEST_F(ExtensionHost, SignalsBecomeChangePassesFromTheLastAnchor) {
  test::write_registry(group.path(), {record("c1", "One", true, 5)});
  Host host(options());
  host.start();
  auto ext = made.latest("c1");
  EXPECT_EQ(ext->passes_started(), 0);  // signals from before the start are not replayed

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
  EXPECT_EQ(ext->pass_anchors(), (std::vector<SyncAnchor>{"1", "2"}));
}

TEST_F(ExtensionHost, SignalsDuringAPassAreMergedIntoOneMorePass) {
  test::write_registry(group.path(), {record("c1", "One")});
  Host host(options());
  host.start();
  auto ext = made.latest("c1");
  ext->hold_passes(true);
  for (int i = 0; i < 3; ++i) host.signal_working_set("c1");
  EXPECT_EQ(ext->passes_started(), 1);
  ext->release_passes();  // the first ends; the held signals start one more
  EXPECT_EQ(ext->passes_started(), 2);
  ext->hold_passes(false);
  ext->release_passes();
  ASSERT_TRUE(until([&] { return reports.size() == 2; }));
  EXPECT_EQ(ext->pass_anchors(), (std::vector<SyncAnchor>{"1", "2"}));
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
  EXPECT_EQ(got()[0].anchor, "1");
  EXPECT_TRUE(got()[0].updated.empty());
  host.signal_working_set("c1");
  ASSERT_TRUE(until([&] { return reports.size() == 2; }));
  EXPECT_EQ(ext->pass_anchors(), (std::vector<SyncAnchor>{"1", "1"}));
}

// The registry is followed without anyone calling rescan(): by file events,
// and by polling when those are off.
TEST_F(ExtensionHost, NoticesRegistryChangesOnItsOwn) {
  for (bool file_events : {true, false}) {
    SCOPED_TRACE(file_events ? "file events" : "polling");
    test::TempDir own;
    test::write_registry(own.path(), {record("c1", "One")});
    auto o = options(file_events, file_events ? 60s : 20ms);
    o.group_dir = [&] { return own.path(); };
    {
      std::lock_guard lock(mu);
      reports.clear();
      served_log.clear();
    }
    Host host(std::move(o));
    host.start();
    test::write_registry(own.path(), {record("c1", "One", true, 1), record("c9", "Nine")});
    ASSERT_TRUE(until([&] { return reports.size() == 1; }));
    ASSERT_TRUE(until([&] { return served_log.size() == 2; }));
    EXPECT_EQ(ids_of(host.served()), (std::vector<std::string>{"c1", "c9"}));
  }
}

TEST_F(ExtensionHost, FolderMadeAfterTheStartIsWatchedToo) {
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
  EXPECT_FALSE(made.latest("c1")->invalidated());
}

}  // namespace
}  // namespace vellora::platform::fp
