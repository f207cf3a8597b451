/*
 * Plays both sides around a File Provider extension for tests. The helper functions send one
 * request, block until the completion or a recording observer has the answer, and return it as a
 * plain value. FakeExtension answers item requests as unreachable but serves numbered change
 * passes that a test can hold, release or fail, and its factory keeps each instance it made.
 * FakeRemote is a file tree in memory behind WebDAV-style requests; it logs each request before
 * acting on it, and that log line is also the key by which a test makes the request fail. Shared
 * state is guarded by a mutex per object, and FakeExtension lets go of its own before it calls an
 * observer.
 */
#include "support/fake_fp_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace vellora::test {

namespace fp = platform::fp;
namespace fs = std::filesystem;

// ---- observers ----------------------------------------------------------------------

void RecordingEnumerationObserver::did_enumerate_items(std::vector<fp::Item> items) {
  // Items pile up over all batches, and an empty batch still counts in item_calls_. No waiter is
  // woken, since only a finish ends an enumeration.
  std::lock_guard lock(mu_);
  ++item_calls_;
  for (auto& i : items) items_.push_back(std::move(i));
}

// Both ways of finishing raise finishes_, so a test can tell from finishes() whether an
// enumeration was ended more than once. The lock is released before notifying, so a woken waiter
// can take it at once.
void RecordingEnumerationObserver::finish_enumerating_up_to_page(std::optional<std::string> page) {
  {
    std::lock_guard lock(mu_);
    ++finishes_;
    // next_page() is nullopt after the last page but also before any finish; finishes() tells the
    // two apart.
    next_page_ = std::move(page);
  }
  cv_.notify_all();
}

void RecordingEnumerationObserver::finish_enumerating_with_error(fp::Error error) {
  {
    std::lock_guard lock(mu_);
    ++finishes_;
    // Items delivered before the error are kept, so a test can look at a partial listing.
    error_ = error;
  }
  cv_.notify_all();
}

bool RecordingEnumerationObserver::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // A finish that came before the wait ends it at once. The count is not set back here, so a
  // second enumeration needs a fresh observer to be waited for.
  return cv_.wait_for(lock, limit, [&] { return finishes_ > 0; });
}

std::vector<fp::Item> RecordingEnumerationObserver::items() const {
  std::lock_guard lock(mu_);
  return items_;
}
std::optional<fp::Error> RecordingEnumerationObserver::error() const {
  std::lock_guard lock(mu_);
  return error_;
}
std::optional<std::string> RecordingEnumerationObserver::next_page() const {
  std::lock_guard lock(mu_);
  return next_page_;
}
int RecordingEnumerationObserver::item_calls() const {
  std::lock_guard lock(mu_);
  return item_calls_;
}
int RecordingEnumerationObserver::finishes() const {
  std::lock_guard lock(mu_);
  return finishes_;
}

// Updates and deletions go to separate lists, so their order relative to each other is not
// recorded.
void RecordingChangeObserver::did_update_items(std::vector<fp::Item> items) {
  std::lock_guard lock(mu_);
  for (auto& i : items) updated_.push_back(std::move(i));
}

void RecordingChangeObserver::did_delete_items(std::vector<fp::ItemIdentifier> identifiers) {
  std::lock_guard lock(mu_);
  for (auto& i : identifiers) deleted_.push_back(std::move(i));
}

void RecordingChangeObserver::finish_enumerating_changes(fp::SyncAnchor anchor, bool more_coming) {
  {
    std::lock_guard lock(mu_);
    ++finishes_;
    anchor_ = std::move(anchor);
    more_coming_ = more_coming;
  }
  cv_.notify_all();
}

void RecordingChangeObserver::finish_enumerating_with_error(fp::Error error) {
  {
    std::lock_guard lock(mu_);
    ++finishes_;
    // anchor_ is left alone, so after a failed pass it still holds what an earlier finish gave, if
    // there was one.
    error_ = error;
  }
  cv_.notify_all();
}

// Returns after the first finish even if that one said more changes are coming; the caller reads
// more_coming() and asks again with a new observer.
bool RecordingChangeObserver::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return finishes_ > 0; });
}

std::vector<fp::Item> RecordingChangeObserver::updated() const {
  std::lock_guard lock(mu_);
  return updated_;
}
std::vector<fp::ItemIdentifier> RecordingChangeObserver::deleted() const {
  std::lock_guard lock(mu_);
  return deleted_;
}
std::optional<fp::SyncAnchor> RecordingChangeObserver::anchor() const {
  std::lock_guard lock(mu_);
  return anchor_;
}
std::optional<fp::Error> RecordingChangeObserver::error() const {
  std::lock_guard lock(mu_);
  return error_;
}
bool RecordingChangeObserver::more_coming() const {
  std::lock_guard lock(mu_);
  return more_coming_;
}
int RecordingChangeObserver::finishes() const {
  std::lock_guard lock(mu_);
  return finishes_;
}

// ---- one request, answered -------------------------------------------------------------

namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing answer
// marks the test failed and yields a default T, so the callers can still unpack it and the test
// goes on.
template <class T>
T take(const std::optional<T>& answer, const char* what) {
  EXPECT_TRUE(answer.has_value()) << what << ": no answer came";
  return answer ? *answer : T{};
}

}  // namespace

// Both parts are empty if no answer came in time; the failure recorded by take() is what tells
// this from a real answer.
ItemAnswer lookup(fp::ReplicatedExtension& ext, const std::string& identifier) {
  Awaited<std::optional<fp::Item>, std::optional<fp::Error>> done;
  ext.item(identifier, done.handler());
  auto [item, error] = take(done.wait(), "item");
  return {item, error};
}

FetchAnswer fetch(fp::ReplicatedExtension& ext, const std::string& identifier,
                  std::optional<fp::ItemVersion> requested) {
  Awaited<std::optional<fs::path>, std::optional<fp::Item>, std::optional<fp::Error>> done;
  ext.fetch_contents(identifier, requested, done.handler());
  auto [file, item, error] = take(done.wait(), "fetch");
  return {file, item, error};
}

ChangeAnswer create(fp::ReplicatedExtension& ext, const fp::ItemTemplate& item,
                    const std::optional<fs::path>& contents) {
  Awaited<std::optional<fp::Item>, fp::ItemFields, bool, std::optional<fp::Error>> done;
  // The fields and the options both go out as 0, so what is to be created is described by the
  // template and the contents alone.
  ext.create_item(item, 0, contents, 0, done.handler());
  auto [created, pending, refetch, error] = take(done.wait(), "create");
  return {created, pending, refetch, error};
}

ChangeAnswer modify(fp::ReplicatedExtension& ext, const fp::Item& item, fp::ItemFields changed,
                    const std::optional<fs::path>& contents, const fp::ItemVersion& base) {
  Awaited<std::optional<fp::Item>, fp::ItemFields, bool, std::optional<fp::Error>> done;
  // The extension takes the base version before the changed fields, whereas this helper takes it
  // last.
  ext.modify_item(item, base, changed, contents, 0, done.handler());
  auto [modified, pending, refetch, error] = take(done.wait(), "modify");
  return {modified, pending, refetch, error};
}

// nullopt stands for success, but it is also returned when no answer came, in which case take()
// has failed the test.
std::optional<fp::Error> remove_item(fp::ReplicatedExtension& ext, const std::string& identifier,
                                     const fp::ItemVersion& base, bool recursive) {
  Awaited<std::optional<fp::Error>> done;
  ext.delete_item(identifier, base, fp::DeleteItemOptions{recursive}, done.handler());
  auto [error] = take(done.wait(), "delete");
  return error;
}

Listing enumerate(fp::ReplicatedExtension& ext, const std::string& container) {
  auto observer = std::make_shared<RecordingEnumerationObserver>();
  // Asks for the first page only and does not follow a next page, so the listing ends at the first
  // finish. The enumerator is held just for this statement: an extension that answers later must
  // keep alive what it needs. The observer is shared, so it may outlast a wait that timed out.
  ext.enumerator(container)->enumerate_items(observer, fp::initial_page());
  EXPECT_TRUE(observer->wait()) << "enumeration of " << container << ": no answer came";
  return {observer->items(), observer->error()};
}

Changes changes(fp::ReplicatedExtension& ext, const std::string& container,
                const fp::SyncAnchor& from) {
  auto observer = std::make_shared<RecordingChangeObserver>();
  // One pass only: whether more changes are coming is not copied into the result.
  ext.enumerator(container)->enumerate_changes(observer, from);
  EXPECT_TRUE(observer->wait()) << "changes of " << container << ": no answer came";
  return {observer->updated(), observer->deleted(), observer->anchor(), observer->error()};
}

fp::SyncAnchor current_anchor(fp::ReplicatedExtension& ext, const std::string& container) {
  Awaited<fp::SyncAnchor> done;
  ext.enumerator(container)->current_sync_anchor(done.handler());
  // If no answer came the test fails and an empty anchor is returned.
  auto [anchor] = take(done.wait(), "anchor");
  return anchor;
}

// The first match wins, which matters when items of several folders share a name. Without a match
// the test is marked failed but goes on with an empty item.
fp::Item named(const std::vector<fp::Item>& items, const std::string& filename) {
  for (const auto& i : items)
    if (i.filename == filename) return i;
  ADD_FAILURE() << "no item named " << filename;
  return {};
}

std::vector<std::string> filenames(const std::vector<fp::Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.filename);
  return out;
}

fp::ItemTemplate new_item(const std::string& parent, const std::string& filename,
                          std::optional<std::string> content_type) {
  fp::ItemTemplate t;
  // A temporary identifier made from the name alone: "a.txt" gives "host-a.txt" whatever the
  // parent, so two templates of one name share it.
  t.identifier = "host-" + filename;
  t.parent_identifier = parent;
  t.filename = filename;
  t.content_type = std::move(content_type);
  return t;
}

void write_registry(const fs::path& group_dir, const std::vector<platform::DomainRecord>& records) {
  fs::create_directories(group_dir);
  const fs::path temp = group_dir / "domains.tmp";
  {
    // The block closes the stream, so all the text is written out before the rename. A reader of
    // the registry then finds either the old file or the complete new one, not a half-written one.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << platform::domain_registry_text(records);
  }
  fs::rename(temp, platform::domain_registry_path(group_dir));
}

// ---- fake extension ----------------------------------------------------------------------

namespace {

// Holds a shared reference, so the extension lives at least as long as its enumerators. Passes are
// forwarded to it without the container, so all containers share one sequence of anchors.
class FakeEnumerator final : public fp::Enumerator {
 public:
  FakeEnumerator(std::shared_ptr<FakeExtension> ext, std::string container)
      : ext_(std::move(ext)), container_(std::move(container)) {}
  void enumerate_items(std::shared_ptr<fp::EnumerationObserver> observer,
                       const std::string&) override {
    // Every container lists as empty, in a single page, and the observer is called before this
    // returns.
    observer->did_enumerate_items({});
    observer->finish_enumerating_up_to_page(std::nullopt);
  }
  void enumerate_changes(std::shared_ptr<fp::ChangeObserver> observer,
                         const fp::SyncAnchor& from) override {
    ext_->change_pass(std::move(observer), from);
  }
  void current_sync_anchor(std::function<void(fp::SyncAnchor)> done) override {
    done(ext_->anchor());
  }
  void invalidate() override {}

 private:
  std::shared_ptr<FakeExtension> ext_;
  std::string container_;
};

// One unit of one done: the requests below have already called their completion when they return
// this.
std::shared_ptr<fp::Progress> done_progress() {
  auto p = std::make_shared<fp::Progress>(1);
  p->set_completed_unit_count(1);
  return p;
}

const fp::Error kUnreachable{fp::ErrorDomain::file_provider, fp::kErrorServerUnreachable};

}  // namespace

// Only sets a flag for the test to read; requests that come afterwards are still answered.
void FakeExtension::invalidate() {
  std::lock_guard lock(mu_);
  invalidated_ = true;
}

std::shared_ptr<fp::Progress> FakeExtension::item(const fp::ItemIdentifier&,
                                                  fp::ItemCompletion done) {
  // The completion runs on the caller's thread before the progress is returned, so a caller must
  // not hold a lock that its completion takes.
  done(std::nullopt, kUnreachable);
  return done_progress();
}

std::shared_ptr<fp::Enumerator> FakeExtension::enumerator(const fp::ItemIdentifier& container) {
  // shared_from_this() needs the extension to be owned by a shared_ptr, as those made by
  // FakeExtensionFactory are.
  return std::make_shared<FakeEnumerator>(shared_from_this(), container);
}

std::shared_ptr<fp::Progress> FakeExtension::fetch_contents(const fp::ItemIdentifier&,
                                                            const std::optional<fp::ItemVersion>&,
                                                            fp::FetchCompletion done) {
  done(std::nullopt, std::nullopt, kUnreachable);
  return done_progress();
}

std::shared_ptr<fp::Progress> FakeExtension::create_item(const fp::ItemTemplate&, fp::ItemFields,
                                                         const std::optional<fs::path>&,
                                                         fp::CreateItemOptions,
                                                         fp::ChangeCompletion done) {
  done(std::nullopt, 0, false, kUnreachable);
  return done_progress();
}

std::shared_ptr<fp::Progress> FakeExtension::modify_item(const fp::Item&, const fp::ItemVersion&,
                                                         fp::ItemFields,
                                                         const std::optional<fs::path>&,
                                                         fp::ModifyItemOptions,
                                                         fp::ChangeCompletion done) {
  done(std::nullopt, 0, false, kUnreachable);
  return done_progress();
}

std::shared_ptr<fp::Progress> FakeExtension::delete_item(const fp::ItemIdentifier&,
                                                         const fp::ItemVersion&,
                                                         fp::DeleteItemOptions,
                                                         fp::DeleteCompletion done) {
  done(kUnreachable);
  return done_progress();
}

bool FakeExtension::invalidated() const {
  std::lock_guard lock(mu_);
  return invalidated_;
}

int FakeExtension::passes_started() const {
  std::lock_guard lock(mu_);
  return passes_;
}

std::vector<fp::SyncAnchor> FakeExtension::pass_anchors() const {
  std::lock_guard lock(mu_);
  return from_;
}

// Affects passes that start from now on. Turning it off does not finish those already held; that
// takes release_passes().
void FakeExtension::hold_passes(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

// The held observers are swapped out first because finish() takes mu_ itself. They finish in the
// order they came, and a pass that arrives meanwhile with holding still on waits for the next
// release.
void FakeExtension::release_passes() {
  std::vector<std::shared_ptr<fp::ChangeObserver>> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  for (auto& o : held) finish(o);
}

// Applies to the next pass to finish, not the next to start: set while passes are held, it fails
// the first one released.
void FakeExtension::fail_next_pass(fp::Error error) {
  std::lock_guard lock(mu_);
  fail_next_ = error;
}

fp::SyncAnchor FakeExtension::anchor() const {
  std::lock_guard lock(mu_);
  return std::to_string(anchor_);
}

void FakeExtension::change_pass(std::shared_ptr<fp::ChangeObserver> observer,
                                const fp::SyncAnchor& from) {
  {
    std::lock_guard lock(mu_);
    // Counted and recorded before the hold is looked at, so a test can see that a pass has started
    // while it is still unanswered.
    ++passes_;
    from_.push_back(from);
    if (hold_) {
      held_.push_back(std::move(observer));
      return;
    }
  }
  // Still a valid pointer here, as the observer is moved away only on the branch that returns.
  finish(observer);
}

void FakeExtension::finish(const std::shared_ptr<fp::ChangeObserver>& observer) {
  std::optional<fp::Error> fail;
  fp::SyncAnchor anchor;
  {
    std::lock_guard lock(mu_);
    // Taken and cleared in one step under the lock, so one setting fails one pass.
    fail = std::exchange(fail_next_, std::nullopt);
    // Only a successful pass moves the anchor on. From 4, a success gives anchor "5" and one
    // updated item "u5"; a failure leaves 4, and the pass after it gives "5". The anchor the
    // caller started from plays no part.
    if (!fail) anchor = std::to_string(++anchor_);
  }
  if (fail) {
    observer->finish_enumerating_with_error(*fail);
    return;
  }
  observer->did_update_items({fp::Item{.identifier = "u" + anchor, .filename = "u" + anchor}});
  observer->finish_enumerating_changes(anchor, false);
}

fp::ExtensionFactory FakeExtensionFactory::factory() {
  // Captures this object, so it must outlive any use of the factory function.
  return [this](const fp::Domain& d) -> std::shared_ptr<fp::ReplicatedExtension> {
    auto ext = std::make_shared<FakeExtension>(d);
    std::lock_guard lock(mu_);
    // The reference kept here lets a test look at an extension, for instance whether it was
    // invalidated, after the host has let go of it.
    made_.push_back(ext);
    return ext;
  };
}

std::vector<std::shared_ptr<FakeExtension>> FakeExtensionFactory::made() const {
  std::lock_guard lock(mu_);
  return made_;
}

std::shared_ptr<FakeExtension> FakeExtensionFactory::latest(const std::string& domain) const {
  std::lock_guard lock(mu_);
  // Searched from the newest, so an extension made again for the same domain hides the earlier
  // ones.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it)
    if ((*it)->domain().identifier == domain) return *it;
  return nullptr;
}

// ---- fake drive server ---------------------------------------------------------------------

namespace {

// The character after the root must be a slash, so "/a/b" is under "/a" but "/ab" is not. A path
// counts as under itself, except for "/".
bool under(const std::string& p, const std::string& root) {
  if (root == "/") return p != "/";
  return p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/');
}

// "/a/b" gives "/a" and "/a" gives "/". The root comes out as its own parent, which is why list()
// also checks that a child differs from the listed path.
std::string parent_of(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

}  // namespace

// Caller holds mu_. The quotes are part of the value, as in HTTP. download() uses the same counter
// for its file names, so etag numbers can have gaps.
std::string FakeRemote::next_etag() { return "\"e" + std::to_string(++etags_) + "\""; }

// A known path keeps its place in order_ but gets a new etag even if the content is the same.
// Parent folders are not created.
void FakeRemote::add_file(const std::string& path, const std::string& content) {
  std::lock_guard lock(mu_);
  if (!nodes_.contains(path)) order_.push_back(path);
  nodes_[path] = Node{false, content, next_etag()};
}

void FakeRemote::add_folder(const std::string& path) {
  std::lock_guard lock(mu_);
  if (!nodes_.contains(path)) order_.push_back(path);
  nodes_[path] = Node{true, {}, {}};
}

void FakeRemote::change_file(const std::string& path, const std::string& content) {
  std::lock_guard lock(mu_);
  // at() throws for an unknown path, so the file must have been added before.
  auto& n = nodes_.at(path);
  n.content = content;
  n.etag = next_etag();
}

// Takes the whole subtree from both containers. They must stay in step, because list() looks up a
// node for each child path it finds in order_. Unlike a DELETE through send(), this leaves no log
// line.
void FakeRemote::remove(const std::string& path) {
  std::lock_guard lock(mu_);
  std::erase_if(order_, [&](const std::string& p) { return under(p, path); });
  std::erase_if(nodes_, [&](const auto& kv) { return under(kv.first, path); });
}

bool FakeRemote::exists(const std::string& path) const {
  std::lock_guard lock(mu_);
  return path == "/" || nodes_.contains(path);
}

// Empty for a missing path and for a folder as well as for an empty file; exists() tells a missing
// one apart.
std::string FakeRemote::content(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(path);
  return it == nodes_.end() ? std::string() : it->second.content;
}

std::vector<std::string> FakeRemote::paths() const {
  std::lock_guard lock(mu_);
  return order_;
}

// The request must match the log line exactly, such as "PROPFIND /a 1", "GET /a/x" or "MOVE /a /b
// T", where the T is there only when replacing. The entry is not used up: each matching request
// fails.
void FakeRemote::fail(const std::string& request, ext::Error error) {
  std::lock_guard lock(mu_);
  fail_.insert_or_assign(request, error);
}

// The edit runs inside list() with mu_ held, on the finished result and only for listings that
// succeed.
void FakeRemote::tamper(std::function<void(std::vector<ext::DavEntry>&)> edit) {
  std::lock_guard lock(mu_);
  tamper_ = std::move(edit);
}

std::vector<std::string> FakeRemote::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void FakeRemote::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// Caller holds mu_. The line is logged before the failure is looked up, so failed requests are in
// the log too.
std::optional<ext::Error> FakeRemote::logged(std::string line) {
  log_.push_back(line);
  auto it = fail_.find(line);
  if (it == fail_.end()) return std::nullopt;
  return it->second;
}

ext::DavEntry FakeRemote::entry_of(const std::string& path, const Node& n) const {
  ext::DavEntry e;
  e.path = path;
  e.is_dir = n.dir;
  e.size = n.dir ? 0 : static_cast<std::int64_t>(n.content.size());
  // Folders report size 0 and no etag.
  if (!n.dir) e.etag = n.etag;
  return e;
}

ext::Result<std::vector<ext::DavEntry>> FakeRemote::list(std::string_view path_view, int depth,
                                                         std::stop_token) {
  std::lock_guard lock(mu_);
  const std::string path(path_view);
  if (auto e = logged("PROPFIND " + path + " " + std::to_string(depth))) return std::unexpected(*e);
  std::vector<ext::DavEntry> out;
  if (path == "/") {
    // The root has no node of its own, so its entry is made up here and it can always be listed.
    out.push_back({"/", true, 0, std::nullopt, std::nullopt});
  } else {
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return std::unexpected(ext::Error::not_found());
    out.push_back(entry_of(path, it->second));
  }
  // Direct children follow the entry itself, in the order they were added. A file, or any depth
  // other than 1, gives that one entry alone.
  if (depth == 1 && out.front().is_dir)
    for (const auto& p : order_)
      if (parent_of(p) == path && p != path) out.push_back(entry_of(p, nodes_.at(p)));
  if (tamper_) tamper_(out);
  return out;
}

ext::Result<fs::path> FakeRemote::download(std::string_view path_view, std::stop_token) {
  std::lock_guard lock(mu_);
  const std::string path(path_view);
  if (auto e = logged("GET " + path)) return std::unexpected(*e);
  std::string bytes;
  // The root and folders download as an empty file, since they have no content.
  if (path != "/") {
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return std::unexpected(ext::Error::not_found());
    bytes = it->second.content;
  }
  // The counter gives each download its own name, so an earlier result is not overwritten.
  fs::path file = download_dir / ("fake-download-" + std::to_string(++etags_));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path is returned.
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

ext::Result<void> FakeRemote::upload(std::string_view path_view,
                                     const std::optional<fs::path>& from, bool only_new,
                                     std::stop_token) {
  std::lock_guard lock(mu_);
  const std::string path(path_view);
  if (auto e = logged("PUT " + path)) return std::unexpected(*e);
  const std::string parent = parent_of(path);
  // A missing parent, or one that is a file, gives 409 as in WebDAV. It is checked before the 412
  // for a name already taken, so it wins when both could apply.
  if (parent != "/" && (!nodes_.contains(parent) || !nodes_.at(parent).dir))
    return std::unexpected(ext::Error::status(409));
  if (only_new && nodes_.contains(path)) return std::unexpected(ext::Error::status(412));
  std::string bytes;
  // An upload without a source file stores an empty file.
  if (from) {
    std::ifstream in(*from, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (!nodes_.contains(path)) order_.push_back(path);
  nodes_[path] = Node{false, bytes, next_etag()};
  return {};
}

ext::Result<void> FakeRemote::move(std::string_view from_view, std::string_view to_view,
                                   bool replace, std::stop_token) {
  std::lock_guard lock(mu_);
  const std::string from(from_view), to(to_view);
  if (auto e = logged("MOVE " + from + " " + to + (replace ? " T" : ""))) return std::unexpected(*e);
  if (!nodes_.contains(from)) return std::unexpected(ext::Error::not_found());
  if (auto there = nodes_.find(to); there != nodes_.end()) {
    if (!replace) return std::unexpected(ext::Error::status(412));
    // Only a file over a file is replaced here.
    if (there->second.dir || nodes_.at(from).dir) return std::unexpected(ext::Error::status(409));
    // The replaced file leaves both containers before the rename below; otherwise order_ would
    // hold the target path twice.
    nodes_.erase(there);
    std::erase(order_, to);
  }
  std::map<std::string, Node> moved;
  for (auto& p : order_) {
    if (!under(p, from)) continue;
    // Moving "/a" to "/b" turns "/a" itself into "/b", as the rest is empty, and "/a/x" into
    // "/b/x". Writing the new name back into order_ keeps its place, and the node keeps its
    // content and etag.
    std::string q = to + p.substr(from.size());
    moved[q] = nodes_.at(p);
    nodes_.erase(p);
    p = q;
  }
  // The renamed nodes go in only after the walk, so it looks up and erases old names without
  // meeting new ones.
  for (auto& [p, n] : moved) nodes_[p] = n;
  return {};
}

ext::Result<void> FakeRemote::send(std::string_view method_view, std::string_view path_view,
                                   std::stop_token) {
  std::lock_guard lock(mu_);
  const std::string method(method_view), path(path_view);
  if (auto e = logged(method + " " + path)) return std::unexpected(*e);
  if (method == "MKCOL") {
    // Creating a folder where something already exists gives 405, as in WebDAV.
    if (path == "/" || nodes_.contains(path)) return std::unexpected(ext::Error::status(405));
    order_.push_back(path);
    nodes_[path] = Node{true, {}, {}};
    return {};
  }
  if (method == "DELETE") {
    if (!nodes_.contains(path)) return std::unexpected(ext::Error::not_found());
    // A folder goes with all that is under it, in both containers.
    std::erase_if(order_, [&](const std::string& p) { return under(p, path); });
    std::erase_if(nodes_, [&](const auto& kv) { return under(kv.first, path); });
    return {};
  }
  // Any other method is refused as not implemented, though it has been logged.
  return std::unexpected(ext::Error::status(501));
}

}  // namespace vellora::test
