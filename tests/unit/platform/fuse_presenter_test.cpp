// The FUSE presenter over a recording fake extension, mounted in a temporary
// folder and used through real system calls: what each call becomes at the
// extension, listings over several pages, the errno of each error, change
// passes reaching the kernel's caches, and the replica store's reuse and
// eviction.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fuse_presenter.h"
#include "support/fuse_check.h"
#include "support/temp_env.h"

namespace vellora::platform::fp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

const std::string kRoot(kRootContainer);

// An in-memory drive that answers at once (or, for a held fetch, when let go)
// and records every call as "<entry point> <name>".
class FakeExtension final : public ReplicatedExtension {
 public:
  struct Entry {
    Item item;
    std::string contents;
  };

  explicit FakeExtension(std::size_t page_size) : page_size_(page_size) {}
  ~FakeExtension() override {
    release_held();
    for (auto& t : threads_) t.join();
  }

  // ---- the test's side ----
  void put_file(const std::string& id, const std::string& parent, const std::string& name,
                const std::string& contents) {
    std::lock_guard lock(mu_);
    Entry e;
    e.item.identifier = id;
    e.item.parent_identifier = parent;
    e.item.filename = name;
    e.item.content_type = "public.data";
    e.item.document_size = static_cast<std::int64_t>(contents.size());
    e.item.content_modification_date = SystemTime(std::chrono::seconds(1'700'000'000));
    e.item.version = {"v" + std::to_string(++versions_), "m" + std::to_string(versions_)};
    e.item.capabilities = 47;
    e.contents = contents;
    entries_[id] = e;
  }
  void put_folder(const std::string& id, const std::string& parent, const std::string& name) {
    std::lock_guard lock(mu_);
    Entry e;
    e.item.identifier = id;
    e.item.parent_identifier = parent;
    e.item.filename = name;
    e.item.content_type = std::string(kTypeFolder);
    e.item.version = {"f", "f"};
    e.item.capabilities = 47;
    entries_[id] = e;
  }
  Item item_now(const std::string& id) {
    std::lock_guard lock(mu_);
    return entries_.at(id).item;
  }
  std::optional<std::string> contents_of(const std::string& parent, const std::string& name) {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : entries_)
      if (e.item.parent_identifier == parent && e.item.filename == name) return e.contents;
    return std::nullopt;
  }
  void fail(const std::string& call, std::optional<Error> e) {
    std::lock_guard lock(mu_);
    if (e)
      failures_[call] = *e;
    else
      failures_.erase(call);
  }
  void hold_fetch_of(const std::string& id) {
    std::lock_guard lock(mu_);
    held_ = id;
  }
  void release_held() {
    std::lock_guard lock(mu_);
    held_.clear();
    cv_.notify_all();
  }
  bool fetch_waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  Calls calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  Calls take_calls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  // ---- the extension's side ----
  void invalidate() override {}

  std::shared_ptr<Progress> item(const ItemIdentifier& id, ItemCompletion done) override {
    std::unique_lock lock(mu_);
    calls_.push_back("item " + name_of(id));
    if (auto e = failure("item")) return answer(lock, done, std::nullopt, e);
    auto it = entries_.find(id);
    if (it == entries_.end()) return answer(lock, done, std::nullopt, Error{ErrorDomain::file_provider, kErrorNoSuchItem});
    return answer(lock, done, it->second.item, std::nullopt);
  }

  class Pages final : public Enumerator {
   public:
    Pages(FakeExtension& owner, ItemIdentifier container) : owner_(owner), container_(std::move(container)) {}
    void enumerate_items(std::shared_ptr<EnumerationObserver> observer, const std::string& page) override {
      std::vector<Item> items;
      std::optional<std::string> next;
      std::optional<Error> error;
      {
        std::lock_guard lock(owner_.mu_);
        owner_.calls_.push_back("enumerate " + owner_.name_of(container_) + " " + page);
        error = owner_.failure("enumerate");
        std::vector<Item> all;
        for (const auto& [id, e] : owner_.entries_)
          if (e.item.parent_identifier == container_) all.push_back(e.item);
        const std::size_t first = page == initial_page() ? 0 : std::stoul(page);
        for (std::size_t i = first; i < all.size() && i < first + owner_.page_size_; ++i)
          items.push_back(all[i]);
        if (first + owner_.page_size_ < all.size()) next = std::to_string(first + owner_.page_size_);
      }
      if (error) return observer->finish_enumerating_with_error(*error);
      observer->did_enumerate_items(std::move(items));
      observer->finish_enumerating_up_to_page(next);
    }
    void enumerate_changes(std::shared_ptr<ChangeObserver> observer, const SyncAnchor& from) override {
      observer->finish_enumerating_changes(from, false);
    }
    void current_sync_anchor(std::function<void(SyncAnchor)> done) override { done("0"); }
    void invalidate() override {}

   private:
    FakeExtension& owner_;
    ItemIdentifier container_;
  };

  std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container) override {
    return std::make_shared<Pages>(*this, container);
  }

  std::shared_ptr<Progress> fetch_contents(const ItemIdentifier& id, const std::optional<ItemVersion>&,
                                           FetchCompletion done) override {
    auto progress = std::make_shared<Progress>(1);
    std::unique_lock lock(mu_);
    calls_.push_back("fetch " + name_of(id));
    if (id == held_) {
      threads_.emplace_back([this, id, done, progress] {
        std::unique_lock lock(mu_);
        waiting_ = true;
        cv_.wait(lock, [&] { return held_ != id || progress->cancelled(); });
        waiting_ = false;
        finish_fetch(lock, id, done);
      });
      progress->set_cancellation_handler([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      return progress;
    }
    finish_fetch(lock, id, done);
    return progress;
  }

  std::shared_ptr<Progress> create_item(const ItemTemplate& t, ItemFields,
                                        const std::optional<fs::path>& contents, CreateItemOptions,
                                        ChangeCompletion done) override {
    std::unique_lock lock(mu_);
    const bool folder = t.content_type && *t.content_type == kTypeFolder;
    calls_.push_back(std::string(folder ? "create-folder " : "create ") + t.filename);
    if (auto e = failure("create")) return change(lock, done, std::nullopt, e);
    const std::string id = "id-" + std::to_string(++ids_);
    lock.unlock();
    if (folder)
      put_folder(id, t.parent_identifier, t.filename);
    else
      put_file(id, t.parent_identifier, t.filename, contents ? test::read_file(*contents) : "");
    lock.lock();
    return change(lock, done, entries_[id].item, std::nullopt);
  }

  std::shared_ptr<Progress> modify_item(const Item& item, const ItemVersion&, ItemFields changed,
                                        const std::optional<fs::path>& contents, ModifyItemOptions,
                                        ChangeCompletion done) override {
    std::unique_lock lock(mu_);
    std::string what = "modify " + name_of(item.identifier);
    if (changed & kFieldContents) what += " contents";
    if (changed & kFieldFilename) what += " name=" + item.filename;
    if (changed & kFieldParentItemIdentifier) what += " parent=" + name_of(item.parent_identifier);
    if (changed & kFieldContentModificationDate) what += " date";
    calls_.push_back(what);
    if (auto e = failure("modify")) return change(lock, done, std::nullopt, e);
    auto it = entries_.find(item.identifier);
    if (it == entries_.end()) return change(lock, done, std::nullopt, Error{ErrorDomain::file_provider, kErrorNoSuchItem});
    Entry& e = it->second;
    if (changed & (kFieldFilename | kFieldParentItemIdentifier)) {
      e.item.filename = item.filename;
      e.item.parent_identifier = item.parent_identifier;
    }
    if ((changed & kFieldContents) && contents) {
      e.contents = test::read_file(*contents);
      e.item.document_size = static_cast<std::int64_t>(e.contents.size());
      e.item.version.content = "v" + std::to_string(++versions_);
    }
    return change(lock, done, e.item, std::nullopt);
  }

  std::shared_ptr<Progress> delete_item(const ItemIdentifier& id, const ItemVersion&, DeleteItemOptions,
                                        DeleteCompletion done) override {
    std::unique_lock lock(mu_);
    calls_.push_back("delete " + name_of(id));
    std::optional<Error> error = failure("delete");
    if (!error)
      for (const auto& [other, e] : entries_)
        if (e.item.parent_identifier == id) error = Error{ErrorDomain::file_provider, kErrorDirectoryNotEmpty};
    if (!error) entries_.erase(id);
    lock.unlock();
    done(error);
    return std::make_shared<Progress>(1);
  }

  void remove_behind(const std::string& id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }
  // A change made at the origin: the new contents and their version.
  Item change_behind(const std::string& id, const std::string& contents) {
    std::lock_guard lock(mu_);
    Entry& e = entries_.at(id);
    e.contents = contents;
    e.item.document_size = static_cast<std::int64_t>(contents.size());
    e.item.version.content = "v" + std::to_string(++versions_);
    return e.item;
  }

 private:
  std::string name_of(const std::string& id) {
    if (id == kRoot) return "/";
    auto it = entries_.find(id);
    return it == entries_.end() ? id : it->second.item.filename;
  }
  std::optional<Error> failure(const std::string& call) {
    auto it = failures_.find(call);
    return it == failures_.end() ? std::nullopt : std::optional<Error>(it->second);
  }
  std::shared_ptr<Progress> answer(std::unique_lock<std::mutex>& lock, const ItemCompletion& done,
                                   std::optional<Item> item, std::optional<Error> error) {
    lock.unlock();
    done(std::move(item), error);
    return std::make_shared<Progress>(1);
  }
  std::shared_ptr<Progress> change(std::unique_lock<std::mutex>& lock, const ChangeCompletion& done,
                                   std::optional<Item> item, std::optional<Error> error) {
    lock.unlock();
    done(std::move(item), 0, false, error);
    return std::make_shared<Progress>(1);
  }
  void finish_fetch(std::unique_lock<std::mutex>& lock, const std::string& id, const FetchCompletion& done) {
    std::optional<Error> error = failure("fetch");
    auto it = entries_.find(id);
    if (!error && it == entries_.end()) error = Error{ErrorDomain::file_provider, kErrorNoSuchItem};
    if (error) {
      lock.unlock();
      return done(std::nullopt, std::nullopt, error);
    }
    const fs::path file = downloads_.path() / ("d" + std::to_string(++downloads_made_));
    test::write_file(file, it->second.contents);
    Item item = it->second.item;
    lock.unlock();
    done(file, item, std::nullopt);
  }

  std::size_t page_size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, Error> failures_;
  Calls calls_;
  std::string held_;
  bool waiting_ = false;
  int versions_ = 0;
  int ids_ = 0;
  int downloads_made_ = 0;
  test::TempDir downloads_;
  std::vector<std::thread> threads_;
};

int errno_after(int result) { return result == 0 ? 0 : errno; }

std::set<std::string> names_in(const fs::path& dir) {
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
    // A closed writer's release always comes: reads wait for it however busy the machine.
    o.release_wait = 120s;
    auto started = Presenter::start({"dom", "Work"}, ext, o);
    ASSERT_TRUE(started) << started.error();
    presenter = std::move(*started);
  }

  fs::path at(const std::string& rel) const { return dir.path() / "Drive" / rel; }

  bool has_call(const std::string& call) {
    auto c = ext->calls();
    return std::find(c.begin(), c.end(), call) != c.end();
  }
  long count_calls(const std::string& call) {
    auto c = ext->calls();
    return std::count(c.begin(), c.end(), call);
  }

  test::TempDir dir;
  std::shared_ptr<FakeExtension> ext;
  std::unique_ptr<Presenter> presenter;
};

TEST_F(Presented, ListsEveryPageWithNamesSizesDatesAndKinds) {
  EXPECT_EQ(names_in(at("")), (std::set<std::string>{"Docs", "a.txt", "b.txt", "name with spaces é.txt"}));
  // Four items at two a page: the enumeration was followed to its end.
  EXPECT_TRUE(has_call("enumerate / initial"));
  EXPECT_TRUE(has_call("enumerate / 2"));

  struct Case {
    std::string path;
    bool folder;
    off_t size;
  } cases[] = {{"Docs", true, 0}, {"a.txt", false, 5}, {"b.txt", false, 6},
               {"name with spaces é.txt", false, 7}, {"Docs/inside.txt", false, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(::stat(at(c.path).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(S_ISDIR(st.st_mode), c.folder);
    if (!c.folder) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, c.size);
      EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
    }
    EXPECT_EQ(st.st_uid, ::getuid());
  }
  struct stat st {};
  EXPECT_NE(::stat(at("missing.txt").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Presented, ReadsFromReplicasFetchedOncePerVersion) {
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha");
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha");
  EXPECT_EQ(count_calls("fetch a.txt"), 1);

  // A newer version at the origin, reported by a change pass: its size shows
  // and its contents are fetched again.
  WorkingSetReport report;
  report.domain = "dom";
  report.updated.push_back(ext->change_behind("a", "alpha, longer now"));
  presenter->changed(report);
  struct stat st {};
  for (;;) {
    ASSERT_EQ(::stat(at("a.txt").c_str(), &st), 0);
    if (st.st_size == 17) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha, longer now");
  EXPECT_EQ(count_calls("fetch a.txt"), 2);

  // A deletion at the origin, reported: the name goes.
  ext->remove_behind("b");
  WorkingSetReport gone;
  gone.deleted.push_back("b");
  presenter->changed(gone);
  while (::stat(at("b.txt").c_str(), &st) == 0) std::this_thread::yield();
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Presented, EvictsLeastRecentlyUsedClosedReplicas) {
  presenter->stop();
  presenter.reset();
  mount(8);  // room for one of the small files at a time
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha");
  {
    // Held open, a replica stays however full the store is.
    int fd = ::open(at("b.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(test::read_file(at("name with spaces é.txt")), "charlie");
    char buf[16] = {};
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "bravo!");
    ::close(fd);
  }
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha");
  EXPECT_EQ(count_calls("fetch a.txt"), 2);
  EXPECT_EQ(count_calls("fetch b.txt"), 1);
}

TEST_F(Presented, WritesGoThroughCreateAndModify) {
  // A new file: made empty at once, its contents sent when closed.
  test::write_file(at("Docs/new.txt"), "fresh words");
  EXPECT_EQ(ext->contents_of("docs", "new.txt"), "fresh words");
  Calls calls = ext->take_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "create new.txt"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "modify new.txt contents"), calls.end());

  // Appending works on a copy of the current contents.
  {
    int fd = ::open(at("a.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, " and more", 9), 9);
    EXPECT_EQ(::fsync(fd), 0);
    EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), "alpha and more");
    ASSERT_EQ(::close(fd), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(at("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 14);
  // What was sent is read back without a fetch.
  ext->take_calls();
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha and more");
  EXPECT_FALSE(has_call("fetch a.txt"));

  // Read before the kernel released the writer (here a duplicate keeps it
  // open after the close that sent the contents): the read waits for the
  // writer's copy instead of downloading what was just sent.
  {
    int fd = ::open(at("a.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "!", 1), 1);
    ASSERT_EQ(::close(::dup(fd)), 0);
    EXPECT_EQ(ext->contents_of(kRoot, "a.txt"), "alpha and more!");
    ext->take_calls();
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::string read_back;
    std::thread reader([&] {
      tid = ::gettid();
      read_back = test::read_file(at("a.txt"));
      done = true;
    });
    // The writer is released once the reader is inside its open.
    const std::string in_open = std::to_string(SYS_openat) + " ";
    while (!done) {
      if (tid != 0) {
        std::ifstream f("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
        std::string now;
        std::getline(f, now);
        if (now.starts_with(in_open)) break;
      }
      std::this_thread::yield();
    }
    ASSERT_EQ(::close(fd), 0);
    reader.join();
    EXPECT_EQ(read_back, "alpha and more!");
    EXPECT_FALSE(has_call("fetch a.txt"));
  }

  // Truncation by name.
  ASSERT_EQ(::truncate(at("b.txt").c_str(), 2), 0) << std::strerror(errno);
  EXPECT_EQ(ext->contents_of(kRoot, "b.txt"), "br");

  // Replaced whole (O_TRUNC): nothing fetched first.
  ext->take_calls();
  test::write_file(at("name with spaces é.txt"), "new c");
  EXPECT_EQ(ext->contents_of(kRoot, "name with spaces é.txt"), "new c");
  EXPECT_FALSE(has_call("fetch name with spaces é.txt"));
}

// A walk (find, ls -l, cp -r) opens, looks up and stats every entry of a
// folder and writes into it: one enumeration serves all of that until a
// change pass says the folder changed.
TEST_F(Presented, AFolderIsListedOnceUntilAChangeSaysOtherwise) {
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    for (const auto& name : names_in(at("Docs"))) {
      struct stat st {};
      EXPECT_EQ(::stat(at("Docs/" + name).c_str(), &st), 0) << name;
    }
  }
  test::write_file(at("Docs/one.txt"), "1");
  test::write_file(at("Docs/two.txt"), "2");
  EXPECT_EQ(names_in(at("Docs")), (std::set<std::string>{"inside.txt", "one.txt", "two.txt"}));
  EXPECT_EQ(count_calls("enumerate Docs initial"), 1);

  // Made at the origin and reported: the folder is listed again and shows it.
  ext->put_file("e", "docs", "origin.txt", "echo");
  WorkingSetReport report;
  report.domain = "dom";
  report.updated.push_back(ext->item_now("e"));
  presenter->changed(report);
  while (!names_in(at("Docs")).contains("origin.txt")) std::this_thread::yield();
  EXPECT_EQ(test::read_file(at("Docs/origin.txt")), "echo");
}

TEST_F(Presented, FoldersRenamesAndRemovals) {
  ASSERT_EQ(::mkdir(at("Made").c_str(), 0755), 0) << std::strerror(errno);
  EXPECT_TRUE(has_call("create-folder Made"));
  EXPECT_EQ(errno_after(::mkdir(at("Made").c_str(), 0755)), EEXIST);
  EXPECT_EQ(errno_after(::rmdir(at("Docs").c_str())), ENOTEMPTY);
  EXPECT_EQ(errno_after(::rmdir(at("a.txt").c_str())), ENOTDIR);
  EXPECT_EQ(errno_after(::unlink(at("Docs").c_str())), EISDIR);

  struct Case {
    std::string from, to, call;
  } cases[] = {
      {"a.txt", "renamed.txt", "modify a.txt name=renamed.txt"},
      {"renamed.txt", "Made/renamed.txt", "modify renamed.txt parent=Made"},
      {"Made/renamed.txt", "Docs/moved.txt", "modify renamed.txt name=moved.txt parent=Docs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    ASSERT_EQ(::rename(at(c.from).c_str(), at(c.to).c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(has_call(c.call));
    EXPECT_FALSE(fs::exists(at(c.from)));
    EXPECT_EQ(test::read_file(at(c.to)), "alpha");
  }
  // Over an existing file: the one there goes, the moved one takes its name.
  ASSERT_EQ(::rename(at("b.txt").c_str(), at("Docs/inside.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(has_call("delete inside.txt"));
  EXPECT_EQ(test::read_file(at("Docs/inside.txt")), "bravo!");
  EXPECT_EQ(ext->contents_of("docs", "inside.txt"), "bravo!");
  EXPECT_EQ(errno_after(::rename(at("Docs/moved.txt").c_str(), at("Made").c_str())), EISDIR);

  ASSERT_EQ(::unlink(at("Docs/moved.txt").c_str()), 0);
  EXPECT_TRUE(has_call("delete moved.txt"));
  ASSERT_EQ(::rmdir(at("Made").c_str()), 0);
  EXPECT_EQ(names_in(at("")), (std::set<std::string>{"Docs", "name with spaces é.txt"}));
}

TEST_F(Presented, ExtensionErrorsReachTheCallerAsErrno) {
  struct Case {
    std::string call;
    Error error;
    int errnum;
  } cases[] = {
      {"fetch", {ErrorDomain::file_provider, kErrorServerUnreachable}, EIO},
      {"fetch", {ErrorDomain::cocoa, kCocoaFileWriteNoPermission}, EACCES},
      {"fetch", {ErrorDomain::cocoa, kCocoaUserCancelled}, EINTR},
      {"fetch", {ErrorDomain::file_provider, kErrorNoSuchItem}, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.error));
    ext->fail(c.call, c.error);
    EXPECT_EQ(errno_after(::open(at("a.txt").c_str(), O_RDONLY) >= 0 ? 0 : -1), c.errnum);
  }
  ext->fail("fetch", std::nullopt);

  ext->fail("create", Error{ErrorDomain::file_provider, kErrorInsufficientQuota});
  EXPECT_EQ(errno_after(::open(at("full.txt").c_str(), O_CREAT | O_WRONLY, 0644) >= 0 ? 0 : -1), ENOSPC);
  ext->fail("create", std::nullopt);

  ext->fail("delete", Error{ErrorDomain::file_provider, kErrorDeletionRejected});
  EXPECT_EQ(errno_after(::unlink(at("b.txt").c_str())), EACCES);
  ext->fail("delete", std::nullopt);

  // A listing that fails at the origin fails the listing, and nothing else.
  ext->fail("enumerate", Error{ErrorDomain::file_provider, kErrorServerUnreachable});
  DIR* d = ::opendir(at("Docs").c_str());
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(errno, EIO);
  if (d) ::closedir(d);
}

TEST_F(Presented, RefusesWhatItemsCannotHold) {
  struct stat st {};
  ASSERT_EQ(::stat(at("a.txt").c_str(), &st), 0);
  const std::string a = at("a.txt").string();
  struct Case {
    const char* what;
    std::function<long()> call;
    int errnum;
  } cases[] = {
      {"chmod to another owner mode", [&] { return ::chmod(a.c_str(), 0755); }, EPERM},
      {"chmod to read-only", [&] { return ::chmod(a.c_str(), 0444); }, EPERM},
      {"chown to another owner", [&] { return ::chown(a.c_str(), st.st_uid + 1, -1); }, EPERM},
      {"symlink", [&] { return ::symlink("a.txt", at("link").c_str()); }, EPERM},
      {"hard link", [&] { return ::link(a.c_str(), at("hard").c_str()); }, EPERM},
      {"fifo", [&] { return ::mkfifo(at("fifo").c_str(), 0644); }, EPERM},
      {"setxattr", [&] { return ::setxattr(a.c_str(), "user.k", "v", 1, 0); }, ENOTSUP},
      {"getxattr", [&] { return ::getxattr(a.c_str(), "user.k", nullptr, 0); }, ENOTSUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.errnum);
  }
  // The modes and owners shown may be asked for again (as copying tools do).
  EXPECT_EQ(::chmod(at("a.txt").c_str(), st.st_mode & 07777), 0);
  // Only the owner reaches the folder: the others' bits change nothing.
  EXPECT_EQ(::chmod(at("a.txt").c_str(), 0600), 0);
  EXPECT_EQ(::chown(at("a.txt").c_str(), st.st_uid, st.st_gid), 0);

  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(at("").c_str(), &vfs), 0);
  EXPECT_GT(vfs.f_bsize, 0u);
  EXPECT_GT(vfs.f_bavail, 0u);
  EXPECT_EQ(vfs.f_namemax, 255u);
}

TEST_F(Presented, ASlowFetchHoldsUpNoOtherCall) {
  ext->hold_fetch_of("b");
  std::string slow;
  std::thread reader([&] { slow = test::read_file(at("b.txt")); });
  while (!ext->fetch_waiting()) std::this_thread::yield();
  // While b's fetch waits, listing and reading others go on.
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha");
  EXPECT_EQ(names_in(at("Docs")), (std::set<std::string>{"inside.txt"}));
  ext->release_held();
  reader.join();
  EXPECT_EQ(slow, "bravo!");
}

TEST_F(Presented, StopsWithAFileOpenAndLeavesNothingMounted) {
  ext->hold_fetch_of("b");
  int fd = ::open(at("a.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::thread reader([&] { test::read_file(at("b.txt")); });
  while (!ext->fetch_waiting()) std::this_thread::yield();
  // The stop ends the held fetch and the open file's connection.
  presenter->stop();
  reader.join();
  char buf[8];
  EXPECT_LT(::pread(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  struct stat inside {}, outside {};
  ASSERT_EQ(::stat(at("").c_str(), &inside), 0);
  ASSERT_EQ(::stat(dir.path().c_str(), &outside), 0);
  EXPECT_EQ(inside.st_dev, outside.st_dev);
  EXPECT_FALSE(fs::exists(dir.path() / "replicas"));
  // The folder takes a new mount at once.
  presenter.reset();
  mount();
  EXPECT_EQ(test::read_file(at("a.txt")), "alpha");
}

}  // namespace
}  // namespace vellora::platform::fp
