// A recording fake of the served filesystem's storage: an in-memory tree of
// folders and files that records every call ("list /a", "download /a/f",
// "upload /a/f", "copy /a -> /b", "mkdir /a", "remove /a dir|file") and can
// be told to fail a call. Clones share the tree and the record.
#pragma once

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/http_date.h"
#include "src/base/unique_fd.h"
#include "src/base/util.h"
#include "src/mount/davfs.h"
#include "src/storage/webdav/webdav.h"
#include "support/temp_env.h"

namespace vellora::test {

class FakeStorage final : public davfs::Storage {
 public:
  struct Node {
    bool dir = false;
    std::string content;
    std::optional<std::string> modified = "2024-01-02T03:04:05Z";
  };
  struct Shared {
    std::mutex mutex;
    std::map<std::string, Node> tree{{"/", Node{true, {}, {}}}};
    std::vector<std::string> calls;
    std::map<std::string, Error> failures;  // call text -> error answered
    // Extra entries answered by the listing of a folder (a misbehaving provider).
    std::map<std::string, std::vector<Entry>> extra;
    // Folders are removed only when empty, and calls take turns on one
    // session (as with FTP and SFTP servers).
    bool only_empty_folders = false;
    // Called, without the lock, after each piece a fetch wrote, with the
    // bytes written so far; may block, and an error it answers ends the
    // fetch with it (a provider failing mid-file).
    std::function<std::optional<Error>(std::uint64_t written)> piece_hook;
    // Describes one item alone ("stat /a/f"), as WebDAV and S3 providers do.
    bool stats_items = false;
    // Called, without the lock, as each stat begins; may block.
    std::function<void(std::string_view path)> stat_hook;
    // Takes uploads as streams ("upload_stream /a/f"), as WebDAV providers do;
    // streamed counts the bytes the stream under way has taken.
    bool streams_uploads = false;
    std::uint64_t streamed = 0;
    // Says it refuses a making over a file by itself (it always does).
    bool refuses_existing = false;
    // Hands fetched bytes over in memory when asked (options.into), as the
    // HTTP providers do.
    bool streams_downloads = true;
    // Called, without the lock, once a fetch has taken the file's bytes and
    // told their time as an HTTP answer's Last-Modified (options.validators).
    std::function<void(std::string_view path)> fetch_hook;
    // Called, without the lock, as each upload begins, with its stop; may
    // block, and an error it answers ends the upload with the file as it was.
    std::function<std::optional<Error>(std::stop_token stop)> upload_hook;
  };
  // Fetches land in pieces of this size.
  static constexpr std::size_t kPiece = 64 * 1024;

  FakeStorage() : s_(std::make_shared<Shared>()) {}
  explicit FakeStorage(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  std::shared_ptr<Shared> shared() const { return s_; }

  // Set-up without recording.
  void add_dir(const std::string& path) {
    std::lock_guard lock(s_->mutex);
    s_->tree[path] = Node{true, {}, {}};
  }
  void add_file(const std::string& path, std::string content,
                std::optional<std::string> modified = "2024-01-02T03:04:05Z") {
    std::lock_guard lock(s_->mutex);
    s_->tree[path] = Node{false, std::move(content), std::move(modified)};
  }
  void fail(const std::string& call, Error e) {
    std::lock_guard lock(s_->mutex);
    s_->failures.insert_or_assign(call, std::move(e));
  }
  void clear_failures() {
    std::lock_guard lock(s_->mutex);
    s_->failures.clear();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(s_->mutex);
    return s_->calls;
  }
  std::vector<std::string> take_calls() const {
    std::lock_guard lock(s_->mutex);
    return std::exchange(s_->calls, {});
  }
  std::optional<Node> node(const std::string& path) const {
    std::lock_guard lock(s_->mutex);
    auto it = s_->tree.find(path);
    if (it == s_->tree.end()) return std::nullopt;
    return it->second;
  }

  std::unique_ptr<davfs::Storage> clone() const override { return std::make_unique<FakeStorage>(s_); }
  bool removes_whole_folders() const override { return !s_->only_empty_folders; }
  bool downloads_alongside() const override { return !s_->only_empty_folders; }

  Result<std::vector<Entry>> list(std::string_view folder) const override {
    std::lock_guard lock(s_->mutex);
    if (auto e = record("list " + std::string(folder))) return std::unexpected(*e);
    auto it = s_->tree.find(std::string(folder));
    if (it == s_->tree.end() || !it->second.dir) return std::unexpected(Error::webdav(404, ""));
    std::vector<Entry> out;
    const std::string prefix = folder == "/" ? "/" : std::string(folder) + "/";
    for (const auto& [path, n] : s_->tree) {
      if (path == "/" || !path.starts_with(prefix)) continue;
      std::string rest = path.substr(prefix.size());
      if (rest.empty() || rest.find('/') != std::string::npos) continue;
      out.push_back(Entry{rest, path, n.dir, n.content.size(), n.modified, std::nullopt});
    }
    if (auto x = s_->extra.find(std::string(folder)); x != s_->extra.end())
      out.insert(out.end(), x->second.begin(), x->second.end());
    return out;
  }

  Result<std::uint64_t> download(std::string_view path, const std::string& local) const override {
    std::lock_guard lock(s_->mutex);
    if (auto e = record("download " + std::string(path))) return std::unexpected(*e);
    auto it = s_->tree.find(std::string(path));
    if (it == s_->tree.end() || it->second.dir) return std::unexpected(Error::webdav(404, ""));
    std::ofstream out(local, std::ios::binary | std::ios::trunc);
    out << it->second.content;
    return it->second.content.size();
  }

  bool streams_uploads() const override { return s_->streams_uploads; }
  bool refuses_existing() const override { return s_->refuses_existing; }
  // The hidden names of the WebDAV provider's streamed uploads.
  bool is_upload_leftover(const Entry& entry) const override { return is_hidden_upload(entry); }
  bool is_hidden_upload(const Entry& entry) const override {
    return webdav::is_upload_name(entry.path.substr(entry.path.rfind('/') + 1));
  }
  // Stores the file only once every announced byte came; refusing an
  // existing file as a provider that can does (then recorded with " new").
  Result<void> upload_stream(std::string_view path, std::uint64_t length,
                             std::function<Result<std::size_t>(char*, std::size_t)> read,
                             backend::Existing existing) const override {
    {
      std::lock_guard lock(s_->mutex);
      if (auto e = record("upload_stream " + std::string(path) + only_new_suffix(existing)))
        return std::unexpected(*e);
      s_->streamed = 0;
    }
    std::string body;
    char buf[65536];
    while (body.size() < length) {
      auto n = read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(Error::other("the body ended early"));
      body.append(buf, *n);
      std::lock_guard lock(s_->mutex);
      s_->streamed = body.size();
    }
    std::function<std::optional<Error>(std::stop_token)> hook;
    {
      std::lock_guard lock(s_->mutex);
      hook = s_->upload_hook;
    }
    if (hook)
      if (auto e = hook({})) return std::unexpected(*e);
    std::lock_guard lock(s_->mutex);
    if (auto e = refused(path, existing)) return std::unexpected(*e);
    s_->tree[std::string(path)] = Node{false, std::move(body)};
    return {};
  }

  bool stats_items() const override { return s_->stats_items; }
  Result<Entry> stat(std::string_view path) const override {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(s_->mutex);
      hook = s_->stat_hook;
    }
    if (hook) hook(path);
    std::lock_guard lock(s_->mutex);
    if (auto e = record("stat " + std::string(path))) return std::unexpected(*e);
    auto it = s_->tree.find(std::string(path));
    if (it == s_->tree.end() || path == "/") return std::unexpected(Error::webdav(404, ""));
    const Node& n = it->second;
    return Entry{std::string(path.substr(path.rfind('/') + 1)), std::string(path), n.dir,
                 n.dir ? 0 : n.content.size(), n.modified, std::nullopt};
  }

  // Streams like the HTTP providers: piece by piece into the file, telling
  // progress after each. Recorded as "download /f", with a range as
  // "download /f bytes=first-last".
  bool fetches_ranges() const override { return true; }
  bool streams_downloads() const override { return s_->streams_downloads; }
  Result<std::uint64_t> fetch(std::string_view path, const std::string& local,
                              const backend::DownloadOptions& options) const override {
    std::string content;
    std::optional<std::string> modified;
    std::function<std::optional<Error>(std::uint64_t)> hook;
    std::function<void(std::string_view)> fetched;
    {
      std::lock_guard lock(s_->mutex);
      std::string call = "download " + std::string(path);
      if (const auto& r = options.range)
        call += " bytes=" + std::to_string(r->first) + "-" + std::to_string(r->first + r->count - 1);
      if (auto e = record(call)) return std::unexpected(*e);
      auto it = s_->tree.find(std::string(path));
      if (it == s_->tree.end() || it->second.dir) return std::unexpected(Error::webdav(404, ""));
      content = it->second.content;
      modified = it->second.modified;
      hook = s_->piece_hook;
      fetched = s_->fetch_hook;
    }
    if (options.validators) {
      auto when = modified ? util::parse_rfc3339(*modified) : std::nullopt;
      options.validators("", when ? http_date::format(*when) : std::string());
    }
    if (fetched) fetched(path);
    if (const auto& r = options.range)
      content = r->first < content.size() ? content.substr(r->first, r->count) : std::string();
    UniqueFd fd;
    if (!options.into) {
      fd = UniqueFd(::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!fd) return std::unexpected(Error::os(local, errno));
    }
    std::uint64_t written = 0;
    while (written < content.size()) {
      std::string_view piece = std::string_view(content).substr(written, kPiece);
      if (options.into) {
        std::string bytes(piece);
        auto go_on = options.into(bytes);
        if (!go_on) return std::unexpected(go_on.error());
        if (!*go_on) return written + piece.size();
      } else if (util::write_all(fd.get(), piece) != 0) {
        return std::unexpected(Error::os(local, errno));
      }
      written += piece.size();
      if (hook)
        if (auto e = hook(written)) return std::unexpected(*e);
      if (options.progress && !options.progress(written))
        return std::unexpected(Error::other("stopped", Error::Kind::Cancelled));
    }
    if (options.progress && content.empty()) options.progress(0);
    return written;
  }

  Result<void> upload(std::string_view path, const std::string& local, std::stop_token stop,
                      backend::Existing existing) const override {
    std::function<std::optional<Error>(std::stop_token)> hook;
    {
      std::lock_guard lock(s_->mutex);
      hook = s_->upload_hook;
    }
    if (hook)
      if (auto e = hook(stop)) return std::unexpected(*e);
    std::lock_guard lock(s_->mutex);
    if (auto e = record("upload " + std::string(path) + only_new_suffix(existing))) return std::unexpected(*e);
    if (auto e = refused(path, existing)) return std::unexpected(*e);
    std::ifstream in(local, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    s_->tree[std::string(path)] = Node{false, ss.str()};
    return {};
  }

  Result<void> copy(std::string_view from, std::string_view to) const override {
    std::lock_guard lock(s_->mutex);
    if (auto e = record("copy " + std::string(from) + " -> " + std::string(to)))
      return std::unexpected(*e);
    auto it = s_->tree.find(std::string(from));
    if (it == s_->tree.end() || it->second.dir) return std::unexpected(Error::webdav(404, ""));
    s_->tree[std::string(to)] = Node{false, it->second.content};
    return {};
  }

  Result<void> mkdir(std::string_view path) const override {
    std::lock_guard lock(s_->mutex);
    if (auto e = record("mkdir " + std::string(path))) return std::unexpected(*e);
    s_->tree[std::string(path)] = Node{true, {}, {}};
    return {};
  }

  Result<void> remove(std::string_view path, bool is_dir) const override {
    std::lock_guard lock(s_->mutex);
    if (auto e = record("remove " + std::string(path) + (is_dir ? " dir" : " file")))
      return std::unexpected(*e);
    const std::string p(path);
    if (s_->only_empty_folders && is_dir) {
      auto after = s_->tree.upper_bound(p + "/");
      if (s_->tree.contains(p + "/") || (after != s_->tree.end() && after->first.starts_with(p + "/")))
        return std::unexpected(Error::api("FTP", 550, "550 Directory not empty."));
    }
    if (!s_->tree.erase(p)) return std::unexpected(Error::webdav(404, ""));
    std::erase_if(s_->tree, [&](const auto& kv) { return kv.first.starts_with(p + "/"); });
    return {};
  }

 private:
  static std::string only_new_suffix(backend::Existing existing) {
    return existing == backend::Existing::refuse ? " new" : "";
  }
  // The refusal of a making over an item there, as a provider answers it.
  std::optional<Error> refused(std::string_view path, backend::Existing existing) const {
    if (existing != backend::Existing::refuse || !s_->tree.contains(std::string(path))) return std::nullopt;
    return Error::webdav(412, "").with_kind(Error::Kind::Exists);
  }
  // Records the call; the failure set up for it, if any.
  std::optional<Error> record(std::string call) const {
    s_->calls.push_back(call);
    if (auto it = s_->failures.find(call); it != s_->failures.end()) return it->second;
    return std::nullopt;
  }

  std::shared_ptr<Shared> s_;
};

// A drive over a fresh fake, with an injected monotonic clock and memory
// limit, and temporary files in a private TMPDIR.
class DavfsTest : public ::testing::Test {
 protected:
  DavfsTest() {
    auto storage = std::make_unique<FakeStorage>(fake.shared());
    fs = std::make_shared<davfs::CloudFs>(
        std::move(storage), davfs::StateOptions{[this] { return now; }, [this] { return limit_mb; }});
  }

  void advance(std::chrono::nanoseconds d) { now += d; }
  std::size_t cached_listings() {
    std::lock_guard lock(fs->state().listings_mutex);
    return fs->state().listings.size();
  }
  bool cached(const std::string& folder) {
    std::lock_guard lock(fs->state().listings_mutex);
    return fs->state().listings.contains(folder);
  }
  void put_side_file(const std::string& path, std::string content,
                     davfs::SystemTime when = std::chrono::system_clock::now()) {
    std::lock_guard lock(fs->state().side_mutex);
    fs->state().side_files[path] = davfs::SideFile{std::move(content), when};
  }
  std::optional<std::string> side_file(const std::string& path) {
    std::lock_guard lock(fs->state().side_mutex);
    auto it = fs->state().side_files.find(path);
    if (it == fs->state().side_files.end()) return std::nullopt;
    return it->second.content;
  }
  // Files left in the private temporary folder.
  std::size_t temp_files_left() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(tmp.path() / "vellora-tmp", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }

  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  FakeStorage fake;
  davfs::MonoTime now = davfs::MonoTime{} + std::chrono::hours(1);
  std::uint32_t limit_mb = 512;
  std::shared_ptr<davfs::CloudFs> fs;
};

}  // namespace vellora::test
