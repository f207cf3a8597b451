/*
 * Prepares what Dropbox requests need and interprets what comes back. Paths and argument JSON are
 * built on the way out; on the way in, read_page turns a listing answer into entries plus the
 * state for the next page, and with_kind_of_summary sorts 409 errors into kinds.
 */
#include <nlohmann/json.hpp>

#include "src/storage/api_bases.h"
#include "src/storage/dropbox/dropbox.h"
#include "src/storage/paths.h"

namespace vellora::dropbox {

using Json = nlohmann::json;

std::string api_base() { return backend::api_bases().dropbox_api + "/2"; }
std::string content_base() { return backend::api_bases().dropbox_content + "/2"; }

std::string api_arg_json(const Json& value) {
  // Objects are std::map underneath, so the keys come out sorted; the ASCII
  // mode writes lower-case escapes and surrogate pairs.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string item_path(std::string_view start_folder, std::string_view path) {
  return backend::join_path(start_folder, path);
}

// Dropbox names the root folder with an empty string and does not accept "/".
std::string folder_arg(std::string_view start_folder, std::string_view path) {
  std::string p = item_path(start_folder, path);
  return p == "/" ? std::string() : p;
}

namespace {

// A missing, negative or fractional size counts as 0, so one odd entry doesn't spoil the page.
std::uint64_t size_of(const Json& entry) {
  auto it = entry.find("size");
  if (it == entry.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

}  // namespace

// Lenient by design of its checks: an answer that isn't an object gives an empty page with
// has_more false, and entries without a usable name are skipped. Paths are built from listed_path,
// so listing "docs" gives "/docs/a.txt".
Page read_page(const Json& answer, std::string_view listed_path) {
  Page page;
  if (!answer.is_object()) return page;
  const std::string_view listed = backend::strip_outer_slashes(listed_path);
  const std::string prefix = listed.empty() ? "/" : "/" + std::string(listed) + "/";
  if (auto entries = answer.find("entries"); entries != answer.end() && entries->is_array()) {
    for (const Json& item : *entries) {
      if (!item.is_object()) continue;
      auto name = item.find("name");
      if (name == item.end() || !name->is_string()) continue;
      const std::string& n = name->get_ref<const std::string&>();
      if (n.empty()) continue;
      Entry e;
      e.name = n;
      e.path = prefix + n;
      auto tag = item.find(".tag");
      e.is_dir = tag != item.end() && tag->is_string() && tag->get_ref<const std::string&>() == "folder";
      e.size = e.is_dir ? 0 : size_of(item);
      if (auto m = item.find("client_modified"); m != item.end() && m->is_string())
        e.modified = m->get<std::string>();
      page.entries.push_back(std::move(e));
    }
  }
  auto more = answer.find("has_more");
  // Anything but a real true ends the paging.
  page.has_more = more != answer.end() && more->is_boolean() && more->get<bool>();
  if (auto c = answer.find("cursor"); c != answer.end() && c->is_string()) page.cursor = c->get<std::string>();
  return page;
}

// Dropbox answers many different failures with 409, so the status alone can't tell them apart. The
// first match below wins, and a summary that matches none returns the error unchanged.
Error with_kind_of_summary(Error e) {
  if (e.form != Error::Form::Api || e.status != 409) return e;
  // The summary leads the body: {"error_summary": "path/not_found/..", ...}.
  std::string summary = e.text;
  // Parsing without exceptions gives a discarded value for bad JSON, which is no object; the raw
  // text is then searched instead.
  if (auto j = Json::parse(e.text, nullptr, false); j.is_object()) {
    if (auto s = j.find("error_summary"); s != j.end() && s->is_string()) summary = s->get<std::string>();
  }
  if (summary.find("not_found") != std::string::npos) return std::move(e).with_kind(Error::Kind::NotFound);
  // "to/conflict/file" and "conflict/.." both match, while the word inside a longer name, as in
  // "no_conflict", does not.
  if (summary.find("/conflict") != std::string::npos || summary.starts_with("conflict"))
    return std::move(e).with_kind(Error::Kind::Exists);
  // The name or path is one Dropbox does not take: sending it again never helps.
  if (summary.find("malformed_path") != std::string::npos || summary.find("disallowed_name") != std::string::npos)
    return std::move(e).with_kind(Error::Kind::Invalid);
  if (summary.find("no_write_permission") != std::string::npos)
    return std::move(e).with_kind(Error::Kind::Forbidden);
  return e;
}

}  // namespace vellora::dropbox
