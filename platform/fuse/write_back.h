// Write-back in the background, the way rclone's VFS cache writes back:
// close() returns once the bytes are in the working copy; the upload
// follows on the write-back's own threads once the last writer has closed
// the file (a reader's close sends nothing, and a new file goes to the
// origin once, with its contents); fsync waits for the upload that carries
// what was written before it and answers its error. Each file's upload,
// rename and removal take turns: a rename or a removal holds the file, so
// the upload in flight ends first and none starts until it is done, and
// the newest closed contents go after it, under the newest name.
//
// It holds no state of an item: each transition is the item's (open_file.h);
// this is the queue of items due, the pauses between tries, and the threads
// that send. A failed upload is kept, logged and tried again as its class of failure
// says (failure_class.h): with a growing pause while the storage fails or
// refuses the sign-in; once more by place when its folder is gone; the copy
// goes to the user's recovery folder when access or the name is refused or
// the folder stays gone. Every working copy with writes the origin lacks is named
// in the journal by identifier and by place, with whether its writers had
// closed it, so the next start sends what was closed and keeps aside what
// was not.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fileprovider_types.h"
#include "platform/fuse/failure_class.h"
#include "platform/fuse/journal.h"
#include "platform/fuse/open_file.h"

namespace vellora::platform::fp::fuse {

// Where a file is in its drive: "a/b.txt".
std::string place_of(const std::string& parent_path, const std::string& name);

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
  // The upload will not heal (`reason`): the copy is the callee's to keep
  // for the user; true once it is kept (the file is then forgotten here).
  using GiveUp = std::function<bool(const std::shared_ptr<OpenFile>&, const std::string& reason)>;
  // A copy an earlier run left that no writer had closed: never sent; true
  // once the callee kept it for the user (its record then goes).
  using KeepOpen = std::function<bool(const std::filesystem::path& copy, const std::string& place)>;

  WriteBack(Journal* journal, OpenFiles* files, WriteBackOptions options, Uploader upload,
            Landed landed, Idle idle, GiveUp give_up);
  ~WriteBack();
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;

  // The working copies the journal names (the store keeps them).
  static std::set<std::string> kept_files(const Journal& journal);
  // Whether an upload record would be taken (its key a bare working-copy
  // name, its place plain); a record that is not is refused at the start.
  static bool takes(const std::string& key, const Fields& fields);
  // The journal's key for the upload of the working copy `copy_name`.
  static std::string key_for(const std::string& copy_name);
  // An upload taken up at a start, handed over before any of them is queued.
  using TakenUp = std::function<void(const std::shared_ptr<OpenFile>&)>;
  // Takes up the uploads the journal names: closed copies are queued (found
  // by their place, as the extension may no longer know identifiers made
  // just before a crash), the others handed to `keep_open`. Each one queued
  // goes to `taken_up` first, so what the caller makes of it (a new file
  // shown in its folder) is there before its upload can land.
  void recover(const std::filesystem::path& work_dir, const KeepOpen& keep_open, const TakenUp& taken_up = {});
  // A drive that will never be served again (its connection is gone): every
  // upload the journal names, closed or not, is handed to `keep`, and the
  // records of those kept go. True when the journal names none any more.
  static bool keep_all(Journal& journal, const std::filesystem::path& work_dir, const KeepOpen& keep);

  // The item left the queue (its writes are done with).
  void dequeue(const OpenFile* file);
  // Queues the file's upload; it starts only once no writer has the file
  // (or an fsync asks) and nothing holds it.
  void schedule(const std::shared_ptr<OpenFile>& file, bool now = false);

  // A rename or removal takes its turn: asks the upload in flight to end
  // early, waits for its answer (bounded by the cancel, not the transfer)
  // and keeps new ones from starting until the hold goes (then the newest
  // contents are queued, under the name the file has by then).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : owner_(o.owner_), file_(std::move(o.file_)) { o.owner_ = nullptr; }
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = std::exchange(o.owner_, nullptr);
        file_ = std::move(o.file_);
      }
      return *this;
    }
    ~Hold();
    // Lets go now.
    void reset();

   private:
    friend class WriteBack;
    Hold(WriteBack* owner, std::shared_ptr<OpenFile> file) : owner_(owner), file_(std::move(file)) {}
    WriteBack* owner_ = nullptr;
    std::shared_ptr<OpenFile> file_;
  };
  // None when `stop` ended the wait. A null file holds nothing.
  std::optional<Hold> hold(const std::shared_ptr<OpenFile>& file, std::stop_token stop);
  // fsync: waits for an upload that carries every write made so far; 0 or
  // the errno of the first upload that failed meanwhile, EINTR when stopped.
  int settle(const std::shared_ptr<OpenFile>& file, std::stop_token stop);

  std::size_t pending() const;
  // What the write-back is doing now, for tests that step it: uploads due
  // and not yet taken, uploads under way (one waiting for the extension's
  // answer counts), and callers waiting for a file's turn or its landing.
  struct Activity {
    std::size_t due = 0;
    std::size_t running = 0;
    std::size_t waiting = 0;
    // Of those waiting, the ones whose turn or landing has come but which
    // have not run on yet (busy, not blocked).
    std::size_t woken = 0;
    // Of those waiting for a turn, the ones whose file's upload has not
    // ended yet: asked to end early, or about to be.
    std::size_t ending = 0;
  };
  Activity activity() const;
  void stop();

 private:
  void run();
  void upload(const std::shared_ptr<OpenFile>& file);
  void failed(const std::shared_ptr<OpenFile>& file, const UploadJob& job, int err);

  // A caller in hold() or settle(), and what it waits for.
  struct Waiter {
    std::shared_ptr<OpenFile> file;
    bool hold = false;  // its turn (no upload in flight), else a landing
    std::uint64_t target = 0;
    std::uint64_t failures = 0;
  };
  std::list<Waiter>::iterator add_waiter(Waiter w);
  void remove_waiter(std::list<Waiter>::iterator it);

  Journal* journal_;
  OpenFiles* files_;
  WriteBackOptions options_;
  Uploader upload_;
  Landed landed_;
  Idle idle_;
  GiveUp give_up_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t wakes_ = 0;  // moved by every change of the queue
  std::map<const OpenFile*, std::pair<Clock::time_point, std::shared_ptr<OpenFile>>> queue_;
  std::size_t running_ = 0;             // under mu_
  // Files a thread has taken, until it is done with the upload's end (a
  // failure's giving up included): no other thread takes one meanwhile.
  std::set<const OpenFile*> taken_;  // under mu_
  std::atomic<std::size_t> waiting_{0};  // in hold() or settle()
  std::list<Waiter> waiters_;            // under mu_
  std::stop_source stop_;
  std::vector<std::jthread> threads_;
};

}  // namespace vellora::platform::fp::fuse
