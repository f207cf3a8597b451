// The listing cache under concurrent requests: a listing whose fetch was out
// while another request changed its folder must not be stored, or the change
// stays invisible for the life of a cached listing (a file just uploaded
// answered "not found", a folder just made answered 409 to the next PUT).
//
// Each case parks one provider listing after it has taken its snapshot,
// makes a change through the drive meanwhile, lets the listing finish, and
// looks at what the drive answers next. A removed folder also takes the
// cached listings of the folders below it along.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "unit/mount/davfs_fake.h"

namespace vellora::davfs {
namespace {

using test::FakeStorage;

// Parks the first listing of one folder after the inner storage answered it,
// until released. Clones share the gate.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  std::string folder;
  bool armed = false;
  bool parked = false;
  bool released = false;

  void arm(std::string f) {
    std::lock_guard lock(mutex);
    folder = std::move(f);
    armed = true;
  }
  void wait_parked() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return parked; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  // Called by the storage after its listing of `f` is taken.
  void pass(std::string_view f) {
    std::unique_lock lock(mutex);
    if (!armed || f != folder) return;
    armed = false;
    parked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
};

class GatedStorage final : public Storage {
 public:
  GatedStorage(std::unique_ptr<Storage> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  std::unique_ptr<Storage> clone() const override {
    return std::make_unique<GatedStorage>(inner_->clone(), gate_);
  }
  Result<std::vector<Entry>> list(std::string_view folder) const override {
    auto r = inner_->list(folder);
    gate_->pass(folder);
    return r;
  }
  Result<std::uint64_t> download(std::string_view p, const std::string& local) const override {
    return inner_->download(p, local);
  }
  Result<void> upload(std::string_view p, const std::string& local, std::stop_token stop,
                      backend::Existing existing) const override {
    return inner_->upload(p, local, std::move(stop), existing);
  }
  Result<void> copy(std::string_view from, std::string_view to) const override {
    return inner_->copy(from, to);
  }
  Result<void> mkdir(std::string_view p) const override { return inner_->mkdir(p); }
  Result<void> remove(std::string_view p, bool is_dir) const override {
    return inner_->remove(p, is_dir);
  }

 private:
  std::unique_ptr<Storage> inner_;
  std::shared_ptr<Gate> gate_;
};

// A drive over a fake provider holding /docs (with the file old and the
// folder d), /src/a and /other, with temporary files in a private TMPDIR.
struct Rig {
  Rig() {
    fake.add_dir("/docs");
    fake.add_dir("/docs/d");
    fake.add_file("/docs/old", "old");
    fake.add_dir("/src");
    fake.add_file("/src/a", "abc");
    fake.add_dir("/other");
  }

  // Lists `folder` on another thread, parks that listing once the provider
  // has answered it, runs `change`, then lets the listing finish.
  void change_during_listing(const std::string& folder, const std::function<void()>& change) {
    gate->arm(folder);
    auto listing = std::async(std::launch::async, [&] { return fs->read_dir(folder); });
    gate->wait_parked();
    change();
    gate->release();
    ASSERT_TRUE(listing.get());
  }

  std::size_t pending() {
    std::lock_guard lock(fs->state().listings_mutex);
    return fs->state().pending_listings.size();
  }

  test::TempDir tmp;
  test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  FakeStorage fake;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  MonoTime now = MonoTime{} + std::chrono::hours(1);  // fixed: nothing ages
  std::shared_ptr<CloudFs> fs = std::make_shared<CloudFs>(
      std::make_unique<GatedStorage>(std::make_unique<FakeStorage>(fake.shared()), gate),
      StateOptions{[this] { return now; }, [] { return std::uint32_t{512}; }});
};

void save(CloudFs& fs, const std::string& path, std::string_view content) {
  auto file = fs.open(path, dav::OpenOptions{.write = true, .truncate = true, .create = true});
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write(content));
  ASSERT_TRUE((*file)->flush());
}

TEST(DavfsRace, ChangeDuringAListingIsSeenNextThoughTheListingPredatesIt) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> change;
    const char* name_in_docs;          // looked up in /docs afterwards
    std::optional<std::uint64_t> len;  // expected length; none: not found
    bool dir = false;
  };
  const Case cases[] = {
      {"create folder", [](Rig& r) { ASSERT_TRUE(r.fs->create_dir("/docs/new")); }, "new", 0,
       true},
      {"save file", [](Rig& r) { save(*r.fs, "/docs/f", "hello"); }, "f", 5},
      {"remove file", [](Rig& r) { ASSERT_TRUE(r.fs->remove_file("/docs/old")); }, "old",
       std::nullopt},
      {"remove folder", [](Rig& r) { ASSERT_TRUE(r.fs->remove_dir("/docs/d")); }, "d",
       std::nullopt},
      {"copy into it", [](Rig& r) { ASSERT_TRUE(r.fs->copy("/src/a", "/docs/a")); }, "a", 3},
      // A rename empties the whole cache, listings on their way included.
      {"rename into it", [](Rig& r) { ASSERT_TRUE(r.fs->rename("/src/a", "/docs/b")); }, "b",
       3},
      // The memory guard empties the cache after a change behind the drive's back.
      {"memory guard",
       [](Rig& r) {
         {
           std::lock_guard lock(r.fake.shared()->mutex);
           r.fake.shared()->tree.erase("/docs/old");
         }
         drop_listings(r.fs->state());
       },
       "old", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.change_during_listing("/docs", [&] { c.change(rig); });
    EXPECT_EQ(rig.pending(), 0u);

    auto m = rig.fs->metadata(std::string("/docs/") + c.name_in_docs);
    if (!c.len) {
      EXPECT_EQ(m, std::unexpected(FsError::not_found));
    } else if (!m) {
      ADD_FAILURE() << "not there: " << dav::to_string(m.error());
    } else {
      EXPECT_EQ(m->len, *c.len);
      EXPECT_EQ(m->is_dir, c.dir);
    }
    auto entries = rig.fs->read_dir("/docs");
    ASSERT_TRUE(entries);
    bool listed = std::any_of(entries->begin(), entries->end(),
                              [&](const dav::DirEntry& e) { return e.name == c.name_in_docs; });
    EXPECT_EQ(listed, c.len.has_value());
  }
}

TEST(DavfsRace, ListingIsStillCachedWhenNoChangeTouchedItsFolder) {
  Rig rig;
  rig.change_during_listing("/docs", [&] { ASSERT_TRUE(rig.fs->create_dir("/other/x")); });
  rig.fake.take_calls();
  ASSERT_TRUE(rig.fs->read_dir("/docs"));
  ASSERT_TRUE(rig.fs->metadata("/docs/old"));
  EXPECT_TRUE(rig.fake.take_calls().empty());
}

TEST(DavfsRace, RemovedFolderTakesTheListingsBelowItAlong) {
  Rig rig;
  rig.fake.add_dir("/docs/d/e");
  rig.fake.add_file("/docs/d/e/f", "f");
  rig.fake.add_dir("/docs/d/e/g");
  rig.fake.add_file("/docs/d/e/g/x", "x");
  rig.fake.add_dir("/docs/dd");
  ASSERT_TRUE(rig.fs->metadata("/docs/d/e/f"));  // caches /docs/d/e
  ASSERT_TRUE(rig.fs->read_dir("/docs/dd"));
  // A listing of /docs/d/e/g is on its way while /docs/d goes.
  rig.change_during_listing("/docs/d/e/g", [&] { ASSERT_TRUE(rig.fs->remove_dir("/docs/d")); });
  EXPECT_EQ(rig.fs->metadata("/docs/d/e/f"), std::unexpected(FsError::not_found));
  EXPECT_EQ(rig.fs->metadata("/docs/d/e/g/x"), std::unexpected(FsError::not_found));
  // A folder whose name only begins the same keeps its listing.
  rig.fake.take_calls();
  ASSERT_TRUE(rig.fs->read_dir("/docs/dd"));
  EXPECT_TRUE(rig.fake.take_calls().empty());
}

TEST(DavfsRace, FailedListingLeavesNothingPending) {
  Rig rig;
  rig.fake.fail("list /docs", Error::webdav(500, "boom"));
  EXPECT_FALSE(rig.fs->read_dir("/docs"));
  EXPECT_EQ(rig.pending(), 0u);
}

}  // namespace
}  // namespace vellora::davfs
