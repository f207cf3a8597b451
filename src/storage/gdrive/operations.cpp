/*
 * Turns paths into Drive ids and runs file operations against those ids. Each operation reaches
 * its item through resolve_id, directly or by way of placement or target_of, and so spends one
 * query per path segment before its own request. Writes branch on what the walk found: a PATCH by
 * id replaces the content of an existing item, a POST creates a new one under the resolved parent.
 * Small requests go through oauth::request with the connection's client, while file transfers use
 * the backend helpers with a local copy of it. Failures travel back as unexpected results.
 */
#include <nlohmann/json.hpp>

#include "src/base/percent.h"
#include "src/storage/gdrive/gdrive.h"
#include "src/storage/http_helpers.h"
#include "src/storage/listing.h"
#include "src/storage/oauth/request.h"
#include "src/storage/paging.h"
#include "src/storage/paths.h"

namespace vellora::gdrive {
namespace {

using Json = nlohmann::json;

const std::string kProviderText(kProvider);
constexpr std::string_view kOctets = "application/octet-stream";
constexpr std::string_view kJsonUtf8 = "application/json; charset=UTF-8";

std::string enc(std::string_view s) { return percent::encode(s); }

// Sends one request and parses its answer. A failed send returns before request_json, which turns
// the answer into JSON or an error.
Result<Json> call_json(const Drive& d, std::string_view method, const std::string& url,
                       std::optional<std::string_view> type = std::nullopt,
                       std::optional<std::string_view> body = std::nullopt,
                       const oauth::HeaderList& headers = {}) {
  auto answer = oauth::request(d.client, method, url, type, headers, body);
  if (!answer) return std::unexpected(answer.error());
  return oauth::request_json(std::move(*answer), kProvider);
}

// The text at "/files/0/id", if there is one.
std::optional<std::string> first_id(const Json& j) {
  // On a JSON value that is not an object, find yields end(), so an answer of another shape ends
  // as nullopt instead of throwing.
  auto files = j.find("files");
  if (files == j.end() || !files->is_array() || files->empty()) return std::nullopt;
  const Json& f = (*files)[0];
  if (!f.is_object()) return std::nullopt;
  auto id = f.find("id");
  if (id == f.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// An unsigned decimal text ("+" allowed in front) of at most 64 bits.
std::uint64_t size_of(const Json& file) {
  auto it = file.find("size");
  // Drive states sizes as JSON strings, so a missing or non-string size counts as 0, as does text
  // that is not a plain number.
  if (it == file.end() || !it->is_string()) return 0;
  std::string_view s = it->get_ref<const std::string&>();
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Checks before multiplying, so v never wraps. With v at 1844674407370955161, digit 5 still
    // fits and gives the 64-bit maximum, while digit 6 makes the bound 1844674407370955160 and the
    // result 0.
    if (v > (UINT64_MAX - digit) / 10) return 0;
    v = v * 10 + digit;
  }
  return v;
}

// Where a new item of `path` goes: its parent's id and its name.
struct Placement {
  std::string parent_id;
  std::string name;
};
// Walks only to the parent, which must already exist; the last name is not looked up here.
Result<Placement> placement(const Drive& d, std::string_view path) {
  auto [parent, name] = split_parent(path);
  auto parent_id = resolve_id(d, parent);
  if (!parent_id) return std::unexpected(parent_id.error());
  return Placement{std::move(*parent_id), std::move(name)};
}

// The existing item's id, or where a new one goes: only a 404 of the walk
// means "not there yet".
struct Target {
  std::optional<std::string> id;
  // Filled only when id is empty; for an existing item both of its texts stay empty.
  Placement place;
};
Result<Target> target_of(const Drive& d, std::string_view path) {
  auto id = resolve_id(d, path);
  if (id) return Target{std::move(*id), {}};
  // A network or permission failure must not pass for a missing item, or a write would create a
  // second item beside the existing one. When a parent is missing the first walk also ends in 404;
  // placement then walks the parent again and returns its own error, so no folders are created on
  // the way.
  if (id.error().form != Error::Form::Api || id.error().status != 404) return std::unexpected(id.error());
  auto place = placement(d, path);
  if (!place) return std::unexpected(place.error());
  return Target{std::nullopt, std::move(*place)};
}

// Differs per call. The multipart framing and the Content-Type header must name the same boundary,
// so callers keep the result in a variable and use it for both.
std::string boundary() { return "vellora-" + backend::new_id(); }

// Takes the whole Result so that a send can be passed straight in. The answer is still parsed, and
// only the parsed value is thrown away, so a refusal reaches the caller.
Result<void> drop_json(Result<http::Response> answer) {
  if (!answer) return std::unexpected(answer.error());
  auto j = oauth::request_json(std::move(*answer), kProvider);
  if (!j) return std::unexpected(j.error());
  return {};
}

}  // namespace

// Walks from start_id, replacing current with the id of each child found. For "docs/a.txt" the
// first pass looks up docs in the start folder, and the second looks up a.txt in docs and returns
// its id. An empty path, or one of slashes only, is the start folder itself and costs no request.
Result<std::string> resolve_id(const Drive& d, std::string_view path) {
  std::string_view rest = backend::strip_outer_slashes(path);
  std::string current = d.start_id;
  if (rest.empty()) return current;
  std::size_t from = 0;
  for (;;) {
    auto at = rest.find('/', from);
    std::string_view name = rest.substr(from, at == std::string_view::npos ? rest.npos : at - from);
    // The name is escaped for the query language first and percent-encoded second, because Drive
    // undoes the URL encoding before it reads the quoted text. Trashed items are left out. Drive
    // allows siblings with the same name; pageSize=1 takes whichever it lists first.
    auto j = call_json(d, "GET",
                       api_base() + "/files?q=%27" + enc(current) + "%27+in+parents+and+name=%27" +
                           enc(escape_query(name)) +
                           "%27+and+trashed=false&fields=files(id)&pageSize=1");
    if (!j) return std::unexpected(j.error());
    auto id = first_id(*j);
    // An empty result is a successful answer from Drive, so the 404 is made here; target_of relies
    // on this form and status.
    if (!id)
      return std::unexpected(Error::api(kProviderText, 404,
                                        "could not find '" + std::string(name) + "' under '" + current + "'"));
    current = std::move(*id);
    if (at == std::string_view::npos) return current;
    from = at + 1;
  }
}

// Collects pages until one carries no nextPageToken. An error on a later page discards the entries
// gathered so far, so a caller never gets a partial listing.
Result<std::vector<Entry>> list(const Drive& d, std::string_view path) {
  auto folder = resolve_id(d, path);
  if (!folder) return std::unexpected(folder.error());
  // Drive returns only the fields named here, so nextPageToken has to be among them or the listing
  // would stop after one page.
  const std::string first = api_base() + "/files?q=%27" + enc(*folder) +
                            "%27+in+parents+and+trashed=false&fields=nextPageToken,files(id,name,"
                            "mimeType,size,modifiedTime)&pageSize=1000";
  const std::string_view listed = backend::strip_outer_slashes(path);
  // For "docs" the prefix is "/docs/", giving entries such as "/docs/a.txt"; the start folder gets
  // "/" alone, which avoids a double slash.
  const std::string prefix = listed.empty() ? "/" : "/" + std::string(listed) + "/";
  std::vector<Entry> out;
  backend::PageGuard guard(kProviderText);
  std::string url = first;
  for (;;) {
    auto j = call_json(d, "GET", url);
    if (!j) return std::unexpected(j.error());
    if (auto files = j->find("files"); files != j->end() && files->is_array()) {
      for (const Json& f : *files) {
        if (!f.is_object()) continue;
        auto name = f.find("name");
        if (name == f.end() || !name->is_string()) continue;
        const std::string& n = name->get_ref<const std::string&>();
        if (!backend::listable_name(n)) continue;
        Entry e;
        e.name = n;
        e.path = prefix + n;
        auto mime = f.find("mimeType");
        // Set before size, which depends on it: folders are given 0 without looking at the field.
        e.is_dir = mime != f.end() && mime->is_string() && mime->get_ref<const std::string&>() == kFolderMime;
        e.size = e.is_dir ? 0 : size_of(f);
        if (auto m = f.find("modifiedTime"); m != f.end() && m->is_string()) e.modified = m->get<std::string>();
        out.push_back(std::move(e));
      }
    }
    // Checked after each page, so an oversized listing ends before the next request.
    if (auto ok = backend::check_entry_count(kProviderText, out.size()); !ok) return std::unexpected(ok.error());
    auto next = j->find("nextPageToken");
    if (next == j->end() || !next->is_string()) break;
    const std::string& token = next->get_ref<const std::string&>();
    if (auto ok = guard.next(token); !ok) return std::unexpected(ok.error());
    // Built from first rather than from the previous url, so page tokens do not pile up. The token
    // refers into j and has to be copied into the url before this pass ends.
    url = first + "&pageToken=" + enc(token);
  }
  backend::sort_entries(out);
  return out;
}

// Without a cap the whole file is returned, whatever its size.
Result<std::string> read(const Drive& d, std::string_view path, std::optional<std::uint64_t> cap) {
  auto id = resolve_id(d, path);
  if (!id) return std::unexpected(id.error());
  auto answer = oauth::request(d.client, "GET", api_base() + "/files/" + enc(*id) + "?alt=media",
                               std::nullopt, {}, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  if (!cap) return oauth::response_bytes(std::move(*answer), kProvider);
  auto checked = backend::check_response(std::move(*answer), kProvider);
  if (!checked) return std::unexpected(checked.error());
  // A stated length above the cap is refused before the body is read. The capped read below still
  // has to check, since the length may be absent.
  if (auto length = checked->content_length(); length && *length > *cap)
    return std::unexpected(backend::size_cap_error(*length, *cap));
  auto body = checked->read_capped(*cap);
  if (!body) return std::unexpected(Error::http(body.error().text));
  if (body->over_cap) return std::unexpected(backend::size_cap_error(body->seen, *cap));
  return std::move(body->bytes);
}

Result<void> write(const Drive& d, std::string_view path, std::string_view bytes) {
  auto target = target_of(d, path);
  if (!target) return std::unexpected(target.error());
  // Updating by id keeps the item's name and parents, so the bytes go alone, without metadata.
  if (target->id)
    return drop_json(oauth::request(d.client, "PATCH",
                                    upload_base() + "/files/" + enc(*target->id) + "?uploadType=media",
                                    kOctets, {}, bytes));
  const std::string b = boundary();
  auto [head, tail] = multipart_body(b, target->place.name, target->place.parent_id);
  // The framing and the content are joined in memory, so this holds a second copy of bytes while
  // sending.
  const std::string body = head + std::string(bytes) + tail;
  return drop_json(oauth::request(d.client, "POST", upload_base() + "/files?uploadType=multipart",
                                  "multipart/related; boundary=" + b, {}, body));
}

Result<std::uint64_t> fetch(const Drive& d, std::string_view path, const std::string& local_path,
                            const backend::DownloadOptions& options) {
  auto id = resolve_id(d, path);
  if (!id) return std::unexpected(id.error());
  // The download helper needs a TokenSource it may refresh, and d is const, so it works on a copy.
  oauth::OAuthClient tokens = d.client;
  return backend::download_authorized(tokens, api_base() + "/files/" + enc(*id) + "?alt=media", kProvider,
                                      local_path, options);
}

Result<void> upload(const Drive& d, std::string_view path, const std::string& local_path) {
  // Comes first so that an unreadable local path fails before any request is made.
  auto source = backend::local_source(local_path);
  if (!source) return std::unexpected(source.error());
  auto target = target_of(d, path);
  if (!target) return std::unexpected(target.error());
  oauth::OAuthClient tokens = d.client;

  // A file of exactly 5242880 bytes still goes in one request; one byte more opens a session.
  if (source->length <= kSimpleUploadMax) {
    if (target->id)
      return drop_json(backend::send_authorized(
          tokens, "PATCH", upload_base() + "/files/" + enc(*target->id) + "?uploadType=media",
          {{"Content-Type", std::string(kOctets)}}, *source));
    const std::string b = boundary();
    // The framing travels in the source around the file, so the content need not be loaded into
    // memory as write does.
    std::tie(source->prefix, source->suffix) =
        multipart_body(b, target->place.name, target->place.parent_id);
    return drop_json(backend::send_authorized(tokens, "POST", upload_base() + "/files?uploadType=multipart",
                                              {{"Content-Type", "multipart/related; boundary=" + b}},
                                              *source));
  }

  // The opening request carries metadata only, so these headers announce the type and length of
  // the content that follows.
  const oauth::HeaderList session_headers{{"X-Upload-Content-Type", std::string(kOctets)},
                                          {"X-Upload-Content-Length", std::to_string(source->length)}};
  // For an existing item the empty object leaves its metadata unchanged; a new item gets its name
  // and parent here, because the later PUT carries only content.
  auto started =
      target->id
          ? oauth::request(d.client, "PATCH",
                           upload_base() + "/files/" + enc(*target->id) + "?uploadType=resumable",
                           kJsonUtf8, session_headers, std::string_view("{}"))
          : oauth::request(d.client, "POST", upload_base() + "/files?uploadType=resumable", kJsonUtf8,
                           session_headers,
                           metadata_json(target->place.name, target->place.parent_id, false));
  if (!started) return std::unexpected(started.error());
  auto session = backend::check_response(std::move(*started), kProvider);
  if (!session) return std::unexpected(session.error());
  auto location = session->header("Location");
  // The PUT below sends the access token to this URL, so it must share the origin of the upload
  // base.
  if (!location || !backend::acceptable_session_url(*location, upload_base()))
    return std::unexpected(Error::parse("Google Drive: no upload session URL"));
  // Copied before the next statement replaces the response that location was read from.
  const std::string session_url(*location);
  *session = http::Response();
  return drop_json(backend::send_authorized(tokens, "PUT", session_url,
                                            {{"Content-Type", std::string(kOctets)}}, *source));
}

// Creates one level only: "/a/b" fails with the walk's 404 unless a exists.
Result<void> mkdir(const Drive& d, std::string_view path) {
  auto place = placement(d, path);
  if (!place) return std::unexpected(place.error());
  return drop_json(oauth::request(d.client, "POST", api_base() + "/files", "application/json", {},
                                  metadata_json(place->name, place->parent_id, true)));
}

// Trashing is a metadata update. Afterwards the trashed=false filter hides the item from
// resolve_id and list.
Result<void> remove(const Drive& d, std::string_view path) {
  auto id = resolve_id(d, path);
  if (!id) return std::unexpected(id.error());
  auto answer = oauth::request(d.client, "PATCH", api_base() + "/files/" + enc(*id), "application/json",
                               {}, std::string_view("{\"trashed\":true}"));
  if (!answer) return std::unexpected(answer.error());
  auto bytes = oauth::response_bytes(std::move(*answer), kProvider);
  if (!bytes) return std::unexpected(bytes.error());
  return {};
}

}  // namespace vellora::gdrive
