#include "platform/fuse/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <optional>

#include "platform/fuse/crash_point.h"
#include "src/base/atomic_file.h"
#include "src/base/json.h"
#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

namespace {

std::uint32_t checksum(std::string_view record) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(record.data()), static_cast<uInt>(record.size())));
}

// "<crc32, 8 hex digits> <record>\n"
std::string summed(const std::string& record) {
  char sum[10];
  std::snprintf(sum, sizeof sum, "%08x ", checksum(record));
  return sum + record + '\n';
}

std::string record_of(const std::string& key, const Fields* fields) {
  std::string record = "{\"k\":" + json::quote(key);
  if (fields) {
    record += ",\"f\":{";
    bool first = true;
    for (const auto& [name, value] : *fields) {
      if (!first) record += ',';
      first = false;
      record += json::quote(name) + ':' + json::quote(value);
    }
    record += '}';
  }
  record += '}';
  return record;
}

std::string line_of(const std::string& key, const Fields* fields) { return summed(record_of(key, fields)); }

constexpr std::size_t kSumWidth = 9;  // "xxxxxxxx "

using Record = std::pair<std::string, std::optional<Fields>>;

std::optional<Record> parse_record(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* k = v->find("k");
  if (!k || !k->string()) return std::nullopt;
  const json::Value* f = v->find("f");
  if (!f) return Record{*k->string(), std::nullopt};
  if (!f->object()) return std::nullopt;
  Fields fields;
  for (const auto& m : *f->object())
    if (m.value.string()) fields[m.key] = *m.value.string();
  return Record{*k->string(), std::move(fields)};
}

struct Line {
  std::optional<Record> record;  // none: the line does not hold
  bool summed = false;           // of the summed format
  std::optional<Record> doubtful;  // what a line that does not hold still says
};

// One whole line (without its newline). A line of the earlier format (a
// bare record, written before lines were summed) is taken only at the head
// of the log, before any summed line: this release rewrites the log summed
// at its first start, so a bare line after a summed one was never written
// by it. The keys and fields of bare lines get no other trust than those of
// summed ones: their readers check both.
Line parse_line(std::string_view line, bool bare_allowed) {
  if (line.starts_with('{')) {
    if (bare_allowed) return {parse_record(line), false, std::nullopt};
    return {std::nullopt, false, parse_record(line)};
  }
  if (line.size() <= kSumWidth || line[8] != ' ') return {};
  std::uint32_t sum = 0;
  for (char c : line.substr(0, 8)) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return {std::nullopt, false, parse_record(line.substr(kSumWidth))};
    sum = sum << 4 | static_cast<std::uint32_t>(d);
  }
  const std::string_view record = line.substr(kSumWidth);
  if (checksum(record) != sum) return {std::nullopt, false, parse_record(record)};
  return {parse_record(record), true, std::nullopt};
}

// The log's bytes, read without following a link. ENOENT when there is
// none; ENOTSUP when what is there is not a regular file.
std::expected<std::string, int> read_log(const std::filesystem::path& file) {
  // Non-blocking: a FIFO put in its place must not hang the start.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno == ELOOP ? ENOTSUP : errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ENOTSUP);
  }
  std::string out;
  std::uint64_t at = 0;
  for (;;) {
    char buf[16384];
    auto n = util::pread_full(fd, buf, sizeof buf, at);
    if (!n) {
      ::close(fd);
      return std::unexpected(n.error());
    }
    out.append(buf, *n);
    at += *n;
    if (*n < sizeof buf) break;
  }
  ::close(fd);
  return out;
}

}  // namespace

std::expected<std::unique_ptr<Journal>, std::string> Journal::open(std::filesystem::path file) {
  std::unique_ptr<Journal> j(new Journal);
  j->file_ = std::move(file);
  std::uint64_t whole = 0;  // the bytes up to the end of the last whole line
  bool missing = false;
  auto text = read_log(j->file_);
  if (!text && text.error() == ENOTSUP) {
    // A link (perhaps to a file of someone else's) or anything else that is
    // not the log: moved aside unread, and a new log begins.
    auto aside = j->file_;
    aside += ".set-aside-" + util::uuid_hex().substr(0, 8);
    if (::rename(j->file_.c_str(), aside.c_str()) != 0)
      return std::unexpected(j->file_.string() + " is not a regular file and cannot be set aside: " +
                             util::last_os_error());
    util::log("drive: the pending-change log " + j->file_.string() +
              " is not a regular file; it is set aside unread as " + aside.filename().string());
    j->damaged_ = true;
    text = std::unexpected(ENOENT);
  }
  if (text) {
    std::string_view rest = *text;
    bool bare_allowed = true;
    std::size_t skipped = 0;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      if (end == std::string_view::npos) break;  // torn: the write never ended
      auto line = parse_line(rest.substr(0, end), bare_allowed);
      if (line.summed) bare_allowed = false;
      if (!line.record) {
        // Damaged: left out, and the lines after it are read as they are.
        ++skipped;
        if (line.doubtful && line.doubtful->second) j->doubtful_[line.doubtful->first] = *line.doubtful->second;
      } else if (line.record->second) {
        j->records_[line.record->first] = std::move(*line.record->second);
        // Only a summed line is struck out in place: a summed one among bare
        // ones would refuse those after it.
        if (line.summed)
          j->lines_at_[line.record->first] = {whole, end + 1};
        else
          j->lines_at_.erase(line.record->first);
      } else {
        j->records_.erase(line.record->first);
        j->lines_at_.erase(line.record->first);
      }
      whole += end + 1;
      rest.remove_prefix(end + 1);
    }
    if (skipped > 0) {
      j->damaged_ = true;
      util::log("drive: the pending-change log holds " + std::to_string(skipped) +
                " damaged record(s); they are left out, the records after them are read");
    }
    if (!rest.empty())
      util::log("drive: the pending-change log ends in a record cut short; it is left out");
  } else if (text.error() == ENOENT) {
    missing = true;
  } else {
    return std::unexpected(j->file_.string() + ": " + util::os_error(text.error()));
  }
  std::lock_guard lock(j->mu_);
  if (auto done = j->rewrite_locked(); done) return j;
  else if (missing)
    return std::unexpected(done.error());
  else
    util::log("drive: the pending-change log could not be rewritten (" + done.error() + "); it is kept as it is");
  // A full disk: the log stays, its torn tail cut off, and takes appends.
  j->fd_ = ::open(j->file_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (j->fd_ < 0 || ::ftruncate(j->fd_, static_cast<off_t>(whole)) != 0)
    return std::unexpected(j->file_.string() + ": " + util::last_os_error());
  j->size_ = whole;
  j->lines_ = j->records_.size();
  return j;
}

std::expected<void, std::string> Journal::rewrite_locked() {
  std::string compact;
  std::map<std::string, std::pair<std::uint64_t, std::size_t>> at;
  for (const auto& [key, fields] : records_) {
    const std::string line = line_of(key, &fields);
    at[key] = {compact.size(), line.size()};
    compact += line;
  }
  crash_point(kCrashAtCompaction);
  if (auto w = atomic_file::write(file_, compact, 0600); !w) return std::unexpected(w.error().text());
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(file_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return std::unexpected(file_.string() + ": " + util::last_os_error());
  lines_at_ = std::move(at);
  size_ = compact.size();
  lines_ = records_.size();
  return {};
}

std::map<std::string, Fields> Journal::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::optional<Fields> Journal::find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

int Journal::append_locked(const std::string& key, const std::string& line, bool put) {
  if (fd_ < 0) return EIO;
  if (int err = util::pwrite_all(fd_, line, size_)) {
    // Nothing of a record that failed stays: the next one starts where it did.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0)
      util::log("drive: the pending-change log could not be cut back: " + util::last_os_error());
    return err;
  }
  if (put)
    lines_at_[key] = {size_, line.size()};
  else
    lines_at_.erase(key);
  size_ += line.size();
  ++lines_;
  return 0;
}

// The key's latest line, written over where it stands with the key's
// removal padded to the same length: no byte more on the disk. Everything
// earlier of the key is older than that line, so the removal wins.
int Journal::strike_out_locked(const std::string& key) {
  auto at = lines_at_.find(key);
  if (fd_ < 0 || at == lines_at_.end()) return EIO;
  const auto [offset, length] = at->second;
  std::string record = record_of(key, nullptr);
  if (record.size() + kSumWidth + 1 > length) return EIO;
  // Blanks before the closing brace: still the same JSON object.
  record.insert(record.size() - 1, length - kSumWidth - 1 - record.size(), ' ');
  if (int err = util::pwrite_all(fd_, summed(record), offset)) return err;
  lines_at_.erase(at);
  return 0;
}

int Journal::put(const std::string& key, const Fields& fields) {
  std::lock_guard lock(mu_);
  if (int err = append_locked(key, line_of(key, &fields), true)) {
    util::log("drive: the pending-change log could not be written: " + util::os_error(err));
    return err;
  }
  records_[key] = fields;
  // Grown to several times what it holds: written again, compact. A rewrite
  // that fails leaves the log as it is.
  if (lines_ > 4 * records_.size() + 1024)
    if (auto done = rewrite_locked(); !done) util::log("drive: the pending-change log: " + done.error());
  return 0;
}

int Journal::erase(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!records_.contains(key)) return 0;
  if (int err = append_locked(key, line_of(key, nullptr), false)) {
    if (strike_out_locked(key) != 0) {
      util::log("drive: the pending-change log could not be written: " + util::os_error(err));
      return err;
    }
  }
  records_.erase(key);
  return 0;
}

}  // namespace vellora::platform::fp::fuse
