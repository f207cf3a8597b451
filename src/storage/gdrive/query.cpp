/*
 * Builds the text parts of Drive requests without sending anything: base URLs, escaped query
 * names, item metadata and the multipart framing that embeds it.
 */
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
    // The name it's becomes it\'s, so a quote cannot end the quoted text early.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

std::string metadata_json(std::string_view name, std::string_view parent_id, bool folder) {
  nlohmann::json j;  // std::map underneath: keys come out sorted
  if (folder) j["mimeType"] = kFolderMime;
  j["name"] = name;
  j["parents"] = nlohmann::json::array({parent_id});
  // The replace handler puts U+FFFD for invalid UTF-8 in a name, where the default handler would
  // throw.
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

}  // namespace vellora::gdrive
