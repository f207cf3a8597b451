/*
 * Uploads a local file to Swift, either as one PUT or as segments joined by a manifest.
 * upload_file notes the segments of the object it is about to replace, sends the new content and
 * only then deletes the old segments, so the old object keeps its data while the upload can still
 * fail. For large files upload_segments cuts the source by segment_size, stores the pieces under
 * fresh names and ends with the manifest PUT, which makes the object appear. Its list of finished
 * segments feeds both the manifest and the clean-up after a failure.
 */
#include "src/storage/swift/large_objects.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "src/base/util.h"
#include "src/storage/http_helpers.h"
#include "src/storage/paths.h"
#include "src/storage/swift/requests.h"

namespace vellora::swift {
namespace {

using nlohmann::json;

// The request path of a segment path "/<container>/<name>" as stored.
std::string segment_request_path(std::string_view segment_path) {
  if (segment_path.starts_with('/')) segment_path.remove_prefix(1);
  // Only the first slash separates container and object: "/docs_segments/a/slo/x" becomes
  // "docs_segments" and "a/slo/x".
  auto slash = segment_path.find('/');
  if (slash == std::string_view::npos) return exact_path(segment_path, "");
  return exact_path(segment_path.substr(0, slash), segment_path.substr(slash + 1));
}

// One at a time, outcomes ignored: a segment left behind costs space, not data.
void delete_segments(const SwiftClient& c, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    // A stored segment path always names a container and an object; anything
    // else would address a whole container or the account.
    std::string_view rest = backend::strip_leading_slashes(p);
    auto slash = rest.find('/');
    // Skips "/docs" and "/docs/" but lets "/docs/a" through.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) continue;
    (void)request(c, "DELETE", segment_request_path(p));
  }
}

// The segment paths of the static large object at `object_path`, or none
// when nothing or an ordinary object is stored there.
Result<std::vector<std::string>> existing_segments(const SwiftClient& c,
                                                   const std::string& object_path) {
  auto head = send(c, "HEAD", object_path, {}, std::monostate{});
  if (!head) {
    // Nothing stored yet is the normal case of a new object. Other failures stop the upload,
    // because replacing a large object without knowing its segments would leave them behind
    // unnoticed.
    if (head.error().form == Error::Form::Api && head.error().status == 404)
      return std::vector<std::string>{};
    return std::unexpected(head.error());
  }
  if (!is_static_large_object(head->header("x-static-large-object")))
    return std::vector<std::string>{};
  const char sep = object_path.find('?') == std::string::npos ? '?' : '&';
  // The query asks for the manifest itself; a plain GET would download the joined content of the
  // whole object.
  auto got = send(c, "GET", object_path + sep + "multipart-manifest=get&format=raw", {},
                  std::monostate{});
  if (!got) return std::unexpected(got.error());
  auto manifest = read_json(*got);
  if (!manifest) return std::unexpected(manifest.error());
  return parse_manifest(*manifest);
}

// A making that must not replace: If-None-Match: * on the object's PUT (a
// large object's manifest), 412 when the name is taken.
HeaderList condition(backend::Existing existing) {
  if (existing == backend::Existing::refuse) return {{"If-None-Match", "*"}};
  return {};
}

Result<void> upload_segments(const SwiftClient& c, std::string_view container,
                             std::string_view object, const std::string& object_path,
                             const http::UploadSource& whole, backend::Existing existing) {
  const std::string segment_container = std::string(container) + "_segments";
  // Swift accepts a PUT on a container that already exists, so no check is needed beforehand.
  auto made = request(c, "PUT", encode_object(segment_container));
  if (!made) return std::unexpected(made.error());

  const std::uint64_t seg = segment_size(whole.length, c.limits);
  // A fresh id per upload keeps the new segments from overwriting those of the object still in
  // place, which readers use until the manifest is replaced.
  const std::string id = upload_id();
  std::vector<ManifestEntry> entries;
  // Holds entries by reference, so a call deletes whatever has been added up to that moment.
  auto discard = [&] {
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.path);
    delete_segments(c, paths);
  };

  std::uint64_t index = 0;
  for (const auto& piece : backend::chunk_plan(whole.length, seg)) {
    ManifestEntry entry;
    entry.path = "/" + segment_container + "/" + segment_name(object, id, whole.length, seg, index++);
    http::UploadSource part;
    part.path = whole.path;
    part.offset = piece.offset;
    part.length = piece.length;
    auto put = send(c, "PUT", encode_object(entry.path), {}, part);
    if (!put) {
      discard();
      return std::unexpected(put.error());
    }
    // Without a usable ETag the entry carries null, and the server gets no checksum to compare for
    // this segment.
    entry.etag = manifest_etag(put->header("etag"));
    entry.size_bytes = piece.length;
    // Added only once the PUT has succeeded, and in file order, since the server joins the
    // segments in the order of the manifest.
    entries.push_back(std::move(entry));
  }

  // The condition belongs on this request alone: the segments have names of their own, and only
  // the manifest takes the object's name.
  auto manifest = send(c, "PUT", object_path + "?multipart-manifest=put", condition(existing),
                       BytesBody{manifest_json(entries)});
  if (!manifest) {
    discard();
    return std::unexpected(backend::taken_as_exists(std::move(manifest.error()), existing, 412));
  }
  return {};
}

}  // namespace

std::uint64_t segment_size(std::uint64_t size, const Limits& limits) {
  // A limit of 0 is read as 1 here and below, which avoids a division by zero and a segment size
  // of 0.
  const std::uint64_t parts = std::max<std::uint64_t>(limits.max_segments, 1);
  const std::uint64_t round = std::max<std::uint64_t>(limits.segment_round, 1);
  std::uint64_t per = size / parts + (size % parts ? 1 : 0);
  per = (per + round - 1) / round * round;
  return std::max(per, std::max<std::uint64_t>(limits.segment_min, 1));
}

std::string upload_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0 and puts no minus sign in the name.
  auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
  // The random digits keep apart two uploads that start within the same second.
  return std::to_string(secs) + "." + util::uuid_hex().substr(0, 8);
}

std::string segment_name(std::string_view object, std::string_view upload_id, std::uint64_t size,
                         std::uint64_t segment_size, std::uint64_t index) {
  // Object "/a/b.bin/" with id "17.ab", size 1000, segment size 400 and index 2 gives
  // "a/b.bin/slo/17.ab/1000/400/00000002".
  object = backend::strip_leading_slashes(object);
  while (object.ends_with('/')) object.remove_suffix(1);
  char digits[32];
  // The zero padding makes byte order equal index order for up to eight digits; a larger index is
  // printed in full, not cut.
  std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(index));
  return std::string(object) + "/slo/" + std::string(upload_id) + "/" + std::to_string(size) + "/" +
         std::to_string(segment_size) + "/" + digits;
}

std::string manifest_json(const std::vector<ManifestEntry>& entries) {
  json out = json::array();
  for (const auto& e : entries) {
    // Members in byte order of their names: etag, path, size_bytes.
    json item = json::object();
    item["etag"] = e.etag ? json(*e.etag) : json(nullptr);
    item["path"] = e.path;
    item["size_bytes"] = e.size_bytes;
    out.push_back(std::move(item));
  }
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<std::string> parse_manifest(const vellora::json::Value& manifest) {
  std::vector<std::string> paths;
  // Anything but an array yields no paths, and elements without a text path are passed over, so
  // the clean-up touches only segments that were clearly named.
  if (!manifest.array()) return paths;
  for (const auto& e : *manifest.array())
    if (const auto* p = e.find("path"); p && p->string()) paths.push_back(*p->string());
  return paths;
}

std::optional<std::string> manifest_etag(std::optional<std::string_view> header) {
  if (!header || !backend::visible_ascii(*header)) return std::nullopt;
  // The value "abc" in quotes becomes abc, and a pair of quotes with nothing between them becomes
  // an empty text, not nullopt.
  std::string_view v = *header;
  while (v.starts_with('"')) v.remove_prefix(1);
  while (v.ends_with('"')) v.remove_suffix(1);
  return std::string(v);
}

bool is_static_large_object(std::optional<std::string_view> header) {
  if (!header || header->size() != 4) return false;
  std::string lower;
  // Lowers ASCII letters only, so the result does not depend on the locale.
  for (char ch : *header) lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return lower == "true";
}

Result<void> upload_file(const SwiftClient& c, std::string_view container, std::string_view object,
                         const std::string& local_path, backend::Existing existing) {
  const std::string object_path = encode_object(container) + encode_object(object);
  // Comes first, so that a local file that cannot be used ends the upload before any request is
  // sent.
  auto source = backend::local_source(local_path);
  if (!source) return std::unexpected(source.error());
  // A making replaces nothing, so no old segments go.
  Result<std::vector<std::string>> old_segments = std::vector<std::string>{};
  // Has to run before the new PUT: afterwards the path would answer with the new object, and the
  // old segment names would be lost.
  if (existing == backend::Existing::replace) old_segments = existing_segments(c, object_path);
  if (!old_segments) return std::unexpected(old_segments.error());

  // The threshold is inclusive: a file of exactly that length still goes as one PUT.
  if (source->length <= c.limits.slo_threshold) {
    auto put = send(c, "PUT", object_path, condition(existing), *source);
    if (!put) return std::unexpected(backend::taken_as_exists(std::move(put.error()), existing, 412));
  } else if (auto done = upload_segments(c, container, object, object_path, *source, existing); !done) {
    return done;
  }
  // Reached only after the new object is in place. The upload counts as done even if some old
  // segments cannot be removed.
  delete_segments(c, *old_segments);
  return {};
}

}  // namespace vellora::swift
