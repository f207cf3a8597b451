/*
 * Keeps a map from drive identifier to display name as one JSON object in the group folder. Every
 * edit goes through change(), which reads the map, applies the edit and replaces the file under an
 * exclusive lock. Plain reads take no lock: the file is replaced by a rename, so they see the old
 * map or the new one whole.
 */
#include "src/appgroup/retired.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "src/appgroup/folder.h"
#include "src/base/atomic_file.h"
#include "src/base/json.h"
#include "src/base/unique_fd.h"
#include "src/base/util.h"

namespace vellora::appgroup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "retired.json";
// A separate file, because each write renames a new file over the map: a lock on the replaced file
// would not shut out a process that opened the new one.
constexpr std::string_view kLockName = "retired.lock";

using Drives = std::map<std::string, std::string>;

Drives parse(std::string_view text) {
  Drives out;
  auto read = json::read_document(text, false, [&](json::Reader& r) {
    return r.object("a map", [&](std::string id) -> json::Read<void> {
      auto name = r.string();
      if (!name) return std::unexpected(name.error());
      out.insert_or_assign(std::move(id), std::move(*name));
      return {};
    });
  });
  // One bad value discards the entries read before it too.
  if (!read) return {};
  return out;
}

std::string render(const Drives& drives) {
  std::string out = "{";
  for (const auto& [id, name] : drives) {
    if (out.size() > 1) out += ",";
    out += json::quote(id) + ":" + json::quote(name);
  }
  return out + "}";
}

// One read-change-write under the lock both processes take.
Status change(const std::function<bool(Drives&)>& edit) {
  if (auto made = ensure_group_dir(); !made) return made;
  const fs::path lock_path = group_dir() / kLockName;
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(lock_path.string() + ": " + util::os_error(errno));
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(lock_path.string() + ": " + util::os_error(errno));
  // Read only once the lock is held, or an edit the other process made in between would be
  // overwritten.
  Drives drives = retired_drives();
  // An edit that changed nothing, such as forgetting an unlisted drive, succeeds without a write.
  if (!edit(drives)) return {};
  auto written = atomic_file::write(retired_path(), render(drives), 0600);
  if (!written) return std::unexpected(written.error().reason);
  return {};
}

}  // namespace

fs::path retired_path() { return group_dir() / kFileName; }

Status retire_drive(const std::string& id, const std::string& name) {
  return change([&](Drives& drives) {
    drives.insert_or_assign(id, name);
    return true;
  });
}

std::map<std::string, std::string> retired_drives() {
  auto text = read_group_file(kFileName);
  if (!text) return {};
  return parse(*text);
}

Status forget_retired(const std::string& id) {
  return change([&](Drives& drives) { return drives.erase(id) > 0; });
}

void keep_retired(const std::set<std::string>& busy,
                  const std::function<bool(const std::string& id, const std::string& name)>& keep) {
  // Walks a copy of the map with no lock held, so keep may be slow and forget_retired can take the
  // lock itself. A drive that keep refuses stays listed for the next call.
  for (const auto& [id, name] : retired_drives()) {
    if (busy.contains(id) || !keep(id, name)) continue;
    if (auto forgot = forget_retired(id); !forgot)
      util::log("couldn't forget the deleted drive " + id + ": " + forgot.error());
  }
}

}  // namespace vellora::appgroup
