// The order of a file's upload, rename, save and removal, and what a stop
// or a refusal leaves, through real system calls on a mounted drive. The
// uploads can be held at a gate that sends them to the file's place as it
// was when the upload started (as a PUT to a path does; a making, as the
// extension's, never over a file there), so an upload that lands after a
// rename or a save shows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/fuse/recovery.h"
#include "platform/fuse/write_back.h"
#include "support/forwarding_extension.h"
#include "support/presented_drive.h"

namespace vellora::test {
namespace {

using namespace platform::fp;

// Delegates to the recording fake; while closed, uploads (creates and
// modifies with contents) wait and are then sent to the place they named.
class GatedExtension final : public ForwardingExtension {
 public:
  explicit GatedExtension(std::shared_ptr<FakeExtension> inner) : ForwardingExtension(std::move(inner)) {}
  ~GatedExtension() override {
    open(false);
    for (auto& t : threads_) t.join();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Lets the waiting uploads go, the newest first when asked, one at a time.
  void open(bool newest_first) {
    std::lock_guard lock(mu_);
    closed_ = false;
    order_ = waiting_;
    if (newest_first) std::reverse(order_.begin(), order_.end());
    cv_.notify_all();
  }
  bool wait_for_waiting(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_.size() >= n; });
  }
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }
  // The next upload let go lands, and its answer is lost on the way back:
  // the host hears that the server could not be reached.
  void lose_next_answer() {
    std::lock_guard lock(mu_);
    lose_answer_ = true;
  }

  std::shared_ptr<Progress> create_item(const ItemTemplate& t, ItemFields fields,
                                        const std::optional<fs::path>& contents, CreateItemOptions o,
                                        ChangeCompletion done) override {
    if (!contents || !is_closed()) return inner_->create_item(t, fields, contents, o, std::move(done));
    gated(t.parent_identifier, t.filename, *contents, true, std::move(done));
    return std::make_shared<Progress>(1);
  }
  std::shared_ptr<Progress> modify_item(const Item& item, const ItemVersion& base, ItemFields changed,
                                        const std::optional<fs::path>& contents, ModifyItemOptions o,
                                        ChangeCompletion done) override {
    if (!contents || !(changed & kFieldContents) || !is_closed())
      return inner_->modify_item(item, base, changed, contents, o, std::move(done));
    gated(item.parent_identifier, item.filename, *contents, false, std::move(done));
    return std::make_shared<Progress>(1);
  }

 private:
  bool is_closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The upload waits with its contents as they are now, then writes them to
  // the place it named: over what is there, or as a new file (a making
  // only so).
  void gated(const ItemIdentifier& parent, const std::string& name, const fs::path& contents, bool create,
             ChangeCompletion done) {
    const std::string bytes = test::read_file(contents);
    std::lock_guard lock(mu_);
    const int ticket = ++tickets_;
    waiting_.push_back(ticket);
    cv_.notify_all();
    threads_.emplace_back([this, ticket, parent, name, bytes, create, done] {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !closed_ && (order_.empty() || order_.front() == ticket); });
      lock.unlock();
      const fs::path file = scratch_.path() / std::to_string(ticket);
      test::write_file(file, bytes);
      std::optional<Item> there;
      for (const auto& i : list(parent))
        if (i.filename == name) there = i;
      auto finish = [this, ticket, done](std::optional<Item> item, ItemFields f, bool again,
                                         std::optional<Error> e) {
        {
          std::lock_guard lock(mu_);
          std::erase(waiting_, ticket);
          std::erase(order_, ticket);
          if (std::exchange(lose_answer_, false)) {
            item.reset();
            e = Error{ErrorDomain::file_provider, kErrorServerUnreachable};
          }
          cv_.notify_all();
        }
        done(std::move(item), f, again, e);
      };
      if (there && !create) {
        inner_->modify_item(*there, there->version, kFieldContents, file, 0, finish);
      } else {
        ItemTemplate t;
        t.identifier = "gate-" + std::to_string(ticket);
        t.parent_identifier = parent;
        t.filename = name;
        inner_->create_item(t, kFieldContents | kFieldFilename, file, 0, finish);
      }
    });
  }
  std::vector<Item> list(const ItemIdentifier& parent) {
    struct Collect final : EnumerationObserver {
      std::vector<Item> items;
      std::optional<std::string> next;
      void did_enumerate_items(std::vector<Item> i) override {
        for (auto& x : i) items.push_back(std::move(x));
      }
      void finish_enumerating_up_to_page(std::optional<std::string> n) override { next = std::move(n); }
      void finish_enumerating_with_error(Error) override {}
    };
    auto e = inner_->enumerator(parent);
    auto c = std::make_shared<Collect>();
    std::string page = initial_page();
    for (int i = 0; i < 1000; ++i) {
      c->next.reset();
      e->enumerate_items(c, page);
      if (!c->next) break;
      page = *c->next;
    }
    return c->items;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool lose_answer_ = false;
  int tickets_ = 0;
  std::vector<int> waiting_, order_;
  std::vector<std::thread> threads_;
  test::TempDir scratch_;
};

class WriteOrder : public Presented {
 protected:
  void SetUp() override {
    options = [this](PresenterOptions& o) { o.recovery_root = dir.path() / "Recovered"; };
    Presented::SetUp();
  }
  // Mounted again over the gate.
  void mount_gated() {
    presenter->stop();
    presenter.reset();
    gate = std::make_shared<GatedExtension>(ext);
    PresenterOptions o;
    o.folder = dir.path() / "Drive";
    o.replica_dir = dir.path() / "replicas";
    o.entry_lifetime = 3600s;
    o.listing_lifetime = 3600s;
    o.upload_retry = 50ms;
    o.upload_delay = 0ms;
    options(o);
    auto started = Presenter::start({"dom", "Work"}, gate, o);
    ASSERT_TRUE(started) << started.error();
    presenter = std::move(*started);
  }
  fs::path recovered(const std::string& rel) const { return dir.path() / "Recovered" / "Work" / rel; }
  bool settled() {
    return until([&] { return presenter->counts().pending_uploads == 0; });
  }

  std::shared_ptr<GatedExtension> gate;
};

TEST_F(WriteOrder, ARenameDuringAnUploadEndsWithTheNewBytesUnderTheNewName) {
  mount_gated();
  gate->close();
  test::write_file(at("a.txt"), "new bytes");
  ASSERT_TRUE(gate->wait_for_waiting(1));
  std::thread mv([&] { EXPECT_EQ(errno_after(::rename(at("a.txt").c_str(), at("g.txt").c_str())), 0); });
  gate->open(false);
  mv.join();
  ASSERT_TRUE(settled());
  EXPECT_EQ(ext->contents_of(kRoot, "g.txt"), "new bytes");
  EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), std::nullopt);
  EXPECT_EQ(test::read_file(at("g.txt")), "new bytes");
}

TEST_F(WriteOrder, AnEditorsSaveDuringTheLastUploadWins) {
  mount_gated();
  gate->close();
  test::write_file(at("a.txt"), "second");
  ASSERT_TRUE(gate->wait_for_waiting(1));
  // The save: a temporary file, renamed over the file being sent.
  test::write_file(at(".a.txt.tmp"), "third, the save");
  std::atomic<bool> saved = false;
  std::thread save([&] {
    EXPECT_EQ(errno_after(::rename(at(".a.txt.tmp").c_str(), at("a.txt").c_str())), 0);
    saved = true;
  });
  // Where the save's upload does not wait for the one in flight, it is at
  // the gate too by now; the newest goes first, so the older would land last.
  until([&] { return saved || gate->waiting() >= 2; });
  gate->open(true);
  save.join();
  ASSERT_TRUE(settled());
  EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), "third, the save");
  EXPECT_EQ(ext->contents_of(kRoot, ".a.txt.tmp"), std::nullopt);
  EXPECT_EQ(test::read_file(at("a.txt")), "third, the save");
}

TEST_F(WriteOrder, ARemovalDuringAnUploadLeavesNothingBehind) {
  mount_gated();
  gate->close();
  test::write_file(at("b.txt"), "going");
  ASSERT_TRUE(gate->wait_for_waiting(1));
  std::thread rm([&] { EXPECT_EQ(errno_after(::unlink(at("b.txt").c_str())), 0); });
  gate->open(false);
  rm.join();
  ASSERT_TRUE(settled());
  EXPECT_EQ(ext->contents_of(kRoot, "b.txt"), std::nullopt);
}

TEST_F(WriteOrder, AReadersCloseSendsNothingWhileAWriterHasTheFile) {
  int writer = ::open(at("a.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, " one", 4), 4);
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha one");  // a reader opens and closes
  ASSERT_EQ(::write(writer, " two", 4), 4);
  // Another file's close and upload go by meanwhile.
  test::write_file(at("b.txt"), "other");
  ASSERT_TRUE(ext->wait_for_contents(kRoot, "b.txt", "other"));
  // b.txt's upload done: a.txt alone is pending, and was never sent.
  ASSERT_TRUE(until([&] { return presenter->counts().pending_uploads == 1; }));
  EXPECT_EQ(count_calls("modify a.txt contents"), 0);
  ASSERT_EQ(::close(writer), 0);
  EXPECT_TRUE(ext->wait_for_contents(kRoot, "a.txt", "alpha one two"));
  EXPECT_EQ(count_calls("modify a.txt contents"), 1);
}

TEST_F(WriteOrder, ACopyStillOpenWhenTheDriveStoppedIsKeptAsideNeverSent) {
  struct Case {
    const char* what;
    std::string written;
  };
  for (const Case& c : {Case{"opened with O_TRUNC and nothing written", ""}, Case{"half written", "half"}}) {
    SCOPED_TRACE(c.what);
    int fd = ::open(at("a.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    if (!c.written.empty()) { ASSERT_EQ(::write(fd, c.written.data(), c.written.size()), 4); }
    // The host goes while the program still writes (as a kill does).
    presenter->stop();
    presenter.reset();
    ::close(fd);
    ext->take_calls();
    mount();
    EXPECT_EQ(test::read_file(recovered("a.txt")), c.written);
    EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), "alpha");
    EXPECT_EQ(test::read_file(at("a.txt")), "alpha");
    EXPECT_EQ(count_calls("modify a.txt contents"), 0);
    EXPECT_EQ(presenter->counts().pending_uploads, 0u);
    fs::remove(recovered("a.txt"));
  }
}

// close() returns once the kernel's flush is answered; the release that
// tells the host the last descriptor went follows in the background, and a
// kill may come before it (a busy machine lost a copied file so). Here a
// duplicate of the descriptor holds the release back.
TEST_F(WriteOrder, AFileClosedBeforeTheDriveStoppedIsSentThoughItsReleaseNeverCame) {
  struct Case {
    const char* what;
    const char* name;
    int flags;
    std::string written;
    std::string closed;  // the file after the close
    std::string again;   // written through the duplicate after the close
  };
  const Case cases[] = {
      {"a new file", "new.txt", O_WRONLY | O_CREAT | O_EXCL, "fresh", "fresh", ""},
      {"overwritten in place", "a.txt", O_WRONLY, "ALP", "ALPha", ""},
      {"appended to", "b.txt", O_WRONLY | O_APPEND, "??", "bravo!??", ""},
      // Written again after the close: a state no program closed, kept aside.
      {"written again through the duplicate", "c.txt", O_RDWR | O_CREAT | O_EXCL, "one", "one", " two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = ext->contents_of(kRoot, c.name);
    const int fd = ::open(at(c.name).c_str(), c.flags, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    const int dup = ::dup(fd);
    ASSERT_GE(dup, 0);
    ASSERT_EQ(::close(fd), 0);
    if (!c.again.empty()) {
      ASSERT_EQ(::write(dup, c.again.data(), c.again.size()), static_cast<ssize_t>(c.again.size()));
    }
    // The host goes before the release (as a kill does).
    presenter->stop();
    presenter.reset();
    ::close(dup);
    ext->take_calls();
    mount();
    if (c.again.empty()) {
      EXPECT_TRUE(ext->wait_for_contents(kRoot, c.name, c.closed));
      EXPECT_FALSE(fs::exists(recovered(c.name)));
    } else {
      EXPECT_EQ(test::read_file(recovered(c.name)), c.closed + c.again);
      EXPECT_EQ(ext->contents_of(kRoot, c.name), before);
    }
    ASSERT_TRUE(settled());
  }
}

// The drive found the name free and its making of the file is under way.
// When the name turns out taken, the file there is another client's unless
// it holds what this making sent (one that landed, its answer lost): theirs
// stays whole and ours goes to the recovery folder with its notice; our own
// is never taken for theirs.
TEST_F(WriteOrder, AMakingWhoseNameIsTakenMeanwhileNeverWritesOverAnotherClientsFile) {
  std::vector<platform::fp::fuse::RecoveredFile> notices;
  std::mutex notices_mu;
  platform::fp::fuse::set_recovery_listener([&](const platform::fp::fuse::RecoveredFile& f) {
    std::lock_guard lock(notices_mu);
    notices.push_back(f);
  });
  struct Unlisten {
    ~Unlisten() { platform::fp::fuse::set_recovery_listener(nullptr); }
  } unlisten;
  struct Case {
    const char* what;
    bool theirs;  // another client made a file there; else our making landed unheard
    const char* name;
  };
  mount_gated();
  for (const Case& c : {Case{"another client's file", true, "report.txt"},
                        Case{"our own making, its answer lost", false, "mine.txt"}}) {
    SCOPED_TRACE(c.what);
    gate->close();
    test::write_file(at(c.name), "ours, closed here");
    ASSERT_TRUE(gate->wait_for_waiting(1));
    if (c.theirs)
      ext->put_file_behind(kRoot, c.name, "theirs");
    else
      gate->lose_next_answer();
    gate->open(false);
    ASSERT_TRUE(settled());
    std::lock_guard lock(notices_mu);
    if (c.theirs) {
      EXPECT_EQ(ext->contents_of(kRoot, c.name), "theirs");
      EXPECT_EQ(test::read_file(recovered(c.name)), "ours, closed here");
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].path, c.name);
      EXPECT_EQ(notices[0].saved, recovered(c.name));
      EXPECT_EQ(notices[0].reason, platform::fp::fuse::reaction_to(EEXIST).reason);
      // The drive shows their file there (once the kernel hears of it).
      EXPECT_TRUE(names_in(at("")).contains(c.name));
      change_pass();
      EXPECT_EQ(test::read_file(at(c.name)), "theirs");
    } else {
      EXPECT_EQ(ext->contents_of(kRoot, c.name), "ours, closed here");
      EXPECT_FALSE(fs::exists(recovered(c.name)));
      EXPECT_EQ(notices.size(), 1u);
      EXPECT_EQ(test::read_file(at(c.name)), "ours, closed here");
      // Made again, found taken, and known as ours by what it holds.
      EXPECT_EQ(count_calls(std::string("create ") + c.name), 2);
    }
  }
}

TEST_F(WriteOrder, AnUploadThatWillNotHealGoesToTheRecoveryFolder) {
  // The folder is gone at the origin: every try answers "no such item"; the
  // second finds the folder by its place first.
  ext->fail("create", Error{ErrorDomain::file_provider, kErrorNoSuchItem});
  test::write_file(at("Docs/new.txt"), "words");
  ASSERT_TRUE(until([&] { return fs::exists(recovered("Docs/new.txt")); }));
  EXPECT_EQ(test::read_file(recovered("Docs/new.txt")), "words");
  EXPECT_EQ(count_calls("create new.txt"), platform::fp::fuse::reaction_to(ENOENT).tries);
  ASSERT_TRUE(settled());
  EXPECT_FALSE(names_in(at("Docs")).contains("new.txt"));
  // Nothing of it is left to send at the next start.
  presenter->stop();
  presenter.reset();
  ext->fail("create", std::nullopt);
  ext->take_calls();
  mount();
  EXPECT_FALSE(has_call("create new.txt"));
}

}  // namespace
}  // namespace vellora::test
