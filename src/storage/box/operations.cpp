/*
 * Carries out the Box side of file operations by path: listing, reading, writing, uploading,
 * downloading, making folders and removing. Box addresses items by id, so each operation first has
 * resolve_id walk the path from the start folder, one folder listing per name, and builds its URL
 * from the id it gets. Writes and uploads ask target_of whether the bytes become new content of an
 * existing file or a new file in its parent. Local files above kSimpleUploadMax go through an
 * upload session, whose parts are sent in file order and then committed. Ids are not kept between
 * calls, so each call walks again.
 */
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/base/percent.h"
#include "src/storage/box/box.h"
#include "src/storage/http_helpers.h"
#include "src/storage/listing.h"
#include "src/storage/oauth/request.h"
#include "src/storage/paging.h"
#include "src/storage/paths.h"

namespace vellora::boxprovider {
namespace {

using Json = nlohmann::json;

const std::string kProviderText(kProvider);

std::string enc(std::string_view s) { return percent::encode(s); }

// A failed request returns its own error before any parsing; an answer is moved into request_json,
// whose result, body or error, goes back as it is.
Result<Json> call_json(const Box& b, std::string_view method, const std::string& url,
                       std::optional<std::string_view> type = std::nullopt,
                       std::optional<std::string_view> body = std::nullopt,
                       const oauth::HeaderList& headers = {}) {
  auto answer = oauth::request(b.client, method, url, type, headers, body);
  if (!answer) return std::unexpected(answer.error());
  return oauth::request_json(std::move(*answer), kProvider);
}

// For calls where only success matters: the body still goes through response_bytes so that its
// error surfaces, and is then discarded. Taking a Result lets callers pass a request in directly,
// its failure included.
Result<void> drop_bytes(Result<http::Response> answer) {
  if (!answer) return std::unexpected(answer.error());
  auto bytes = oauth::response_bytes(std::move(*answer), kProvider);
  if (!bytes) return std::unexpected(bytes.error());
  return {};
}

// As drop_bytes, but the reply must also get through request_json before the call counts as done.
Result<void> drop_json(Result<http::Response> answer) {
  if (!answer) return std::unexpected(answer.error());
  auto j = oauth::request_json(std::move(*answer), kProvider);
  if (!j) return std::unexpected(j.error());
  return {};
}

// A missing, null, non-string or empty marker means the last page; the paging loops of resolve_id
// and list end on it.
std::optional<std::string> next_marker(const Json& j) {
  auto it = j.find("next_marker");
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// A missing, negative or fractional size counts as 0 rather than failing the whole listing.
std::uint64_t size_of(const Json& item) {
  auto it = item.find("size");
  if (it == item.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return 0;
}

// The existing item's id, or where a new one goes: only a 404 of the walk
// means "not there yet".
struct Target {
  // When id is set, parent_id is left empty, so test id before using parent_id.
  std::optional<std::string> id;
  std::string parent_id;
  std::string name;
};
// A making that must not replace never looks for the item: the new file's
// upload itself is refused (409 item_name_in_use) when the name is taken.
Result<Target> target_of(const Box& b, std::string_view path, backend::Existing existing) {
  auto [parent, name] = split_parent(path);
  if (existing == backend::Existing::refuse) {
    auto parent_id = resolve_id(b, parent);
    if (!parent_id) return std::unexpected(parent_id.error());
    return Target{std::nullopt, std::move(*parent_id), std::move(name)};
  }
  // With replace, "a/b.txt" is walked in full first; on a 404 only "a" is walked, to find where
  // the new file goes. If "a" is missing too, the second walk fails and its error is returned.
  auto id = resolve_id(b, path);
  if (id) return Target{std::move(*id), {}, std::move(name)};
  // Any other failure says nothing about whether the item exists, and going on would try to create
  // a file that may already be there.
  if (id.error().form != Error::Form::Api || id.error().status != 404) return std::unexpected(id.error());
  auto parent_id = resolve_id(b, parent);
  if (!parent_id) return std::unexpected(parent_id.error());
  return Target{std::nullopt, std::move(*parent_id), std::move(name)};
}

// Where a simple upload goes and its attributes.
std::pair<std::string, std::string> simple_target(const Target& t) {
  // An existing file is addressed by its own id and needs no parent in the attributes; a new one
  // has no id yet, so the parent's id travels there instead.
  if (t.id) return {upload_base() + "/files/" + enc(*t.id) + "/content", attributes_json(t.name, std::nullopt)};
  return {upload_base() + "/files/content", attributes_json(t.name, t.parent_id)};
}

// Call it once per body and keep the result: the same string has to stand in the Content-Type
// header and between the parts.
std::string boundary() { return "vellora-" + backend::new_id(); }

// Incremental SHA-1 whose finish gives the 20 raw bytes, not hex. Call finish once, after the last
// update, because it ends the digest in the context.
class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr); }
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Reads the piece from disk into both digests; nothing of it is kept.
Result<std::string> digest_piece(const std::string& local, const Piece& piece, Sha1& whole) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(local.c_str(), "rb"), &std::fclose);
  if (!f) return std::unexpected(Error::os(local, errno));
  if (::fseeko(f.get(), static_cast<off_t>(piece.offset), SEEK_SET) != 0)
    return std::unexpected(Error::os(local, errno));
  Sha1 part;
  std::vector<char> buf(kDigestRead);
  std::uint64_t left = piece.length;
  while (left > 0) {
    // Clipping to what is left keeps bytes of the next piece out of both digests: with a buffer of
    // 4 and a piece of 10, the reads ask for 4, 4 and 2.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    std::size_t got = std::fread(buf.data(), 1, want, f.get());
    // A read of 0 means an error or the end of the file; ferror tells them apart. The end can come
    // early only if the file is now shorter than when the plan was made.
    if (got == 0) {
      if (std::ferror(f.get())) return std::unexpected(Error::os(local, errno));
      return std::unexpected(Error::other(local + ": file shrank during upload"));
    }
    part.update(buf.data(), got);
    whole.update(buf.data(), got);
    left -= got;
  }
  return part.finish();
}

Result<std::string> endpoint(const Json& session, std::string_view name) {
  // contains is tested before at, since at throws on a missing entry. A missing, non-string or
  // unacceptable URL gives the same parse error.
  const Json::json_pointer ptr("/session_endpoints/" + std::string(name));
  // The bearer token goes with every session request: only to the upload host.
  if (!session.contains(ptr) || !session.at(ptr).is_string() ||
      !backend::acceptable_session_url(session.at(ptr).get_ref<const std::string&>(), upload_base()))
    return std::unexpected(Error::parse("Box: no " + std::string(name) + " endpoint for the upload session"));
  return session.at(ptr).get<std::string>();
}

// What Box dictates for one session: where to send parts, commit and abort, and how long each part
// but the last is.
struct Session {
  std::string upload_part, commit, abort;
  std::uint64_t part_size = 0;
};

// Each piece is read for its digest before it is sent, because the Digest header goes ahead of the
// body. The same pass feeds the whole-file digest, which is therefore complete only after the last
// piece. The first failure ends the loop; aborting the session is left to upload_session.
Result<void> send_parts_and_commit(const Box& b, const Session& s, const std::string& local,
                                   std::uint64_t size) {
  oauth::OAuthClient tokens = b.client;
  Sha1 whole;
  Json parts = Json::array();
  for (const Piece& piece : part_plan(size, s.part_size)) {
    auto digest = digest_piece(local, piece, whole);
    if (!digest) return std::unexpected(digest.error());
    http::UploadSource body{local, "", "", piece.offset, piece.length};
    auto answer = backend::send_authorized(tokens, "PUT", s.upload_part,
                                           {{"Content-Type", "application/octet-stream"},
                                            {"Content-Range", content_range(piece, size)},
                                            {"Digest", digest_header(*digest)}},
                                           body);
    if (!answer) return std::unexpected(answer.error());
    auto j = oauth::request_json(std::move(*answer), kProvider);
    if (!j) return std::unexpected(j.error());
    auto part = j->find("part");
    if (!j->is_object() || part == j->end()) return std::unexpected(Error::parse("Box: no part in the upload reply"));
    // Box's own description of the part is kept unchanged and in order, since the commit has to
    // list the parts as the replies gave them.
    parts.push_back(*part);
  }
  // Body and digest are built once, outside the loop, so that each attempt repeats the same
  // commit; finish could not be called again.
  const std::string body = Json{{"parts", std::move(parts)}}.dump();
  const oauth::HeaderList headers{{"Digest", digest_header(whole.finish())}};
  for (int attempt = 1; attempt <= kCommitAttempts; ++attempt) {
    auto answer = oauth::request(b.client, "POST", s.commit, "application/json", headers, body);
    if (!answer) return std::unexpected(answer.error());
    // 202 means Box is still processing the parts and the commit must be repeated. Any other
    // status is final, and drop_bytes turns it into success or an error.
    if (answer->status() != 202) return drop_bytes(std::move(*answer));
    // The header has to be read before the next line discards the answer.
    auto wait = commit_wait(answer->header("retry-after"));
    *answer = http::Response();
    std::this_thread::sleep_for(wait);
  }
  return std::unexpected(Error::other("Box: the upload was not committed in time"));
}

// Opens the session on the existing file or in the parent folder, takes the endpoints and part
// size from the reply, then sends the parts. If sending or committing fails, the session is
// deleted.
Result<void> upload_session(const Box& b, std::string_view path, const std::string& local, std::uint64_t size,
                            backend::Existing existing) {
  auto target = target_of(b, path, existing);
  if (!target) return std::unexpected(target.error());
  Json request{{"file_name", target->name}, {"file_size", size}};
  std::string url = upload_base() + "/files/upload_sessions";
  if (target->id)
    url = upload_base() + "/files/" + enc(*target->id) + "/upload_sessions";
  else
    request["folder_id"] = target->parent_id;
  // dump throws on invalid UTF-8 by default; with replace, a local name that isn't valid UTF-8 is
  // sent with replacement characters instead.
  auto answer = call_json(b, "POST", url, "application/json",
                          request.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!answer) return std::unexpected(answer.error());
  Session s;
  // Each endpoint name is paired with the field it fills, so all three URLs have passed the check
  // in endpoint before any part is sent.
  for (auto [name, into] : {std::pair{"upload_part", &s.upload_part}, std::pair{"commit", &s.commit},
                            std::pair{"abort", &s.abort}}) {
    auto e = endpoint(*answer, name);
    if (!e) return std::unexpected(e.error());
    *into = std::move(*e);
  }
  auto ps = answer->find("part_size");
  // The sign is tested because the value is read as unsigned below, where a negative number would
  // become a huge part size. Zero passes; part_plan counts it as 1.
  if (!answer->is_object() || ps == answer->end() || !ps->is_number_integer() || ps->get<std::int64_t>() < 0)
    return std::unexpected(Error::parse("Box: no part size for the upload session"));
  s.part_size = ps->get<std::uint64_t>();

  auto done = send_parts_and_commit(b, s, local, size);
  if (!done) {
    // The outcome of the abort changes nothing: the first error is the one to report.
    (void)oauth::request(b.client, "DELETE", s.abort, std::nullopt, {}, std::nullopt);
  }
  return done;
}

}  // namespace

// An empty path or "/" gives start_folder_id without a request. For "a/b" the start folder is
// listed to find "a", then the folder "a" to find "b". Names must match exactly, and the first
// match in listing order wins.
Result<std::string> resolve_id(const Box& b, std::string_view path) {
  std::string_view rest = backend::strip_outer_slashes(path);
  std::string current = b.start_folder_id;
  if (rest.empty()) return current;
  std::size_t from = 0;
  for (;;) {
    auto at = rest.find('/', from);
    std::string_view name = rest.substr(from, at == std::string_view::npos ? rest.npos : at - from);
    const std::string first = items_url(current);
    std::string url = first;
    // A new guard for each folder, because markers belong to one listing.
    backend::PageGuard guard(kProviderText);
    std::optional<std::string> found;
    for (;;) {
      auto j = call_json(b, "GET", url);
      if (!j) return std::unexpected(j.error());
      if (auto entries = j->find("entries"); entries != j->end() && entries->is_array()) {
        for (const Json& e : *entries) {
          if (!e.is_object()) continue;
          auto n = e.find("name");
          auto id = e.find("id");
          if (n == e.end() || !n->is_string() || n->get_ref<const std::string&>() != name) continue;
          // An entry with the right name but no usable id is passed over, and the search goes on.
          if (id == e.end() || !id->is_string()) continue;
          found = id->get<std::string>();
          break;
        }
      }
      // The break above leaves only the entry loop; this one spares the remaining pages.
      if (found) break;
      auto marker = next_marker(*j);
      if (!marker) break;
      if (auto ok = guard.next(*marker); !ok) return std::unexpected(ok.error());
      // Built from `first` each time, so that markers replace one another instead of piling up in
      // the query.
      url = first + "&marker=" + enc(*marker);
    }
    // target_of relies on this being an Api error with status 404: that is how it knows a file is
    // not there yet.
    if (!found)
      return std::unexpected(Error::api(kProviderText, 404,
                                        "could not find '" + std::string(name) + "' under '" + current + "'"));
    current = std::move(*found);
    // No slash was found after this name, so it was the last one and its id is the answer.
    if (at == std::string_view::npos) return current;
    from = at + 1;
  }
}

Result<std::vector<Entry>> list(const Box& b, std::string_view path) {
  auto folder = resolve_id(b, path);
  if (!folder) return std::unexpected(folder.error());
  const std::string first = items_url(*folder);
  const std::string_view listed = backend::strip_outer_slashes(path);
  // "docs/" is listed with the prefix "/docs/", so a.txt becomes "/docs/a.txt"; the root's prefix
  // is "/", which avoids a double slash.
  const std::string prefix = listed.empty() ? "/" : "/" + std::string(listed) + "/";
  std::vector<Entry> out;
  backend::PageGuard guard(kProviderText);
  std::string url = first;
  for (;;) {
    auto j = call_json(b, "GET", url);
    if (!j) return std::unexpected(j.error());
    // A page without an entries array counts as empty, and its marker is still followed.
    if (auto entries = j->find("entries"); entries != j->end() && entries->is_array()) {
      for (const Json& f : *entries) {
        if (!f.is_object()) continue;
        auto name = f.find("name");
        if (name == f.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
        Entry e;
        e.name = name->get<std::string>();
        e.path = prefix + e.name;
        auto type = f.find("type");
        // Whatever isn't a "folder" is listed as a file, web links included.
        e.is_dir = type != f.end() && type->is_string() && type->get_ref<const std::string&>() == "folder";
        e.size = e.is_dir ? 0 : size_of(f);
        if (auto m = f.find("content_modified_at"); m != f.end() && m->is_string()) e.modified = m->get<std::string>();
        out.push_back(std::move(e));
      }
    }
    // Checked after each page, so that a listing with too many entries stops before the next
    // request.
    if (auto ok = backend::check_entry_count(kProviderText, out.size()); !ok) return std::unexpected(ok.error());
    auto marker = next_marker(*j);
    if (!marker) break;
    if (auto ok = guard.next(*marker); !ok) return std::unexpected(ok.error());
    url = first + "&marker=" + enc(*marker);
  }
  // Sorted once all pages are in, since sorting page by page would not order the whole.
  backend::sort_entries(out);
  return out;
}

Result<std::string> read(const Box& b, std::string_view path, std::optional<std::uint64_t> cap) {
  auto id = resolve_id(b, path);
  if (!id) return std::unexpected(id.error());
  auto answer = oauth::request(b.client, "GET", api_base() + "/files/" + enc(*id) + "/content", std::nullopt,
                               {}, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  // Without a cap one call checks and reads. With a cap the two are split: the status is checked
  // first, and read_body is then given the limit.
  if (!cap) return oauth::response_bytes(std::move(*answer), kProvider);
  auto checked = backend::check_response(std::move(*answer), kProvider);
  if (!checked) return std::unexpected(checked.error());
  return backend::read_body(*checked, cap);
}

// Replaces the file or creates it. The whole multipart body is put together in memory, unlike in
// upload_as, which leaves the content on disk.
Result<void> write(const Box& b, std::string_view path, std::string_view bytes) {
  auto target = target_of(b, path, backend::Existing::replace);
  if (!target) return std::unexpected(target.error());
  auto [url, attributes] = simple_target(*target);
  const std::string bnd = boundary();
  auto [head, tail] = multipart_body(bnd, attributes);
  std::string body;
  body.reserve(head.size() + bytes.size() + tail.size());
  body.append(head).append(bytes).append(tail);
  return drop_bytes(oauth::request(b.client, "POST", url, "multipart/form-data; boundary=" + bnd, {}, body));
}

Result<std::uint64_t> fetch(const Box& b, std::string_view path, const std::string& local_path,
                            const backend::DownloadOptions& options) {
  auto id = resolve_id(b, path);
  if (!id) return std::unexpected(id.error());
  oauth::OAuthClient tokens = b.client;
  // Only the path is resolved here; the transfer, the options and the returned count are
  // download_authorized's work.
  return backend::download_authorized(tokens, api_base() + "/files/" + enc(*id) + "/content", kProvider,
                                      local_path, options);
}

namespace {

Result<void> upload_as(const Box& b, std::string_view path, const std::string& local_path,
                       backend::Existing existing) {
  // Looked at before any request, so an unreadable local file fails without a path walk.
  auto source = backend::local_source(local_path);
  if (!source) return std::unexpected(source.error());
  // A file of exactly kSimpleUploadMax bytes still goes as a simple upload. upload_session finds
  // the target itself, so it isn't looked up before this branch.
  if (source->length > kSimpleUploadMax) return upload_session(b, path, local_path, source->length, existing);
  auto target = target_of(b, path, existing);
  if (!target) return std::unexpected(target.error());
  auto [url, attributes] = simple_target(*target);
  const std::string bnd = boundary();
  // The multipart head and tail become the source's prefix and suffix, so the file's own bytes
  // need not be loaded to be framed.
  std::tie(source->prefix, source->suffix) = multipart_body(bnd, attributes);
  oauth::OAuthClient tokens = b.client;
  return drop_bytes(backend::send_authorized(
      tokens, "POST", url, {{"Content-Type", "multipart/form-data; boundary=" + bnd}}, *source));
}

}  // namespace

// Both upload routes return through here, so a taken name is reported alike whether the simple
// upload or the session was refused.
Result<void> upload(const Box& b, std::string_view path, const std::string& local_path,
                    backend::Existing existing) {
  auto done = upload_as(b, path, local_path, existing);
  if (!done) return std::unexpected(backend::taken_as_exists(std::move(done.error()), existing, 409, "item_name_in_use"));
  return done;
}

// Creates the last name only; a missing parent comes back as the 404 of resolve_id.
Result<void> mkdir(const Box& b, std::string_view path) {
  auto [parent, name] = split_parent(path);
  auto parent_id = resolve_id(b, parent);
  if (!parent_id) return std::unexpected(parent_id.error());
  // The doubled braces matter: {{"id", x}} is an object, while {"id", x} would become an array of
  // two strings.
  Json body{{"name", name}, {"parent", {{"id", *parent_id}}}};
  return drop_json(oauth::request(b.client, "POST", api_base() + "/folders", "application/json", {},
                                  body.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

// is_dir comes from the caller and alone picks the endpoint; the type of the item found is not
// compared with it.
Result<void> remove(const Box& b, std::string_view path, bool is_dir) {
  auto id = resolve_id(b, path);
  if (!id) return std::unexpected(id.error());
  // Box refuses to delete a folder that still has contents unless recursive is true.
  const std::string url = is_dir ? api_base() + "/folders/" + enc(*id) + "?recursive=true"
                                 : api_base() + "/files/" + enc(*id);
  return drop_bytes(oauth::request(b.client, "DELETE", url, std::nullopt, {}, std::nullopt));
}

}  // namespace vellora::boxprovider
