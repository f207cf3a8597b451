/*
 * Turns each storage operation into POSTs to Dropbox and the answers into results. Metadata
 * operations run through api_call, transfers through content_request, download_answer or
 * oauth::request directly, and each of these paths hands its checked answer to kinded, so the
 * error kinds are settled in one place. upload chooses between a single request and
 * upload_session, and both send the same commit argument. Nothing is kept between operations: a
 * listing's cursor and a session id live only as long as the call that uses them.
 */
#include <nlohmann/json.hpp>

#include "src/storage/dropbox/dropbox.h"
#include "src/storage/http_helpers.h"
#include "src/storage/listing.h"
#include "src/storage/oauth/request.h"
#include "src/storage/paging.h"
#include "src/storage/paths.h"

namespace vellora::dropbox {
namespace {

using Json = nlohmann::json;

const std::string kProviderText(kProvider);
constexpr std::string_view kOctets = "application/octet-stream";

// A success passes through untouched; only an error is rebuilt, which lets callers test for
// NotFound or Exists instead of reading the summary themselves.
template <class T>
Result<T> kinded(Result<T> r) {
  if (!r) return std::unexpected(with_kind_of_summary(std::move(r.error())));
  return r;
}

// A metadata call of the API base: a compact JSON body, a JSON answer.
Result<Json> api_call(const oauth::OAuthClient& client, std::string_view endpoint, const Json& body) {
  // The replace handler turns invalid UTF-8 in a name into U+FFFD; the default handler of dump
  // would throw out of a function that reports failure through Result.
  auto answer = oauth::request(client, "POST", api_base() + "/" + std::string(endpoint), "application/json",
                               {}, body.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!answer) return std::unexpected(answer.error());
  return kinded(oauth::request_json(std::move(*answer), kProvider));
}

Json path_arg(std::string_view start_folder, std::string_view path) {
  // The doubled braces matter: a list holding a two-element list that starts with a string becomes
  // an object, while single braces would make the array ["path", ...].
  return Json{{"path", item_path(start_folder, path)}};
}

// A making that must not replace adds without renaming, strictly (a file of
// the same contents is a conflict too): a taken name is answered
// "path/conflict/..", kind Exists.
Json commit_info(std::string_view start_folder, std::string_view path,
                 backend::Existing existing = backend::Existing::replace) {
  if (existing == backend::Existing::refuse)
    return Json{{"autorename", false}, {"mode", "add"}, {"mute", true}, {"path", item_path(start_folder, path)},
                {"strict_conflict", true}};
  // write leaves existing at its default and so ends here; only upload can ask for the refusing
  // form.
  return Json{{"mode", "overwrite"}, {"mute", true}, {"path", item_path(start_folder, path)}};
}

// The download call: no body and no content type, which Dropbox refuses on
// a content call without one.
Result<http::Response> download_answer(const oauth::OAuthClient& client, std::string_view start_folder,
                                       std::string_view path, std::optional<backend::ByteRange> range) {
  oauth::OAuthClient tokens = client;
  std::vector<std::pair<std::string, std::string>> headers{
      {"Dropbox-API-Arg", api_arg_json(path_arg(start_folder, path))}};
  // Without a range the header is left out and the whole file is asked for.
  if (range) headers.emplace_back("Range", backend::range_header(*range));
  auto answer = backend::send_authorized(tokens, "POST", content_base() + "/files/download", headers,
                                         std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  return kinded(backend::check_response(std::move(*answer), kProvider));
}

// Sends the file as a start without bytes, an append for each piece but the last, and a finish
// that carries the last piece together with the commit. There must be at least one piece, or no
// finish would be sent; upload ensures this by coming here only above kSingleUploadMax.
Result<void> upload_session(const oauth::OAuthClient& client, const http::UploadSource& whole,
                            const Json& commit) {
  http::UploadSource empty = whole;
  // The start call carries no data, so the first piece begins at session offset 0.
  empty.length = 0;
  auto started = content_request(client, "files/upload_session/start", Json{{"close", false}}, empty);
  if (!started) return std::unexpected(started.error());
  // find gives end() for an answer that is not an object, so that case ends in the same parse
  // error as a missing id.
  auto id = started->find("session_id");
  if (id == started->end() || !id->is_string())
    return std::unexpected(Error::parse("Dropbox: no upload session id"));
  const std::string session = id->get<std::string>();
  // For example, 157,286,401 bytes make two appends of 67,108,864 at offsets 0 and 67,108,864,
  // then a finish at 134,217,728 with the remaining 23,068,673.
  const auto pieces = backend::chunk_plan(whole.length, kSessionChunk);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    http::UploadSource range = whole;
    // Two offsets are in play: this one is a position in the local file and includes whole.offset,
    // while the cursor below counts the bytes the session already holds.
    range.offset = whole.offset + pieces[i].offset;
    range.length = pieces[i].length;
    const Json cursor{{"offset", pieces[i].offset}, {"session_id", session}};
    const bool last = i + 1 == pieces.size();
    auto done = last ? content_request(client, "files/upload_session/finish",
                                       Json{{"commit", commit}, {"cursor", cursor}}, range)
                     : content_request(client, "files/upload_session/append_v2",
                                       Json{{"close", false}, {"cursor", cursor}}, range);
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

}  // namespace

// The argument travels in a header because the body is taken by the file's bytes; api_arg_json
// keeps it to ASCII, as a header value needs.
Result<Json> content_request(const oauth::OAuthClient& client, std::string_view endpoint, const Json& arg,
                             const http::UploadSource& body) {
  oauth::OAuthClient tokens = client;
  auto answer = backend::send_authorized(
      tokens, "POST", content_base() + "/" + std::string(endpoint),
      {{"Dropbox-API-Arg", api_arg_json(arg)}, {"Content-Type", std::string(kOctets)}}, body);
  if (!answer) return std::unexpected(answer.error());
  return kinded(oauth::request_json(std::move(*answer), kProvider));
}

Result<std::vector<Entry>> list_folder(const oauth::OAuthClient& client, std::string_view start_folder,
                                       std::string_view path) {
  std::vector<Entry> out;
  backend::PageGuard guard(kProviderText);
  auto answer = api_call(client, "files/list_folder",
                         Json{{"limit", kListLimit}, {"path", folder_arg(start_folder, path)}});
  // The first answer and every continued one pass through the same checks, since both calls store
  // into answer.
  for (;;) {
    if (!answer) return std::unexpected(answer.error());
    // The entries are built from the caller's path, not from the folder_arg form that was sent, to
    // stay relative to the connection.
    Page page = read_page(*answer, path);
    std::move(page.entries.begin(), page.entries.end(), std::back_inserter(out));
    // Checked after each page, so an oversized listing stops before another request and returns an
    // error, not a partial list.
    if (auto ok = backend::check_entry_count(kProviderText, out.size()); !ok) return std::unexpected(ok.error());
    if (!page.has_more) break;
    // Without a cursor the next request would be the first one again.
    if (!page.cursor)
      return std::unexpected(Error::other(kProviderText + ": the listing said it has more but gave no cursor; stopped"));
    if (auto ok = guard.next(*page.cursor); !ok) return std::unexpected(ok.error());
    // The cursor alone continues the listing; path and limit are not sent again.
    answer = api_call(client, "files/list_folder/continue", Json{{"cursor", *page.cursor}});
  }
  backend::sort_entries(out);
  return out;
}

Result<std::string> read(const oauth::OAuthClient& client, std::string_view start_folder,
                         std::string_view path, std::optional<std::uint64_t> cap) {
  auto answer = oauth::request(client, "POST", content_base() + "/files/download", std::nullopt,
                               {{"Dropbox-API-Arg", api_arg_json(path_arg(start_folder, path))}},
                               std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  auto checked = kinded(backend::check_response(std::move(*answer), kProvider));
  if (!checked) return std::unexpected(checked.error());
  // The status has been checked by now, so the body of an error answer is never returned as file
  // contents.
  return backend::read_body(*checked, cap);
}

// Sends bytes in one request whatever their length and replaces an existing file; splitting into a
// session is left to upload.
Result<void> write(const oauth::OAuthClient& client, std::string_view start_folder, std::string_view path,
                   std::string_view bytes) {
  auto answer = oauth::request(client, "POST", content_base() + "/files/upload", kOctets,
                               {{"Dropbox-API-Arg", api_arg_json(commit_info(start_folder, path))}}, bytes);
  if (!answer) return std::unexpected(answer.error());
  auto done = kinded(oauth::response_bytes(std::move(*answer), kProvider));
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<std::uint64_t> fetch(const oauth::OAuthClient& client, std::string_view start_folder,
                            std::string_view path, const std::string& local_path,
                            const backend::DownloadOptions& options) {
  auto answer = download_answer(client, start_folder, path, options.range);
  if (!answer) return std::unexpected(answer.error());
  // Reached only with a checked answer, which keeps an error body out of the local file.
  return backend::stream_to_file(*answer, local_path, options);
}

Result<void> upload(const oauth::OAuthClient& client, std::string_view start_folder, std::string_view path,
                    const std::string& local_path, backend::Existing existing) {
  // Opening the source first makes an unreadable local file fail before anything is sent.
  auto source = backend::local_source(local_path);
  if (!source) return std::unexpected(source.error());
  const Json commit = commit_info(start_folder, path, existing);
  // A file of exactly kSingleUploadMax still goes in one request; one byte more opens a session.
  if (source->length <= kSingleUploadMax) {
    auto done = content_request(client, "files/upload", commit, *source);
    if (!done) return std::unexpected(done.error());
    return {};
  }
  return upload_session(client, *source, commit);
}

Result<void> mkdir(const oauth::OAuthClient& client, std::string_view start_folder, std::string_view path) {
  auto done = api_call(client, "files/create_folder_v2", path_arg(start_folder, path));
  if (!done) return std::unexpected(done.error());
  return {};
}

// A missing path is a failure of kind NotFound here, not a silent success.
Result<void> remove(const oauth::OAuthClient& client, std::string_view start_folder, std::string_view path) {
  auto done = api_call(client, "files/delete_v2", path_arg(start_folder, path));
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace vellora::dropbox
