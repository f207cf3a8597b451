/*
 * Stores the drive list as one JSON file and looks drives up in it. Nothing is cached: each lookup
 * reads and parses the whole file, and each change rewrites it whole. The changing functions hold
 * drives_lock from the read to the end of the write, since two interleaved cycles would lose one
 * change; the lock covers this process only. Readers take no lock.
 */
#include "src/appgroup/drives.h"

#include <mutex>

#include "src/appgroup/folder.h"
#include "src/base/atomic_file.h"
#include "src/base/json.h"
#include "src/base/util.h"

namespace vellora::appgroup {

namespace fs = std::filesystem;
using json::quote;

namespace {

constexpr std::string_view kFileName = "drives.json";

// Every change of drives.json in this process takes its turn here.
std::mutex& drives_lock() {
  static std::mutex mu;
  return mu;
}

// The record of one drive: both fields required, other members ignored. A
// repeated field makes the file invalid; the array form is not a drive.
constexpr json::Field<Drive> kFields[] = {
    {"name", true, [](json::Reader& r, Drive& d) { return json::store(r.string(), d.name); }},
    {"url", true, [](json::Reader& r, Drive& d) { return json::store(r.string(), d.url); }},
};

// The caller holds drives_lock. That mutex is not recursive, so put_drive and remove_drive use
// this instead of write_drives, which would lock it again. The folder comes first because the file
// is created inside it.
Status write_unlocked(const DriveMap& drives) {
  if (auto made = ensure_group_dir(); !made) return made;
  auto written = atomic_file::write(drives_path(), render_drives(drives), 0600);
  if (!written) return std::unexpected(written.error().reason);
  return {};
}

}  // namespace

fs::path drives_path() { return group_dir() / kFileName; }

std::string render_drives(const DriveMap& drives) {
  if (drives.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [id, d] : drives) {
    // The separator goes before each record, so no comma follows the last one. The map is sorted
    // by key, so equal lists give equal bytes.
    out += first ? "\n" : ",\n";
    first = false;
    out += "  " + quote(id) + ": {\n";
    out += "    \"name\": " + quote(d.name) + ",\n";
    out += "    \"url\": " + quote(d.url) + "\n";
    out += "  }";
  }
  out += "\n}";
  return out;
}

std::optional<DriveMap> parse_drives(std::string_view text) {
  DriveMap drives;
  auto read = json::read_document(text, false, [&](json::Reader& r) {
    return r.object("a map", [&](std::string id) -> json::Read<void> {
      Drive d;
      if (auto rec = json::read_record(r, "struct Drive", kFields, d, json::Reader::Form::map); !rec)
        return rec;
      drives.insert_or_assign(std::move(id), std::move(d));  // a repeated drive replaces the earlier one
      return {};
    });
  });
  // Records read before the error are discarded too, so a caller never gets part of a list.
  if (!read) return std::nullopt;
  return drives;
}

DriveMap read_drives() {
  auto text = read_group_file(kFileName);
  if (!text) return {};
  return parse_drives(*text).value_or(DriveMap{});
}

std::optional<Drive> drive_info(std::string_view domain) {
  DriveMap drives = read_drives();
  auto it = drives.find(std::string(domain));
  if (it == drives.end()) return std::nullopt;
  return std::move(it->second);
}

Status write_drives(const DriveMap& drives) {
  std::lock_guard lock(drives_lock());
  return write_unlocked(drives);
}

Status put_drive(const std::string& id, const Drive& drive) {
  std::lock_guard lock(drives_lock());
  DriveMap drives = read_drives();
  drives.insert_or_assign(id, drive);
  return write_unlocked(drives);
}

void remove_drive(const std::string& id) {
  std::lock_guard lock(drives_lock());
  DriveMap drives = read_drives();
  if (drives.erase(id) == 0) return;
  (void)write_unlocked(drives);
}

}  // namespace vellora::appgroup
