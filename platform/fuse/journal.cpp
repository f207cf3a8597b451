#include "platform/fuse/journal.h"

#include <fcntl.h>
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
std::string line_of(const std::string& key, const Fields* fields) {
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
  char sum[10];
  std::snprintf(sum, sizeof sum, "%08x ", checksum(record));
  return sum + record + '\n';
}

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

// One whole line (without its newline): the key and its fields, or the key
// alone for a removal. None for a line whose checksum does not hold. A line
// of the earlier format (a bare record, written before lines were summed)
// is taken as it is.
std::optional<Record> parse_line(std::string_view line) {
  if (line.starts_with('{')) return parse_record(line);
  if (line.size() < 10 || line[8] != ' ') return std::nullopt;
  std::uint32_t sum = 0;
  for (char c : line.substr(0, 8)) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    sum = sum << 4 | static_cast<std::uint32_t>(d);
  }
  const std::string_view record = line.substr(9);
  if (checksum(record) != sum) return std::nullopt;
  return parse_record(record);
}

}  // namespace

std::expected<std::unique_ptr<Journal>, std::string> Journal::open(std::filesystem::path file) {
  std::unique_ptr<Journal> j(new Journal);
  j->file_ = std::move(file);
  std::uint64_t whole = 0;  // the bytes up to the first line that is torn or bad
  bool missing = false;
  if (auto text = util::read_file_errno(j->file_.string())) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      if (end == std::string_view::npos) break;  // torn: the write never ended
      auto rec = parse_line(rest.substr(0, end));
      if (!rec) break;  // what follows a bad line is not trusted either
      if (rec->second)
        j->records_[rec->first] = std::move(*rec->second);
      else
        j->records_.erase(rec->first);
      whole += end + 1;
      rest.remove_prefix(end + 1);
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
  j->fd_ = ::open(j->file_.c_str(), O_WRONLY | O_CLOEXEC);
  if (j->fd_ < 0 || ::ftruncate(j->fd_, static_cast<off_t>(whole)) != 0)
    return std::unexpected(j->file_.string() + ": " + util::last_os_error());
  j->size_ = whole;
  j->lines_ = j->records_.size();
  return j;
}

std::expected<void, std::string> Journal::rewrite_locked() {
  std::string compact;
  for (const auto& [key, fields] : records_) compact += line_of(key, &fields);
  crash_point(kCrashAtCompaction);
  if (auto w = atomic_file::write(file_, compact, 0600); !w) return std::unexpected(w.error().text());
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) return std::unexpected(file_.string() + ": " + util::last_os_error());
  size_ = compact.size();
  lines_ = records_.size();
  return {};
}

std::map<std::string, Fields> Journal::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

int Journal::append_locked(const std::string& line) {
  if (fd_ < 0) return EIO;
  if (int err = util::pwrite_all(fd_, line, size_)) {
    // Nothing of a record that failed stays: the next one starts where it did.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0)
      util::log("drive: the pending-change log could not be cut back: " + util::last_os_error());
    util::log("drive: the pending-change log could not be written: " + util::os_error(err));
    return err;
  }
  size_ += line.size();
  ++lines_;
  return 0;
}

int Journal::put(const std::string& key, const Fields& fields) {
  std::lock_guard lock(mu_);
  if (int err = append_locked(line_of(key, &fields))) return err;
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
  if (int err = append_locked(line_of(key, nullptr))) return err;
  records_.erase(key);
  return 0;
}

}  // namespace vellora::platform::fp::fuse
