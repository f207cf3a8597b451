/*
 * Builds the URLs, bodies and header values of Box requests and does the arithmetic of session
 * uploads, without touching network or disk. part_plan cuts a file into pieces, content_range and
 * digest_header describe them, and commit_wait turns a reply's header into a pause.
 */
#include <nlohmann/json.hpp>

#include "src/base/base64.h"
#include "src/base/percent.h"
#include "src/storage/api_bases.h"
#include "src/storage/box/box.h"
#include "src/storage/multipart.h"
#include "src/storage/paths.h"

namespace vellora::boxprovider {

std::string api_base() { return backend::api_bases().box_api_host + "/2.0"; }
std::string upload_base() { return backend::api_bases().box_upload + "/api/2.0"; }

std::pair<std::string, std::string> split_parent(std::string_view path) { return backend::split_parent(path); }

std::string attributes_json(std::string_view name, std::optional<std::string_view> parent_id) {
  nlohmann::json j;  // std::map underneath: keys come out sorted
  j["name"] = name;
  if (parent_id) j["parent"] = {{"id", *parent_id}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::pair<std::string, std::string> multipart_body(std::string_view boundary, std::string_view attributes) {
  return backend::multipart_body(
      boundary,
      backend::TextPart{"Content-Disposition: form-data; name=\"attributes\"", std::string(attributes)},
      "Content-Disposition: form-data; name=\"file\"; filename=\"upload\"\r\n"
      "Content-Type: application/octet-stream");
}

std::string items_url(std::string_view folder_id) {
  return api_base() + "/folders/" + percent::encode(folder_id) +
         "/items?limit=1000&usemarker=true&fields=id,type,name,size,content_modified_at";
}

std::vector<Piece> part_plan(std::uint64_t size, std::uint64_t part_size) {
  // A part size of 0 would keep the loop below from advancing.
  if (part_size == 0) part_size = 1;
  std::vector<Piece> out;
  // Size 10 with parts of 4 gives {0,4}, {4,4}, {8,2}; size 0 gives none.
  for (std::uint64_t at = 0; at < size; at += std::min(part_size, size - at))
    out.push_back({at, std::min(part_size, size - at)});
  return out;
}

std::string content_range(const Piece& piece, std::uint64_t size) {
  // The range's end is inclusive: offset 8, length 2 of 10 gives "bytes 8-9/10". The length must
  // be at least 1.
  return "bytes " + std::to_string(piece.offset) + "-" + std::to_string(piece.offset + piece.length - 1) +
         "/" + std::to_string(size);
}

// "7" waits 7 seconds, "0" waits 1, "120" waits 30; an HTTP date contains spaces and gets the
// default 2.
std::chrono::seconds commit_wait(std::optional<std::string_view> retry_after) {
  constexpr std::chrono::seconds kDefault{2};
  if (!retry_after) return kDefault;
  std::string_view s = *retry_after;
  for (char c : s)
    if (c < 0x21 || c > 0x7E) return kDefault;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return kDefault;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    // Capping at each digit keeps a long number from overflowing.
    v = std::min<std::uint64_t>(v * 10 + static_cast<unsigned>(c - '0'), 1'000'000);
  }
  if (v == 0) return std::chrono::seconds{1};
  return std::chrono::seconds{std::min<std::uint64_t>(v, 30)};
}

std::string base64(std::string_view bytes) { return base64::encode(bytes); }

// Takes the raw digest bytes, not their hex form.
std::string digest_header(std::string_view sha1) { return "sha=" + base64(sha1); }

}  // namespace vellora::boxprovider
