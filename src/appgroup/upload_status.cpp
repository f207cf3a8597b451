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

std::string render_pending_uploads(const PendingUploads& pending) {
  std::string out = "{";
  for (const auto& [id, n] : pending) {
    if (n == 0) continue;
    if (out.size() > 1) out += ",";
    out += json::quote(id) + ":" + std::to_string(n);
  }
  return out + "}";
}

std::optional<PendingUploads> parse_pending_uploads(std::string_view text) {
  PendingUploads out;
  auto read = json::read_document(text, false, [&](json::Reader& r) {
    return r.object("a map", [&](std::string id) -> json::Read<void> {
      auto n = r.u64();
      if (!n) return std::unexpected(n.error());
      if (*n > 0) out.insert_or_assign(std::move(id), static_cast<std::size_t>(*n));
      return {};
    });
  });
  if (!read) return std::nullopt;
  return out;
}

Status write_pending_uploads(const PendingUploads& pending) {
  if (auto made = ensure_group_dir(); !made) return made;
  auto written = atomic_file::write(upload_status_path(), render_pending_uploads(pending), 0600);
  if (!written) return std::unexpected(written.error().reason);
  return {};
}

PendingUploads read_pending_uploads() {
  if (!host_lock_holder()) return {};
  auto text = read_group_file(kFileName);
  if (!text) return {};
  return parse_pending_uploads(*text).value_or(PendingUploads{});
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
    std::optional<PendingUploads> last;
    std::unique_lock lock(mu);
    while (!stopping) {
      lock.unlock();
      PendingUploads now = options.counts ? options.counts() : PendingUploads{};
      std::erase_if(now, [](const auto& e) { return e.second == 0; });
      if (now != last) {
        publish(now);
        last = std::move(now);
      }
      lock.lock();
      wake.wait_for(lock, options.interval, [this] { return stopping; });
    }
  }
};

UploadStatusPublisher::UploadStatusPublisher(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  try {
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
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->publish({});
}

}  // namespace vellora::appgroup
