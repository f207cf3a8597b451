/*
 * Carries out storage operations over the pCloud HTTP API. Apart from the sign-in itself, API
 * requests pass through with_token, which gets a host and token from login, sends what its
 * callback builds and repeats once after a refused token. parse_answer separates a refusal by the
 * service from a failed exchange, and api_error turns the refusal into an Error. Downloads take
 * two steps: the API hands out a link, which is then fetched without the token. The host and token
 * in c.auth are the shared state, read and replaced under its mutex.
 */
#include "src/storage/pcloud/pcloud.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <functional>

#include "src/base/percent.h"
#include "src/base/text.h"
#include "src/storage/api_bases.h"
#include "src/storage/http_helpers.h"
#include "src/storage/listing.h"
#include "src/storage/multipart.h"
#include "src/storage/paging.h"
#include "src/storage/paths.h"
#include "src/storage/temp_files.h"

namespace vellora::pcloud {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

const std::string kProviderText(kProvider);

// fetch sets the same header itself, because it goes through the shared client and not through
// here.
Result<http::Response> send(const http::Client& client, http::Request request) {
  request.header("User-Agent", std::string(http::kUserAgent));
  return client.send(std::move(request));
}

// Result codes that say what went wrong in the storage's own terms.
Error::Kind kind_of(std::int64_t code) {
  switch (code) {
    case 2002:  // a component of the parent folder does not exist
    case 2005:  // folder does not exist
    case 2009:  // file not found
      return Error::Kind::NotFound;
    case 2004:  // file or folder already exists
      return Error::Kind::Exists;
    // The same three codes as in token_refused: with_token signs in again on the first one, so a
    // caller sees kind Auth from them only when the second try or the sign-in itself is refused.
    case 1000:
    case 2000:
    case 2094:
      return Error::Kind::Auth;
    case 2003:  // access denied
      return Error::Kind::Forbidden;
    case 2001:  // invalid file or folder name
      return Error::Kind::Invalid;
    default:
      return Error::Kind::Other;
  }
}

// A host name as a link may carry it: letters, digits, "-", "." and a port.
bool plain_host(std::string_view host) {
  if (host.empty()) return false;
  for (char ch : host) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '-' || ch == '.' || ch == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string api_base(std::string_view endpoint) {
  const backend::ApiBases bases = backend::api_bases();
  std::string_view e = text::trim(endpoint);
  while (e.ends_with('/')) e.remove_suffix(1);
  if (e.empty()) return bases.pcloud_us;
  std::string url = e.find("://") != std::string_view::npos ? std::string(e) : "https://" + std::string(e);
  static constexpr std::array<std::string_view, 3> kUsWeb{
      "https://pcloud.com", "https://www.pcloud.com", "https://my.pcloud.com"};
  static constexpr std::array<std::string_view, 2> kEuWeb{"https://e.pcloud.com",
                                                          "https://e1.pcloud.com"};
  for (auto w : kUsWeb)
    if (url == w) return bases.pcloud_us;
  for (auto w : kEuWeb)
    if (url == w) return bases.pcloud_eu;
  return url;
}

std::string full_path(std::string_view base_folder, std::string_view path) {
  // The start folder comes back exactly as configured; other paths are joined and lose their outer
  // slashes, so "/Work" and "a/b/" give "/Work/a/b".
  if (backend::names_start_folder(path)) return std::string(base_folder);
  return backend::join_path(base_folder, path);
}

std::string other_region(std::string_view host) {
  const backend::ApiBases bases = backend::api_bases();
  // A host that is neither region's base also leads to the EU one.
  return host != bases.pcloud_eu ? bases.pcloud_eu : bases.pcloud_us;
}

bool token_refused(std::int64_t code) { return code == 1000 || code == 2000 || code == 2094; }

std::pair<std::string, std::string> split_upload_path(std::string_view full) {
  const auto at = full.rfind('/');
  // Unlike split_parent, the folder keeps its leading slash: "/a/b.txt" gives ("/a", "b.txt") and
  // "/b.txt" gives ("/", "b.txt").
  if (at == std::string_view::npos) return {"/", std::string(full)};
  std::string folder = at == 0 ? "/" : std::string(full.substr(0, at));
  return {std::move(folder), std::string(full.substr(at + 1))};
}

// A quote would end the quoted filename early and a line break would end the header line, so each
// becomes "_". Only the multipart header gets this form; the query in upload_file carries the name
// unchanged.
std::string disposition_name(std::string_view name) {
  std::string out(name);
  for (char& ch : out)
    if (ch == '\r' || ch == '\n' || ch == '"') ch = '_';
  return out;
}

Error api_error(std::int64_t code, std::string_view text) {
  // A code that does not fit 16 bits becomes status 0 instead of being cut to another number
  // (65537 would turn into 1). The message holds the full code either way.
  const std::uint16_t status = code >= 0 && code < 65536 ? static_cast<std::uint16_t>(code) : 0;
  Error e = Error::api(kProviderText, status, std::string(text) + " (code " + std::to_string(code) + ")");
  return std::move(e).with_kind(kind_of(code));
}

// There are three outcomes: an Error when the exchange or the parsing fails, a Refusal when
// "result" is a non-zero number, and otherwise the document. The Refusal is a value and not an
// error so that login and with_token can look at its code before they give up. An absent "result"
// counts as success.
Result<Answer> parse_answer(http::Response answer) {
  auto checked = backend::check_response(std::move(answer), kProvider);
  if (!checked) return std::unexpected(checked.error());
  auto raw = checked->read_all(http::kMaxAnswerBody);
  if (!raw) return std::unexpected(Error::http(raw.error().text));
  auto doc = json::parse(*raw);
  if (!doc) return std::unexpected(Error::parse(std::move(doc.error())));
  if (const json::Value* result = doc->find("result")) {
    std::optional<std::int64_t> code = result->i64();
    if (code && *code != 0) {
      const json::Value* error = doc->find("error");
      const std::string* text = error ? error->string() : nullptr;
      return Refusal{*code, text ? *text : std::string("unknown error")};
    }
  }
  return std::move(*doc);
}

Result<std::string> link_of(const json::Value& answer) {
  const Error missing = Error::parse("pCloud: no download link in the reply");
  const json::Value* hosts = answer.find("hosts");
  const json::Value* path = answer.find("path");
  if (!hosts || !hosts->array() || hosts->array()->empty() || !path || !path->string())
    return std::unexpected(missing);
  // Only the first host is used; the emptiness check above makes front() valid.
  const std::string* host = hosts->array()->front().string();
  // The link is fetched without credentials, but a host with "/", "@" or "?"
  // in it would still send the request somewhere the answer did not name.
  if (!host || !plain_host(*host) || !path->string()->starts_with('/')) return std::unexpected(missing);
  return "https://" + *host + *path->string();
}

// Returns the host and token as one pair, from c.auth unless force is set. The lock is held
// through the network exchange, so threads that arrive during a first sign-in wait and then find
// its token in place of each starting their own.
Result<std::pair<std::string, std::string>> login(const PcloudClient& c, bool force) {
  std::lock_guard lock(c.auth->mu);
  if (!force && c.auth->token) return std::pair{c.auth->host, *c.auth->token};
  // Even a forced sign-in starts from the configured base, not from the host found earlier.
  std::string host = c.api_base;
  // Two tries cover the configured host and one other region. Only kWrongRegion leads to the
  // second try; another refusal, such as a wrong password, ends the sign-in at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    http::Request req{"POST", host + "/userinfo"};
    req.header("Content-Type", "application/x-www-form-urlencoded");
    req.body = percent::form({{"getauth", "1"}, {"logout", "1"}, {"username", c.user}, {"password", c.password}});
    auto sent = send(c.http_client, std::move(req));
    if (!sent) return std::unexpected(sent.error());
    auto answer = parse_answer(std::move(*sent));
    if (!answer) return std::unexpected(answer.error());
    if (auto* r = std::get_if<Refusal>(&*answer)) {
      if (r->code != kWrongRegion) return std::unexpected(api_error(r->code, r->text));
      if (attempt == 1)
        return std::unexpected(api_error(kWrongRegion, "the account's API host could not be found"));
      host = other_region(host);
      continue;
    }
    const json::Value* auth = std::get<json::Value>(*answer).find("auth");
    if (!auth || !auth->string())
      return std::unexpected(Error::http("pCloud login: no auth token in the reply", Error::Kind::Auth));
    // Host and token are replaced together and only after success, so later calls go straight to
    // the host that issued the token, and a failed sign-in leaves the earlier pair as it was.
    c.auth->host = host;
    c.auth->token = *auth->string();
    return std::pair{host, *c.auth->token};
  }
  return std::unexpected(api_error(kWrongRegion, "the account's API host could not be found"));
}

namespace {

// One request built for (host, token), sent and read; a refused token on the
// first try signs in again (forced) and sends once more.
Result<json::Value> with_token(
    const PcloudClient& c,
    const std::function<Result<http::Request>(const std::string& host, const std::string& token)>& build) {
  // The loop needs no bound of its own: continue is reached only on attempt 0, and every other way
  // through the body returns.
  for (int attempt = 0;; ++attempt) {
    auto session = login(c, attempt > 0);
    if (!session) return std::unexpected(session.error());
    // The request is built anew on each try, since it contains the token and the previous one was
    // moved into send.
    auto req = build(session->first, session->second);
    if (!req) return std::unexpected(req.error());
    auto sent = send(c.http_client, std::move(*req));
    if (!sent) return std::unexpected(sent.error());
    auto answer = parse_answer(std::move(*sent));
    if (!answer) return std::unexpected(answer.error());
    if (auto* r = std::get_if<Refusal>(&*answer)) {
      if (attempt == 0 && token_refused(r->code)) continue;
      return std::unexpected(api_error(r->code, r->text));
    }
    return std::get<json::Value>(std::move(*answer));
  }
}

}  // namespace

Result<json::Value> call(const PcloudClient& c, std::string_view method, const Params& parameters) {
  return with_token(c, [&](const std::string& host, const std::string& token) -> Result<http::Request> {
    // The token travels as a form field, ahead of the caller's parameters.
    Params form{{"auth", token}};
    form.insert(form.end(), parameters.begin(), parameters.end());
    http::Request req{"POST", host + "/" + std::string(method)};
    req.header("Content-Type", "application/x-www-form-urlencoded");
    req.body = percent::form(form);
    return req;
  });
}

Result<std::vector<Entry>> list_folder(const PcloudClient& c, std::string_view path) {
  auto answer = call(c, "listfolder", {{"path", full_path(c.base_folder, path)}});
  if (!answer) return std::unexpected(answer.error());
  std::vector<Entry> out;
  const json::Value* metadata = answer->find("metadata");
  const json::Value* contents = metadata ? metadata->find("contents") : nullptr;
  // A reply without a contents array gives an empty listing, not an error.
  if (!contents || !contents->array()) return out;
  const std::string_view p = backend::strip_outer_slashes(path);
  // Entry paths are relative to the start folder and leave base_folder out, so they can be passed
  // back to the functions here, where full_path adds it: listing "docs" gives "/docs/a.txt".
  const std::string prefix = p.empty() ? "/" : "/" + std::string(p) + "/";
  for (const json::Value& item : *contents->array()) {
    const json::Value* name = item.find("name");
    const std::string* n = name ? name->string() : nullptr;
    // A name with "/" in it would stand for another path than its own.
    if (!n || !backend::listable_name(*n)) continue;
    Entry e;
    e.name = *n;
    e.path = prefix + *n;
    const json::Value* folder = item.find("isfolder");
    // A missing or non-boolean "isfolder" makes the entry a file.
    e.is_dir = folder && folder->boolean() == true;
    if (const json::Value* size = item.find("size")) e.size = size->u64().value_or(0);
    if (const json::Value* modified = item.find("modified"); modified && modified->string())
      e.modified = *modified->string();
    out.push_back(std::move(e));
  }
  // The whole folder arrives in one reply, so one check is enough; skipped names do not count.
  if (auto ok = backend::check_entry_count(kProviderText, out.size()); !ok) return std::unexpected(ok.error());
  backend::sort_entries(out);
  return out;
}

Result<std::string> download_link(const PcloudClient& c, std::string_view path) {
  auto answer = call(c, "getfilelink", {{"path", full_path(c.base_folder, path)}, {"forcedownload", "1"}});
  if (!answer) return std::unexpected(answer.error());
  return link_of(*answer);
}

Result<std::string> read(const PcloudClient& c, std::string_view path, std::optional<std::uint64_t> cap) {
  // The link is asked for on every read and not kept. A refused token is dealt with in this step;
  // a failure of the GET below is returned without another try.
  auto link = download_link(c, path);
  if (!link) return std::unexpected(link.error());
  auto answer = send(c.http_client, http::Request{"GET", *link});
  if (!answer) return std::unexpected(answer.error());
  // The status is checked before the body is read, so the text of an error reply is not returned
  // as file contents.
  auto checked = backend::check_response(std::move(*answer), kProvider);
  if (!checked) return std::unexpected(checked.error());
  return backend::read_body(*checked, cap);
}

Result<std::uint64_t> fetch(const PcloudClient& c, std::string_view path, const std::string& local_path,
                            const backend::DownloadOptions& options) {
  auto link = download_link(c, path);
  if (!link) return std::unexpected(link.error());
  // The shared client: the pCloud client's whole-exchange limit would cut a
  // long download short.
  http::Request req{"GET", *link};
  req.header("User-Agent", std::string(http::kUserAgent));
  if (options.range) req.header("Range", backend::range_header(*options.range));
  return backend::save_answer(backend::send_with_timeout(backend::shared_client(), std::move(req)),
                              kProvider, local_path, options);
}

Result<void> upload_file(const PcloudClient& c, std::string_view path, const std::string& local_path) {
  const auto [folder, name] = split_upload_path(full_path(c.base_folder, path));
  // A local file that cannot be used ends the upload here, before any sign-in or request.
  auto source = backend::local_source(local_path);
  if (!source) return std::unexpected(source.error());
  auto done = with_token(c, [&](const std::string& host, const std::string& token) -> Result<http::Request> {
    const std::string boundary = "vellora" + backend::new_id();  // fresh for every try
    // The prefix and suffix contain the boundary, so they are set again on each try, before
    // file_body and total() use the source.
    std::tie(source->prefix, source->suffix) = backend::multipart_body(
        boundary, std::nullopt,
        "Content-Disposition: form-data; name=\"file\"; filename=\"" + disposition_name(name) +
            "\"\r\nContent-Type: application/octet-stream");
    auto body = backend::file_body(*source);
    if (!body) return std::unexpected(body.error());
    http::Request req{"POST", host + "/uploadfile?" +
                                  percent::form({{"auth", token},
                                                 {"path", folder},
                                                 {"filename", name},
                                                 {"nopartial", "1"}})};
    req.header("Content-Type", "multipart/form-data; boundary=" + boundary);
    // The body is moved into the request, so a second try needs a new one from file_body.
    req.body = std::move(*body);
    req.timeout = http::body_timeout(source->total());
    return req;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> write(const PcloudClient& c, std::string_view path, std::string_view bytes) {
  // The bytes go through a temporary file so that small writes and file uploads share upload_file,
  // with its retry after a refused token.
  auto temp = backend::temp_path("pcloud-ul");
  if (!temp) return std::unexpected(temp.error());
  const std::string local = temp->string();
  std::ofstream out(local, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing first flushes the buffer, so the upload sees the whole file. The stream's state then
  // covers a failed open, write or flush, and nothing is uploaded after one.
  out.close();
  Result<void> done = out ? upload_file(c, path, local)
                          : Result<void>(std::unexpected(Error::os(local, errno != 0 ? errno : EIO)));
  ::unlink(local.c_str());
  return done;
}

Result<void> mkdir(const PcloudClient& c, std::string_view path) {
  // A name that is taken comes back as kind Exists, through code 2004.
  auto answer = call(c, "createfolder", {{"path", full_path(c.base_folder, path)}});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<void> remove(const PcloudClient& c, std::string_view path, bool is_dir) {
  // The caller has to know what the path is: the flag alone picks the method, and for a folder
  // that one removes its contents too.
  auto answer = call(c, is_dir ? "deletefolderrecursive" : "deletefile",
                     {{"path", full_path(c.base_folder, path)}});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<std::vector<std::string>> list_buckets(const PcloudClient& c) {
  // The copy differs only in its base folder, so the top-level folders are listed whatever start
  // folder is configured. It still points at the same auth state and reuses a token already held.
  PcloudClient root = c;
  root.base_folder = "/";
  auto entries = list_folder(root, "/");
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (auto& e : *entries)
    if (e.is_dir) names.push_back(std::move(e.name));
  return names;
}

}  // namespace vellora::pcloud
