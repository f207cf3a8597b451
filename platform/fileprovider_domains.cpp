/*
 * Keeps a list of file provider domains in a JSON file and carries out calls on it in the
 * background. A call copies what it needs into a job; one worker thread runs the jobs in order and
 * runs their completions too, so these do not arrive on the caller's thread. Changes go through
 * update(), which reads, changes and writes under a file lock shared between processes. Listing
 * the domains and looking up a folder read the file without that lock. Folders on disk are made or
 * removed after the record has been written.
 */
#include "platform/fileprovider_domains.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/base/atomic_file.h"
#include "src/base/json.h"
#include "src/base/text.h"
#include "src/base/unique_fd.h"
#include "src/base/util.h"

namespace vellora::platform {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kFileName = "domains.json";
// The lock has a file of its own because domains.json is replaced when written: a lock on the old
// file would not hold off a process that opens the new one.
constexpr const char* kLockName = "domains.lock";
constexpr const char* kFolderPrefix = "Vellora-";
// The longest name of one folder (NAME_MAX of the usual file systems).
constexpr std::size_t kMaxFolderName = 255;

// mkdir -p, the last folder private to the user.
std::optional<std::string> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  // Parents get the default mode; mkdir below makes one level, so they must exist first.
  if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return ec.message();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return util::os_error(errno);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return util::os_error(errno);
  if (!S_ISDIR(st.st_mode)) return util::os_error(ENOTDIR);
  // An existing folder keeps its old mode through mkdir, so the mode is checked afterwards. The
  // mask covers the special bits as well: 01700 differs from 0700 and is reset.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return util::os_error(errno);
  return std::nullopt;
}

// Holds the registry's cross-process lock for one read-change-write.
class FileLock {
 public:
  explicit FileLock(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_) {
      // A signal can interrupt the wait for the lock; it is then taken up again. flock belongs to
      // the open file, so two registries in one process also wait for each other.
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  UniqueFd fd_;  // closing releases the lock
};

std::optional<std::string> write_whole(const fs::path& dir, const std::string& text) {
  // Through domains.tmp; writers of other processes are kept off by the lock.
  auto written = atomic_file::write(dir / kFileName, text, 0600);
  if (!written) return written.error().reason;
  return std::nullopt;
}

// Paths and C strings end at a NUL, and an empty identifier could not tell one domain from
// another.
bool valid_identifier(const std::string& id) {
  return !id.empty() && id.find('\0') == std::string::npos;
}

// "Vellora-<name>", unique among the other domains' folders ("Vellora-<name>
// (2)" and so on). A name too long for one file name is cut, between
// characters, so that the folder with its number fits.
std::string folder_for(const fs::path& root, const FileProviderDomain& domain,
                       const std::vector<DomainRecord>& others) {
  std::string name = domain.display_name.empty() ? domain.identifier : domain.display_name;
  std::string clean = kFolderPrefix;
  for (char c : name) {
    // A slash would start a subfolder, so "A/B" becomes "Vellora-A-B"; NUL bytes are dropped.
    if (c == '/') clean.push_back('-');
    else if (c != '\0') clean.push_back(c);
  }
  // Names are compared with the recorded paths, not with what is on disk. The domain's own record
  // is passed over, since the caller may have added it to the list already.
  std::set<std::string> taken;
  for (const auto& r : others)
    if (r.identifier != domain.identifier) taken.insert(r.path);
  // The number is taken off the limit before the cut: " (2)" has 4 bytes, so at most 251 bytes of
  // the name stay and the whole fits in 255.
  auto folder = [&](const std::string& number) {
    return (root / (std::string(text::cut_utf8(clean, kMaxFolderName - number.size())) + number)).string();
  };
  std::string candidate = folder("");
  // Counting starts at 2 because the plain name stands for the first. With "Vellora-Work" taken,
  // the next domain named Work gets "Vellora-Work (2)".
  for (int n = 2; taken.contains(candidate); ++n) candidate = folder(" (" + std::to_string(n) + ")");
  return candidate;
}

}  // namespace

fs::path domain_registry_path(const fs::path& group_dir) { return group_dir / kFileName; }

std::string domain_registry_text(const std::vector<DomainRecord>& domains) {
  ordered_json list = ordered_json::array();
  for (const auto& d : domains) {
    ordered_json o;
    o["identifier"] = d.identifier;
    o["display_name"] = d.display_name;
    o["hidden"] = d.hidden;
    o["connected"] = d.connected;
    o["disconnect_reason"] = d.disconnect_reason;
    o["path"] = d.path;
    o["working_set_signals"] = d.working_set_signals;
    o["signalled_at"] = d.signalled_at;
    list.push_back(std::move(o));
  }
  ordered_json root;
  root["version"] = 1;
  root["domains"] = std::move(list);
  // With the replace handler, bytes that are not valid UTF-8 are written as the replacement
  // character; the default handler would throw on the worker thread.
  return root.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<std::vector<DomainRecord>, std::string> read_domain_registry(const fs::path& file) {
  auto content = util::read_file_errno(file);
  if (!content) {
    // No file yet means no domains. Other failures are errors, so that update() does not write a
    // nearly empty list over a registry it could not read.
    if (content.error() == ENOENT) return std::vector<DomainRecord>{};
    return std::unexpected(file.string() + ": " + util::os_error(content.error()));
  }
  const auto root = json::parse(*content);
  const json::Value* domains = root ? root->find("domains") : nullptr;
  if (!domains || !domains->array()) return std::unexpected(file.string() + ": not a domain registry");

  // A member of another type counts as missing.
  auto text = [](const json::Value& o, std::string_view key) -> std::string {
    const json::Value* v = o.find(key);
    return v && v->string() ? *v->string() : std::string();
  };
  auto flag = [](const json::Value& o, std::string_view key, bool fallback) {
    const json::Value* v = o.find(key);
    return v ? v->boolean().value_or(fallback) : fallback;
  };
  std::vector<DomainRecord> out;
  for (const auto& o : *domains->array()) {
    const json::Value* id = o.find("identifier");
    // One record without an identifier fails the whole read: skipping it would make the next write
    // drop it for good.
    if (!id || !id->string())
      return std::unexpected(file.string() + ": a domain without an identifier");
    DomainRecord r;
    r.identifier = *id->string();
    r.display_name = text(o, "display_name");
    r.hidden = flag(o, "hidden", false);
    // A record that does not say counts as connected, the state add_domain also gives.
    r.connected = flag(o, "connected", true);
    r.disconnect_reason = text(o, "disconnect_reason");
    r.path = text(o, "path");
    if (const json::Value* n = o.find("working_set_signals"); n && n->u64())
      r.working_set_signals = *n->u64();
    r.signalled_at = text(o, "signalled_at");
    out.push_back(std::move(r));
  }
  return out;
}

// One thread that carries out the calls in order and runs their completions.
struct DomainRegistry::Worker {
  // Guards jobs and stopping, and the start of the thread in post(). It is not held while a job
  // runs, so a completion may post further calls.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread;

  void post(std::function<void()> job) {
    std::lock_guard lock(mu);
    jobs.push_back(std::move(job));
    // The thread starts with the first job, so a registry that is never asked anything has none.
    // It waits for mu until this call lets go.
    if (!thread.joinable()) thread = std::thread([this] { run(); });
    cv.notify_one();
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !jobs.empty(); });
      // Stopping alone does not end the loop: jobs still queued are run first, so their
      // completions are called before the destructor's join returns.
      if (jobs.empty()) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // a dropped completion goes here, off the caller's lock
      lock.lock();
    }
  }

  ~Worker() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

DomainRegistry::DomainRegistry(Folder group_dir, Folder storage_root)
    : group_dir_(std::move(group_dir)),
      storage_root_(std::move(storage_root)),
      worker_(std::make_unique<Worker>()) {}

// Defined here, where Worker is a complete type, as unique_ptr needs. It blocks until the queued
// jobs are done.
DomainRegistry::~DomainRegistry() = default;

namespace {

// Runs change on the registry's records under its lock and writes them back
// when it answers true. The answer is the change's error, if any.
using Change = std::function<std::optional<std::string>(std::vector<DomainRecord>&, bool& write)>;

// The folder comes first because the lock file lies in it. The lock is held until the function
// returns, so no other process that takes it can change the file between the read and the write.
// When change answers an error, nothing is written, even if it altered records.
std::optional<std::string> update(const fs::path& dir, const Change& change) {
  if (auto err = make_private_dir(dir)) return err;
  FileLock lock(dir / kLockName);
  auto records = read_domain_registry(dir / kFileName);
  if (!records) return records.error();
  bool write = false;
  if (auto err = change(*records, write)) return err;
  if (!write) return std::nullopt;
  return write_whole(dir, domain_registry_text(*records));
}

// The pointer goes into the vector and is good until records are added or removed.
DomainRecord* find(std::vector<DomainRecord>& records, const std::string& id) {
  for (auto& r : records)
    if (r.identifier == id) return &r;
  return nullptr;
}

}  // namespace

void DomainRegistry::get_domains(DomainsCompletion done) {
  // The folder is asked for here on the caller's thread and its answer goes into the job, so the
  // job does not touch the registry object.
  worker_->post([dir = group_dir_(), done = std::move(done)] {
    auto records = read_domain_registry(dir / kFileName);
    if (!records) return done(std::nullopt, records.error());
    std::vector<FileProviderDomain> out;
    for (const auto& r : *records) out.push_back({r.identifier, r.display_name, r.hidden});
    done(std::move(out), std::nullopt);
  });
}

void DomainRegistry::add_domain(const FileProviderDomain& domain, ErrorCompletion done) {
  worker_->post([dir = group_dir_(), root = storage_root_(), domain, done = std::move(done)] {
    if (!valid_identifier(domain.identifier)) return done(kInvalidDomain);
    std::string folder;
    auto err = update(dir, [&](std::vector<DomainRecord>& records, bool& write) {
      DomainRecord* r = find(records, domain.identifier);
      // Adding a known identifier updates its record: name, hidden and connection are set anew,
      // while the signal count and the path stay.
      if (!r) {
        records.push_back({.identifier = domain.identifier});
        r = &records.back();
      }
      r->display_name = domain.display_name;
      r->hidden = domain.hidden;
      r->connected = true;
      r->disconnect_reason.clear();
      // The path is chosen once. A domain renamed later keeps its first folder, so files already
      // there are still found.
      if (r->path.empty()) r->path = folder_for(root, domain, records);
      folder = r->path;
      write = true;
      return std::optional<std::string>();
    });
    // A hidden domain gets a path in its record but no folder on disk.
    if (!err && !domain.hidden) {
      // The host may still be showing it from an earlier run; an existing
      // folder is fine, and a folder that cannot be made is the host's to report.
      std::error_code ec;
      fs::create_directories(root, ec);
      ::mkdir(folder.c_str(), 0700);
    }
    done(std::move(err));
  });
}

void DomainRegistry::remove_domain(const FileProviderDomain& domain, ErrorCompletion done) {
  worker_->post([dir = group_dir_(), domain, done = std::move(done)] {
    std::string folder;
    auto err = update(dir, [&](std::vector<DomainRecord>& records, bool& write) {
      for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->identifier != domain.identifier) continue;
        folder = it->path;
        records.erase(it);
        write = true;
        return std::optional<std::string>();
      }
      // Reached when no record matched; write is still false and the file stays as it was.
      return std::optional<std::string>(kNoSuchDomain);
    });
    // Only an empty folder goes: whatever the host left there stays.
    if (!err && !folder.empty()) ::rmdir(folder.c_str());
    done(std::move(err));
  });
}

bool DomainRegistry::has_manager(const FileProviderDomain& domain) {
  return valid_identifier(domain.identifier);
}

namespace {

// Lets signal_working_set be called without a completion; the other calls run theirs without a
// check and need one.
ErrorCompletion nothing_on_null(ErrorCompletion done) {
  return done ? done : [](std::optional<std::string>) {};
}

}  // namespace

void DomainRegistry::reconnect(const FileProviderDomain& domain, ErrorCompletion done) {
  worker_->post([dir = group_dir_(), id = domain.identifier, done = std::move(done)] {
    done(update(dir, [&](std::vector<DomainRecord>& records, bool& write) {
      DomainRecord* r = find(records, id);
      if (!r) return std::optional<std::string>(kNoSuchDomain);
      // Worked out before the fields are reset. A domain already connected with no reason leaves
      // write false, so the call succeeds without touching the file.
      write = !r->connected || !r->disconnect_reason.empty();
      r->connected = true;
      r->disconnect_reason.clear();
      return std::optional<std::string>();
    }));
  });
}

void DomainRegistry::disconnect(const FileProviderDomain& domain, const std::string& reason,
                                ErrorCompletion done) {
  worker_->post([dir = group_dir_(), id = domain.identifier, reason, done = std::move(done)] {
    done(update(dir, [&](std::vector<DomainRecord>& records, bool& write) {
      DomainRecord* r = find(records, id);
      if (!r) return std::optional<std::string>(kNoSuchDomain);
      r->connected = false;
      r->disconnect_reason = reason;
      write = true;
      return std::optional<std::string>();
    }));
  });
}

void DomainRegistry::signal_working_set(const FileProviderDomain& domain, ErrorCompletion done) {
  worker_->post(
      [dir = group_dir_(), id = domain.identifier, done = nothing_on_null(std::move(done))] {
        done(update(dir, [&](std::vector<DomainRecord>& records, bool& write) {
          DomainRecord* r = find(records, id);
          if (!r) return std::optional<std::string>(kNoSuchDomain);
          // The count makes each signal a visible change in the file, even when two fall on the
          // same time stamp.
          ++r->working_set_signals;
          r->signalled_at = util::now_rfc3339();
          write = true;
          return std::optional<std::string>();
        }));
      });
}

void DomainRegistry::user_visible_root(const FileProviderDomain& domain, UrlCompletion done) {
  worker_->post([dir = group_dir_(), id = domain.identifier, done = std::move(done)] {
    auto records = read_domain_registry(dir / kFileName);
    if (!records) return done(std::nullopt, records.error());
    for (const auto& r : *records)
      if (r.identifier == id && !r.path.empty()) return done(r.path, std::nullopt);
    done(std::nullopt, kNoSuchDomain);
  });
}

}  // namespace vellora::platform
