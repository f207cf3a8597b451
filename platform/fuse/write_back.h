// Write-back in the background, the way rclone's VFS cache writes back:
// close() returns once the bytes are in the working copy; the upload
// follows on the write-back's own threads (a new file goes to the origin
// once, with its contents); fsync waits for the upload that carries what
// was written before it and answers its error. A failed upload is kept,
// logged and tried again with a growing pause; it is never dropped. Every
// working copy with writes the origin lacks is named in the journal, so the
// next start of the presenter sends it again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/fileprovider_types.h"
#include "platform/fuse/journal.h"
#include "platform/fuse/open_file.h"

namespace vellora::platform::fp::fuse {

struct UploadJob {
  ItemIdentifier id;
  ItemIdentifier parent_id;
  std::string name;
  std::string content_type;
  std::string base_version;
  bool is_new = false;
  std::filesystem::path contents;
};

struct WriteBackOptions {
  std::chrono::milliseconds delay{0};  // from the last close to the upload
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds last_retry{60000};
  int uploaders = 4;
};

class WriteBack {
 public:
  // Sends one upload; the item as the origin has it now, or the errno.
  using Uploader = std::function<std::expected<Item, int>(const UploadJob&, std::stop_token)>;
  // An upload landed: `from` is the identifier the file had before (a new
  // file gets the origin's). Called without the file's lock.
  using Landed = std::function<void(const std::shared_ptr<OpenFile>&, const ItemIdentifier& from,
                                    const Item& item)>;
  // The file is clean and nobody has it open: its copy may join the store.
  using Idle = std::function<void(const std::shared_ptr<OpenFile>&)>;

  WriteBack(Journal* journal, OpenFiles* files, WriteBackOptions options, Uploader upload,
            Landed landed, Idle idle);
  ~WriteBack();
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;

  // The working copies the journal names (the store keeps them).
  static std::set<std::string> kept_files(const Journal& journal);
  // Takes up the uploads the journal names and queues them.
  void recover(const std::filesystem::path& work_dir);

  // Under the file's lock: names the file's working copy in the journal
  // (again after a rename), so its writes survive a restart.
  void record_locked(OpenFile& file);
  // The file's writes are no longer wanted (it was removed): dequeued and
  // out of the journal. Under the file's lock.
  void forget_locked(OpenFile& file);
  void schedule(const std::shared_ptr<OpenFile>& file, bool now = false);
  // fsync: waits for an upload that carries every write made so far; 0 or
  // the errno of the first upload that failed meanwhile, EINTR when stopped.
  int settle(const std::shared_ptr<OpenFile>& file, std::stop_token stop);

  std::size_t pending() const;
  void stop();

 private:
  void run();
  void upload(const std::shared_ptr<OpenFile>& file);

  Journal* journal_;
  OpenFiles* files_;
  WriteBackOptions options_;
  Uploader upload_;
  Landed landed_;
  Idle idle_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t wakes_ = 0;  // moved by every change of the queue
  std::map<OpenFile*, std::pair<Clock::time_point, std::shared_ptr<OpenFile>>> queue_;
  std::stop_source stop_;
  std::vector<std::jthread> threads_;
};

}  // namespace vellora::platform::fp::fuse
