#include "davserver/handler.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <random>

#include "davserver/http_util.h"
#include "davserver/server.h"
#include "davserver/xml.h"
#include "src/base/http_date.h"
#include "src/base/upload_token.h"

namespace vellora::dav {
namespace {

constexpr std::size_t kChunk = 128 * 1024;
// The most of a local file sent in one go; the kernel copies it, so it
// costs no memory of ours.
constexpr std::size_t kSpan = 4 * 1024 * 1024;
// Bodies that are parsed as XML are held whole; nothing legitimate comes close.
constexpr std::size_t kMaxXmlBody = 1024 * 1024;

constexpr std::string_view kAllow =
    "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";
constexpr std::string_view kXmlType = "application/xml; charset=utf-8";
constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
constexpr std::string_view kSupportedLock =
    "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
    "</D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/>"
    "</D:locktype></D:lockentry>";

std::string status_line(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status));
}

std::string quoted(const std::string& etag) { return "\"" + etag + "\""; }

std::string new_lock_token() {
  std::random_device rd;
  std::array<unsigned char, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 4) {
    unsigned v = rd();
    for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return std::string("opaquelocktoken:") + out;
}

enum class Depth : std::uint8_t { zero, one, infinity, invalid };

Depth parse_depth(const std::optional<std::string>& header) {
  if (!header) return Depth::infinity;
  std::string v = lower_ascii(trim(*header));
  if (v == "0") return Depth::zero;
  if (v == "1") return Depth::one;
  if (v == "infinity") return Depth::infinity;
  return Depth::invalid;
}

// The live properties every resource may have, in the order allprop lists them.
const std::array<std::string_view, 7> kLiveProps = {
    "resourcetype", "getcontentlength", "getlastmodified", "getetag",
    "getcontenttype", "supportedlock",  "lockdiscovery"};

}  // namespace

std::optional<std::string> Request::header(std::string_view lower_name) const {
  std::optional<std::string> out;
  for (const auto& [name, value] : headers) {
    if (name != lower_name) continue;
    if (out)
      *out += ", " + value;
    else
      out = value;
  }
  return out;
}

Handler::Handler(std::shared_ptr<FileSystem> fs, std::string path_prefix)
    : fs_(std::move(fs)), prefix_(prefix_segments(path_prefix)) {}

struct Handler::Call {
  const Handler& h;
  FileSystem& fs;
  Exchange& ex;
  const Request& req;
  std::string path;
  std::optional<FsResult<Quota>> quota_cache;

  // ---- answers ----

  void empty(int status, Headers headers = {}, bool close = false) {
    ResponseHead head{status, std::move(headers), 0, close};
    ex.send_head(std::move(head));
  }
  void fail(FsError e) { empty(http_status(e)); }
  void not_allowed() { empty(405, {{"allow", std::string(kAllow)}}); }
  void xml(int status, const std::string& body, Headers headers = {}) {
    headers.emplace_back("content-type", std::string(kXmlType));
    ResponseHead head{status, std::move(headers), body.size(), false};
    ex.send_head_with(std::move(head), body);
  }

  // Reads a body that is parsed whole. None when the answer has been given
  // (too large) or the connection failed.
  std::optional<std::string> small_body() {
    std::string body;
    char buf[16384];
    for (;;) {
      auto n = ex.read_body(buf, sizeof buf);
      if (!n) return std::nullopt;
      if (*n == 0) return body;
      if (body.size() + *n > kMaxXmlBody) {
        empty(413, {}, true);
        return std::nullopt;
      }
      body.append(buf, *n);
    }
  }

  std::string href(std::string_view p, bool collection) const {
    return make_href(h.prefix_, p, collection);
  }

  // The parent of path must be an existing folder; else 409 (or the lookup's
  // failure) has been answered.
  bool parent_is_folder(const std::string& p) {
    if (p == "/") return true;
    auto pm = fs.metadata(parent_path(p));
    if (!pm) {
      if (pm.error() == FsError::not_found)
        empty(409);
      else
        fail(pm.error());
      return false;
    }
    if (!pm->is_dir) {
      empty(409);
      return false;
    }
    return true;
  }

  // If-Match, If-None-Match and (for GET and HEAD) If-Modified-Since against
  // the resource's state. False when the answer (412 or 304) has been given.
  bool preconditions(const FsResult<Meta>& m, bool get_like) {
    std::optional<std::string> etag;
    if (m && m->etag) etag = quoted(*m->etag);
    if (auto im = req.header("if-match")) {
      bool ok = m && (trim(*im) == "*" || (etag && etag_list_matches(*im, *etag, false)));
      if (!ok) {
        empty(412);
        return false;
      }
    }
    auto inm = req.header("if-none-match");
    if (inm && m && (trim(*inm) == "*" || (etag && etag_list_matches(*inm, *etag, true)))) {
      if (get_like) {
        Headers hs;
        if (etag) hs.emplace_back("etag", *etag);
        ex.send_head({304, std::move(hs), std::nullopt, false});
      } else {
        empty(412);
      }
      return false;
    }
    if (get_like && !inm && m && m->modified) {
      if (auto ims = req.header("if-modified-since")) {
        auto since = http_date::parse(*ims);
        if (since && std::chrono::floor<std::chrono::seconds>(*m->modified) <= *since) {
          Headers hs;
          if (etag) hs.emplace_back("etag", *etag);
          ex.send_head({304, std::move(hs), std::nullopt, false});
          return false;
        }
      }
    }
    return true;
  }

  // ---- properties ----

  const FsResult<Quota>& quota() {
    if (!quota_cache) quota_cache = fs.quota();
    return *quota_cache;
  }

  // The value of a live property as XML, or none when the resource has no
  // such property.
  std::optional<std::string> live_value(const PropName& p, std::string_view item,
                                        const Meta& m) {
    if (p.ns != "DAV:") return std::nullopt;
    const std::string& n = p.name;
    if (n == "resourcetype") return m.is_dir ? "<D:collection/>" : "";
    if (n == "getcontentlength" && !m.is_dir) return std::to_string(m.len);
    if (n == "getlastmodified" && m.modified) return http_date::format(*m.modified);
    if (n == "getetag" && m.etag) return xml_escape(quoted(*m.etag));
    if (n == "getcontenttype" && !m.is_dir)
      return std::string(content_type_for(last_segment(item)));
    if (n == "supportedlock") return std::string(kSupportedLock);
    if (n == "lockdiscovery") return "";
    if (n == "quota-available-bytes" || n == "quota-used-bytes") {
      const auto& q = quota();
      if (!q) return std::nullopt;
      if (n == "quota-used-bytes") return std::to_string(q->used);
      if (q->available) return std::to_string(*q->available);
    }
    return std::nullopt;
  }

  static std::string propstat(const std::string& props, int status) {
    return "<D:propstat><D:prop>" + props + "</D:prop><D:status>" + status_line(status) +
           "</D:status></D:propstat>";
  }

  std::string prop_response(const PropfindRequest& pf, const std::string& item,
                            const Meta& m) {
    const Namespaces& ns = pf.namespaces;
    std::string found, missing;
    auto add = [&](const PropName& p, bool report_missing) {
      if (auto v = live_value(p, item, m))
        found += ns.element(p, *v, true);
      else if (report_missing)
        missing += ns.element(p);
    };
    switch (pf.kind) {
      case PropfindRequest::Kind::propname:
        for (auto name : kLiveProps) {
          PropName p{"DAV:", std::string(name)};
          if (live_value(p, item, m)) found += prop_xml(p);
        }
        break;
      case PropfindRequest::Kind::allprop:
        for (auto name : kLiveProps) add({"DAV:", std::string(name)}, false);
        for (const auto& p : pf.props) {
          bool listed = p.ns == "DAV:" && std::find(kLiveProps.begin(), kLiveProps.end(),
                                                    p.name) != kLiveProps.end();
          if (!listed) add(p, true);
        }
        break;
      case PropfindRequest::Kind::prop:
        for (const auto& p : pf.props) add(p, true);
        break;
    }
    std::string out = "<D:response><D:href>" + xml_escape(href(item, m.is_dir)) + "</D:href>";
    if (!found.empty() || missing.empty()) out += propstat(found, 200);
    if (!missing.empty()) out += propstat(missing, 404);
    return out + "</D:response>";
  }

  // A 207 answer written piece by piece: held whole while small (and sent
  // with its length), streamed in chunks once it grows past kChunk, so a
  // listing of any size never sits whole in memory.
  struct StreamedXml {
    Call& call;
    std::string buf;
    bool started = false;
    bool ok = true;

    void add(std::string_view piece) {
      buf += piece;
      if (buf.size() >= kChunk) flush();
    }
    void flush() {
      if (!ok) return;
      if (!started) {
        started = true;
        ResponseHead head{207, {{"content-type", std::string(kXmlType)}}, std::nullopt, false};
        head.chunked = true;
        ok = call.ex.send_head(std::move(head));
      }
      if (ok && !buf.empty()) ok = call.ex.send_body(buf);
      buf.clear();
    }
    void finish() {
      if (!started) return call.xml(207, buf);
      flush();
      if (ok) call.ex.end_body();
    }
  };

  // ---- methods ----

  void options() {
    empty(200, {{"dav", "1, 2"},
                {"ms-author-via", "DAV"},
                {"allow", std::string(kAllow)},
                {"accept-ranges", "bytes"}});
  }

  void propfind() {
    auto body = small_body();
    if (!body) return;
    Depth depth = parse_depth(req.header("depth"));
    if (depth == Depth::invalid) return empty(400);
    if (depth == Depth::infinity) {
      std::string doc = std::string(kXmlDecl) +
                        "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>";
      return xml(403, doc);
    }
    auto pf = parse_propfind(*body);
    if (!pf) return empty(pf.error() == kTooManyProperties ? 413 : 400);
    auto m = fs.metadata(path);
    if (!m) return fail(m.error());
    if (!preconditions(m, false)) return;
    FsResult<std::vector<DirEntry>> entries;
    if (depth == Depth::one && m->is_dir) {
      entries = fs.read_dir(path);
      if (!entries) return fail(entries.error());
    }
    StreamedXml out{*this};
    out.add(std::string(kXmlDecl) + "<D:multistatus xmlns:D=\"DAV:\"" +
            pf->namespaces.declarations() + ">");
    out.add(prop_response(*pf, path, *m));
    if (entries) {
      for (const auto& e : *entries) {
        if (!out.ok) return;
        if (e.name.empty() || e.name == "." || e.name == ".." ||
            e.name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
          continue;
        out.add(prop_response(*pf, child_path(path, e.name), e.meta));
      }
    }
    out.add("</D:multistatus>");
    out.finish();
  }

  void proppatch() {
    auto body = small_body();
    if (!body) return;
    auto names = parse_proppatch(*body);
    if (!names) return empty(names.error() == kTooManyProperties ? 413 : 400);
    auto m = fs.metadata(path);
    if (!m) return fail(m.error());
    if (!preconditions(m, false)) return;
    // No dead properties are kept and the live ones are protected: every
    // change is refused.
    std::string props;
    for (const auto& p : names->props) props += names->namespaces.element(p);
    std::string doc = std::string(kXmlDecl) + "<D:multistatus xmlns:D=\"DAV:\"" +
                      names->namespaces.declarations() + "><D:response>" +
                      "<D:href>" + xml_escape(href(path, m->is_dir)) + "</D:href>";
    if (names->props.empty())
      doc += "<D:status>" + status_line(200) + "</D:status>";
    else
      doc += propstat(props, 403);
    doc += "</D:response></D:multistatus>";
    xml(207, doc);
  }

  // If-Range holds when it names the current entity tag or modification time.
  bool if_range_holds(const Meta& m) {
    auto ir = req.header("if-range");
    if (!ir) return true;
    std::string_view v = trim(*ir);
    if (v.starts_with("\"") || v.starts_with("W/"))
      return m.etag && !v.starts_with("W/") && v == quoted(*m.etag);
    auto t = http_date::parse(v);
    return t && m.modified && std::chrono::floor<std::chrono::seconds>(*m.modified) == *t;
  }

  void get(bool head_only) {
    // A plain GET looks the file up and opens it in one call, so that its
    // contents may be on their way while it is looked up.
    const bool plain = !head_only && !req.header("range") && !req.header("if-match") &&
                       !req.header("if-none-match") && !req.header("if-modified-since");
    FsResult<Meta> m = std::unexpected(FsError::general_failure);
    std::unique_ptr<File> file;
    if (plain) {
      auto opened = fs.open_read(path);
      if (!opened) return fail(opened.error());
      m = std::move(opened->meta);
      file = std::move(opened->file);
    } else {
      m = fs.metadata(path);
    }
    if (!m) return fail(m.error());
    // A folder has no contents to send; the served filesystem refuses to
    // open one as a file.
    if (m->is_dir) return empty(403);
    if (!preconditions(m, true)) return;

    Headers hs;
    if (m->etag) hs.emplace_back("etag", quoted(*m->etag));
    if (m->modified) hs.emplace_back("last-modified", http_date::format(*m->modified));
    hs.emplace_back("content-type", std::string(content_type_for(last_segment(path))));
    hs.emplace_back("accept-ranges", "bytes");
    if (head_only) {
      ex.send_head({200, std::move(hs), m->len, false});
      return;
    }

    if (!file) {
      auto opened = fs.open(path, OpenOptions{.read = true});
      if (!opened) return fail(opened.error());
      file = std::move(*opened);
    }
    // The length of the contents about to be sent. A filesystem that fetches
    // them from elsewhere may still be fetching: the first read below waits
    // for the first bytes, and a fetch that fails later ends the connection
    // before the announced length was sent.
    std::uint64_t len = file->metadata().len;
    std::uint64_t first = 0;
    std::uint64_t count = len;
    int status = 200;
    if (auto range = req.header("range"); range && if_range_holds(*m)) {
      RangeRequest r = parse_range(*range, len);
      if (r.outcome == RangeRequest::Outcome::unsatisfiable) {
        return empty(416, {{"content-range", "bytes */" + std::to_string(len)}});
      }
      if (r.outcome == RangeRequest::Outcome::partial) {
        status = 206;
        first = r.first;
        count = r.last - r.first + 1;
        hs.emplace_back("content-range", "bytes " + std::to_string(r.first) + "-" +
                                             std::to_string(r.last) + "/" + std::to_string(len));
      }
    }
    if (status == 206) file->will_read(first, count);
    if (first > 0) {
      auto pos = file->seek(SeekFrom::start, static_cast<std::int64_t>(first));
      if (!pos) return fail(pos.error());
    }
    // The first piece is read before the head goes out, so that a failure to
    // fetch the contents is still answered with its own status.
    std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, count)), '\0');
    std::size_t got = 0;
    if (count > 0) {
      auto n = file->read(buf.data(), buf.size());
      if (!n) return fail(n.error());
      if (*n == 0) return fail(FsError::general_failure);  // shorter than its length
      got = *n;
    }
    if (!ex.send_head_with({status, std::move(hs), count, false}, std::string_view(buf.data(), got))) return;
    // The rest goes from a local file where the filesystem has one, else
    // through memory; a file that ends or fails early breaks the answer off.
    for (std::uint64_t left = count - got; left > 0;) {
      auto span = file->read_span(static_cast<std::size_t>(std::min<std::uint64_t>(kSpan, left)));
      if (!span) return ex.abort();
      if (*span) {
        const FileSpan& sp = **span;
        if (sp.count == 0) return ex.abort();
        if (!(sp.bytes.empty() ? ex.send_file(sp) : ex.send_body(sp.bytes))) return;
        left -= sp.count;
        continue;
      }
      auto n = file->read(buf.data(), static_cast<std::size_t>(
                                             std::min<std::uint64_t>(buf.size(), left)));
      if (!n || *n == 0) return ex.abort();
      if (!ex.send_body(std::string_view(buf.data(), *n))) return;
      left -= *n;
    }
  }

  void put() {
    std::optional<std::string> token;
    if (auto t = req.header(upload_token::kHeader)) {
      if (!upload_token::valid(trim(*t))) return empty(400);
      token = std::string(trim(*t));
    }
    h.uploads_->wait_for_stopped(path);
    auto ticket = h.uploads_->begin(token, path);
    // A token names one upload.
    if (!ticket) return empty(400);
    put_with(*ticket);
  }

  void put_with(Uploads::Ticket& ticket) {
    // A write on a condition (a making that must not replace another
    // client's file) is checked against the storage, not a listing of a
    // few seconds ago.
    auto inm = req.header("if-none-match");
    const bool if_match = req.header("if-match").has_value();
    const bool conditional = inm || if_match;
    const bool none_may_exist = inm && trim(*inm) == "*";
    const bool making = none_may_exist && !if_match;
    // A making the storage refuses over a file by itself needs no new
    // listing of the folder when the one at hand shows nothing there (a
    // file made since fails the making); a file it shows is looked at anew.
    const bool storage_guards = making && fs.refuses_makings_over_files();
    auto m = conditional && !storage_guards ? fs.metadata_now(path) : fs.metadata(path);
    if (storage_guards && (m || m.error() != FsError::not_found)) m = fs.metadata_now(path);
    if (m && m->is_dir) return not_allowed();
    if (!m && m.error() != FsError::not_found) return fail(m.error());
    if (!parent_is_folder(path)) return;
    if (!preconditions(m, false)) return;

    // If-None-Match: * found nothing: the filesystem is asked to make the
    // file only, so one that another client makes before it writes stays
    // whole, and the PUT fails its condition after all.
    const bool make_only = !m && none_may_exist;
    auto failed = [&](FsError e) { return make_only && e == FsError::exists ? empty(412) : fail(e); };
    OpenOptions opts{.write = true, .create = !make_only, .create_new = make_only};
    std::optional<std::uint64_t> offset;
    if (auto cr = req.header("content-range")) {
      // "bytes first-last/length": a partial update of the file.
      std::string_view v = trim(*cr);
      std::uint64_t a = 0;
      if (!v.starts_with("bytes ")) return empty(400);
      v.remove_prefix(6);
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), a);
      if (ec != std::errc{} || end == v.data() + v.size() || *end != '-') return empty(400);
      offset = a;
    } else {
      opts.truncate = true;
      if (auto cl = req.header("content-length")) {
        std::uint64_t n = 0;
        std::string_view v = trim(*cl);
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec == std::errc{} && end == v.data() + v.size()) opts.size = n;
      }
    }
    auto file = fs.open(path, opts);
    if (!file) return failed(file.error());
    if (offset) {
      auto pos = (*file)->seek(SeekFrom::start, static_cast<std::int64_t>(*offset));
      if (!pos) return fail(pos.error());
    }
    std::string buf(kChunk, '\0');
    for (;;) {
      auto n = ex.read_body(buf.data(), buf.size());
      if (!n) {
        // The client went away: nothing is flushed, and what the file
        // started (an upload fed while written) unwinds before a later
        // change of the path goes ahead.
        ticket.stop();
        return;
      }
      if (*n == 0) break;
      if (auto w = (*file)->write(std::string_view(buf.data(), *n)); !w)
        return empty(http_status(w.error()), {}, true);
    }
    // A cancel naming the upload, or a client that hangs up meanwhile, stops
    // what the flush still sends.
    std::stop_callback gone(ex.client_gone(), [&ticket] { ticket.stop(); });
    (*file)->stop_with(ticket.token());
    if (auto f = (*file)->flush(); !f) return failed(f.error());
    file->reset();
    empty(m ? 204 : 201);
  }

  // A POST naming an upload of this path by its token: that PUT stops
  // what it still sends to the storage and answers for itself.
  void cancel_upload(const std::string& token) {
    if (!upload_token::valid(token)) return empty(400);
    empty(h.uploads_->cancel(token, path) ? 204 : 404);
  }

  void mkcol() {
    if (ex.body_pending()) return empty(415);
    if (path == "/") return not_allowed();
    auto m = fs.metadata(path);
    if (m) return not_allowed();
    if (m.error() != FsError::not_found) return fail(m.error());
    if (!parent_is_folder(path)) return;
    if (auto r = fs.create_dir(path); !r) {
      if (r.error() == FsError::exists) return not_allowed();
      if (r.error() == FsError::not_found) return empty(409);
      return fail(r.error());
    }
    empty(201);
  }

  void remove() {
    // The drive's root is never deleted through the server.
    if (path == "/") return empty(403);
    h.uploads_->wait_for_stopped(path);
    auto m = fs.metadata(path);
    if (!m) return fail(m.error());
    if (!preconditions(m, false)) return;
    Depth depth = parse_depth(req.header("depth"));
    if (m->is_dir && depth != Depth::infinity) return empty(400);
    auto r = m->is_dir ? fs.remove_dir(path) : fs.remove_file(path);
    if (!r) return fail(r.error());
    empty(204);
  }

  void copy_move(bool move) {
    auto dh = req.header("destination");
    if (!dh) return empty(400);
    auto draw = destination_path(*dh);
    if (!draw) return empty(400);
    // A Destination on another server is never carried out here (RFC 4918
    // answers 502 Bad Gateway).
    if (!destination_is_local(*dh, req.header("host"))) return empty(502);
    ResolvedPath dest = resolve_path(*draw, h.prefix_);
    if (dest.outcome == ResolvedPath::Outcome::bad_request) return empty(400);
    if (dest.outcome == ResolvedPath::Outcome::outside_prefix) return empty(502);

    bool overwrite = true;
    if (auto ow = req.header("overwrite")) {
      std::string v = lower_ascii(trim(*ow));
      if (v == "f")
        overwrite = false;
      else if (v != "t")
        return empty(400);
    }
    Depth depth = parse_depth(req.header("depth"));
    if (depth == Depth::invalid || depth == Depth::one || (move && depth != Depth::infinity))
      return empty(400);

    if (move) h.uploads_->wait_for_stopped(path);
    h.uploads_->wait_for_stopped(dest.path);
    auto src = fs.metadata(path);
    if (!src) return fail(src.error());
    if (!preconditions(src, false)) return;

    // Never start a copy or move into the source's own subtree (it would
    // walk into what it is creating), nor onto one of the source's folders
    // (replacing it would destroy the source).
    if (path_within(dest.path, path) || path_within(path, dest.path)) return empty(403);

    auto dm = fs.metadata(dest.path);
    if (!dm && dm.error() != FsError::not_found) return fail(dm.error());
    bool existed = dm.has_value();
    if (existed && !overwrite) return empty(412);
    if (!parent_is_folder(dest.path)) return;
    if (existed && (src->is_dir || dm->is_dir)) {
      auto r = dm->is_dir ? fs.remove_dir(dest.path) : fs.remove_file(dest.path);
      if (!r) return fail(r.error());
    }
    FsResult<void> r = move ? fs.rename(path, dest.path)
                       : (src->is_dir && depth == Depth::zero) ? fs.create_dir(dest.path)
                                                               : fs.copy(path, dest.path);
    if (!r) return fail(r.error());
    empty(existed ? 204 : 201);
  }

  void lock() {
    auto body = small_body();
    if (!body) return;
    std::string timeout = "Second-3600";
    if (auto t = req.header("timeout")) {
      std::string first(trim(std::string_view(*t).substr(0, t->find(','))));
      if (first == "Infinite" || (first.starts_with("Second-") && first.size() > 7 &&
                                  first.find_first_not_of("0123456789", 7) == std::string::npos))
        timeout = first;
    }
    Depth depth = parse_depth(req.header("depth"));
    if (depth == Depth::invalid || depth == Depth::one) return empty(400);

    auto m = fs.metadata(path);
    if (!m && m.error() != FsError::not_found) return fail(m.error());
    if (!preconditions(m, false)) return;

    std::string token;
    LockRequest lr;
    bool refresh = body->find_first_not_of(" \t\r\n") == std::string::npos;
    if (refresh) {
      // A refresh names its lock in the If header: "(<token>)".
      // Nothing is kept, so any named lock is refreshed.
      auto ifh = req.header("if");
      if (!ifh) return empty(400);
      // A tagged list starts with the resource's URL in <>; the token is the
      // first one inside parentheses.
      std::size_t lt = ifh->find("(<");
      lt = lt == std::string::npos ? ifh->find('<') : lt + 1;
      std::size_t gt = lt == std::string::npos ? lt : ifh->find('>', lt);
      if (gt == std::string::npos) return empty(400);
      token = ifh->substr(lt + 1, gt - lt - 1);
    } else {
      auto parsed = parse_lockinfo(*body);
      if (!parsed) return empty(400);
      lr = std::move(*parsed);
      token = new_lock_token();
    }

    bool created = false;
    if (!m && !refresh) {
      // Locking an unmapped URL creates an empty file there.
      if (!parent_is_folder(path)) return;
      auto f = fs.open(path, OpenOptions{.write = true, .create = true, .size = 0});
      if (!f) return fail(f.error());
      if (auto fl = (*f)->flush(); !fl) return fail(fl.error());
      created = true;
    }
    bool collection = m && m->is_dir;
    std::string doc = std::string(kXmlDecl) +
                      "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>"
                      "<D:locktype><D:write/></D:locktype><D:lockscope>" +
                      (lr.shared ? "<D:shared/>" : "<D:exclusive/>") + "</D:lockscope><D:depth>" +
                      (depth == Depth::zero ? "0" : "infinity") + "</D:depth>";
    if (!lr.owner.empty()) doc += "<D:owner>" + lr.owner + "</D:owner>";
    doc += "<D:timeout>" + timeout + "</D:timeout><D:locktoken><D:href>" + xml_escape(token) +
           "</D:href></D:locktoken><D:lockroot><D:href>" + xml_escape(href(path, collection)) +
           "</D:href></D:lockroot></D:activelock></D:lockdiscovery></D:prop>";
    Headers hs;
    if (!refresh) hs.emplace_back("lock-token", "<" + token + ">");
    xml(created ? 201 : 200, doc, std::move(hs));
  }

  void unlock() {
    auto t = req.header("lock-token");
    if (!t || trim(*t).size() < 2 || !trim(*t).starts_with("<")) return empty(400);
    // Locks are never kept, so every unlock succeeds.
    ResponseHead head{204, {}, std::nullopt, false};
    ex.send_head(std::move(head));
  }
};

void Handler::handle(Exchange& ex) const {
  const Request& req = ex.request();
  Call call{*this, *fs_, ex, req, {}, {}};
  auto raw = target_path(req.target);
  if (!raw) return call.empty(400);
  if (*raw == "*") {
    if (req.method == "OPTIONS") return call.options();
    return call.empty(400);
  }
  ResolvedPath resolved = resolve_path(*raw, prefix_);
  // A foreign path token: the client holds a stale address. The connection
  // ends so that it looks the server up again.
  if (resolved.outcome == ResolvedPath::Outcome::outside_prefix)
    return call.empty(502, {}, true);
  if (resolved.outcome == ResolvedPath::Outcome::bad_request) return call.empty(400);
  call.path = std::move(resolved.path);

  const std::string& m = req.method;
  if (m == "OPTIONS") return call.options();
  if (m == "PROPFIND") return call.propfind();
  if (m == "PROPPATCH") return call.proppatch();
  if (m == "GET") return call.get(false);
  if (m == "HEAD") return call.get(true);
  if (m == "PUT") return call.put();
  if (m == "MKCOL") return call.mkcol();
  if (m == "DELETE") return call.remove();
  if (m == "COPY") return call.copy_move(false);
  if (m == "MOVE") return call.copy_move(true);
  if (m == "LOCK") return call.lock();
  if (m == "UNLOCK") return call.unlock();
  if (m == "POST") {
    if (auto token = req.header(upload_token::kCancelHeader))
      return call.cancel_upload(std::string(trim(*token)));
  }
  call.empty(501);
}

}  // namespace vellora::dav
