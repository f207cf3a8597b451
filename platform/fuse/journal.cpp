#include "platform/fuse/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "platform/fuse/crash_point.h"
#include "src/base/atomic_file.h"
#include "src/base/json.h"
#include "src/base/util.h"

namespace vellora::platform::fp::fuse {

namespace {

std::string line_of(const std::string& key, const Fields* fields) {
  std::string out = "{\"k\":" + json::quote(key);
  if (fields) {
    out += ",\"f\":{";
    bool first = true;
    for (const auto& [name, value] : *fields) {
      if (!first) out += ',';
      first = false;
      out += json::quote(name) + ':' + json::quote(value);
    }
    out += '}';
  }
  return out + "}\n";
}

// One line: the key and its fields, or the key alone for a removal. None
// for a line that is not one (a torn last line of a killed process).
std::optional<std::pair<std::string, std::optional<Fields>>> parse_line(std::string_view line) {
  auto v = json::parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* k = v->find("k");
  if (!k || !k->string()) return std::nullopt;
  const json::Value* f = v->find("f");
  if (!f) return std::pair{*k->string(), std::optional<Fields>()};
  if (!f->object()) return std::nullopt;
  Fields fields;
  for (const auto& m : *f->object())
    if (m.value.string()) fields[m.key] = *m.value.string();
  return std::pair{*k->string(), std::optional<Fields>(std::move(fields))};
}

}  // namespace

std::expected<std::unique_ptr<Journal>, std::string> Journal::open(std::filesystem::path file) {
  std::unique_ptr<Journal> j(new Journal);
  j->file_ = std::move(file);
  if (auto text = util::read_file_errno(j->file_.string())) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      auto rec = parse_line(line);
      if (!rec) continue;
      if (rec->second)
        j->records_[rec->first] = std::move(*rec->second);
      else
        j->records_.erase(rec->first);
    }
  } else if (text.error() != ENOENT) {
    return std::unexpected(j->file_.string() + ": " + util::os_error(text.error()));
  }
  std::lock_guard lock(j->mu_);
  if (auto done = j->rewrite_locked(); !done) return std::unexpected(done.error());
  return j;
}

std::expected<void, std::string> Journal::rewrite_locked() {
  std::string compact;
  for (const auto& [key, fields] : records_) compact += line_of(key, &fields);
  crash_point(kCrashAtCompaction);
  if (auto w = atomic_file::write(file_, compact, 0600); !w) return std::unexpected(w.error().text());
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return std::unexpected(file_.string() + ": " + util::last_os_error());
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

void Journal::append_locked(const std::string& line) {
  if (fd_ < 0 || util::write_all(fd_, line) != 0) {
    util::log("drive: the pending-change log could not be written: " + util::last_os_error());
    return;
  }
  // Grown to several times what it holds: written again, compact.
  if (++lines_ > 4 * records_.size() + 1024)
    if (auto done = rewrite_locked(); !done) util::log("drive: the pending-change log: " + done.error());
}

void Journal::put(const std::string& key, const Fields& fields) {
  std::lock_guard lock(mu_);
  records_[key] = fields;
  append_locked(line_of(key, &fields));
}

void Journal::erase(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!records_.erase(key)) return;
  append_locked(line_of(key, nullptr));
}

}  // namespace vellora::platform::fp::fuse
