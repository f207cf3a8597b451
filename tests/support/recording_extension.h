// A recording fake of a file-provider extension for the presenter's tests:
// an in-memory drive that answers at once and records every call as
// "<entry point> <name>". Fetches of chosen items and listings of chosen
// folders can be held: they answer when let go, or "cancelled" at once
// when their progress is cancelled, as the real extension does. Calls can
// be made to fail, for a number of times or until told otherwise.
// It keeps identities as the real extension does: it remembers the listing
// of every folder it enumerated, a change pass (change_pass()) reports what
// differs from them and forgets the identifier of every item gone from a
// remembered listing (an item moved through it into another folder too:
// it is named anew), a create of a folder where a folder is answers that
// folder and one of a file where a file is answers that the name is taken
// (the file stays whole), a rename onto a taken name is refused unless it replaces (a file over a
// file, the replaced file keeping its identifier), and a removal of a file
// changed since the base version is refused.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileprovider_host.h"
#include "support/temp_env.h"

namespace vellora::test {

using Calls = std::vector<std::string>;

namespace recording_detail {

using namespace platform::fp;
namespace fs = std::filesystem;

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
  void set_page_size(std::size_t n) {
    std::lock_guard lock(mu_);
    page_size_ = n;
  }
  void put_file(const std::string& id, const std::string& parent, const std::string& name,
                const std::string& contents) {
    std::lock_guard lock(mu_);
    put_file_locked(id, parent, name, contents);
  }
  // A file put back as it was (its version too): the origin as it stood
  // before a change a test undoes.
  void restore(const Item& item, const std::string& contents) {
    std::lock_guard lock(mu_);
    put_file_locked(item.identifier, item.parent_identifier, item.filename, contents);
    entries_[item.identifier].item = item;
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
  std::vector<std::string> names_in(const std::string& parent) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, e] : entries_)
      if (e.item.parent_identifier == parent) out.push_back(e.item.filename);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Makes `call` ("item", "enumerate", "fetch", "create", "modify", "delete",
  // or "move" for a modify that renames) fail with e: `times` times, or
  // until told otherwise when 0.
  void fail(const std::string& call, std::optional<Error> e, int times = 0) {
    std::lock_guard lock(mu_);
    if (e)
      failures_[call] = {*e, times};
    else
      failures_.erase(call);
  }
  void hold_fetch_of(const std::string& id) {
    std::lock_guard lock(mu_);
    held_.insert(id);
  }
  // Listings of the folder wait until let go (or cancelled).
  void hold_listing_of(const std::string& id) {
    std::lock_guard lock(mu_);
    held_.insert("list:" + id);
  }
  // Removals of the item wait until let go.
  void hold_delete_of(const std::string& id) {
    std::lock_guard lock(mu_);
    held_.insert("delete:" + id);
  }
  void release_held() {
    std::lock_guard lock(mu_);
    held_.clear();
    cv_.notify_all();
  }
  bool fetch_waiting() { return waiting() > 0; }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // Until `n` held calls wait, or a generous limit passes.
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_ >= n; });
  }
  Calls calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  Calls take_calls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  long count(const std::string& call) {
    std::lock_guard lock(mu_);
    return std::count(calls_.begin(), calls_.end(), call);
  }
  // Until the drive holds `contents` at parent/name, or a generous limit passes.
  bool wait_for_contents(const std::string& parent, const std::string& name, const std::string& contents) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& [id, e] : entries_)
        if (e.item.parent_identifier == parent && e.item.filename == name && e.contents == contents)
          return true;
      return false;
    });
  }

  void remove_behind(const std::string& id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }
  // A file made at the origin by another client.
  void put_file_behind(const std::string& parent, const std::string& name, const std::string& contents) {
    std::lock_guard lock(mu_);
    put_file_locked("id-" + std::to_string(++ids_), parent, name, contents);
  }
  // The identifier of the item at parent/name now; none when there is none.
  std::optional<std::string> id_at(const std::string& parent, const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = find_locked(parent, name);
    if (it == entries_.end()) return std::nullopt;
    return it->first;
  }
  // One change pass over the folders enumerated so far, newest first, as the
  // extension runs it: new and changed children are updated items, children
  // gone from a remembered listing are deleted (and their identifiers, with
  // everything below them, forgotten), and the listings are renewed.
  WorkingSetReport change_pass(const std::string& domain) {
    std::lock_guard lock(mu_);
    calls_.push_back("change pass");
    WorkingSetReport report;
    report.domain = domain;
    const std::vector<std::string> folders = opened_;
    for (const auto& folder : folders) {
      auto remembered = remembered_.find(folder);
      if (remembered == remembered_.end()) continue;
      if (folder != kRootContainer && !entries_.contains(folder)) {
        report.deleted.push_back(folder);
        forget_locked(folder);
        continue;
      }
      std::map<std::string, std::string> now;
      for (const auto& [id, e] : entries_)
        if (e.item.parent_identifier == folder) now.emplace(id, e.item.version.content);
      const auto before = remembered->second;
      for (const auto& [id, version] : now) {
        auto was = before.find(id);
        if (was == before.end() || was->second != version) report.updated.push_back(entries_.at(id).item);
      }
      for (const auto& [id, version] : before)
        if (!now.contains(id)) {
          report.deleted.push_back(id);
          forget_locked(id);
        }
      // Forgetting may have named children of this folder anew.
      now.clear();
      for (const auto& [id, e] : entries_)
        if (e.item.parent_identifier == folder) now.emplace(id, e.item.version.content);
      remembered_[folder] = std::move(now);
    }
    return report;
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

  // ---- the extension's side ----
  void invalidate() override {}

  std::shared_ptr<Progress> item(const ItemIdentifier& id, ItemCompletion done) override {
    std::unique_lock lock(mu_);
    calls_.push_back("item " + name_of(id));
    if (auto e = failure("item")) return answer(lock, done, std::nullopt, e);
    auto it = entries_.find(id);
    if (it == entries_.end())
      return answer(lock, done, std::nullopt, Error{ErrorDomain::file_provider, kErrorNoSuchItem});
    return answer(lock, done, it->second.item, std::nullopt);
  }

  class Pages final : public Enumerator, public std::enable_shared_from_this<Pages> {
   public:
    Pages(FakeExtension& owner, ItemIdentifier container) : owner_(owner), container_(std::move(container)) {}
    void enumerate_items(std::shared_ptr<EnumerationObserver> observer, const std::string& page) override {
      std::unique_lock lock(owner_.mu_);
      owner_.calls_.push_back("enumerate " + owner_.name_of(container_) + " " + page);
      if (owner_.held_.contains("list:" + container_)) {
        // The enumeration has no progress: it answers when let go.
        owner_.threads_.emplace_back([this, observer, page, self = shared_from_this()] {
          std::unique_lock lock(owner_.mu_);
          ++owner_.waiting_;
          owner_.cv_.notify_all();
          owner_.cv_.wait(lock, [&] { return !owner_.held_.contains("list:" + container_); });
          --owner_.waiting_;
          answer_page(lock, observer, page);
        });
        return;
      }
      answer_page(lock, observer, page);
    }
    void enumerate_changes(std::shared_ptr<ChangeObserver> observer, const SyncAnchor& from) override {
      observer->finish_enumerating_changes(from, false);
    }
    void current_sync_anchor(std::function<void(SyncAnchor)> done) override { done("0"); }
    void invalidate() override {}

   private:
    void answer_page(std::unique_lock<std::mutex>& lock, const std::shared_ptr<EnumerationObserver>& observer,
                     const std::string& page) {
      std::vector<Item> items;
      std::optional<std::string> next;
      std::optional<Error> error = owner_.failure("enumerate");
      std::vector<Item> all;
      if (container_ != kRootContainer && !owner_.entries_.contains(container_) && !error)
        error = Error{ErrorDomain::file_provider, kErrorNoSuchItem};
      for (const auto& [id, e] : owner_.entries_)
        if (e.item.parent_identifier == container_) all.push_back(e.item);
      if (!error) owner_.remember_locked(container_);
      const std::size_t first = page == initial_page() ? 0 : std::stoul(page);
      for (std::size_t i = first; i < all.size() && i < first + owner_.page_size_; ++i) items.push_back(all[i]);
      if (first + owner_.page_size_ < all.size()) next = std::to_string(first + owner_.page_size_);
      lock.unlock();
      if (error) return observer->finish_enumerating_with_error(*error);
      observer->did_enumerate_items(std::move(items));
      observer->finish_enumerating_up_to_page(next);
    }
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
    if (held_.contains(id)) {
      threads_.emplace_back([this, id, done, progress] {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_.contains(id) || progress->cancelled(); });
        --waiting_;
        if (progress->cancelled()) {
          lock.unlock();
          return done(std::nullopt, std::nullopt, Error{ErrorDomain::cocoa, kCocoaUserCancelled});
        }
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
    if (t.parent_identifier != kRootContainer && !entries_.contains(t.parent_identifier))
      return change(lock, done, std::nullopt, Error{ErrorDomain::file_provider, kErrorNoSuchItem});
    // A taken name: a folder asked for where a folder is answers that
    // folder; a file is never made over a file, which stays whole.
    if (auto taken = find_locked(t.parent_identifier, t.filename); taken != entries_.end()) {
      Entry& e = taken->second;
      if (folder != (e.item.content_type == kTypeFolder))
        return change(lock, done, std::nullopt, Error{ErrorDomain::cocoa, kCocoaFileWriteUnknown});
      if (!folder) return change(lock, done, std::nullopt, Error{ErrorDomain::file_provider, kErrorFilenameCollision});
      note_child_locked(e.item);
      return change(lock, done, e.item, std::nullopt);
    }
    const std::string id = "id-" + std::to_string(++ids_);
    if (folder) {
      Entry e;
      e.item.identifier = id;
      e.item.parent_identifier = t.parent_identifier;
      e.item.filename = t.filename;
      e.item.content_type = std::string(kTypeFolder);
      e.item.version = {"f", "f"};
      e.item.capabilities = 47;
      entries_[id] = e;
    } else {
      put_file_locked(id, t.parent_identifier, t.filename, contents ? test::read_file(*contents) : "");
    }
    note_child_locked(entries_[id].item);
    return change(lock, done, entries_[id].item, std::nullopt);
  }

  std::shared_ptr<Progress> modify_item(const Item& item, const ItemVersion&, ItemFields changed,
                                        const std::optional<fs::path>& contents, ModifyItemOptions options,
                                        ChangeCompletion done) override {
    std::unique_lock lock(mu_);
    const bool replacing = (options & kModifyItemReplacing) != 0;
    std::string what = "modify " + name_of(item.identifier);
    if (changed & kFieldContents) what += " contents";
    if (changed & kFieldFilename) what += " name=" + item.filename;
    if (changed & kFieldParentItemIdentifier) what += " parent=" + name_of(item.parent_identifier);
    if (changed & kFieldContentModificationDate) what += " date";
    if (replacing) what += " replacing";
    calls_.push_back(what);
    if (auto e = failure("modify")) return change(lock, done, std::nullopt, e);
    auto it = entries_.find(item.identifier);
    if (it == entries_.end())
      return change(lock, done, std::nullopt, Error{ErrorDomain::file_provider, kErrorNoSuchItem});
    Entry& e = it->second;
    if (changed & (kFieldFilename | kFieldParentItemIdentifier)) {
      // Like a MOVE without overwriting: a taken name is refused. One that
      // replaces takes a file's place: that file keeps its identifier and
      // gets the moved contents, the moved item's identifier is gone.
      if (auto f = failure("move")) return change(lock, done, std::nullopt, f);
      if (item.parent_identifier != kRootContainer && !entries_.contains(item.parent_identifier))
        return change(lock, done, std::nullopt, Error{ErrorDomain::file_provider, kErrorNoSuchItem});
      for (auto& [other, o] : entries_) {
        if (other == item.identifier || o.item.parent_identifier != item.parent_identifier ||
            o.item.filename != item.filename)
          continue;
        const bool files = o.item.content_type != kTypeFolder && e.item.content_type != kTypeFolder;
        if (!replacing || !files)
          return change(lock, done, std::nullopt, Error{ErrorDomain::cocoa, kCocoaFileWriteUnknown});
        const std::string kept = other;
        set_contents_locked(o, e.contents);
        entries_.erase(it);
        forget_locked(item.identifier);
        Entry& target = entries_.at(kept);
        note_child_locked(target.item);
        return change(lock, done, target.item, std::nullopt);
      }
      e.item.filename = item.filename;
      e.item.parent_identifier = item.parent_identifier;
    }
    if ((changed & kFieldContents) && contents) set_contents_locked(e, test::read_file(*contents));
    note_child_locked(e.item);
    return change(lock, done, e.item, std::nullopt);
  }

  std::shared_ptr<Progress> delete_item(const ItemIdentifier& id, const ItemVersion& base, DeleteItemOptions,
                                        DeleteCompletion done) override {
    std::unique_lock lock(mu_);
    calls_.push_back("delete " + name_of(id));
    if (held_.contains("delete:" + id)) {
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_.contains("delete:" + id); });
      --waiting_;
    }
    std::optional<Error> error = failure("delete");
    auto it = entries_.find(id);
    // Not known (gone already): nothing to do.
    if (!error && it != entries_.end()) {
      // A file changed since the version the caller had is not removed.
      const std::string& version = it->second.item.version.content;
      if (it->second.item.content_type != kTypeFolder && base.content != before_first_sync_component() &&
          base.content != version)
        error = Error{ErrorDomain::file_provider, kErrorDeletionRejected};
      for (const auto& [other, e] : entries_)
        if (e.item.parent_identifier == id) error = Error{ErrorDomain::file_provider, kErrorDirectoryNotEmpty};
    }
    if (!error && it != entries_.end()) {
      entries_.erase(it);
      forget_locked(id);
    }
    cv_.notify_all();
    lock.unlock();
    done(error);
    return std::make_shared<Progress>(1);
  }

 private:
  std::map<std::string, Entry>::iterator find_locked(const std::string& parent, const std::string& name) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.item.parent_identifier == parent && it->second.item.filename == name) return it;
    return entries_.end();
  }
  void set_contents_locked(Entry& e, std::string contents) {
    e.contents = std::move(contents);
    e.item.document_size = static_cast<std::int64_t>(e.contents.size());
    e.item.version.content = "v" + std::to_string(++versions_);
  }
  // The folder was enumerated: its listing is remembered and it is the
  // newest of the working set.
  void remember_locked(const std::string& folder) {
    std::map<std::string, std::string> now;
    for (const auto& [id, e] : entries_)
      if (e.item.parent_identifier == folder) now.emplace(id, e.item.version.content);
    remembered_[folder] = std::move(now);
    std::erase(opened_, folder);
    opened_.insert(opened_.begin(), folder);
  }
  // A made or changed item goes into its folder's remembered listing.
  void note_child_locked(const Item& item) {
    if (auto it = remembered_.find(item.parent_identifier); it != remembered_.end())
      it->second[item.identifier] = item.version.content;
  }
  // The identifier and those of everything below it are forgotten: what is
  // still there is named anew.
  void forget_locked(const std::string& id) {
    std::vector<std::string> below{id};
    for (std::size_t i = 0; i < below.size(); ++i)
      for (const auto& [other, e] : entries_)
        if (e.item.parent_identifier == below[i]) below.push_back(other);
    std::map<std::string, std::string> renamed;
    for (const auto& old : below) {
      remembered_.erase(old);
      std::erase(opened_, old);
      for (auto& [folder, listing] : remembered_) listing.erase(old);
      if (entries_.contains(old)) renamed[old] = "id-" + std::to_string(++ids_);
    }
    for (const auto& [old, fresh] : renamed) {
      auto node = entries_.extract(old);
      node.key() = fresh;
      node.mapped().item.identifier = fresh;
      entries_.insert(std::move(node));
    }
    for (auto& [other, e] : entries_)
      if (auto r = renamed.find(e.item.parent_identifier); r != renamed.end()) e.item.parent_identifier = r->second;
  }
  void put_file_locked(const std::string& id, const std::string& parent, const std::string& name,
                       const std::string& contents) {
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
    cv_.notify_all();
  }
  std::string name_of(const std::string& id) {
    if (id == kRootContainer) return "/";
    auto it = entries_.find(id);
    return it == entries_.end() ? id : it->second.item.filename;
  }
  std::optional<Error> failure(const std::string& call) {
    auto it = failures_.find(call);
    if (it == failures_.end()) return std::nullopt;
    Error e = it->second.first;
    if (it->second.second > 0 && --it->second.second == 0) failures_.erase(it);
    return e;
  }
  std::shared_ptr<Progress> answer(std::unique_lock<std::mutex>& lock, const ItemCompletion& done,
                                   std::optional<Item> item, std::optional<Error> error) {
    lock.unlock();
    done(std::move(item), error);
    return std::make_shared<Progress>(1);
  }
  std::shared_ptr<Progress> change(std::unique_lock<std::mutex>& lock, const ChangeCompletion& done,
                                   std::optional<Item> item, std::optional<Error> error) {
    cv_.notify_all();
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
  std::map<std::string, std::pair<Error, int>> failures_;
  std::map<std::string, std::map<std::string, std::string>> remembered_;  // folder -> child -> version
  std::vector<std::string> opened_;  // enumerated folders, newest first
  Calls calls_;
  std::set<std::string> held_;
  int waiting_ = 0;
  int versions_ = 0;
  int ids_ = 0;
  int downloads_made_ = 0;
  test::TempDir downloads_;
  std::vector<std::thread> threads_;
};

}  // namespace recording_detail

using recording_detail::FakeExtension;

}  // namespace vellora::test
