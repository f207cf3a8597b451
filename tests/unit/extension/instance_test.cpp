// The extension instance without any drive server: what it answers on its
// own (the root, unknown identifiers, the trash, the placeholder domain),
// the listing cap it takes from the settings copy, and how a request that
// waits for a server completes exactly once when it is cancelled, when the
// instance goes away, or when the user quit the application.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "extension/enumerate.h"
#include "extension/instance.h"
#include "src/appgroup/names.h"
#include "support/fake_fp_host.h"
#include "support/temp_env.h"

namespace vellora::ext {
namespace {

namespace fp = platform::fp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// HOME points to an empty temporary directory, so an instance finds no published drive, no
// settings copy and no quit marker unless a test writes one. Starting the application is replaced
// by a counter and a latch.
class ExtensionInstance : public testing::Test {
 protected:
  // Only computes the path. A test that needs the directory creates it, and its absence is a case
  // of its own.
  fs::path group() const {
    return home.path() / "Library" / "Group Containers" / std::string(appgroup::kGroupId);
  }

  // `polls` bounds how long a request waits for the application: the default of 3 gives up soon,
  // while 100000 keeps it waiting until the test cancels it or drops the instance.
  InstanceOptions options(int polls = 3) {
    InstanceOptions o;
    o.timings = DavTimings{2000ms, 10000ms, 10000ms, 20ms, polls};
    // May run on a request's thread, so the count is atomic, and the latch lets a test wait until
    // a request has got this far.
    o.launch = [this] {
      ++launches;
      launched.count_down();
    };
    o.state_dir = states.path();
    return o;
  }

  // Returns a shared pointer because several tests decide themselves when the last reference goes,
  // and with it the instance.
  std::shared_ptr<Instance> make(const std::string& domain = "c1", int polls = 3) {
    return std::make_shared<Instance>(fp::Domain{domain, "Work"}, options(polls));
  }

  test::TempDir home;
  // Must follow `home`, whose path it reads. Being destroyed first, it also ends its hold on HOME
  // before the directory goes.
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::TempDir states;
  std::atomic<int> launches{0};
  std::latch launched{1};
};

TEST_F(ExtensionInstance, AnswersTheRootAndUnknownItemsWithoutAServer) {
  auto ext = make();
  auto root = test::lookup(*ext, std::string(fp::kRootContainer));
  ASSERT_TRUE(root.item);
  // The root isn't looked up anywhere: its name is the domain's display name.
  EXPECT_EQ(root.item->filename, "Work");
  // Both can be enumerated, but neither is an item, so a lookup answers that there is no such
  // item.
  for (auto id : {fp::kTrashContainer, fp::kWorkingSetContainer}) {
    auto none = test::lookup(*ext, std::string(id));
    EXPECT_FALSE(none.item);
    EXPECT_EQ(none.error, (fp::Error{fp::ErrorDomain::file_provider, fp::kErrorNoSuchItem}));
  }
  EXPECT_EQ(test::current_anchor(*ext, std::string(fp::kWorkingSetContainer)), "1");
  // Zero launches shows that none of these answers went looking for a server.
  EXPECT_EQ(launches, 0);
}

TEST_F(ExtensionInstance, TrashAndThePlaceholderDomainFinishAtOnceWithNothing) {
  auto drive = make("c1");
  auto placeholder = make(std::string(kPlaceholderDomain));
  // The placeholder domain finishes empty even for an identifier it never gave out, where a
  // drive's domain would report an error.
  const std::pair<std::shared_ptr<Instance>, std::string> cases[] = {
      {drive, std::string(fp::kTrashContainer)},
      {placeholder, std::string(fp::kRootContainer)},
      {placeholder, std::string(fp::kWorkingSetContainer)},
      {placeholder, "any-folder"},
  };
  for (const auto& [ext, container] : cases) {
    SCOPED_TRACE(container);
    auto observer = std::make_shared<test::RecordingEnumerationObserver>();
    ext->enumerator(container)->enumerate_items(observer, fp::initial_page());
    // On the caller's thread, before the call returns.
    EXPECT_EQ(observer->finishes(), 1);
    EXPECT_TRUE(observer->items().empty());
    EXPECT_FALSE(observer->error());
  }
  auto passed = test::changes(*placeholder, std::string(fp::kWorkingSetContainer));
  EXPECT_TRUE(passed.updated.empty());
  EXPECT_EQ(passed.anchor, "1");
  EXPECT_EQ(launches, 0);
}

TEST_F(ExtensionInstance, ListingCapComesFromTheSharedSettings) {
  // The cap stays between 100 and 2000: 64 MB gives no less than 128 MB does, and 9000 MB no more
  // than 4096 MB. A missing or unreadable copy gives 500, the same as 512 MB.
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 500},
      {R"({"memory_limit_mb": 512})", 500},
      {R"({"memory_limit_mb": 128})", 100},
      {R"({"memory_limit_mb": 64})", 100},
      {R"({"memory_limit_mb": 4096})", 2000},
      {R"({"memory_limit_mb": 9000})", 2000},
      {"not json", 500},
  };
  for (const auto& [settings, cap] : cases) {
    SCOPED_TRACE(settings.value_or("no settings copy"));
    // Clears the previous row's file, so that the row without settings really finds none.
    fs::remove_all(group());
    if (settings) {
      fs::create_directories(group());
      test::write_file(group() / "settings.json", *settings);
    }
    // A new instance per row, since this one is expected to take the cap from the file as it
    // stands when it is made.
    EXPECT_EQ(make()->core()->state->listed_limit(), cap);
  }
}

TEST_F(ExtensionInstance, CancelledWhileWaitingForTheApplicationCompletesOnce) {
  auto ext = make("c1", 100000);
  // Asking the state directly gives the path an identifier without any listing, which would need a
  // server.
  const std::string id = ext->core()->state->id("/a.txt");
  test::Awaited<std::optional<fp::Item>, std::optional<fp::Error>> answer;
  auto progress = ext->item(id, answer.handler());
  // Makes sure the body is already running, so the cancellation meets a waiting request and not
  // one that hasn't begun.
  launched.wait();  // no drive is published: the application was started and is awaited
  progress->cancel();
  auto got = answer.wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<1>(*got), (fp::Error{fp::ErrorDomain::cocoa, fp::kCocoaUserCancelled}));
  EXPECT_EQ(progress->completed_unit_count(), 1);
  ext.reset();  // waits for the body to end
  // Counted only after the body has ended, when a second answer from it would already have
  // arrived.
  EXPECT_EQ(answer.calls(), 1);
}

TEST_F(ExtensionInstance, GoingAwayCompletesWhatIsStillRunning) {
  auto ext = make("c1", 100000);
  const std::string id = ext->core()->state->id("/a.txt");
  test::Awaited<std::optional<fs::path>, std::optional<fp::Item>, std::optional<fp::Error>> fetched;
  ext->fetch_contents(id, std::nullopt, fetched.handler());
  auto observer = std::make_shared<test::RecordingEnumerationObserver>();
  ext->enumerator(std::string(fp::kRootContainer))->enumerate_items(observer, fp::initial_page());
  launched.wait();
  // Invalidating isn't cancelling: the fetch is still unanswered on the next line, and only
  // dropping the last reference completes it.
  ext->invalidate();  // lets the requests go on
  EXPECT_EQ(fetched.calls(), 0);
  ext.reset();
  // No waiting is needed, because the destructor answers and waits for running requests before it
  // returns.
  EXPECT_EQ(fetched.calls(), 1);
  EXPECT_EQ(std::get<2>(*fetched.wait()), user_cancelled());
  EXPECT_EQ(observer->finishes(), 1);
  EXPECT_TRUE(observer->error());
}

TEST_F(ExtensionInstance, AfterTheUserQuitNothingIsStartedAndRequestsFailAsUnreachable) {
  fs::create_directories(group());
  // Written before the instance is made, so every request below finds the marker. All three then
  // fail as unreachable without starting the application.
  test::write_file(group() / "quit", "quit by user\n");
  auto ext = make();
  const std::string id = ext->core()->state->id("/a.txt");
  const fp::Error unreachable{fp::ErrorDomain::file_provider, fp::kErrorServerUnreachable};
  EXPECT_EQ(test::lookup(*ext, id).error, unreachable);
  EXPECT_EQ(test::fetch(*ext, id).error, unreachable);
  EXPECT_EQ(test::enumerate(*ext, std::string(fp::kRootContainer)).error, unreachable);
  EXPECT_EQ(launches, 0);
}

TEST_F(ExtensionInstance, CompletionMayLetTheLastReferenceGo) {
  auto ext = make();
  std::latch gone(1);
  auto* raw = ext.get();
  // The destructor waits for running requests, and here one of them calls it from its own handler.
  // If it waited for that request too, the test would hang at gone.wait().
  raw->item(std::string(fp::kRootContainer),
            [&ext, &gone](std::optional<fp::Item>, std::optional<fp::Error>) {
              ext.reset();  // the instance goes away on its own request's thread
              gone.count_down();
            });
  // Also orders the threads: `ext` is read here only after the handler has finished resetting it.
  gone.wait();
  EXPECT_EQ(ext, nullptr);
}

}  // namespace
}  // namespace vellora::ext
