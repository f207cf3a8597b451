// A file's life across the transitions no single call owns: a writer that
// opens while the file's upload reads it, a rename over a file whose
// contents are unsent, a copy given up to the recovery folder, a kill in
// the middle of a rename. Through real system calls on a mounted drive,
// over the recording fake; a kill is what the store held at that moment,
// taken up by a new mount.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/fuse/left_at_origin.h"
#include "platform/fuse/recovery.h"
#include "platform/fuse/write_back.h"
#include "support/presented_drive.h"
#include "support/reading_gate.h"

namespace vellora::test {
namespace {

using namespace platform::fp;

// Delegates to the recording fake; a rename of the item named `held` waits
// until let go, then goes to the fake (which may refuse it by then).
class HeldMoves final : public ForwardingExtension {
 public:
  HeldMoves(std::shared_ptr<FakeExtension> fake, std::string held)
      : ForwardingExtension(fake), fake_(std::move(fake)), held_(std::move(held)) {}
  ~HeldMoves() override {
    let_go();
    for (auto& t : threads_) t.join();
  }
  bool wait_for_waiting() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_; });
  }
  void let_go() {
    std::lock_guard lock(mu_);
    held_.clear();
    cv_.notify_all();
  }

  std::shared_ptr<Progress> modify_item(const Item& item, const ItemVersion& base, ItemFields changed,
                                        const std::optional<fs::path>& contents, ModifyItemOptions o,
                                        ChangeCompletion done) override {
    std::lock_guard lock(mu_);
    if (held_.empty() || !(changed & kFieldFilename) || fake_->item_now(item.identifier).filename != held_)
      return inner_->modify_item(item, base, changed, contents, o, std::move(done));
    threads_.emplace_back([=, this] {
      std::unique_lock lock(mu_);
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return held_.empty(); });
      lock.unlock();
      inner_->modify_item(item, base, changed, contents, o, done);
    });
    return std::make_shared<Progress>(1);
  }

 private:
  std::shared_ptr<FakeExtension> fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string held_;
  bool waiting_ = false;
  std::vector<std::thread> threads_;
};

class ItemLife : public Presented {
 protected:
  void SetUp() override {
    options = [this](PresenterOptions& o) { o.recovery_root = dir.path() / "Recovered"; };
    Presented::SetUp();
  }
  // Mounted again, over `over` (the fake itself when none).
  void remount(std::shared_ptr<ReplicatedExtension> over = nullptr) {
    if (presenter) presenter->stop();
    presenter.reset();
    PresenterOptions o;
    o.folder = dir.path() / "Drive";
    o.replica_dir = dir.path() / "replicas";
    o.entry_lifetime = 3600s;
    o.listing_lifetime = 3600s;
    o.upload_retry = 50ms;
    o.upload_delay = 0ms;
    options(o);
    auto started = Presenter::start({"dom", "Work"}, over ? over : ext, o);
    ASSERT_TRUE(started) << started.error();
    presenter = std::move(*started);
  }
  void mount_gated() {
    gate = std::make_shared<ReadingGate>(ext);
    remount(gate);
  }
  // What a kill leaves: the store as it is now, put back under a new mount.
  void snapshot_store() {
    fs::remove_all(dir.path() / "killed");
    fs::copy(dir.path() / "replicas", dir.path() / "killed", fs::copy_options::recursive);
  }
  void restart_from_snapshot() {
    if (presenter) presenter->stop();
    presenter.reset();
    fs::remove_all(dir.path() / "replicas");
    fs::rename(dir.path() / "killed", dir.path() / "replicas");
    remount();
  }
  fs::path recovered(const std::string& rel) const { return dir.path() / "Recovered" / "Work" / rel; }
  bool settled() {
    return until([&] { return presenter->counts().pending_uploads == 0; });
  }

  std::shared_ptr<ReadingGate> gate;
};

// A file closed as `first`; while its upload has read half of it, another
// program opens it for writing and changes it. The upload sends what was
// closed, never a mix; the second program's contents go once it closes.
TEST_F(ItemLife, AWriterOpeningDuringAnUploadNeverChangesWhatItSends) {
  struct Case {
    const char* what;
    std::string first;
    int flags;
    off_t at;
    std::string written;
  };
  const std::string big(4 << 20, 'A');
  const Case cases[] = {
      {"a write in place", std::string(20, 'A'), O_WRONLY, 10, std::string(10, 'B')},
      {"the last MiB of a large file overwritten", big, O_WRONLY, (3 << 20), std::string(1 << 20, 'B')},
      {"opened with O_TRUNC", std::string(20, 'A'), O_WRONLY | O_TRUNC, 0, "short"},
      {"appended to", std::string(20, 'A'), O_WRONLY | O_APPEND, 0, "tail"},
  };
  mount_gated();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = at("a.txt");
    const std::size_t answered = gate->answered(), sent = gate->sent().size();
    gate->close();
    test::write_file(file, c.first);
    ASSERT_TRUE(gate->wait_for_half_read(1));
    int fd = ::open(file.c_str(), c.flags);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, c.written.data(), c.written.size(), c.at), static_cast<ssize_t>(c.written.size()));
    std::string expected = (c.flags & O_TRUNC) ? std::string() : c.first;
    if (c.flags & O_APPEND)
      expected += c.written;
    else
      expected.replace(static_cast<std::size_t>(c.at), c.written.size(), c.written);
    // The program reads what it wrote.
    EXPECT_EQ(test::read_file(file), expected);
    gate->open();
    ASSERT_TRUE(gate->wait_for_answered(answered + 1));
    // Still open: nothing of the second program's goes yet.
    ASSERT_EQ(gate->sent().size(), sent + 1);
    ASSERT_TRUE(gate->sent().back().second == c.first) << "the origin received a state no program closed";
    ASSERT_TRUE(ext->wait_for_contents(kRoot, "a.txt", c.first));
    ASSERT_EQ(::close(fd), 0);
    ASSERT_TRUE(ext->wait_for_contents(kRoot, "a.txt", expected));
    ASSERT_TRUE(settled());
    const auto bodies = gate->sent();
    for (std::size_t i = sent; i < bodies.size(); ++i)
      EXPECT_TRUE(bodies[i].second == c.first || bodies[i].second == expected) << "a mix reached the origin";
    EXPECT_EQ(test::read_file(file), expected);
    // The copy the upload read is not left behind.
    EXPECT_TRUE(until([&] { return fs::is_empty(dir.path() / "replicas" / "work"); }));
  }
}

// The host killed while the second writer still has the file: the origin
// keeps what was closed; the writer's copy is kept aside, never sent.
TEST_F(ItemLife, AKillWithTheDivertedWriterOpenSendsOnlyWhatWasClosed) {
  mount_gated();
  gate->close();
  test::write_file(at("a.txt"), std::string(20, 'A'));
  ASSERT_TRUE(gate->wait_for_half_read(1));
  int fd = ::open(at("a.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(fd, "BBBBBBBBBB", 10, 10), 10);
  // Killed before the upload's answer: the store as it is now.
  snapshot_store();
  const Item at_kill = ext->item_now("a");
  const std::string was = *ext->contents_of(kRoot, "a.txt");
  gate->open();
  ASSERT_TRUE(gate->wait_for_answered(1));
  presenter->stop();
  presenter.reset();
  ::close(fd);
  ext->restore(at_kill, was);  // the origin as it was at the kill
  restart_from_snapshot();
  ASSERT_TRUE(settled());
  EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), std::string(20, 'A'));
  EXPECT_EQ(test::read_file(recovered("a.txt")), std::string(10, 'A') + std::string(10, 'B'));
}

// An fsync whose upload keeps failing, more written, the file closed, and
// while the retry reads it another program opens it with O_TRUNC: the
// retries send what the fsync or the close left, never the new writer's
// copy, though the fsync has still not landed.
TEST_F(ItemLife, ARetryForAnUnlandedFsyncNeverSendsAWriterThatCameAfterTheClose) {
  mount_gated();
  const fs::path file = at("a.txt");
  ext->fail("modify", Error{ErrorDomain::file_provider, kErrorServerUnreachable});
  int a = ::open(file.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(a, 0) << std::strerror(errno);
  ASSERT_EQ(::write(a, "closed", 6), 6);
  EXPECT_NE(::fsync(a), 0);
  ASSERT_EQ(::write(a, " and more", 9), 9);
  gate->close();
  ASSERT_EQ(::close(a), 0);
  ASSERT_TRUE(gate->wait_for_half_read(1));
  int b = ::open(file.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(b, 0) << std::strerror(errno);
  ASSERT_EQ(::write(b, "new", 3), 3);
  const std::size_t answered = gate->answered();
  gate->open();
  ASSERT_TRUE(gate->wait_for_answered(answered + 3));
  ext->fail("modify", std::nullopt);
  ASSERT_TRUE(ext->wait_for_contents(kRoot, "a.txt", "closed and more"));
  for (const auto& [name, body] : gate->sent())
    EXPECT_TRUE(body == "closed" || body == "closed and more") << "sent \"" << body << "\", which no program closed";
  ASSERT_EQ(::close(b), 0);
  ASSERT_TRUE(ext->wait_for_contents(kRoot, "a.txt", "new"));
  ASSERT_TRUE(settled());
}

// Origin a.txt="alpha", b.txt="bravo!"; a.txt written and closed, its
// upload not yet sent; `mv b.txt a.txt`; the host killed while the removal
// of b.txt at the origin waits for its answer. b.txt's contents stand at
// a.txt and are never overwritten by a.txt's older unsent ones.
TEST_F(ItemLife, ARenameOverAFileWithUnsentContentsNeverLosesTheMovedFile) {
  options = [this](PresenterOptions& o) {
    o.recovery_root = dir.path() / "Recovered";
    o.upload_delay = 3600s;  // a.txt's upload stays pending
  };
  remount();
  EXPECT_EQ(test::read_file(at("b.txt")), "bravo!");  // its contents here
  test::write_file(at("a.txt"), "v2");
  ASSERT_EQ(presenter->counts().pending_uploads, 1u);
  ext->hold_delete_of("b");
  int moved = -1;
  std::thread mv([&] { moved = errno_after(::rename(at("b.txt").c_str(), at("a.txt").c_str())); });
  const bool held = ext->wait_for_waiting(1);
  snapshot_store();
  ext->release_held();
  mv.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(moved, 0) << std::strerror(moved);
  options = [this](PresenterOptions& o) { o.recovery_root = dir.path() / "Recovered"; };
  restart_from_snapshot();
  ASSERT_TRUE(settled());
  EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), "bravo!");
  EXPECT_EQ(ext->contents_of(kRoot, "b.txt"), std::nullopt);
  EXPECT_EQ(test::read_file(at("a.txt")), "bravo!");
}

// A new file closed and not yet sent, opened again by a writer (which
// writes a copy of its own), renamed over an origin file: what was closed
// stands for the name, so the rename is a save over that file (which keeps
// its identity), never its removal first. Killed then, the next start
// sends what was closed under the name and keeps the writer's copy for the
// user; the origin's file is never left without contents.
TEST_F(ItemLife, ANewFileAWriterReopenedRenamedOverAFileIsASaveOverIt) {
  struct Case {
    const char* what;
    std::string target, id;
    int flags;
    std::string kept;  // the writer's copy after it wrote "DR" at the start
    bool early = false;  // reopened before the release of the close came
  };
  const Case cases[] = {
      {"reopened with O_TRUNC", "a.txt", "a", O_WRONLY | O_TRUNC, "DR"},
      {"reopened in place", "b.txt", "b", O_WRONLY, "DRved"},
      {"reopened in place before the release", "name with spaces é.txt", "c", O_WRONLY, "DRved", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    options = [this](PresenterOptions& o) {
      o.recovery_root = dir.path() / "Recovered";
      o.upload_delay = 3600s;  // nothing is sent before the kill
    };
    remount();
    const std::string tmp = "." + c.target + ".tmp";
    int held = -1;  // a duplicate holds the release of the close back
    if (c.early) {
      const int first = ::open(at(tmp).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(first, 0) << std::strerror(errno);
      ASSERT_EQ(::write(first, "saved", 5), 5);
      held = ::dup(first);
      ASSERT_EQ(::close(first), 0);
    } else {
      test::write_file(at(tmp), "saved");
    }
    int fd = ::open(at(tmp).c_str(), c.flags);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, "DR", 2, 0), 2);
    ext->hold_delete_of(c.id);
    std::atomic<int> moved = -1;
    std::thread mv([&] { moved = errno_after(::rename(at(tmp).c_str(), at(c.target).c_str())); });
    // The host is killed as the rename returns, or while a removal of the
    // target it asked for waits.
    const bool ended = until([&] { return moved != -1 || ext->waiting() > 0; });
    const bool removing = ext->waiting() > 0;
    snapshot_store();
    ext->release_held();
    mv.join();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(removing) << "the replaced file was removed at the origin first";
    EXPECT_EQ(moved, 0) << std::strerror(moved);
    presenter->stop();
    presenter.reset();
    ::close(fd);
    if (held >= 0) ::close(held);
    options = [this](PresenterOptions& o) { o.recovery_root = dir.path() / "Recovered"; };
    restart_from_snapshot();
    ASSERT_TRUE(settled());
    EXPECT_EQ(ext->contents_of(kRoot, c.target), "saved");
    EXPECT_EQ(ext->contents_of(kRoot, tmp), std::nullopt);
    EXPECT_EQ(ext->id_at(kRoot, c.target), c.id);
    EXPECT_EQ(test::read_file(at(c.target)), "saved");
    EXPECT_TRUE(until([&] { return fs::exists(recovered(c.target)); }));
    EXPECT_EQ(test::read_file(recovered(c.target)), c.kept);
  }
}

// A local copy that leaves the drive leaves no trace in its folder: a file
// given up to the recovery folder, and a file not yet sent that an origin
// file was renamed over.
TEST_F(ItemLife, NoGhostOfAFileThatLeftTheDrive) {
  const Error gone{ErrorDomain::file_provider, kErrorNoSuchItem};
  ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0) << std::strerror(errno);
  ext->fail("create", gone);
  test::write_file(at("d/new.txt"), "words");
  ASSERT_TRUE(until([&] { return fs::exists(recovered("d/new.txt")); }));
  ASSERT_TRUE(settled());
  ext->fail("create", std::nullopt);
  EXPECT_FALSE(names_in(at("d")).contains("new.txt"));
  change_pass();
  EXPECT_FALSE(names_in(at("d")).contains("new.txt"));
  EXPECT_EQ(errno_after(::rmdir(at("d").c_str())), 0);
}

TEST_F(ItemLife, AnOriginFileRenamedOverAFileNotYetSentShowsItsOwnContents) {
  options = [this](PresenterOptions& o) {
    o.recovery_root = dir.path() / "Recovered";
    o.upload_delay = 3600s;  // new.txt is not sent
    o.entry_lifetime = 0s;   // every stat is a lookup here
  };
  remount();
  test::write_file(at("new.txt"), "");
  ASSERT_EQ(errno_after(::rename(at("a.txt").c_str(), at("new.txt").c_str())), 0);
  for (const bool pass : {false, true}) {
    SCOPED_TRACE(pass ? "after a change pass" : "at once");
    if (pass) {
      // Another client's file: the folder is listed again.
      ext->put_file_behind(kRoot, "other.txt", "x");
      change_pass();
    }
    struct stat st {};
    ASSERT_EQ(::stat(at("new.txt").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(test::read_file(at("new.txt")), "alpha");
    EXPECT_FALSE(names_in(at("")).contains("a.txt"));
  }
  EXPECT_EQ(ext->contents_of(kRoot, "new.txt"), "alpha");
  EXPECT_EQ(count_calls("create new.txt"), 0);
}

// `mv a.txt b.txt` over an origin file while a reader has a.txt open (so
// the rename is not one replacing move): b.txt steps aside at the origin,
// then a.txt moves. The host killed between the steps (the aside not put
// back), or before the aside is removed: the next start puts b.txt back, or
// removes it, and no aside name stays.
TEST_F(ItemLife, ARenameKilledAfterTheTargetSteppedAsideIsUndoneOrFinishedAtTheNextStart) {
  const Error refused{ErrorDomain::file_provider, kErrorServerUnreachable};
  auto no_aside = [&] {
    for (const auto& n : ext->names_in(kRoot))
      if (n.starts_with(".vellora-replaced-")) return false;
    return true;
  };
  {
    SCOPED_TRACE("killed before the move");
    auto held = std::make_shared<HeldMoves>(ext, "a.txt");
    remount(held);
    int reader = ::open(at("a.txt").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    int moved = -1;
    std::thread mv([&] { moved = errno_after(::rename(at("a.txt").c_str(), at("b.txt").c_str())); });
    ASSERT_TRUE(held->wait_for_waiting());
    ::close(reader);
    snapshot_store();
    // What a kill leaves at the origin: the move and the putting back never happen.
    ext->fail("move", refused);
    held->let_go();
    mv.join();
    EXPECT_NE(moved, 0);
    ASSERT_FALSE(no_aside());
    ext->fail("move", std::nullopt);
    restart_from_snapshot();
    ASSERT_TRUE(until(no_aside));
    EXPECT_EQ(ext->contents_of(kRoot, "b.txt"), "bravo!");
    EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), "alpha");
    EXPECT_EQ(test::read_file(at("b.txt")), "bravo!");
  }
  {
    SCOPED_TRACE("killed before the set-aside target went");
    const auto b = ext->id_at(kRoot, "b.txt");
    ASSERT_TRUE(b);
    ext->hold_delete_of(*b);
    int reader = ::open(at("a.txt").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    int moved = -1;
    std::thread mv([&] { moved = errno_after(::rename(at("a.txt").c_str(), at("b.txt").c_str())); });
    ASSERT_TRUE(ext->wait_for_waiting(1));
    ::close(reader);
    snapshot_store();
    ext->fail("delete", refused);
    ext->release_held();
    mv.join();
    EXPECT_EQ(moved, 0) << std::strerror(moved);
    ASSERT_TRUE(until([&] { return ext->waiting() == 0; }));  // the removal was refused
    ext->fail("delete", std::nullopt);
    restart_from_snapshot();
    ASSERT_TRUE(until(no_aside));
    EXPECT_EQ(ext->contents_of(kRoot, "b.txt"), "alpha");
    EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), std::nullopt);
  }
}

// `mv a.txt new.txt` over a file whose making the origin keeps refusing,
// and the move refused too: the rename fails and new.txt is as it was
// closed, still to be sent.
TEST_F(ItemLife, ARefusedRenameOverAFileNotYetSentKeepsIt) {
  const Error unreachable{ErrorDomain::file_provider, kErrorServerUnreachable};
  ext->fail("create", unreachable);
  test::write_file(at("new.txt"), "unsent");
  ASSERT_TRUE(until([&] { return has_call("create new.txt"); }));
  ext->fail("move", unreachable);
  EXPECT_NE(errno_after(::rename(at("a.txt").c_str(), at("new.txt").c_str())), 0);
  EXPECT_EQ(test::read_file(at("new.txt")), "unsent");
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha");
  ext->fail("move", std::nullopt);
  ext->fail("create", std::nullopt);
  ASSERT_TRUE(settled());
  EXPECT_EQ(ext->contents_of(kRoot, "new.txt"), "unsent");
  EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), "alpha");
}

// A target set aside by a rename is never listed nor found by name, also
// when a listing comes while its removal waits; a removal refused then is
// done at the next change pass that brings a change, not left for the
// next start.
TEST_F(ItemLife, ATargetSetAsideIsHiddenAndItsRefusedRemovalDoneAtTheNextChangePass) {
  const Error refused{ErrorDomain::file_provider, kErrorServerUnreachable};
  const auto b = ext->id_at(kRoot, "b.txt");
  ASSERT_TRUE(b);
  ext->hold_delete_of(*b);
  // A reader has a.txt open: the rename is no one replacing move.
  int reader = ::open(at("a.txt").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  EXPECT_EQ(errno_after(::rename(at("a.txt").c_str(), at("b.txt").c_str())), 0);
  ::close(reader);
  ASSERT_TRUE(ext->wait_for_waiting(1));
  auto asides = [&] {
    int n = 0;
    for (const auto& name : ext->names_in(kRoot)) n += name.starts_with(".vellora-replaced-");
    return n;
  };
  ASSERT_EQ(asides(), 1);
  // The origin lists the set-aside name now: a pass makes the folder listed again.
  change_pass();
  for (const auto& name : names_in(at("")))
    EXPECT_FALSE(name.starts_with(".vellora-replaced-")) << name;
  ext->fail("delete", refused);
  ext->release_held();
  ASSERT_TRUE(until([&] { return ext->waiting() == 0; }));
  ext->fail("delete", std::nullopt);
  ASSERT_EQ(asides(), 1);
  ext->put_file_behind(kRoot, "other.txt", "another client's");
  change_pass();
  EXPECT_TRUE(until([&] { return asides() == 0; }));
  EXPECT_EQ(ext->contents_of(kRoot, "b.txt"), "alpha");
  EXPECT_EQ(test::read_file(at("b.txt")), "alpha");
}

// `mv Docs/a.txt Docs/b.txt` while a reader has a.txt open: b.txt steps
// aside at the origin, then the move is refused and so is b.txt's putting
// back (moves stay refused until a test says otherwise).
class ItemLifeSetAside : public ItemLife {
 protected:
  // `while_held` runs once b.txt is aside and the move waits.
  void leave_b_aside(const std::function<void()>& while_held = {}) {
    ext->put_file("da", "docs", "a.txt", "alpha");
    ext->put_file("db", "docs", "b.txt", "bravo!");
    auto held = std::make_shared<HeldMoves>(ext, "a.txt");
    remount(held);
    int reader = ::open(at("Docs/a.txt").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    int moved = -1;
    std::thread mv([&] { moved = errno_after(::rename(at("Docs/a.txt").c_str(), at("Docs/b.txt").c_str())); });
    ASSERT_TRUE(held->wait_for_waiting());
    if (while_held) while_held();
    ext->fail("move", refused);
    held->let_go();
    mv.join();
    ::close(reader);
    EXPECT_NE(moved, 0);
    ASSERT_EQ(asides(), 1);
    ASSERT_EQ(put_backs(), 1);
  }
  int put_backs() {
    int n = 0;
    for (const auto& c : ext->calls()) n += c.starts_with("modify .vellora-replaced-") && c.ends_with(" name=b.txt");
    return n;
  }
  int asides() {
    int n = 0;
    for (const auto& name : ext->names_in("docs")) n += name.starts_with(".vellora-replaced-");
    return n;
  }
  // Change passes until `done` holds (one may find the last one's settling
  // still under way, and leave it to the next).
  bool passes_until(const std::function<bool()>& done) {
    return until([&] {
      if (done()) return true;
      ext->put_file_behind(kRoot, "other" + std::to_string(++passes) + ".txt", "another client's");
      presenter->changed(ext->change_pass("dom"));
      return done();
    });
  }
  int passes = 0;

  const Error refused{ErrorDomain::file_provider, kErrorServerUnreachable};
  const std::set<std::string> docs{"a.txt", "b.txt", "inside.txt"};
};

// b.txt is still the file at its name: listed and read there (also after a
// change pass lists the folder again), and after its folder is renamed (its
// putting back refused once more first) it is put back in the folder under
// its new name.
TEST_F(ItemLifeSetAside, AFileWhosePuttingBackWasRefusedShowsAtItsNameUntilPutBack) {
  ASSERT_NO_FATAL_FAILURE(leave_b_aside());
  EXPECT_EQ(names_in(at("Docs")), docs);
  EXPECT_EQ(test::read_file(at("Docs/b.txt")), "bravo!");
  {
    SCOPED_TRACE("listed again after a change pass, its putting back refused again");
    // A pass that brings a change settles what a rename left.
    ext->put_file_behind(kRoot, "other.txt", "another client's");
    change_pass();
    ASSERT_TRUE(until([&] { return put_backs() >= 2; }));
    EXPECT_EQ(names_in(at("Docs")), docs);
    EXPECT_EQ(test::read_file(at("Docs/b.txt")), "bravo!");
    ASSERT_EQ(asides(), 1);
  }
  {
    SCOPED_TRACE("its folder renamed");
    ext->fail("move", refused, 1);
    // A settling pass of the change pass may still be under way: the rename
    // settles once more whatever it did.
    const int before = put_backs();
    ASSERT_EQ(errno_after(::rename(at("Docs").c_str(), at("Moved").c_str())), 0) << std::strerror(errno);
    EXPECT_GT(put_backs(), before);
    ASSERT_EQ(asides(), 1);
    EXPECT_EQ(names_in(at("Moved")), docs);
    EXPECT_EQ(test::read_file(at("Moved/b.txt")), "bravo!");
    ext->fail("move", std::nullopt);
    ext->put_file_behind(kRoot, "another.txt", "another client's");
    change_pass();
    EXPECT_TRUE(until([&] { return asides() == 0; }));
    EXPECT_EQ(ext->contents_of("docs", "b.txt"), "bravo!");
    EXPECT_EQ(test::read_file(at("Moved/b.txt")), "bravo!");
  }
}

// Its folder renamed and the host killed once the origin moved the folder,
// before the drive heard: the next start puts b.txt back in the folder at
// its new place.
TEST_F(ItemLifeSetAside, AFileIsPutBackInItsFolderMovedByARenameAKillCutShort) {
  ASSERT_NO_FATAL_FAILURE(leave_b_aside());
  auto held = std::make_shared<HeldMoves>(ext, "Docs");
  remount(held);
  // The start's settling pass, refused.
  ASSERT_TRUE(until([&] { return put_backs() == 2; }));
  int moved = -1;
  std::thread mv([&] { moved = errno_after(::rename(at("Docs").c_str(), at("Moved").c_str())); });
  ASSERT_TRUE(held->wait_for_waiting());
  snapshot_store();
  ext->fail("move", std::nullopt);
  held->let_go();
  mv.join();
  EXPECT_EQ(moved, 0) << std::strerror(moved);
  ASSERT_EQ(asides(), 1);
  restart_from_snapshot();
  EXPECT_TRUE(until([&] { return asides() == 0; }));
  EXPECT_EQ(ext->contents_of("docs", "b.txt"), "bravo!");
  EXPECT_EQ(names_in(at("Moved")), docs);
  EXPECT_EQ(test::read_file(at("Moved/b.txt")), "bravo!");
}

// `mv moved.txt a.txt` while a writer has changed a.txt (so its contents
// are sent to a.txt), the removal of moved.txt refused; then the origin names
// moved.txt anew (as it does a file that left a folder's listing, here
// Docs/, whence it came). The next change pass still removes it: it is the
// moved file by its version and its contents, never another's.
TEST_F(ItemLife, AMovedFileLeftOverByARefusedRemovalGoesThoughNamedAnew) {
  const Error refused{ErrorDomain::file_provider, kErrorServerUnreachable};
  ASSERT_TRUE(names_in(at("Docs")).contains("inside.txt"));  // Docs/ is listed: the origin remembers it
  ASSERT_EQ(errno_after(::rename(at("Docs/inside.txt").c_str(), at("moved.txt").c_str())), 0);
  ASSERT_EQ(test::read_file(at("moved.txt")), "delta");  // its contents here
  const int writer = ::open(at("a.txt").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(writer, "x", 1, 0), 1);  // unsent: no one replacing move
  ext->fail("delete", refused);
  EXPECT_EQ(errno_after(::rename(at("moved.txt").c_str(), at("a.txt").c_str())), 0);
  ext->fail("delete", std::nullopt);
  ::close(writer);
  ASSERT_EQ(ext->contents_of(kRoot, "moved.txt"), "delta");  // left over
  const auto before = ext->id_at(kRoot, "moved.txt");
  change_pass();
  ASSERT_NE(ext->id_at(kRoot, "moved.txt").value_or(""), before.value_or("")) << "not named anew";
  EXPECT_TRUE(until([&] { return !ext->id_at(kRoot, "moved.txt"); }));
  EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), "delta");
  EXPECT_EQ(ext->id_at(kRoot, "a.txt"), "a");
  EXPECT_TRUE(until([&] { return !names_in(at("")).contains("moved.txt"); }));
  EXPECT_EQ(test::read_file(at("a.txt")), "delta");
}

// Another client made a file at b.txt meanwhile: b.txt set aside is never
// removed for it, nor hidden for ever. Its copy is kept in the recovery
// folder (told to the window), and only then goes from the origin; while
// the origin refuses its fetch, it stays there.
TEST_F(ItemLifeSetAside, AFileWhoseNameWasTakenIsKeptForTheUserBeforeItGoes) {
  std::vector<platform::fp::fuse::RecoveredFile> heard;
  std::mutex heard_mu;
  platform::fp::fuse::set_recovery_listener([&](const platform::fp::fuse::RecoveredFile& kept) {
    std::lock_guard lock(heard_mu);
    heard.push_back(kept);
  });
  std::vector<platform::fp::fuse::LeftAtOrigin> left;
  platform::fp::fuse::set_left_at_origin_listener([&](const platform::fp::fuse::LeftAtOrigin& l) {
    std::lock_guard lock(heard_mu);
    left.push_back(l);
  });
  struct Unlisten {
    ~Unlisten() {
      platform::fp::fuse::set_recovery_listener(nullptr);
      platform::fp::fuse::set_left_at_origin_listener(nullptr);
    }
  } unlisten;
  auto left_told = [&] {
    std::lock_guard lock(heard_mu);
    return left.size();
  };
  ASSERT_NO_FATAL_FAILURE(leave_b_aside());
  ext->put_file_behind("docs", "b.txt", "another client's");
  auto fetches = [&] {
    auto c = ext->calls();
    return std::count_if(c.begin(), c.end(),
                         [](const std::string& call) { return call.starts_with("fetch .vellora-replaced-"); });
  };
  {
    SCOPED_TRACE("its fetch refused");
    ext->fail("fetch", refused);
    // Refused on two passes: the window is told once.
    ASSERT_TRUE(passes_until([&] { return fetches() >= 2 && left_told() > 0; }));
    {
      std::lock_guard lock(heard_mu);
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].drive, "Work");
      EXPECT_EQ(left[0].path, "Docs/b.txt");
      EXPECT_TRUE(left[0].reason.starts_with("the server would not send it")) << left[0].reason;
      EXPECT_TRUE(left[0].hidden.starts_with(".vellora-replaced-")) << left[0].hidden;
      const auto names = ext->names_in("docs");
      EXPECT_EQ(std::count(names.begin(), names.end(), left[0].hidden), 1);
    }
    EXPECT_EQ(asides(), 1);
    EXPECT_FALSE(fs::exists(recovered("Docs/b.txt")));
    EXPECT_EQ(ext->contents_of("docs", "b.txt"), "another client's");
    ext->fail("fetch", std::nullopt);
  }
  // Kept, then its removal refused once: the next pass removes it without
  // keeping a second copy.
  ext->fail("delete", refused, 1);
  ASSERT_TRUE(passes_until([&] { return asides() == 0; }));
  EXPECT_EQ(test::read_file(recovered("Docs/b.txt")), "bravo!");
  EXPECT_EQ(names_in(recovered("Docs")), std::set<std::string>{"b.txt"});
  EXPECT_EQ(ext->contents_of("docs", "b.txt"), "another client's");
  change_pass();
  EXPECT_EQ(test::read_file(at("Docs/b.txt")), "another client's");
  std::lock_guard lock(heard_mu);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].path, "Docs/b.txt");
  EXPECT_EQ(left.size(), 1u);
}

// The host killed while the move waited, after b.txt stepped aside: the
// next start finds b.txt's name free and its putting back refused. Another
// client then takes the name: b.txt is not taken for replaced by the move
// (that never happened), and is kept for the user before it goes.
TEST_F(ItemLifeSetAside, AFileAKilledRenameSetAsideIsKeptWhenItsNameIsTakenAfterItsPuttingBackFailed) {
  ASSERT_NO_FATAL_FAILURE(leave_b_aside([&] { snapshot_store(); }));
  restart_from_snapshot();
  // The start's settling pass, refused.
  ASSERT_TRUE(until([&] { return put_backs() == 2; }));
  ext->put_file_behind("docs", "b.txt", "another client's");
  ASSERT_TRUE(passes_until([&] { return asides() == 0; }));
  EXPECT_EQ(test::read_file(recovered("Docs/b.txt")), "bravo!");
  EXPECT_EQ(ext->contents_of("docs", "b.txt"), "another client's");
}

// A rename or a removal of a file whose upload is under way does not wait
// for the whole transfer: the upload is asked to end, and the newest closed
// contents go again under the new name (or not at all).
TEST_F(ItemLife, ARenameOrRemovalDoesNotWaitBehindAWholeUpload) {
  mount_gated();
  using Sent = std::vector<std::pair<std::string, std::string>>;
  {
    SCOPED_TRACE("a rename");
    gate->close();
    test::write_file(at("a.txt"), "first bytes");
    ASSERT_TRUE(gate->wait_for_half_read(1));
    // Closed again while the first upload waits: the newest contents.
    test::write_file(at("a.txt"), "newest bytes");
    // The gate stays closed: the rename ends without the upload's answer.
    std::atomic<int> result = -1;
    std::thread mv([&] { result = errno_after(::rename(at("a.txt").c_str(), at("g.txt").c_str())); });
    const bool ended = until([&] { return result != -1; });
    gate->open();
    mv.join();
    EXPECT_TRUE(ended) << "the rename waited for the whole upload";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(gate->cancelled(), 1u);
    ASSERT_TRUE(settled());
    EXPECT_EQ(ext->contents_of(kRoot, "g.txt"), "newest bytes");
    EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), std::nullopt);
    EXPECT_EQ(test::read_file(at("g.txt")), "newest bytes");
    EXPECT_EQ(gate->sent(), (Sent{{"g.txt", "newest bytes"}}));
  }
  {
    SCOPED_TRACE("a removal");
    gate->close();
    test::write_file(at("b.txt"), "going");
    ASSERT_TRUE(gate->wait_for_half_read(1));
    std::atomic<int> result = -1;
    std::thread rm([&] { result = errno_after(::unlink(at("b.txt").c_str())); });
    const bool ended = until([&] { return result != -1; });
    gate->open();
    rm.join();
    EXPECT_TRUE(ended) << "the removal waited for the whole upload";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(gate->cancelled(), 2u);
    ASSERT_TRUE(settled());
    EXPECT_EQ(ext->contents_of(kRoot, "b.txt"), std::nullopt);
    EXPECT_EQ(gate->sent(), (Sent{{"g.txt", "newest bytes"}}));
  }
}

}  // namespace
}  // namespace vellora::test
