#include "src/appgroup/drives.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "src/appgroup/folder.h"
#include "src/base/atomic_file.h"
#include "src/base/util.h"

namespace vellora::appgroup {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every change of drives.json in this process takes its turn here.
std::mutex& drives_lock() {
  static std::mutex mu;
  return mu;
}

std::string quote(const std::string& s) {
  // Invalid UTF-8 becomes U+FFFD: the extension rejects the whole list over
  // one bad string.
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Checks the drive list's shape while parsing, since nlohmann's DOM keeps
// only the last of duplicate members and a record with "name" twice is not
// a drive.
class DriveSax final : public nlohmann::json_sax<json> {
 public:
  DriveMap drives;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }

  bool string(string_t& value) override {
    if (depth_ != 2) return depth_ > 2;
    switch (field_) {
      case Field::name: record_.name = std::move(value); break;
      case Field::url: record_.url = std::move(value); break;
      case Field::other: break;
    }
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth_ == 2 && field_ != Field::other) return false;
    if (depth_ == 1) {
      record_ = {};
      has_name_ = has_url_ = false;
    }
    ++depth_;
    return depth_ > 1 || top_ == 0;
  }

  bool end_object() override {
    if (depth_ == 2) {
      if (!has_name_ || !has_url_) return false;
      drives.insert_or_assign(id_, record_);  // a repeated drive replaces the earlier one
    }
    if (--depth_ == 0) ++top_;
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ < 2 || (depth_ == 2 && field_ != Field::other)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      id_ = k;
    } else if (depth_ == 2) {
      if (k == "name") {
        if (has_name_) return false;
        has_name_ = true;
        field_ = Field::name;
      } else if (k == "url") {
        if (has_url_) return false;
        has_url_ = true;
        field_ = Field::url;
      } else {
        field_ = Field::other;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Field { name, url, other };

  // A scalar is a drive list only as an ignored member of a record.
  bool scalar() const { return depth_ > 2 || (depth_ == 2 && field_ == Field::other); }

  int depth_ = 0;
  int top_ = 0;
  std::string id_;
  Drive record_;
  bool has_name_ = false;
  bool has_url_ = false;
  Field field_ = Field::other;
};

Status write_unlocked(const DriveMap& drives) {
  if (auto made = ensure_group_dir(); !made) return made;
  auto written = atomic_file::write(drives_path(), render_drives(drives), 0600);
  if (!written) return std::unexpected(written.error().reason);
  return {};
}

}  // namespace

fs::path drives_path() { return group_dir() / "drives.json"; }

std::string render_drives(const DriveMap& drives) {
  if (drives.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [id, d] : drives) {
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
  DriveSax sax;
  if (!json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                       true))
    return std::nullopt;
  return std::move(sax.drives);
}

DriveMap read_drives() {
  auto text = util::read_file(drives_path());
  if (!text) return {};
  return parse_drives(*text).value_or(DriveMap{});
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
