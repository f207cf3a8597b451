/*
 * Turns file operations on a drive into Graph requests. Paths become URLs through path_url and
 * item_url, calls go out through the oauth helpers with the bearer token, and the answers come
 * back as entries, bytes or errors. Uploads take one of two routes by size: a single PUT up to
 * kSimpleUploadMax, or a session whose pieces go one after another to a URL that Graph hands out.
 * write and upload share the session code and differ only in where a piece's bytes come from.
 */
#include "src/storage/onedrive/onedrive.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "src/base/percent.h"
#include "src/storage/api_bases.h"
#include "src/storage/http_helpers.h"
#include "src/storage/listing.h"
#include "src/storage/oauth/request.h"
#include "src/storage/paging.h"
#include "src/storage/paths.h"

namespace vellora::onedrive {
namespace {

using Json = nlohmann::json;

const std::string kProviderText(kProvider);
constexpr std::string_view kOctets = "application/octet-stream";

// Takes the whole Result so that a request can be passed straight in. The body is read to its end
// before it is dropped, so a bad status or a broken transfer still comes out as an error.
Result<void> drop_bytes(Result<http::Response> answer) {
  if (!answer) return std::unexpected(answer.error());
  auto bytes = oauth::response_bytes(std::move(*answer), kProvider);
  if (!bytes) return std::unexpected(bytes.error());
  return {};
}

// A missing, negative, fractional or non-numeric size counts as 0, so one odd item doesn't fail
// the whole listing.
std::uint64_t size_of(const Json& item) {
  auto it = item.find("size");
  if (it == item.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return 0;
}

// A next-page link goes out with the bearer token, so it must stay on the
// Graph host; anything else would hand the token to whoever the answer names.
bool graph_link(std::string_view link) {
  // The added slash matters: without it a longer host name that merely begins with the base would
  // pass the prefix test.
  const std::string base = api_base() + "/";
  return link.starts_with(base) && backend::visible_ascii(link);
}

// The answer of a failed or unfinished piece as the provider's API error.
Error answer_error(http::Response& answer) {
  std::string text = backend::first_chars(backend::utf8_lossy(backend::error_body(answer)), 400);
  return backend::answer_error(Error::api(kProviderText, answer.status(), std::move(text)), answer);
}

// One piece to the upload URL, on the shared client and without the token
// (the URL carries its own authorization). The last piece must be answered
// 200 or 201 with the item: a 202 there means Graph still misses ranges.
Result<void> send_piece(const std::string& upload_url, http::Body body, const backend::Piece& piece,
                        std::uint64_t total, bool last) {
  http::Request request;
  request.method = "PUT";
  request.url = upload_url;
  request.headers = {{"Content-Range", content_range(piece, total)}};
  request.body = std::move(body);
  // The time limit follows the length of the piece, so it grows or shrinks with what has to be
  // sent.
  request.timeout = http::body_timeout(piece.length);
  auto answer = backend::shared_client().send(std::move(request));
  if (!answer) return std::unexpected(answer.error());
  auto checked = backend::check_response(std::move(*answer), kProvider);
  if (!checked) return std::unexpected(checked.error());
  if (last && checked->status() != 200 && checked->status() != 201) return std::unexpected(answer_error(*checked));
  // Reads the answer to its end, so a transfer that breaks off in the body fails the piece as
  // well.
  if (auto rest = checked->read_all(http::kMaxAnswerBody); !rest) return std::unexpected(rest.error());
  return {};
}

// The outcome is ignored on purpose: the caller already holds the error that matters and returns
// that one.
void cancel_session(const std::string& upload_url) {
  http::Request request;
  request.method = "DELETE";
  request.url = upload_url;
  request.timeout = http::timeouts().head;
  if (auto answer = backend::shared_client().send(std::move(request))) (void)backend::error_body(*answer);
}

}  // namespace

namespace {

// An upload session for `size` bytes whose pieces come from `body_of`; a
// failed or unfinished piece cancels the session.
Result<void> session_upload(const Drive& d, std::string_view path, std::uint64_t size,
                            const std::function<http::Body(const backend::Piece&)>& body_of,
                            backend::Existing existing) {
  // The conflict rule is fixed here, when the session starts; the pieces carry none. This is also
  // the only request of the session that goes out with the token.
  auto started = oauth::request(
      d.client, "POST", item_url(d.start_folder, path, "createUploadSession"), "application/json", {},
      existing == backend::Existing::refuse
          ? std::string_view(R"({"item":{"@microsoft.graph.conflictBehavior":"fail"}})")
          : std::string_view(R"({"item":{"@microsoft.graph.conflictBehavior":"replace"}})"));
  if (!started) return std::unexpected(started.error());
  auto session = oauth::request_json(std::move(*started), kProvider);
  if (!session) return std::unexpected(session.error());
  auto url = session->find("uploadUrl");
  // The URL goes into later requests as it stands, so anything but a string of visible ASCII ends
  // the upload before a piece is sent.
  if (url == session->end() || !url->is_string() || !backend::visible_ascii(url->get_ref<const std::string&>()))
    return std::unexpected(Error::parse("OneDrive: no upload URL"));
  const std::string upload_url = url->get<std::string>();

  // upload_pieces gives no pieces up to kSimpleUploadMax, and the loop would then report success
  // without sending a byte. Callers must therefore come here only with a larger size.
  const auto pieces = upload_pieces(size);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Pieces go strictly in order, and only the final one is flagged as last, which makes
    // send_piece insist on a finished item.
    auto sent = send_piece(upload_url, body_of(pieces[i]), pieces[i], size, i + 1 == pieces.size());
    if (!sent) {
      cancel_session(upload_url);
      return sent;
    }
  }
  return {};
}

}  // namespace

std::string api_base() { return backend::api_bases().graph; }

// Encodes segment by segment so that the slashes stay separators. A joined path of "/Docs/a b"
// gives "/me/drive/root:/Docs/a%20b": the first segment, before the leading slash, is empty and
// adds nothing. The root itself takes no colon.
std::string path_url(std::string_view start, std::string_view path) {
  const std::string joined = backend::join_path(start, path);
  std::string url = api_base() + "/me/drive/root";
  if (joined == "/") return url;
  std::string_view rest(joined);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  url += ':';
  std::size_t from = 0;
  for (;;) {
    auto at = rest.find('/', from);
    url += percent::encode(rest.substr(from, at == std::string_view::npos ? rest.npos : at - from));
    if (at == std::string_view::npos) break;
    url += '/';
    from = at + 1;
  }
  return url;
}

// A path is closed by a second colon before the suffix, as in "root:/Docs:/children", while the
// root has no path to close and gives "root/children".
std::string item_url(std::string_view start, std::string_view path, std::string_view suffix) {
  const bool top = backend::join_path(start, path) == "/";
  return path_url(start, path) + (top ? "/" : ":/") + std::string(suffix);
}

// A size of exactly kSimpleUploadMax still counts as simple, matching the comparisons in write and
// upload.
std::vector<backend::Piece> upload_pieces(std::uint64_t size) {
  if (size <= kSimpleUploadMax) return {};
  return backend::chunk_plan(size, kPieceSize);
}

// The end is inclusive: offset 10 and length 10 of 25 bytes give "bytes 10-19/25". The length must
// be at least 1, or the subtraction yields an end before the start.
std::string content_range(const backend::Piece& piece, std::uint64_t total) {
  return "bytes " + std::to_string(piece.offset) + "-" + std::to_string(piece.offset + piece.length - 1) +
         "/" + std::to_string(total);
}

std::string folder_json(std::string_view name) {
  Json j;  // std::map underneath: keys come out sorted
  j["@microsoft.graph.conflictBehavior"] = "fail";
  j["folder"] = Json::object();
  j["name"] = name;
  // The replace handler swaps invalid UTF-8 in the name for the replacement character; the default
  // handler would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::vector<Entry>> list_folder(const Drive& d, std::string_view path) {
  const std::string_view listed = backend::strip_outer_slashes(path);
  // Entry paths build on the path asked for, without the drive's start folder, so they can be
  // passed back to these functions. Listing "docs" gives the prefix "/docs/" and an item x the
  // path "/docs/x".
  const std::string prefix = listed.empty() ? "/" : "/" + std::string(listed) + "/";
  std::vector<Entry> out;
  backend::PageGuard guard(kProviderText);
  std::string url = item_url(d.start_folder, path, "children") + "?$top=200";
  for (;;) {
    auto answer = oauth::request(d.client, "GET", url, std::nullopt, {}, std::nullopt);
    if (!answer) return std::unexpected(answer.error());
    auto j = oauth::request_json(std::move(*answer), kProvider);
    if (!j) return std::unexpected(j.error());
    // A page without a "value" array adds nothing, but its next-page link is still followed.
    if (auto value = j->find("value"); value != j->end() && value->is_array()) {
      for (const Json& item : *value) {
        if (!item.is_object()) continue;
        auto name = item.find("name");
        if (name == item.end() || !name->is_string()) continue;
        const std::string& n = name->get_ref<const std::string&>();
        if (!backend::listable_name(n)) continue;
        Entry e;
        e.name = n;
        e.path = prefix + n;
        // The mere presence of "folder" makes an item a directory. Its size is set to 0 even when
        // Graph reports one.
        e.is_dir = item.contains("folder");
        e.size = e.is_dir ? 0 : size_of(item);
        if (auto m = item.find("lastModifiedDateTime"); m != item.end() && m->is_string())
          e.modified = m->get<std::string>();
        out.push_back(std::move(e));
      }
    }
    // Checked after each page, so an oversized listing stops before the next request instead of
    // after the last.
    if (auto ok = backend::check_entry_count(kProviderText, out.size()); !ok) return std::unexpected(ok.error());
    auto next = j->find("@odata.nextLink");
    if (next == j->end() || !next->is_string()) break;
    const std::string& link = next->get_ref<const std::string&>();
    // The host check comes before the link is used at all. link refers into this page's JSON,
    // which is gone after this pass, so url takes a copy.
    if (!graph_link(link)) return std::unexpected(Error::parse("OneDrive: a next-page link off the Graph host"));
    if (auto ok = guard.next(link); !ok) return std::unexpected(ok.error());
    url = link;
  }
  // Sorted once, after the last page, since the order has to hold across pages.
  backend::sort_entries(out);
  return out;
}

Result<std::string> read(const Drive& d, std::string_view path, std::optional<std::uint64_t> cap) {
  auto answer =
      oauth::request(d.client, "GET", item_url(d.start_folder, path, "content"), std::nullopt, {}, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  // Without a cap the body is still bounded, by kMaxAnswerBody in response_bytes. With one,
  // read_body gets the cap and the status is checked first.
  if (!cap) return oauth::response_bytes(std::move(*answer), kProvider);
  auto checked = backend::check_response(std::move(*answer), kProvider);
  if (!checked) return std::unexpected(checked.error());
  return backend::read_body(*checked, cap);
}

Result<void> write(const Drive& d, std::string_view path, std::string_view bytes) {
  // Graph takes at most 4 MiB in one PUT; more goes through a session.
  if (bytes.size() > kSimpleUploadMax)
    return session_upload(d, path, bytes.size(), [&](const backend::Piece& p) -> http::Body {
      // Copies just this piece out of the caller's bytes, so no second copy of the whole content
      // is held.
      return std::string(bytes.substr(p.offset, p.length));
    }, backend::Existing::replace);
  return drop_bytes(
      oauth::request(d.client, "PUT", item_url(d.start_folder, path, "content"), kOctets, {}, bytes));
}

Result<std::uint64_t> fetch(const Drive& d, std::string_view path, const std::string& local_path,
                            const backend::DownloadOptions& options) {
  oauth::OAuthClient tokens = d.client;
  // Graph answers with a redirect to a pre-authorised host; the transport
  // follows it without the credentials (the Range header goes along).
  return backend::download_authorized(tokens, item_url(d.start_folder, path, "content"), kProvider,
                                      local_path, options);
}

Result<void> upload(const Drive& d, std::string_view path, const std::string& local_path,
                    backend::Existing existing) {
  auto source = backend::local_source(local_path);
  if (!source) return std::unexpected(source.error());
  // Taken once: the same number picks the route and serves as the total in each piece's range.
  const std::uint64_t size = source->length;
  oauth::OAuthClient tokens = d.client;
  Result<void> done;
  if (size <= kSimpleUploadMax) {
    std::string url = item_url(d.start_folder, path, "content");
    // A single PUT carries the conflict rule in its query, where the session has it in its JSON
    // body. Without it Graph replaces an existing file.
    if (existing == backend::Existing::refuse) url += "?@microsoft.graph.conflictBehavior=fail";
    done = drop_bytes(backend::send_authorized(tokens, "PUT", url, {{"Content-Type", std::string(kOctets)}},
                                               *source));
  } else {
    done = session_upload(
        d, path, size,
        [&](const backend::Piece& p) -> http::Body {
          // Names a range of the local file instead of loading it, so a large upload isn't held in
          // memory as a whole.
          return http::UploadSource{local_path, {}, {}, p.offset, p.length};
        },
        existing);
  }
  // The "fail" rule answers 409 nameAlreadyExists when the name is taken
  // (at the session's start, or at its last piece).
  if (!done) return std::unexpected(backend::taken_as_exists(std::move(done.error()), existing, 409, "nameAlreadyExists"));
  return done;
}

Result<void> mkdir(const Drive& d, std::string_view path) {
  // The request goes to the parent's children, with the new name in the JSON body rather than in
  // the URL.
  auto [parent, name] = backend::split_parent(path);
  auto made = drop_bytes(oauth::request(d.client, "POST", item_url(d.start_folder, parent, "children"),
                                        "application/json", {}, folder_json(name)));
  // The "fail" conflict rule answers 409 when the name is taken.
  if (!made && made.error().form == Error::Form::Api && made.error().status == 409)
    return std::unexpected(std::move(made.error()).with_kind(Error::Kind::Exists));
  // Success and failures other than a 409 API error pass through unchanged.
  return made;
}

Result<void> remove(const Drive& d, std::string_view path) {
  // Uses path_url, not item_url, because the request addresses the item itself and has no suffix.
  // Graph deletes a folder together with its contents.
  return drop_bytes(
      oauth::request(d.client, "DELETE", path_url(d.start_folder, path), std::nullopt, {}, std::nullopt));
}

}  // namespace vellora::onedrive
