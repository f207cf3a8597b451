// The presenter mounted in a temporary folder over a recording fake
// extension, for tests that use the drive through real system calls: a
// root with a folder "Docs" (holding "inside.txt") and three files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/fuse/presenter.h"
#include "support/fuse_check.h"
#include "support/recording_extension.h"
#include "support/temp_env.h"

namespace vellora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::fp::PresenterOptions;
using platform::fp::Presenter;

inline const std::string kRoot(platform::fp::kRootContainer);

// Until the condition holds or a generous limit passes (the limit only turns
// a broken presenter into a failure instead of a hang).
inline bool until(const std::function<bool()>& ready) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline int errno_after(int result) { return result == 0 ? 0 : errno; }

inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class Presented : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::fuse_usable(&why)) GTEST_SKIP() << "FUSE is missing on this machine: " << why;
    ext = std::make_shared<FakeExtension>(2);
    ext->put_folder("docs", kRoot, "Docs");
    ext->put_file("a", kRoot, "a.txt", "alpha");
    ext->put_file("b", kRoot, "b.txt", "bravo!");
    ext->put_file("c", kRoot, "name with spaces é.txt", "charlie");
    ext->put_file("d", "docs", "inside.txt", "delta");
    mount();
  }
  void TearDown() override {
    if (presenter) presenter->stop();
  }

  void mount(std::uint64_t replica_limit = std::uint64_t{1} << 30) {
    PresenterOptions o;
    o.folder = dir.path() / "Drive";
    o.replica_dir = dir.path() / "replicas";
    o.replica_limit = replica_limit;
    // Long lifetimes: what shows a change is the invalidation, never expiry.
    o.entry_lifetime = 3600s;
    o.listing_lifetime = 3600s;
    o.upload_retry = 50ms;
    o.upload_delay = 0ms;
    options(o);
    auto started = Presenter::start({"dom", "Work"}, over ? over : ext, o);
    ASSERT_TRUE(started) << started.error();
    presenter = std::move(*started);
  }

  fs::path at(const std::string& rel) const { return dir.path() / "Drive" / rel; }

  bool has_call(const std::string& call) {
    auto c = ext->calls();
    return std::find(c.begin(), c.end(), call) != c.end();
  }
  // A change pass of the extension reaches the presenter, and the view shows it.
  void change_pass() {
    const auto before = presenter->counts().changes_applied;
    presenter->changed(ext->change_pass("dom"));
    ASSERT_TRUE(until([&] { return presenter->counts().changes_applied > before; }))
        << "the change pass never reached the view";
  }
  long count_calls(const std::string& call) {
    auto c = ext->calls();
    return std::count(c.begin(), c.end(), call);
  }

  // What a test changes of the options before mounting.
  std::function<void(PresenterOptions&)> options = [](PresenterOptions&) {};
  test::TempDir dir;
  std::shared_ptr<FakeExtension> ext;
  // What the presenter talks to when not the fake itself (set before mount()).
  std::shared_ptr<platform::fp::ReplicatedExtension> over;
  std::unique_ptr<Presenter> presenter;
};

}  // namespace vellora::test
