#include "src/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>

#include "src/base/unique_fd.h"
#include "src/base/util.h"

namespace vellora::atomic_file {

namespace fs = std::filesystem;

namespace {

// Two writers of one temporary name would write into each other's file;
// each name gets its turn.
class NameGate {
 public:
  void enter(const std::string& key) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_.contains(key); });
    busy_.insert(key);
  }
  void leave(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      busy_.erase(key);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> busy_;
};

NameGate& gate() {
  static NameGate g;
  return g;
}

class Turn {
 public:
  explicit Turn(const fs::path& path) {
    std::error_code ec;
    auto abs = fs::absolute(path, ec);
    key_ = (ec ? path : abs).lexically_normal().string();
    gate().enter(key_);
  }
  ~Turn() { gate().leave(key_); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  std::string key_;
};

// O_EXCL fails on any entry at the name, a link included, so a link is never
// followed. An entry found there is ours to clear: within the process the
// gate keeps other writers away, so it is a leftover or was planted.
// Unlinking a link leaves what it points to alone.
UniqueFd create_exclusive(const fs::path& temp, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(temp.c_str(), kFlags, mode));
  if (!fd && errno == EEXIST && ::unlink(temp.c_str()) == 0)
    fd.reset(::open(temp.c_str(), kFlags, mode));
  return fd;
}

// Makes the rename itself durable; best effort, see write().
void flush_folder(const fs::path& target) {
  const fs::path parent = target.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)full_flush(dir.get());
}

}  // namespace

fs::path temp_sibling(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("tmp");
  return temp;
}

std::string Failure::text() const { return path.string() + ": " + reason; }

int full_flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::expected<void, Failure> write(const fs::path& target, std::string_view content, mode_t mode,
                                   const fs::path& temp_name) {
  const fs::path temp = temp_name.empty() ? temp_sibling(target) : temp_name;
  Turn turn(temp);

  auto fail = [](const fs::path& path, int err) {
    return std::unexpected(Failure{path, util::os_error(err)});
  };
  UniqueFd fd = create_exclusive(temp, mode);
  if (!fd) return fail(temp, errno);
  // From here on the temporary file is ours and goes with any failure.
  auto drop = [&](Failure failure) {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(failure));
  };

  // The creation mode was cut by the umask.
  if (::fchmod(fd.get(), mode) != 0) return drop({temp, util::last_os_error()});
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return drop({temp, util::last_os_error()});
    if (n == 0) return drop({temp, "failed to write whole buffer"});
    off += static_cast<std::size_t>(n);
  }
  if (int err = full_flush(fd.get()); err != 0) return drop({temp, util::os_error(err)});
  if (int err = fd.close(); err != 0) return drop({temp, util::os_error(err)});
  if (::rename(temp.c_str(), target.c_str()) != 0) return drop({target, util::last_os_error()});
  // A failed flush of the folder is not reported: the new file is in place
  // and readers see it, so "failed, the old file is intact" would be false.
  flush_folder(target);
  return {};
}

}  // namespace vellora::atomic_file
