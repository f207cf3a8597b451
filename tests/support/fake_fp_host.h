// Test helpers that play the file-provider system against an extension: the
// completions and observers of requests, recorded and waited for; calls that
// make one request and wait for its answer; a registry file writer; a fake
// extension for tests of the host itself; and a fake drive server for tests
// of the extension's operations.
//
// Every wait has a generous limit so that a broken extension fails the test
// instead of hanging it; no test asserts on how long anything took.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "extension/lookup.h"
#include "platform/fileprovider_domains.h"
#include "platform/fileprovider_host.h"

namespace vellora::test {

inline constexpr std::chrono::milliseconds kAnswerLimit{120'000};

// A completion handler that counts its calls and keeps the first call's
// arguments.
template <class... A>
class Awaited {
  struct S {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    std::optional<std::tuple<A...>> first;
  };

 public:
  Awaited() : s_(std::make_shared<S>()) {}

  std::function<void(A...)> handler() const {
    return [s = s_](A... a) {
      {
        std::lock_guard lock(s->mu);
        if (++s->calls == 1) s->first.emplace(std::move(a)...);
      }
      s->cv.notify_all();
    };
  }
  // The first call's arguments; none when no call came within the limit.
  std::optional<std::tuple<A...>> wait(std::chrono::milliseconds limit = kAnswerLimit) const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, limit, [&] { return s_->calls > 0; });
    return s_->first;
  }
  int calls() const {
    std::lock_guard lock(s_->mu);
    return s_->calls;
  }

 private:
  std::shared_ptr<S> s_;
};

// An item enumeration as the host sees it.
class RecordingEnumerationObserver final : public platform::fp::EnumerationObserver {
 public:
  void did_enumerate_items(std::vector<platform::fp::Item> items) override;
  void finish_enumerating_up_to_page(std::optional<std::string> next_page) override;
  void finish_enumerating_with_error(platform::fp::Error error) override;

  // Until a finish came (false when none came within the limit).
  bool wait(std::chrono::milliseconds limit = kAnswerLimit);
  std::vector<platform::fp::Item> items() const;
  std::optional<platform::fp::Error> error() const;
  std::optional<std::string> next_page() const;
  int item_calls() const;
  int finishes() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::fp::Item> items_;
  std::optional<platform::fp::Error> error_;
  std::optional<std::string> next_page_;
  int item_calls_ = 0;
  int finishes_ = 0;
};

// A change enumeration as the host sees it.
class RecordingChangeObserver final : public platform::fp::ChangeObserver {
 public:
  void did_update_items(std::vector<platform::fp::Item> items) override;
  void did_delete_items(std::vector<platform::fp::ItemIdentifier> identifiers) override;
  void finish_enumerating_changes(platform::fp::SyncAnchor anchor, bool more_coming) override;
  void finish_enumerating_with_error(platform::fp::Error error) override;

  bool wait(std::chrono::milliseconds limit = kAnswerLimit);
  std::vector<platform::fp::Item> updated() const;
  std::vector<platform::fp::ItemIdentifier> deleted() const;
  std::optional<platform::fp::SyncAnchor> anchor() const;
  std::optional<platform::fp::Error> error() const;
  bool more_coming() const;
  int finishes() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<platform::fp::Item> updated_;
  std::vector<platform::fp::ItemIdentifier> deleted_;
  std::optional<platform::fp::SyncAnchor> anchor_;
  std::optional<platform::fp::Error> error_;
  bool more_coming_ = false;
  int finishes_ = 0;
};

// ---- one request, answered ---------------------------------------------------------
// Each makes the request, waits for its completion and fails the running
// test when none comes.

struct ItemAnswer {
  std::optional<platform::fp::Item> item;
  std::optional<platform::fp::Error> error;
};
struct FetchAnswer {
  std::optional<std::filesystem::path> file;
  std::optional<platform::fp::Item> item;
  std::optional<platform::fp::Error> error;
};
struct ChangeAnswer {
  std::optional<platform::fp::Item> item;
  platform::fp::ItemFields still_pending = 0;
  bool should_fetch_content = false;
  std::optional<platform::fp::Error> error;
};
struct Listing {
  std::vector<platform::fp::Item> items;
  std::optional<platform::fp::Error> error;
};
struct Changes {
  std::vector<platform::fp::Item> updated;
  std::vector<platform::fp::ItemIdentifier> deleted;
  std::optional<platform::fp::SyncAnchor> anchor;
  std::optional<platform::fp::Error> error;
};

ItemAnswer lookup(platform::fp::ReplicatedExtension& ext, const std::string& identifier);
FetchAnswer fetch(platform::fp::ReplicatedExtension& ext, const std::string& identifier,
                  std::optional<platform::fp::ItemVersion> requested = std::nullopt);
ChangeAnswer create(platform::fp::ReplicatedExtension& ext, const platform::fp::ItemTemplate& item,
                    const std::optional<std::filesystem::path>& contents = std::nullopt);
ChangeAnswer modify(platform::fp::ReplicatedExtension& ext, const platform::fp::Item& item,
                    platform::fp::ItemFields changed,
                    const std::optional<std::filesystem::path>& contents = std::nullopt,
                    const platform::fp::ItemVersion& base = {});
std::optional<platform::fp::Error> remove_item(platform::fp::ReplicatedExtension& ext,
                                               const std::string& identifier,
                                               const platform::fp::ItemVersion& base,
                                               bool recursive);
Listing enumerate(platform::fp::ReplicatedExtension& ext, const std::string& container);
Changes changes(platform::fp::ReplicatedExtension& ext, const std::string& container,
                const platform::fp::SyncAnchor& from = "1");
platform::fp::SyncAnchor current_anchor(platform::fp::ReplicatedExtension& ext,
                                        const std::string& container);

// The item of a listing with the given file name (fails the test when none).
platform::fp::Item named(const std::vector<platform::fp::Item>& items, const std::string& filename);
std::vector<std::string> filenames(const std::vector<platform::fp::Item>& items);

// A template for a new item.
platform::fp::ItemTemplate new_item(const std::string& parent, const std::string& filename,
                                    std::optional<std::string> content_type);

// Writes the domain registry as the application does (whole, through a rename).
void write_registry(const std::filesystem::path& group_dir,
                    const std::vector<platform::DomainRecord>& records);

// ---- a fake extension, for tests of the host -----------------------------------------

// Counts what the host does with it. Change passes answer at once with an
// anchor one higher than the last, unless held: then they wait for
// release_passes().
class FakeExtension final : public platform::fp::ReplicatedExtension,
                            public std::enable_shared_from_this<FakeExtension> {
 public:
  explicit FakeExtension(platform::fp::Domain domain) : domain_(std::move(domain)) {}

  void invalidate() override;
  std::shared_ptr<platform::fp::Progress> item(const platform::fp::ItemIdentifier& identifier,
                                               platform::fp::ItemCompletion done) override;
  std::shared_ptr<platform::fp::Enumerator> enumerator(
      const platform::fp::ItemIdentifier& container) override;
  std::shared_ptr<platform::fp::Progress> fetch_contents(
      const platform::fp::ItemIdentifier&, const std::optional<platform::fp::ItemVersion>&,
      platform::fp::FetchCompletion done) override;
  std::shared_ptr<platform::fp::Progress> create_item(const platform::fp::ItemTemplate&,
                                                      platform::fp::ItemFields,
                                                      const std::optional<std::filesystem::path>&,
                                                      platform::fp::CreateItemOptions,
                                                      platform::fp::ChangeCompletion done) override;
  std::shared_ptr<platform::fp::Progress> modify_item(const platform::fp::Item&,
                                                      const platform::fp::ItemVersion&,
                                                      platform::fp::ItemFields,
                                                      const std::optional<std::filesystem::path>&,
                                                      platform::fp::ModifyItemOptions,
                                                      platform::fp::ChangeCompletion done) override;
  std::shared_ptr<platform::fp::Progress> delete_item(const platform::fp::ItemIdentifier&,
                                                      const platform::fp::ItemVersion&,
                                                      platform::fp::DeleteItemOptions,
                                                      platform::fp::DeleteCompletion done) override;

  const platform::fp::Domain& domain() const { return domain_; }
  bool invalidated() const;
  int passes_started() const;
  // The anchors the passes were asked from, in order.
  std::vector<platform::fp::SyncAnchor> pass_anchors() const;
  void hold_passes(bool hold);
  // Finishes every held pass.
  void release_passes();
  // The next pass fails with this error.
  void fail_next_pass(platform::fp::Error error);

  // Used by its enumerator.
  void change_pass(std::shared_ptr<platform::fp::ChangeObserver> observer,
                   const platform::fp::SyncAnchor& from);
  platform::fp::SyncAnchor anchor() const;

 private:
  void finish(const std::shared_ptr<platform::fp::ChangeObserver>& observer);

  platform::fp::Domain domain_;
  mutable std::mutex mu_;
  bool invalidated_ = false;
  bool hold_ = false;
  int passes_ = 0;
  long anchor_ = 1;
  std::vector<platform::fp::SyncAnchor> from_;
  std::vector<std::shared_ptr<platform::fp::ChangeObserver>> held_;
  std::optional<platform::fp::Error> fail_next_;
};

// A factory of fake extensions that remembers every one it made.
class FakeExtensionFactory {
 public:
  platform::fp::ExtensionFactory factory();
  std::vector<std::shared_ptr<FakeExtension>> made() const;
  // The latest one made for a domain.
  std::shared_ptr<FakeExtension> latest(const std::string& domain) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeExtension>> made_;
};

// ---- a fake drive server, for tests of the operations -------------------------------

// An in-memory drive with the answers of the application's local server:
// listings in the order items were made, MKCOL 405 on a taken path, MOVE 412
// onto an existing item (unless it replaces: a file over a file), PUT 412
// on a taken path when only a new file may be made, a DELETE
// that takes a folder's tree with it. Every request is logged ("PROPFIND /a
// 1", "GET /a", "PUT /a", "MOVE /a /b", "MOVE /a /b T" when it may replace,
// "MKCOL /a", "DELETE /a"); a failure can be set per logged request.
class FakeRemote final : public ext::Remote {
 public:
  void add_file(const std::string& path, const std::string& content);
  void add_folder(const std::string& path);
  // Rewrites a file's contents (a new etag and size), as a change made
  // behind the server.
  void change_file(const std::string& path, const std::string& content);
  void remove(const std::string& path);
  bool exists(const std::string& path) const;
  std::string content(const std::string& path) const;
  std::vector<std::string> paths() const;  // in creation order, "/" left out

  // The request that fails, as logged, with the error it fails with.
  void fail(const std::string& request, ext::Error error);
  // Changes every listing before it is answered.
  void tamper(std::function<void(std::vector<ext::DavEntry>&)> edit);
  std::vector<std::string> log() const;
  void clear_log();

  ext::Result<std::vector<ext::DavEntry>> list(std::string_view path, int depth,
                                               std::stop_token stop) override;
  ext::Result<std::filesystem::path> download(std::string_view path, std::stop_token stop) override;
  ext::Result<void> upload(std::string_view path, const std::optional<std::filesystem::path>& from,
                           bool only_new, std::stop_token stop) override;
  ext::Result<void> move(std::string_view from, std::string_view to, bool replace,
                         std::stop_token stop) override;
  ext::Result<void> send(std::string_view method, std::string_view path,
                         std::stop_token stop) override;

  // Where downloads go (a folder the test owns).
  std::filesystem::path download_dir = std::filesystem::temp_directory_path();

 private:
  struct Node {
    bool dir = false;
    std::string content;
    std::string etag;
  };
  std::optional<ext::Error> logged(std::string line);
  ext::DavEntry entry_of(const std::string& path, const Node& n) const;
  std::string next_etag();

  mutable std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, Node> nodes_;
  std::map<std::string, ext::Error> fail_;
  std::function<void(std::vector<ext::DavEntry>&)> tamper_;
  std::vector<std::string> log_;
  int etags_ = 0;
};

}  // namespace vellora::test
