#include <nlohmann/json.hpp>

#include "src/storage/gdrive/gdrive.h"
#include "src/storage/multipart.h"
#include "src/storage/paths.h"

namespace vellora::gdrive {

std::string api_base() { return backend::api_bases().google_apis + "/drive/v3"; }
std::string upload_base() { return backend::api_bases().google_apis + "/upload/drive/v3"; }

std::string escape_query(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

std::pair<std::string, std::string> split_parent(std::string_view path) {
  std::string_view rest = backend::strip_outer_slashes(path);
  auto at = rest.rfind('/');
  if (at == std::string_view::npos || at == 0) return {"/", std::string(rest)};
  return {std::string(rest.substr(0, at)), std::string(rest.substr(at + 1))};
}

std::string metadata_json(std::string_view name, std::string_view parent_id, bool folder) {
  nlohmann::json j;  // std::map underneath: keys come out sorted
  if (folder) j["mimeType"] = kFolderMime;
  j["name"] = name;
  j["parents"] = nlohmann::json::array({parent_id});
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::pair<std::string, std::string> multipart_body(std::string_view boundary, std::string_view name,
                                                   std::string_view parent_id) {
  return backend::multipart_body(
      boundary,
      backend::TextPart{"Content-Type: application/json; charset=UTF-8",
                        metadata_json(name, parent_id, false)},
      "Content-Type: application/octet-stream");
}

bool listable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

namespace {
// "scheme://host[:port]" of an absolute URL, lower-cased; empty when none.
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin(url.substr(0, host_end));
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}
}  // namespace

bool acceptable_session_url(std::string_view location, std::string_view upload) {
  if (location.empty()) return false;
  for (char c : location) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return false;
  }
  auto origin = origin_of(location);
  return !origin.empty() && origin == origin_of(upload);
}

}  // namespace vellora::gdrive
