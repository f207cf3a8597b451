// The S3 provider: AWS Signature Version 4 signing, path-style requests to an
// S3 or S3-compatible endpoint, and the storage operations of S3
// connections (list, read, write, download, upload with multipart, create
// folder, delete, list buckets).
//
// Everything here blocks the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/base/util.h"
#include "src/http/http.h"
#include "src/storage/http_helpers.h"
#include "src/storage/entry.h"
#include "src/storage/existing.h"

namespace vellora::s3 {

inline constexpr std::string_view kAwsGlobalEndpoint = "https://s3.amazonaws.com";
inline constexpr std::string_view kDefaultRegion = "us-east-1";
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

inline constexpr std::uint64_t kSinglePutMax = 64ull << 20;  // larger files go multipart
inline constexpr std::uint64_t kMinPartSize = 64ull << 20;
inline constexpr std::uint64_t kMaxParts = 10'000;
inline constexpr std::size_t kDeletesInFlight = 8;

// One S3 connection's client. Read-only after construction; copies share
// the HTTP client.
struct S3Client {
  std::string endpoint;    // scheme included, no trailing "/"
  std::string region;
  std::string access_key;
  std::string secret_key;  // only ever used to derive the signing key
  http::Client client;     // own client: whole-exchange limit timeouts().client_short

  // Trims every text; an empty endpoint is the AWS global endpoint, one
  // without "://" gets "https://", trailing "/" go; an empty region is
  // "us-east-1". Never fails.
  static S3Client create(std::string_view endpoint, std::string_view region,
                         std::string_view access_key, std::string_view secret_key);
};

// The bucket text of a connection ("name" or "name/key/prefix", already
// without outer slashes) split into the bucket and the key prefix of the
// connection's start folder ("" or ending in "/").
struct Bucket {
  std::string name;
  std::string base;
  bool operator==(const Bucket&) const = default;
};
Bucket split_bucket(std::string_view bucket_text);
// What every object operation answers for a connection without a bucket.
inline constexpr std::string_view kNoBucket =
    "this connection names no bucket: choose one of the account's buckets as its Bucket";
// split_bucket, or the kNoBucket error when the text names no bucket.
Result<Bucket> named_bucket(std::string_view bucket_text);

using Query = std::vector<std::pair<std::string, std::string>>;

// SigV4 URI encoding: A-Z a-z 0-9 - . _ ~ kept, "/" kept unless encode_slash,
// every other byte as %XX (upper-case hex).
std::string uri_encode(std::string_view bytes, bool encode_slash);
// "/" + the key's segments encoded and joined by "/" (a trailing "/" kept);
// the empty text for a key that is empty or only slashes.
std::string key_path(std::string_view key);
// Encoded pairs sorted by key then value, "k=v" joined by "&".
std::string canonical_query(const Query& pairs);
// The host (with its port) of an endpoint URL.
std::string host_of(std::string_view endpoint);
std::string sha256_hex(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes

// The general SigV4 computation, exposed for tests against published
// examples. Headers are given with lower-case names and are all signed.
struct SigningInput {
  std::string method;
  std::string path;             // already encoded
  std::string query;            // canonical query text
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;
  util::SystemTime time;
  std::string region;
  std::string access_key;
  std::string secret_key;
};
struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // lower-case hex
  std::string authorization;  // the Authorization header value
};
Signature sign_v4(const SigningInput& in);

// A request to endpoint + path (+ "?" + canonical query) carrying the headers
// host, x-amz-content-sha256 (= payload_hash), x-amz-date and authorization,
// signed at `now`. Sends nothing; the caller picks the client.
http::Request sign(const S3Client& c, std::string_view method, std::string_view path,
                   const Query& query, std::string_view payload_hash,
                   util::SystemTime now = std::chrono::system_clock::now());

// A 2xx answer untouched; otherwise the whole body as text in Error::s3.
Result<http::Response> check_response(http::Response answer);

// Hashes, signs and sends the request on the client's own HTTP client and
// checks the answer. An empty body is sent as no body.
Result<http::Response> send(const S3Client& c, std::string_view method, std::string_view path,
                            const Query& query, std::string_view body);

// ---- listing ----

struct Object {
  std::string key;
  std::string last_modified;  // as the server sent it; empty when missing
  std::uint64_t size = 0;
  bool operator==(const Object&) const = default;
};
struct Listing {
  std::vector<Object> objects;
  std::vector<std::string> prefixes;
};

// One ListObjectsV2 answer page.
struct Page {
  Listing listing;
  bool truncated = false;
  std::string next_token;
};
Result<Page> parse_list_page(std::string_view xml);

// Every object (and common prefix, when grouped on "/") under the key prefix
// of the bucket, all pages, in answer order. A continuation token that was
// already used ends the listing.
Result<Listing> list_objects(const S3Client& c, std::string_view bucket, std::string_view prefix,
                             bool delimited);

// The members of the folder `path` (relative to the connection's start
// folder) of the bucket text: files in answer order, then folders, with
// paths "/" + the key relative to the start folder (no trailing "/") and no
// permissions. Sorting into the listing order is the caller's.
Result<std::vector<Entry>> list(const S3Client& c, std::string_view bucket_text,
                                std::string_view path);
// The folder members of one listing, as list() makes them (exposed for tests).
std::vector<Entry> members_of(const Listing& listing, std::string_view listing_prefix,
                              std::string_view base);

// ---- objects ----

Result<void> put_object(const S3Client& c, std::string_view bucket, std::string_view key,
                        std::string_view body);
Result<void> put_folder_marker(const S3Client& c, std::string_view bucket, std::string_view key,
                               std::string_view body);
Result<void> delete_object(const S3Client& c, std::string_view bucket, std::string_view key);

// The CompleteMultipartUpload body for the parts' ETags in order.
std::string complete_xml(const std::vector<std::string>& etags);
// The part size of a multipart upload of `size` bytes.
std::uint64_t part_size(std::uint64_t size);

// Uploads a local file to the key: one streamed PUT up to 64 MiB, multipart
// above. `bucket` is the bucket name (no start-folder prefix). Refusing an
// existing object, the PUT or the completion carries If-None-Match: * and
// 412 is kind Exists (a refused multipart upload is aborted).
Result<void> upload_file(const S3Client& c, std::string_view bucket, std::string_view key,
                         const std::string& local_path,
                         backend::Existing existing = backend::Existing::replace);

// ---- storage operations on paths relative to the start folder ----
// bucket_text is the connection's bucket text (see split_bucket).

// Streams the object into local_path (created or emptied); answers the byte
// count. On failure the partly written file stays; removing it is the
// caller's choice. With a range only those bytes are asked for.
Result<std::uint64_t> download(const S3Client& c, std::string_view bucket_text,
                               std::string_view path, const std::string& local_path,
                               const backend::DownloadOptions& options = {});
Result<void> upload(const S3Client& c, std::string_view bucket_text, std::string_view path,
                    const std::string& local_path,
                    backend::Existing existing = backend::Existing::replace);
// The whole object in memory. With a cap, an object above it is refused
// with backend::size_cap_error (its Content-Length, or the bytes seen).
// One item alone: HEAD of the object (a file); when there is none, the first
// key below "path/" (a folder). Neither: the store's 404 (kind NotFound).
Result<Entry> stat(const S3Client& c, std::string_view bucket_text, std::string_view path);

Result<std::string> read(const S3Client& c, std::string_view bucket_text, std::string_view path,
                         std::optional<std::uint64_t> cap = std::nullopt);
Result<void> write(const S3Client& c, std::string_view bucket_text, std::string_view path,
                   std::string_view bytes);
// Stores the empty marker object "<folder>/". The start folder itself
// exists already: nothing is sent for it.
Result<void> mkdir(const S3Client& c, std::string_view bucket_text, std::string_view path);
// A file, or a folder tree (folder flag, or a path ending in "/") with at
// most kDeletesInFlight deletions at once. The start folder itself (an empty
// or all-slash path) is refused before anything is sent.
Result<void> remove(const S3Client& c, std::string_view bucket_text, std::string_view path,
                    bool is_dir);
// The ListAllMyBucketsResult text of the service root.
Result<std::string> list_buckets(const S3Client& c);
// The number of members of the start folder.
Result<std::uint32_t> probe(const S3Client& c, std::string_view bucket_text);

}  // namespace vellora::s3
