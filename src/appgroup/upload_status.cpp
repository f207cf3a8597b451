/*
 * Carries the pending upload counts from one process to another through a JSON file. On the
 * writing side a publisher thread polls a callback, drops the drives with nothing pending and
 * writes the file when the result differs from the last one. On the reading side the file counts
 * only while a host holds its lock, and it is then read up to a size limit and parsed. The
 * publisher's mutex covers the stopping flag alone, not the callback or the write.
 */
#include "src/appgroup/upload_status.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/appgroup/folder.h"
#include "src/appgroup/host_lock.h"
#include "src/base/atomic_file.h"
#include "src/base/json.h"
#include "src/base/util.h"

namespace vellora::appgroup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "uploads.json";

}  // namespace

fs::path upload_status_path() { return group_dir() / kFileName; }

// Adds pending alone, since the other two counts are parts of it: pending 3 with open 1 and failed
// 1 adds 3.
std::size_t total_pending(const PendingUploads& pending) {
  std::size_t total = 0;
  for (const auto& [id, d] : pending) total += d.pending;
  return total;
}

std::string render_pending_uploads(const PendingUploads& pending) {
  std::string out = "{";
  for (const auto& [id, d] : pending) {
    if (d.pending == 0) continue;
    // Tests the text rather than a position in the map, because skipped drives would otherwise
    // leave a leading comma.
    if (out.size() > 1) out += ",";
    out += json::quote(id) + ":{\"pending\":" + std::to_string(d.pending) + ",\"open\":" + std::to_string(d.open) +
           ",\"failed\":" + std::to_string(d.failed) + ",\"open_names\":[";
    for (std::size_t i = 0; i < d.open_names.size(); ++i) out += (i ? "," : "") + json::quote(d.open_names[i]);
    out += "]}";
  }
  return out + "}";
}

std::string render_pending_uploads(const std::optional<PendingUploads>& pending) {
  return pending ? render_pending_uploads(*pending) : "null";
}

// One malformed drive makes the whole report unknown, so a total is never taken from part of it.
std::optional<PendingUploads> parse_pending_uploads(std::string_view text) {
  auto doc = json::parse(text, 4);
  if (!doc || !doc->is_object()) return std::nullopt;
  PendingUploads out;
  for (const auto& [id, v] : *doc->object()) {
    DriveUploads d;
    if (v.is_number()) {
      auto n = v.u64();
      if (!n) return std::nullopt;
      d.pending = static_cast<std::size_t>(*n);
    } else if (v.is_object()) {
      auto count = [&](std::string_view key, std::size_t& into) {
        const json::Value* f = v.find(key);
        // Only "pending" is required: {"pending":2} leaves open and failed at 0, while {"open":1}
        // is refused. A count that is present but not an unsigned number is refused as well.
        if (!f) return key != "pending";
        auto n = f->u64();
        if (!n) return false;
        into = static_cast<std::size_t>(*n);
        return true;
      };
      if (!count("pending", d.pending) || !count("open", d.open) || !count("failed", d.failed)) return std::nullopt;
      if (const json::Value* names = v.find("open_names"); names && names->array()) {
        for (const auto& name : *names->array())
          if (const std::string* t = name.string()) d.open_names.push_back(*t);
      }
    } else {
      return std::nullopt;
    }
    if (d.pending > 0) out.insert_or_assign(id, std::move(d));
  }
  return out;
}

Status write_pending_uploads(const PendingUploads& pending) {
  if (auto made = ensure_group_dir(); !made) return made;
  auto written = atomic_file::write(upload_status_path(), render_pending_uploads(pending), 0600);
  if (!written) return std::unexpected(written.error().reason);
  return {};
}

std::optional<PendingUploads> read_pending_uploads() {
  if (!host_lock_holder()) return PendingUploads{};
  // Two layers: the outer one is empty when the read failed, the inner one when there is no file
  // yet.
  auto text = read_group_file_within(kFileName, kUploadStatusMaxBytes);
  if (!text) return std::nullopt;
  // Not written yet by a host that just started.
  if (!*text) return PendingUploads{};
  return parse_pending_uploads(**text);
}

struct UploadStatusPublisher::Impl {
  Options options;
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;

  void publish(const PendingUploads& counts) {
    if (auto written = options.write(counts); !written)
      util::log("couldn't publish the pending uploads: " + written.error());
  }

  void run() {
    // Starts as none, which differs even from an empty map, so the first pass always writes and
    // replaces what an earlier host left.
    std::optional<PendingUploads> last;
    std::unique_lock lock(mu);
    while (!stopping) {
      // Released while the counts are taken and written, so stop() can set the flag without
      // waiting for either.
      lock.unlock();
      PendingUploads now = options.counts ? options.counts() : PendingUploads{};
      std::erase_if(now, [](const auto& e) { return e.second.pending == 0; });
      if (now != last) {
        publish(now);
        last = std::move(now);
      }
      lock.lock();
      // The flag is tested under the lock before sleeping, so a stop that came during the write is
      // not slept through.
      wake.wait_for(lock, options.interval, [this] { return stopping; });
    }
  }
};

UploadStatusPublisher::UploadStatusPublisher(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  try {
    // The raw pointer stays valid because the destructor's stop() joins the thread before impl_
    // goes.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (const std::system_error&) {
    util::log("couldn't start publishing the pending uploads");
  }
}

UploadStatusPublisher::~UploadStatusPublisher() { stop(); }

void UploadStatusPublisher::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  // Joined before the last write, or a pass still under way could put old counts over the "{}".
  // The thread is not joinable when it failed to start.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->publish({});
}

}  // namespace vellora::appgroup
