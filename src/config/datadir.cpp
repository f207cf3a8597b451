// Data directory, atomic writes and the permission repair of the credential files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <set>

#include "platform/fs.h"
#include "src/config/config.h"
#include "src/base/text.h"
#include "src/base/util.h"

namespace vellora::config {

namespace fs = std::filesystem;

fs::path data_dir() {
  fs::path dir;
  if (const char* env = std::getenv("VELLORA_DATA_DIR"); env && *env) {
    dir = env;
  } else if (auto home = util::home_dir()) {
    dir = fs::path(*home) / "Library/Application Support" / "net.vellora.app";
  } else {
    dir = fs::path(".") / "net.vellora.app";
  }
  std::error_code ec;
  fs::create_directories(dir, ec);  // failures surface at the later reads and writes
  return dir;
}

fs::path temp_sibling(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("tmp");
  return temp;
}

namespace {

// Two writers of one target would share its temporary sibling; each target
// gets its turn.
class TargetGate {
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

TargetGate& gate() {
  static TargetGate g;
  return g;
}

std::string gate_key(const fs::path& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return (ec ? path : abs).lexically_normal().string();
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status write_atomic(const fs::path& path, std::string_view content) {
  const std::string key = gate_key(path);
  gate().enter(key);
  struct Leave {
    std::string key;
    ~Leave() { gate().leave(key); }
  } leave{key};

  const fs::path temp = temp_sibling(path);
  auto fail = [](const fs::path& p, int err) {
    return std::unexpected(p.string() + ": " + util::os_error(err));
  };

  Fd f;
  f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (f.fd < 0) return fail(temp, errno);
  // A stale sibling keeps its old mode through O_CREAT; the file must be private.
  if (::fchmod(f.fd, 0600) != 0) return fail(temp, errno);

  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(f.fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(temp, errno);
    }
    if (n == 0) return std::unexpected(temp.string() + ": failed to write whole buffer");
    off += static_cast<std::size_t>(n);
  }
  if (int err = platform::full_flush(f.fd); err != 0) return fail(temp, err);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(path, errno);
  return {};
}

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  auto text = util::read_file(path);
  if (text && !text::is_valid_utf8(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

void restrict_permissions() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* name : {"config.json", "secrets.json"}) {
      fs::path p = data_dir() / name;
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) continue;
      if ((st.st_mode & 077) == 0) continue;
      if (::chmod(p.c_str(), 0600) != 0)
        util::log("could not make " + p.string() + " private: " + util::last_os_error());
    }
  });
}

std::mutex& config_lock() {
  static std::mutex m;
  return m;
}

}  // namespace vellora::config
