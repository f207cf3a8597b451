// Uploads of local files, and static large objects for files above the
// single-PUT limit: the segment plan and names, the manifest written and
// read back, and the clean-up of segments that no manifest needs any more.
//
// Everything here blocks the calling thread.
#pragma once


#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/json.h"
#include "src/storage/existing.h"
#include "src/storage/swift/swift.h"

namespace vellora::swift {

// The segment size of a file of `size` bytes: segment_min, or more when
// the file would need more than max_segments (rounded up to segment_round).
std::uint64_t segment_size(std::uint64_t size, const Limits& limits);

// "<seconds since 1970>.<8 hex digits>": a fresh name for one upload's segments.
std::string upload_id();

// "<object without outer slashes>/slo/<upload id>/<size>/<segment size>/<index, 8 digits>".
std::string segment_name(std::string_view object, std::string_view upload_id, std::uint64_t size,
                         std::uint64_t segment_size, std::uint64_t index);

struct ManifestEntry {
  std::string path;                 // "/<segment container>/<segment name>", not encoded
  std::optional<std::string> etag;  // the segment PUT's ETag without its quotes
  std::uint64_t size_bytes = 0;
};

// The manifest of a "multipart-manifest=put":
// [{"etag":...|null,"path":...,"size_bytes":N},...] without white space.
std::string manifest_json(const std::vector<ManifestEntry>& entries);

// The segment paths of a manifest read back with "multipart-manifest=get&format=raw".
std::vector<std::string> parse_manifest(const json::Value& manifest);

// The ETag header as the manifest wants it: visible ASCII, quotes removed.
std::optional<std::string> manifest_etag(std::optional<std::string_view> header);

// True for an "X-Static-Large-Object" value of "true" in any case.
bool is_static_large_object(std::optional<std::string_view> header);

// Uploads the local file to the object (never an empty object name): one
// streamed PUT up to limits.slo_threshold, a static large object above.
// A replaced large object's segments are deleted once the new object is in
// place; a failed upload deletes the segments it made. Refusing an existing
// object, the PUT (a large object's manifest) carries If-None-Match: * and
// 412 is kind Exists, the new segments deleted.
Result<void> upload_file(const SwiftClient& client, std::string_view container,
                         std::string_view object, const std::string& local_path,
                         backend::Existing existing = backend::Existing::replace);

}  // namespace vellora::swift
