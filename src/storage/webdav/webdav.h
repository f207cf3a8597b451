// The WebDAV provider: a client of outside WebDAV servers (RFC 4918) with
// HTTP Basic authentication. Paths are the application's remote paths
// ("/Documents/report.pdf"), relative to the folder the base URL names.
//
// Every call blocks; async callers run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/storage/entry.h"
#include "src/storage/existing.h"
#include "src/base/error.h"
#include "src/http/http.h"
#include "src/storage/http_helpers.h"

namespace vellora::webdav {

struct WebDavClient {
  std::string base_url;  // the folder the connection opens at, no trailing "/"
  std::string user;      // empty: no authentication
  std::string password;
  http::Client client;  // listings, small reads and writes, folders, deletes: 60 s each
};

// A client on its own HTTP client with the 60-second whole-exchange limit.
WebDavClient make_client(std::string base_url, std::string user, std::string password);

// --- addressing ------------------------------------------------------------

// The path without its leading "/", each "/"-separated piece percent-encoded
// (A-Z a-z 0-9 - . _ ~ kept); empty pieces stay, so "a/" gives "a/".
std::string encode_path(std::string_view path);

// base_url + "/" + encode_path(path).
std::string url_for(const WebDavClient& client, std::string_view path);

// Method and URL set, and "Authorization: Basic ..." when a user is set.
// Error::Other "invalid HTTP method" for a method that is not a token.
Result<http::Request> build_request(const WebDavClient& client, std::string_view method,
                                    std::string_view path);

// --- sending ---------------------------------------------------------------

// An answer of 200 to 299 as it is; any other status becomes Error::WebDav
// with the status and the body text; a transport failure stays Error::Http.
Result<http::Response> send_checked(Result<http::Response> sent);

// build_request + the headers + the body, sent on the client's own HTTP
// client, then send_checked.
Result<http::Response> request(const WebDavClient& client, std::string_view method,
                               std::string_view path, const http::Headers& headers = {},
                               std::optional<std::string> body = std::nullopt);

// --- listing ---------------------------------------------------------------

// The body of every listing's PROPFIND.
inline constexpr std::string_view kPropfindBody =
    R"(<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:getcontentlength/>)"
    R"(<D:getlastmodified/><D:resourcetype/></D:prop></D:propfind>)";

// The path part of an href or URL: from the first "/" after "://" on (empty
// when there is none); a text without "://" as it is.
std::string strip_origin(std::string_view href);

// Percent-decoded leniently (a "%" that starts no escape stays), then read as
// UTF-8 with invalid sequences replaced by U+FFFD.
std::string decode_href(std::string_view text);

// The direct members of `folder` in a multistatus answer, in listing order;
// more than backend::kMaxListingEntries of them fail the listing.
// Hrefs and the base URL's path are compared decoded, so a base URL with
// escapes ("/dav/my%20files") lists what the server sends back.
Result<std::vector<Entry>> parse_multistatus(std::string_view body, std::string_view folder,
                                             std::string_view base_url);

// --- the storage operations ------------------------------------------------

// PROPFIND with depth 1 on the folder ("/" for "" and "/"), parsed as the
// answer arrives; it stops reading at the first fault or past the bound.
Result<std::vector<Entry>> list(const WebDavClient& client, std::string_view path);

// One item alone: PROPFIND with depth 0, parsed. A missing item is the
// server's 404 (kind NotFound). The start folder itself has no entry and is
// refused as NotFound without a request.
Result<Entry> stat(const WebDavClient& client, std::string_view path);

// The number of members of the folder the connection opens at.
Result<std::uint32_t> probe(const WebDavClient& client);

// The whole file. With a cap, stops as soon as the file is known to be larger
// (from Content-Length, or once more bytes than the cap came in) and answers
// backend::size_cap_error.
Result<std::string> read(const WebDavClient& client, std::string_view path,
                         std::optional<std::uint64_t> cap = std::nullopt);

// PUT of the bytes, replacing the file.
Result<void> write(const WebDavClient& client, std::string_view path, std::string_view bytes);

// GET on the shared client, streamed into local_path (created or emptied);
// answers the byte count. A partly written file is left for the caller to
// remove. With a range only those bytes are asked for.
Result<std::uint64_t> download(const WebDavClient& client, std::string_view path,
                               const std::string& local_path,
                               const backend::DownloadOptions& options = {});

// PUT streamed from the local file on the shared client with its length and
// a time-out of 300 s + 1 s per full 51,200 bytes. Refusing an existing
// file, it carries If-None-Match: * (412: kind Exists).
Result<void> upload(const WebDavClient& client, std::string_view path,
                    const std::string& local_path,
                    backend::Existing existing = backend::Existing::replace);

// A file whose bytes are handed over piece by piece while they arrive (its
// length known): PUT to a hidden name beside path, then MOVE over path, so
// the file at path changes only once the whole body is at the server; the
// hidden file is deleted when the PUT fails. `read` fills at most max bytes
// and answers how many; an error it answers ends the upload. Refusing an
// existing file, the MOVE says Overwrite: F (412: kind Exists, the hidden
// file deleted).
Result<void> upload_stream(const WebDavClient& client, std::string_view path, std::uint64_t length,
                           std::function<Result<std::size_t>(char* buf, std::size_t max)> read,
                           backend::Existing existing = backend::Existing::replace);

// The hidden name of upload_stream: this prefix and 32 lower-case hex digits.
inline constexpr std::string_view kUploadPrefix = ".vellora-upload-";
// True for a name of exactly that form.
bool is_upload_name(std::string_view name);
// True when the listed file is what an upload_stream that never finished
// (the program ended in it) left: a hidden upload name that no upload of
// this program is writing now, last changed more than a day before now.
// Another machine's upload in flight to the same server is fresh; one with
// no readable time is never taken for a leftover.
bool is_upload_leftover(const WebDavClient& client, const Entry& entry,
                        std::chrono::system_clock::time_point now);

// MKCOL; an existing folder is the server's refusal (405).
Result<void> mkdir(const WebDavClient& client, std::string_view path);

// DELETE, the same for files and folders (the server removes a folder with
// its contents). The folder the connection opens at (an empty path or only
// slashes) is refused without a request.
Result<void> remove(const WebDavClient& client, std::string_view path, bool is_dir = false);

}  // namespace vellora::webdav
