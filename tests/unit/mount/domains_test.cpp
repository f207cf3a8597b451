// File Provider domains: the waits on the manager with their deadlines, the
// domain operations and jobs of the mount layer (against the fake manager),
// and the registry file that stands in for the manager on this platform.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "platform/fileprovider_domains.h"
#include "src/appgroup/folder.h"
#include "src/mount/domains.h"
#include "src/appgroup/drives.h"
#include "src/base/text.h"
#include "src/mount/finder.h"
#include "src/mount/mount.h"
#include "support/fake_domains.h"
#include "support/temp_env.h"

namespace vellora::finder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FileProviderDomain;
using test::FakeDomains;
using Op = FakeDomains::Op;
using Answer = FakeDomains::Answer;

// Short deadlines for the life of a test.
struct ShortTimings {
  // One wait fills the three deadlines. At 300ms it is well under the 1s delay that the late
  // answers below use, so those arrive after the caller has given up.
  explicit ShortTimings(std::chrono::milliseconds wait = 300ms) {
    Timings t;
    t.list = t.change = t.location = wait;
    set_timings_for_test(t);
  }
  // Passing nullopt drops the override, so the short deadlines don't leak into tests that run
  // later in the same process.
  ~ShortTimings() { set_timings_for_test(std::nullopt); }
};

// Members are built top to bottom and torn down in reverse: the fake manager goes first, then the
// deadlines are reset, and the isolated home goes last. Keep that order when adding members.
class Domains : public ::testing::Test {
 protected:
  test::IsolatedHome home_;
  ShortTimings timings_;
  FakeDomains fake_;

  static FileProviderDomain domain(std::string id, std::string name = {}, bool hidden = false) {
    return {std::move(id), std::move(name), hidden};
  }
};

TEST_F(Domains, ListKeepsTheManagersOrder) {
  fake_.put(domain("b", "B"));
  fake_.put(domain("vellora-placeholder", "Vellora", true));
  fake_.put(domain("a", "A"));
  // The result follows the order of the put calls, "b" before "a", so sorting the ids anywhere on
  // the way would break this.
  EXPECT_EQ(list_domain_ids(), (std::vector<std::string>{"b", "vellora-placeholder", "a"}));
  // The job takes the same list but leaves out the placeholder, which is no drive of the user's.
  EXPECT_EQ(mount::list_domain_ids_job(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(Domains, ListWithoutAnAnswerInTimeIsEmpty) {
  fake_.put(domain("a", "A"));
  // No answer, a dropped completion, an answer after the deadline and an error all collapse to an
  // empty list. A caller therefore can't tell a failure from having no domains.
  for (auto answer : {Answer::never, Answer::drop, Answer::late, Answer::fail}) {
    fake_.set(Op::get_domains, {answer, 1s});
    EXPECT_TRUE(list_domain_ids().empty()) << static_cast<int>(answer);
    EXPECT_TRUE(mount::list_domain_ids_job().empty());
  }
}

TEST_F(Domains, SetConnectedAnswers) {
  fake_.put(domain("a", "A"));
  struct Case {
    const char* what;
    FakeDomains::Behaviour behaviour;
    bool connect;
    std::expected<void, std::string> want;
  };
  // An empty want is a success, as expected<void> built from {} holds a value. An error from the
  // manager comes back word for word, while silent, dropped and late answers all become kTimedOut.
  const std::vector<Case> cases = {
      {"disconnect", {}, false, {}},
      {"reconnect", {}, true, {}},
      {"error", {Answer::fail, 0ms, "The domain is busy."}, true,
       std::unexpected(std::string("The domain is busy."))},
      {"silent", {Answer::never}, false, std::unexpected(std::string(kTimedOut))},
      {"dropped", {Answer::drop}, true, std::unexpected(std::string(kTimedOut))},
      {"late", {Answer::late, 1s}, true, std::unexpected(std::string(kTimedOut))},
  };
  for (const auto& c : cases) {
    // Both operations get the same behaviour, so each row states one outcome and c.connect alone
    // picks which call meets it.
    fake_.set(Op::reconnect, c.behaviour);
    fake_.set(Op::disconnect, c.behaviour);
    EXPECT_EQ(set_domain_connected("a", c.connect), c.want) << c.what;
  }
}

TEST_F(Domains, DisconnectGivesTheReason) {
  fake_.put(domain("a", "A"));
  ASSERT_TRUE(set_domain_connected("a", false));
  EXPECT_EQ(fake_.connected("a"), false);
  // The reason is compared as a whole because it is text handed to the manager for the user;
  // changing the wording means changing it here too.
  EXPECT_EQ(fake_.disconnect_reason("a"),
            "Vellora isn't running. Open Vellora to use this location.");
  ASSERT_TRUE(set_domain_connected("a", true));
  EXPECT_EQ(fake_.connected("a"), true);
}

TEST_F(Domains, NoManagerAnswersWithoutCalling) {
  fake_.refuse_manager("a");
  // With reconnect set never to answer, a call that did reach it would end in kTimedOut instead of
  // kNoManager, so the error itself shows where the function stopped.
  fake_.set(Op::reconnect, {Answer::never});
  EXPECT_EQ(set_domain_connected("a", true), std::unexpected(std::string(kNoManager)));
  signal_working_set("a");
  EXPECT_EQ(fake_.count(Op::reconnect), 0);
  // signal_working_set returns nothing, so the call count is the only evidence that it left early.
  EXPECT_EQ(fake_.count(Op::signal), 0);
}

TEST_F(Domains, SignalNeverWaits) {
  // Replaces the fixture's 300ms for this test. With an hour as the deadline, a signal that waited
  // for its answer could not finish within the 10s allowed below.
  ShortTimings forever(1h);
  fake_.put(domain("a", "A"));
  fake_.set(Op::signal, {Answer::never});
  // The call runs on its own thread so that this one can put a limit on how long it takes.
  auto done = std::async(std::launch::async, [] { signal_working_set("a"); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fake_.count(Op::signal, "a"), 1);
}

TEST_F(Domains, ReconnectAtStartSkipsThePlaceholderAndGoesOnAfterFailures) {
  fake_.put(domain("a", "A"));
  fake_.put(domain("vellora-placeholder", "Vellora", true));
  fake_.put(domain("b", "B"));
  // Only "a" fails, and it comes first in the list, so "b" is reached only if the loop carries on
  // after an error.
  fake_.set(Op::reconnect, "a", {Answer::fail, 0ms, "The domain is busy."});
  // The group folder has to exist before the marker can be written into it.
  ASSERT_TRUE(appgroup::ensure_group_dir());
  test::write_file(appgroup::quit_marker_path(), "quit by user\n");

  ::testing::internal::CaptureStderr();
  reconnect_domains();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(fs::exists(appgroup::quit_marker_path()));
  // All of stderr is compared: one line for the one failure, carrying the manager's message, and
  // nothing about the marker, the placeholder or the success of "b".
  EXPECT_EQ(err, "[vellora] couldn't reconnect a Finder location: The domain is busy.\n");
  // This collects attempts, not successes, so "a" belongs in it although its reconnect failed.
  std::vector<std::string> reconnected;
  for (const auto& c : fake_.calls())
    if (c.op == Op::reconnect) reconnected.push_back(c.id);
  EXPECT_EQ(reconnected, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Domains, ReconnectWithoutMarkerOrDomainsIsQuiet) {
  ::testing::internal::CaptureStderr();
  // A missing quit marker and an empty list are both normal at start, so neither may print
  // anything.
  reconnect_domains();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Domains, AddJobPublishesThenAddsPlaceholderOnce) {
  ASSERT_TRUE(mount::add_domain_job("c1", "Work", "http://127.0.0.1:1/t/"));
  // The second job finds the placeholder in the manager's list and adds just its own drive: two
  // jobs make three adds, not four.
  ASSERT_TRUE(mount::add_domain_job("c2", "Home", "http://127.0.0.1:2/u/"));

  std::vector<std::tuple<Op, std::string, std::string, bool>> adds;
  for (const auto& c : fake_.calls())
    if (c.op == Op::add) adds.emplace_back(c.op, c.id, c.name, c.hidden);
  EXPECT_EQ(adds, (std::vector<std::tuple<Op, std::string, std::string, bool>>{
                      {Op::add, "vellora-placeholder", "Vellora", true},
                      {Op::add, "c1", "Work", false},
                      {Op::add, "c2", "Home", false}}));
  // Both drives are present, so the second job merges its entry into what was already published
  // rather than replacing it.
  EXPECT_EQ(appgroup::read_drives(), (appgroup::DriveMap{{"c1", {"Work", "http://127.0.0.1:1/t/"}},
                                     {"c2", {"Home", "http://127.0.0.1:2/u/"}}}));
}

TEST_F(Domains, AddJobOutcomes) {
  struct Case {
    const char* what;
    FakeDomains::Behaviour placeholder;
    FakeDomains::Behaviour drive;
    Status want;
  };
  const std::vector<Case> cases = {
      {"placeholder refused, drive added", {Answer::fail, 0ms, "nope"}, {}, {}},
      {"placeholder silent, drive added", {Answer::never}, {}, {}},
      {"drive refused", {}, {Answer::fail, 0ms, "The extension is disabled."},
       std::unexpected(std::string("The extension is disabled."))},
      {"drive silent", {}, {Answer::never}, std::unexpected(std::string(kTimedOut))},
  };
  for (const auto& c : cases) {
    // A new fake for each row starts with no domains and no recorded calls. Without it, a
    // placeholder added in one row would be found in the next, and the counts below would add up
    // across rows.
    FakeDomains fake;
    fake.set(Op::add, "vellora-placeholder", c.placeholder);
    fake.set(Op::add, "c1", c.drive);
    // Only the drive's own add decides the result. A placeholder that fails or times out is passed
    // over, and the drive is still added.
    EXPECT_EQ(mount::add_domain_job("c1", "Work", "http://127.0.0.1:1/t/"), c.want) << c.what;
    EXPECT_EQ(fake.count(Op::add, "c1"), 1) << c.what;
  }
}

TEST_F(Domains, AddJobWithoutListAddsThePlaceholderAgain) {
  fake_.put(domain("vellora-placeholder", "Vellora", true));
  // A silent list reads as empty, so the job can't see the placeholder put above and adds it once
  // more.
  fake_.set(Op::get_domains, {Answer::never});
  ASSERT_TRUE(mount::add_domain_job("c1", "Work", "u"));
  EXPECT_EQ(fake_.count(Op::add, "vellora-placeholder"), 1);
}

TEST_F(Domains, AddJobStopsWhenDrivesCannotBeWritten) {
  fs::create_directories(appgroup::group_dir().parent_path());
  // A plain file where the group folder should be makes every path below it fail with "Not a
  // directory", which the job passes on as its error.
  test::write_file(appgroup::group_dir(), "not a folder");
  auto job = mount::add_domain_job("c1", "Work", "u");
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "Not a directory");
  // Not even a list request was made: the drive is published before the manager is touched, so a
  // failed write leaves no domain behind without its entry.
  EXPECT_TRUE(fake_.calls().empty());
}

// ---- the registry file that stands in for the manager ----

class Registry : public ::testing::Test {
 protected:
  test::TempDir dir_;
  fs::path group() const { return dir_.path() / "group"; }
  fs::path storage() const { return dir_.path() / "CloudStorage"; }
  // The lambdas look the paths up through this when called, so dir_ must be declared before
  // registry_: it is then built earlier and destroyed later.
  platform::DomainRegistry registry_{[this] { return group(); }, [this] { return storage(); }};

  // Turns a completion into a return value, nullopt meaning success. The op must call its
  // completion exactly once: get() waits without a limit, and a second set_value would throw.
  std::optional<std::string> call(auto&& op) {
    std::promise<std::optional<std::string>> p;
    op([&p](std::optional<std::string> e) { p.set_value(std::move(e)); });
    return p.get_future().get();
  }
  std::optional<std::string> add(FileProviderDomain d) {
    return call([&](auto done) { registry_.add_domain(d, done); });
  }
  std::optional<std::string> remove(std::string id) {
    // The name is left empty here and in the other lookups, as the registry finds a domain by its
    // identifier alone.
    return call([&](auto done) { registry_.remove_domain({id, ""}, done); });
  }
  std::vector<platform::DomainRecord> records() const {
    // Reads the file itself instead of asking registry_, so the tests check what was really stored
    // on disk.
    auto r = platform::read_domain_registry(platform::domain_registry_path(group()));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(std::vector<platform::DomainRecord>{});
  }
  // The error is ignored, so nullopt just says that there is no folder to show for this id.
  std::optional<std::string> root(std::string id) {
    std::promise<std::optional<std::string>> p;
    registry_.user_visible_root({id, ""}, [&p](std::optional<std::string> path,
                                               std::optional<std::string>) {
      p.set_value(std::move(path));
    });
    return p.get_future().get();
  }
};

TEST_F(Registry, AddListRemove) {
  ASSERT_EQ(add({"vellora-placeholder", "Vellora", true}), std::nullopt);
  ASSERT_EQ(add({"c1", "Work", false}), std::nullopt);
  ASSERT_EQ(add({"c2", "Work", false}), std::nullopt);  // same name, own folder

  std::promise<std::vector<FileProviderDomain>> listed;
  registry_.get_domains([&](auto domains, auto) { listed.set_value(domains.value_or(
                                                      std::vector<FileProviderDomain>{})); });
  EXPECT_EQ(listed.get_future().get(),
            (std::vector<FileProviderDomain>{{"vellora-placeholder", "Vellora", true},
                                             {"c1", "Work", false},
                                             {"c2", "Work", false}}));

  EXPECT_EQ(root("c1"), (storage() / "Vellora-Work").string());
  // The name "Work" already has its folder, so the second domain gets the same one with " (2)"
  // appended; the display names stay equal.
  EXPECT_EQ(root("c2"), (storage() / "Vellora-Work (2)").string());
  EXPECT_TRUE(fs::is_directory(storage() / "Vellora-Work"));
  EXPECT_EQ(test::file_mode(storage() / "Vellora-Work"), 0700u);
  EXPECT_FALSE(fs::exists(storage() / "Vellora-Vellora"));  // hidden: no folder
  EXPECT_EQ(test::file_mode(group()), 0700u);
  EXPECT_EQ(test::file_mode(platform::domain_registry_path(group())), 0600u);

  ASSERT_EQ(remove("c1"), std::nullopt);
  EXPECT_FALSE(fs::exists(storage() / "Vellora-Work"));
  // Removal takes the folder and the record, so a repeat is an error rather than a silent success.
  // The two records left are the placeholder and c2.
  EXPECT_EQ(remove("c1"), platform::kNoSuchDomain);
  EXPECT_EQ(root("c1"), std::nullopt);
  ASSERT_EQ(records().size(), 2u);
}

// A name longer than a file name may be gets a shorter folder, cut between
// characters, still its own; the drive can be made there.
TEST_F(Registry, ALongNameGetsAFolderThatFitsAndIsItsOwn) {
  std::string long_name = std::string(101, 'x');
  // Each of these characters takes two bytes in UTF-8. With the 8 bytes of "Vellora-" the full
  // folder name would be 309 bytes, against the limit of 255 checked below.
  for (int i = 0; i < 100; ++i) long_name += "\u00f6";  // 301 bytes, 201 characters
  ASSERT_EQ(add({"c1", long_name, false}), std::nullopt);
  ASSERT_EQ(add({"c2", long_name, false}), std::nullopt);
  // This name differs only in its last byte, past the point of the cut. It shortens to the same
  // text as the others, so it needs a number of its own.
  ASSERT_EQ(add({"c3", long_name + "y", false}), std::nullopt);
  std::set<std::string> seen;
  for (const std::string id : {"c1", "c2", "c3"}) {
    auto path = root(id);
    ASSERT_TRUE(path) << id;
    const std::string leaf = fs::path(*path).filename().string();
    EXPECT_LE(leaf.size(), 255u) << leaf;
    EXPECT_TRUE(leaf.starts_with("Vellora-" + std::string(101, 'x') + "\u00f6")) << leaf;
    EXPECT_TRUE(text::is_valid_utf8(leaf)) << leaf;
    EXPECT_TRUE(fs::is_directory(*path)) << *path;
    EXPECT_TRUE(seen.insert(*path).second) << *path;
  }
  // The number has to survive the shortening, so room for it must come out of the 255 bytes;
  // cutting after appending would lose it and make the folders collide.
  EXPECT_TRUE(root("c2")->ends_with(" (2)"));
  EXPECT_TRUE(root("c3")->ends_with(" (3)"));
}

TEST_F(Registry, ReaddingUpdatesTheNameAndConnects) {
  ASSERT_EQ(add({"c1", "Work", false}), std::nullopt);
  // Disconnecting first gives the second add something to undo: it must set connected again and
  // clear the reason, in the same record and not in a new one.
  ASSERT_EQ(call([&](auto done) { registry_.disconnect({"c1", ""}, "gone", done); }),
            std::nullopt);
  ASSERT_EQ(add({"c1", "Office", false}), std::nullopt);
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].display_name, "Office");
  EXPECT_TRUE(r[0].connected);
  EXPECT_EQ(r[0].disconnect_reason, "");
}

TEST_F(Registry, ConnectAndSignalAreRecordedForTheHost) {
  ASSERT_EQ(add({"c1", "Work", false}), std::nullopt);
  ASSERT_EQ(call([&](auto done) { registry_.disconnect({"c1", ""}, "Not running.", done); }),
            std::nullopt);
  EXPECT_FALSE(records()[0].connected);
  EXPECT_EQ(records()[0].disconnect_reason, "Not running.");
  ASSERT_EQ(call([&](auto done) { registry_.reconnect({"c1", ""}, done); }), std::nullopt);
  EXPECT_TRUE(records()[0].connected);

  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(call([&](auto done) { registry_.signal_working_set({"c1", ""}, done); }),
              std::nullopt);
  // Signals are counted, not just flagged, so three in a row stay visible to a reader that looks
  // only once.
  EXPECT_EQ(records()[0].working_set_signals, 3u);
  EXPECT_FALSE(records()[0].signalled_at.empty());

  for (auto* op : {"reconnect", "disconnect", "signal"}) {
    // A std::string makes the comparisons below compare text; on the char pointers, == would
    // compare addresses. Exactly one branch runs, which gives call() its single completion.
    std::string what = op;
    auto err = call([&](auto done) {
      if (what == "reconnect") registry_.reconnect({"zz", ""}, done);
      if (what == "disconnect") registry_.disconnect({"zz", ""}, "r", done);
      if (what == "signal") registry_.signal_working_set({"zz", ""}, done);
    });
    EXPECT_EQ(err, platform::kNoSuchDomain) << what;
  }
}

TEST_F(Registry, CompletionsComeOnAnotherThread) {
  std::promise<std::thread::id> where;
  registry_.get_domains([&](auto, auto) { where.set_value(std::this_thread::get_id()); });
  // A completion must not assume the caller's thread, and whatever it captures has to live until
  // it has run; the helpers above ensure that by waiting on the future.
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
}

TEST_F(Registry, RefusesEmptyIdentifiers) {
  EXPECT_FALSE(registry_.has_manager({"", "x"}));
  // Only the identifier counts: "c1" was never added and has no name, yet it has a manager, while
  // a name can't make up for an empty id.
  EXPECT_TRUE(registry_.has_manager({"c1", ""}));
  EXPECT_EQ(add({"", "x", false}), platform::kInvalidDomain);
}

TEST_F(Registry, DamagedFileIsReportedNotOverwritten) {
  fs::create_directories(group());
  test::write_file(platform::domain_registry_path(group()), "{broken");
  auto err = add({"c1", "Work", false});
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("not a domain registry"), std::string::npos) << *err;
  // The add has to read the file before writing it, and stop when it can't be parsed. Starting
  // afresh would wipe whatever records the damaged file still holds.
  EXPECT_EQ(test::read_file(platform::domain_registry_path(group())), "{broken");

  std::promise<bool> listed;
  // A failed listing gives no list together with an error, which keeps it apart from a registry
  // that is merely empty.
  registry_.get_domains([&](auto domains, auto error) { listed.set_value(!domains && error); });
  EXPECT_TRUE(listed.get_future().get());
}

}  // namespace
}  // namespace vellora::finder
