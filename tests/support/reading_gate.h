// An extension in front of the recording fake whose uploads read their
// contents the way a PUT streams them: while the gate is closed, an upload
// reads the first half of its file, waits at the gate, then reads the rest
// from the same descriptor. A cancelled upload answers "cancelled" at once
// while it waits. Every body it sent is kept, so a test can tell whether the
// origin ever received contents no program closed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/forwarding_extension.h"
#include "support/recording_extension.h"
#include "support/temp_env.h"

namespace vellora::test {

// Uploads with contents run through through(), each on its own thread; calls without them go
// straight to inner_. mu_ guards the gate, the counters, sent_ and threads_. It is not held while
// done or send runs, since those may call back into this object and the mutex is not recursive.
class ReadingGate final : public ForwardingExtension {
 public:
  explicit ReadingGate(std::shared_ptr<FakeExtension> inner) : ForwardingExtension(std::move(inner)) {}
  ~ReadingGate() override {
    // Uploads waiting at the gate would otherwise never end and the joins would hang. The threads
    // use the members, so they must finish before those are destroyed, and no new upload may begin
    // by then.
    open();
    for (auto& t : threads_) t.join();
  }

  void close() {
    std::lock_guard lock(mu_);
    // Stops only uploads that have yet to reach the gate; one already past it runs on.
    closed_ = true;
  }
  void open() {
    std::lock_guard lock(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  // Until `n` uploads have read half their file and wait, or a generous limit passes.
  bool wait_for_half_read(std::size_t n) {
    std::unique_lock lock(mu_);
    // waiting_ falls again as uploads leave the gate, so ask while it is still closed.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_ >= n; });
  }
  // Until `n` uploads through the gate have been answered.
  bool wait_for_answered(std::size_t n) {
    std::unique_lock lock(mu_);
    // answered_ is a running total that includes cancelled uploads and is not reset, so n counts
    // from the construction of the gate.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return answered_ >= n; });
  }
  std::size_t answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  std::size_t cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  // The bodies sent to the origin, by file name, in order.
  std::vector<std::pair<std::string, std::string>> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  std::shared_ptr<Progress> create_item(const platform::fp::ItemTemplate& t, platform::fp::ItemFields fields,
                                        const std::optional<std::filesystem::path>& contents,
                                        platform::fp::CreateItemOptions o,
                                        platform::fp::ChangeCompletion done) override {
    if (!contents) return inner_->create_item(t, fields, contents, o, std::move(done));
    // The lambda copies its arguments because it runs on the upload's thread, after this call may
    // have returned.
    return through(t.filename, *contents, std::move(done), [=, this](const std::filesystem::path& body,
                                                                     platform::fp::ChangeCompletion finish) {
      inner_->create_item(t, fields, body, o, std::move(finish));
    });
  }
  std::shared_ptr<Progress> modify_item(const Item& item, const platform::fp::ItemVersion& base,
                                        platform::fp::ItemFields changed,
                                        const std::optional<std::filesystem::path>& contents,
                                        platform::fp::ModifyItemOptions o,
                                        platform::fp::ChangeCompletion done) override {
    // Contents passed without the contents flag are not an upload, so they skip the gate and the
    // counters.
    if (!contents || !(changed & platform::fp::kFieldContents))
      return inner_->modify_item(item, base, changed, contents, o, std::move(done));
    return through(item.filename, *contents, std::move(done),
                   [=, this](const std::filesystem::path& body, platform::fp::ChangeCompletion finish) {
                     inner_->modify_item(item, base, changed, body, o, std::move(finish));
                   });
  }

 private:
  using Send = std::function<void(const std::filesystem::path&, platform::fp::ChangeCompletion)>;

  std::shared_ptr<Progress> through(const std::string& name, const std::filesystem::path& contents,
                                    platform::fp::ChangeCompletion done, Send send) {
    auto progress = std::make_shared<Progress>(1);
    // This only wakes the waiters, which check their own progress. Taking mu_ keeps the wake-up
    // from falling between a waiter's check and its sleep.
    progress->set_cancellation_handler([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    // Opened before the call returns, so that the upload stays with this file even if the path is
    // renamed or replaced while it waits. If the open fails, the body sent is empty.
    const int fd = ::open(contents.c_str(), O_RDONLY | O_CLOEXEC);
    std::lock_guard lock(mu_);
    const int ticket = ++tickets_;
    threads_.emplace_back([this, ticket, fd, name, progress, done, send] {
      std::string body;
      // Continues at body.size(), so a second call picks up where the first stopped. With 10 bytes
      // and a closed gate, the first call reads bytes 0 to 4 and the next starts at offset 5,
      // taking what the file holds by then.
      auto read_to = [&](off_t end) {
        char buf[65536];
        while (fd >= 0 && static_cast<off_t>(body.size()) < end) {
          const auto want = std::min<off_t>(sizeof buf, end - static_cast<off_t>(body.size()));
          const ssize_t n = ::pread(fd, buf, static_cast<std::size_t>(want), static_cast<off_t>(body.size()));
          if (n <= 0) break;
          body.append(buf, static_cast<std::size_t>(n));
        }
      };
      struct stat st {};
      const off_t size = fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_size : 0;
      std::unique_lock lock(mu_);
      if (closed_) {
        // Reading happens outside the lock, so the gate may open meanwhile; the wait below then
        // returns at once.
        lock.unlock();
        read_to(size / 2);
        lock.lock();
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !closed_ || progress->cancelled(); });
        --waiting_;
      }
      // Checked with the gate open too, but this is the last look: a cancellation after it does
      // not stop the upload.
      if (progress->cancelled()) {
        ++cancelled_;
        ++answered_;
        cv_.notify_all();
        lock.unlock();
        if (fd >= 0) ::close(fd);
        done(std::nullopt, 0, false,
             platform::fp::Error{platform::fp::ErrorDomain::cocoa, platform::fp::kCocoaUserCancelled});
        return;
      }
      lock.unlock();
      // Reads to the end of the file and not to the size taken earlier, so bytes appended during
      // the wait are sent too.
      read_to(std::numeric_limits<off_t>::max());
      if (fd >= 0) ::close(fd);
      // The inner extension gets a copy of exactly the bytes read, whatever the original holds
      // now. The ticket gives each upload its own file name.
      const std::filesystem::path file = scratch_.path() / std::to_string(ticket);
      test::write_file(file, body);
      {
        std::lock_guard sent_lock(mu_);
        // Recorded before the call, so a body the inner extension then refuses is listed as well.
        sent_.emplace_back(name, body);
      }
      send(file, [this, done](std::optional<Item> item, platform::fp::ItemFields f, bool again,
                              std::optional<platform::fp::Error> e) {
        done(std::move(item), f, again, e);
        // Counted after done has run, so wait_for_answered() returns with the caller's completion
        // finished. For a cancelled upload the count comes before done.
        std::lock_guard lock(mu_);
        ++answered_;
        cv_.notify_all();
      });
    });
    return progress;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int tickets_ = 0;
  std::size_t waiting_ = 0, answered_ = 0, cancelled_ = 0;
  std::vector<std::pair<std::string, std::string>> sent_;
  std::vector<std::thread> threads_;
  test::TempDir scratch_;
};

}  // namespace vellora::test
