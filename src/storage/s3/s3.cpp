/*
 * Signs HTTP requests with AWS Signature Version 4 and builds S3 listing, reading, writing and
 * deleting on top of them. A storage operation first turns the bucket text into a bucket and a
 * base prefix with named_bucket, then forms a key and an encoded path, and passes these to send,
 * which signs, sends and checks the status. File transfers and the completion of a multipart
 * upload call sign themselves and go out on the shared client, because they need extra headers or
 * their own time-outs. XML replies are read through XmlWalker, whose callbacks collect fields by
 * element name and position. The client is only read here, and what the operations hand on is a
 * Result, so the first error ends the work and reaches the caller.
 */
#include "src/storage/s3/s3.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "src/storage/http_helpers.h"
#include "src/storage/paging.h"
#include "src/storage/paths.h"
#include "src/base/http_date.h"
#include "src/base/percent.h"
#include "src/base/text.h"
#include "src/base/xml.h"

namespace vellora::s3 {
namespace {

std::string hex(const unsigned char* p, std::size_t n) { return util::hex_lower(p, n); }

// Formats in UTC, as the signature needs. The result must fit the 32-byte buffer: strftime returns
// 0 when it does not, which gives an empty string. The longest format used here yields 16
// characters, such as 20240102T030405Z.
std::string format_time(util::SystemTime t, const char* fmt) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// Only the key is percent-encoded; the bucket goes in as given. An empty key leaves just
// "/bucket", which addresses the bucket itself, so callers that mean an object must pass a key.
std::string object_path(std::string_view bucket, std::string_view key) {
  return "/" + std::string(bucket) + key_path(key);
}

// Takes the body out of the answer, up to the size limit for replies held in memory, so it can be
// used once per answer.
Result<std::string> read_text(http::Response& answer) {
  auto body = answer.read_all(http::kMaxAnswerBody);
  if (!body) return std::unexpected(body.error());
  return std::move(*body);
}

// ---- XML (elements are matched by local name) --------------------------------

struct Element {
  // The text directly inside this element. Text of child elements is collected in their own
  // entries, not here.
  std::string name;
  std::string text;
};

// Collects the text of elements by the path of local names leading to them,
// handing each finished element to a callback.
class XmlWalker {
 public:
  // on_start(names): the open elements' names, root first, the new one last.
  // on_end(parents, element): the open ancestors' names (root first).
  template <class OnStart, class OnEnd>
  static Result<void> parse(std::string_view xml, OnStart on_start, OnEnd on_end) {
    // Adapts the parser's virtual calls to the two callbacks. It keeps references to parse's own
    // parameters, which outlive it because the whole parse ends before parse returns.
    struct Walk final : xml::Handler {
      std::vector<Element> stack;
      std::vector<std::string> names;
      OnStart& start;
      OnEnd& end;
      Walk(OnStart& s, OnEnd& e) : start(s), end(e) {}

      void start_element(std::string_view, std::string_view name,
                         const std::vector<xml::Attribute>&) override {
        stack.push_back({std::string(name), {}});
        // Pushed before the callback runs, so on_start sees the new element as the last name.
        names.push_back(stack.back().name);
        start(names);
      }
      void end_element(std::string_view, std::string_view) override {
        // The element leaves both stacks before the callback runs, so on_end gets only the
        // ancestors: an empty list means the root has just closed, and one name means a direct
        // child of the root.
        Element e = std::move(stack.back());
        stack.pop_back();
        names.pop_back();
        end(names, e);
      }
      void text(std::string_view data) override {
        // Appends, because the parser may deliver one element's text in several pieces, for
        // instance around an entity. Text outside the root has no element to belong to and is
        // dropped.
        if (!stack.empty()) stack.back().text.append(data);
      }
    } walk(on_start, on_end);
    xml::Parser parser(walk);
    // The callbacks may have run before an error is found, so callers check this result before
    // using what they gathered.
    return parser.finish(xml);
  }
};

// Plain unsigned decimal, an optional leading "+"; anything else is 0.
std::uint64_t parse_size(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: the error code catches an overflow or a missing digit, and the end
  // pointer catches trailing characters. "+12" gives 12, while "12x" stops after two digits and
  // gives 0.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// The text of a child of the root element, if any.
Result<std::optional<std::string>> root_child_text(std::string_view xml, std::string_view name) {
  std::optional<std::string> found;
  auto st = XmlWalker::parse(
      xml, [](const std::vector<std::string>&) {},
      [&](const std::vector<std::string>& parents, const Element& e) {
        // One parent means a direct child of the root, so an element of the same name deeper down
        // is ignored. The first match wins.
        if (!found && parents.size() == 1 && e.name == name) found = e.text;
      });
  if (!st) return std::unexpected(st.error());
  return found;
}

// Works character by character on the input, so the ampersands it inserts are not escaped again.
// ETags usually carry their own double quotes: "abc" with its quotes becomes &quot;abc&quot;.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// A streamed PUT of a byte range of a local file, signed UNSIGNED-PAYLOAD, on
// the shared client with the size-dependent time-out.
// A making that must not replace: If-None-Match: * on the PUT or the
// completion (not a signed header), answered 412 PreconditionFailed when the
// key is taken.
void add_condition(http::Request& req, backend::Existing existing) {
  if (existing == backend::Existing::refuse) req.header("If-None-Match", "*");
}

Result<http::Response> put_file_range(const S3Client& c, const std::string& path,
                                      const Query& query, const http::UploadSource& source,
                                      backend::Existing existing = backend::Existing::replace) {
  // The marker stands in the place of the body's hash, so the range does not have to be read once
  // for hashing before it is streamed.
  http::Request req = sign(c, "PUT", path, query, kUnsignedPayload);
  add_condition(req, existing);
  // The limit follows the number of bytes to send, since one fixed time-out would not suit both
  // small files and large parts.
  req.timeout = http::body_timeout(source.total());
  auto body = backend::file_body(source);
  if (!body) return std::unexpected(body.error());
  req.body = std::move(*body);
  auto answer = backend::shared_client().send(std::move(req));
  if (!answer) return answer;
  return check_response(std::move(*answer));
}

// Starts an upload, sends the parts one after another, then completes it. The parts become an
// object only at the completion, so a condition against replacing is put on that request and not
// on the parts. Once an upload id is known, any failure leads to an abort request.
Result<void> multipart_upload(const S3Client& c, std::string_view bucket, std::string_view key,
                              const http::UploadSource& whole, backend::Existing existing) {
  const std::string path = object_path(bucket, key);
  // The empty value matters: the query becomes "uploads=", and that same text is both signed and
  // sent.
  auto started = send(c, "POST", path, {{"uploads", ""}}, {});
  if (!started) return std::unexpected(started.error());
  auto text = read_text(*started);
  if (!text) return std::unexpected(text.error());
  auto id = root_child_text(*text, "UploadId");
  if (!id) return std::unexpected(id.error());
  // Without an id no part could be attached to the upload, so a missing and an empty one both end
  // it here.
  if (!*id || (*id)->empty()) return std::unexpected(Error::parse("S3: no UploadId in the reply"));
  const std::string upload_id = **id;

  // The steps after the start sit in a lambda so that each early return passes through the one
  // abort below.
  auto run = [&]() -> Result<void> {
    std::vector<std::string> etags;
    std::uint64_t n = 0;
    for (const auto& piece : backend::chunk_plan(whole.length, part_size(whole.length))) {
      // Part numbers start at 1 and follow file order. complete_xml derives the numbers again from
      // the positions in etags, so exactly one ETag must be added per part, in this order.
      ++n;
      http::UploadSource part;
      part.path = whole.path;
      part.offset = piece.offset;
      part.length = piece.length;
      auto answer = put_file_range(c, path, {{"partNumber", std::to_string(n)}, {"uploadId", upload_id}},
                                   part);
      if (!answer) return std::unexpected(answer.error());
      // The completion has to quote each part's ETag back to the server, so a part without a
      // usable one cannot be completed, even though its PUT succeeded.
      auto etag = answer->header("etag");
      if (!etag || !backend::visible_ascii(*etag))
        return std::unexpected(Error::parse("S3: no ETag for an uploaded part"));
      etags.emplace_back(*etag);
    }

    std::string body = complete_xml(etags);
    // Signed by hand instead of through send, because this request needs a content type, the
    // optional condition and its own time-out. The signature covers the hash of body, so the text
    // must not change between here and the move into the request.
    http::Request req = sign(c, "POST", path, {{"uploadId", upload_id}}, sha256_hex(body));
    req.header("Content-Type", "application/xml");
    add_condition(req, existing);
    req.timeout = http::timeouts().multipart_complete;
    req.body = std::move(body);
    auto answer = backend::shared_client().send(std::move(req));
    if (!answer) return std::unexpected(answer.error());
    auto checked = check_response(std::move(*answer));
    // 412 is the status that stands for a taken key when the caller asked not to replace; existing
    // is passed so that this reading depends on what was asked.
    if (!checked) return std::unexpected(backend::taken_as_exists(std::move(checked.error()), existing, 412));
    auto reply = read_text(*checked);
    if (!reply) return std::unexpected(reply.error());
    // S3 may report a failed completion inside a 200 answer.
    if (reply->find("<Error>") != std::string::npos)
      return std::unexpected(Error::s3(200, std::move(*reply)));
    return {};
  };

  auto done = run();
  // Aborting lets the server drop the parts already stored. Its own result is ignored, so the
  // caller gets the error that stopped the upload.
  if (!done) (void)send(c, "DELETE", path, {{"uploadId", upload_id}}, {});
  return done;
}

}  // namespace

// ---- client and signing -----------------------------------------------------------

S3Client S3Client::create(std::string_view endpoint, std::string_view region,
                          std::string_view access_key, std::string_view secret_key) {
  S3Client c{.client = http::client_with_timeout(http::timeouts().client_short)};
  std::string ep(text::trim(endpoint));
  if (ep.empty())
    ep = kAwsGlobalEndpoint;
  else if (ep.find("://") == std::string::npos)
    ep = "https://" + ep;
  while (!ep.empty() && ep.back() == '/') ep.pop_back();
  // No trailing slash is left, because sign appends paths that begin with one.
  c.endpoint = std::move(ep);
  c.region = text::trim(region);
  // The region is part of the signature's scope, so it cannot stay empty.
  if (c.region.empty()) c.region = kDefaultRegion;
  c.access_key = text::trim(access_key);
  c.secret_key = text::trim(secret_key);
  // Redirects are not followed: a re-sent S3 request would need a new signature.
  http::ClientOptions o = c.client.options();
  o.follow_redirects = false;
  c.client = http::Client(o);
  return c;
}

// Splits "/media/a/b/" into the bucket "media" and the base "a/b/"; "media" alone has an empty
// base. The base is either empty or ends in a slash, and the rest of the code relies on that when
// it puts a key directly behind it.
Bucket split_bucket(std::string_view bucket_text) {
  std::string t(backend::strip_outer_slashes(bucket_text));
  auto slash = t.find('/');
  if (slash == std::string::npos) return {t, ""};
  std::string base(backend::strip_outer_slashes(std::string_view(t).substr(slash + 1)));
  if (!base.empty()) base += "/";
  return {t.substr(0, slash), base};
}

Result<Bucket> named_bucket(std::string_view bucket_text) {
  Bucket b = split_bucket(bucket_text);
  // Without a bucket every object path would name a bucket instead: a folder
  // made would become a new bucket, a file deleted could take an empty one.
  if (b.name.empty()) return std::unexpected(Error::other(std::string(kNoBucket)));
  return b;
}

// Query names and values need the slash encoded, paths keep it as the separator; the flag makes
// that choice.
std::string uri_encode(std::string_view bytes, bool encode_slash) {
  static constexpr percent::Keep kKeepSlash = percent::kUnreserved.with("/");
  return percent::encode(bytes, encode_slash ? percent::kUnreserved : kKeepSlash);
}

// Encodes a key segment by segment, keeping empty segments and a trailing slash, since "a" and
// "a/" are different S3 keys. "/a b//c/" becomes "/a%20b//c/". A key of slashes alone gives an
// empty path, which object_path turns into the bucket's own path.
std::string key_path(std::string_view key) {
  std::string inner(backend::strip_outer_slashes(key));
  if (inner.empty()) return {};
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto slash = inner.find('/', start);
    out += '/';
    // For the last segment slash is npos, and the huge length left by the subtraction is cut by
    // substr to the rest of the string.
    out += uri_encode(std::string_view(inner).substr(start, slash - start), false);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (key.ends_with('/')) out += '/';
  return out;
}

// Produces the one query text used in both the URL and the signature. The pairs are sorted after
// encoding, because the signature scheme orders the encoded names. A part number 2 and an upload
// id "x y" give "partNumber=2&uploadId=x%20y", whatever order they came in.
std::string canonical_query(const Query& pairs) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(pairs.size());
  for (const auto& [k, v] : pairs) enc.emplace_back(uri_encode(k, true), uri_encode(v, true));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string host_of(std::string_view endpoint) {
  auto scheme = endpoint.find("://");
  std::string_view rest = scheme == std::string_view::npos ? endpoint : endpoint.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

// Returns the 32 raw bytes, not hex, because each result is the key of the next step in sign_v4.
// The string is built with a length since the bytes may include zeros.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Depends on its input alone, and returns the intermediate texts along with the signature. Header
// names must arrive in lower case, the path already encoded and the query already in canonical
// form; nothing here converts them.
Signature sign_v4(const SigningInput& in) {
  auto headers = in.headers;
  // The server rebuilds the text with headers in name order, so another order would give a
  // different hash and a rejected request.
  std::sort(headers.begin(), headers.end());
  std::string canonical_headers, signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  const std::string amz_date = format_time(in.time, "%Y%m%dT%H%M%SZ");
  // Both stamps come from the same time, so the date in the scope matches the one in the
  // x-amz-date value, even around midnight.
  const std::string date = format_time(in.time, "%Y%m%d");

  Signature s;
  // Each canonical header line already ends in a newline, and the extra one after them makes the
  // empty line the format requires before the list of signed names.
  s.canonical_request = in.method + "\n" + in.path + "\n" + in.query + "\n" + canonical_headers +
                        "\n" + signed_headers + "\n" + in.payload_hash;
  const std::string scope = date + "/" + in.region + "/s3/aws4_request";
  s.string_to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(s.canonical_request);
  // Derives the signing key by chaining date, region, service and a fixed ending, each step keyed
  // with the raw output of the one before. The order must match the scope, and the secret key
  // itself is used only in this first step.
  std::string k = hmac_sha256("AWS4" + in.secret_key, date);
  k = hmac_sha256(k, in.region);
  k = hmac_sha256(k, "s3");
  k = hmac_sha256(k, "aws4_request");
  std::string raw = hmac_sha256(k, s.string_to_sign);
  s.signature = hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + in.access_key + "/" + scope +
                    ", SignedHeaders=" + signed_headers + ", Signature=" + s.signature;
  return s;
}

// Builds a request that carries its signature but no body, condition or time-out; callers add
// those. Headers added afterwards are not covered by the signature, so they do not invalidate it.
// The path must be encoded already, because it goes unchanged into both the URL and the signed
// text. A method name that is not valid becomes GET.
http::Request sign(const S3Client& c, std::string_view method, std::string_view path,
                   const Query& query, std::string_view payload_hash, util::SystemTime now) {
  std::string m = http::valid_method(method) ? std::string(method) : "GET";
  std::string q = canonical_query(query);
  std::string url = c.endpoint + std::string(path);
  if (!query.empty()) url += "?" + q;

  SigningInput in;
  in.method = m;
  in.path = std::string(path);
  in.query = q;
  const std::string host = host_of(c.endpoint);
  const std::string amz_date = format_time(now, "%Y%m%dT%H%M%SZ");
  // These three values are signed here and sent below. Both places use the same variables, since a
  // difference in one character makes the server refuse the request.
  in.headers = {{"host", host},
                {"x-amz-content-sha256", std::string(payload_hash)},
                {"x-amz-date", amz_date}};
  in.payload_hash = std::string(payload_hash);
  in.time = now;
  in.region = c.region;
  in.access_key = c.access_key;
  in.secret_key = c.secret_key;
  Signature s = sign_v4(in);

  http::Request req{m, std::move(url)};
  req.header("host", host);
  req.header("x-amz-content-sha256", std::string(payload_hash));
  req.header("x-amz-date", amz_date);
  req.header("authorization", s.authorization);
  return req;
}

// A 2xx answer passes through with its body still unread, so the caller decides how to read or
// stream it. Any other status, redirects included, has its body read here and turned into an
// error.
Result<http::Response> check_response(http::Response answer) {
  auto status = answer.status();
  if (status >= 200 && status <= 299) return answer;
  return std::unexpected(
      backend::answer_error(Error::s3(status, backend::utf8_lossy(backend::error_body(answer))), answer));
}

// The path for requests whose body fits in memory. An empty body is left unset, but its hash is
// still signed, as the scheme asks for one on each request.
Result<http::Response> send(const S3Client& c, std::string_view method, std::string_view path,
                            const Query& query, std::string_view body) {
  http::Request req = sign(c, method, path, query, sha256_hex(body));
  if (!body.empty()) req.body = std::string(body);
  auto answer = c.client.send(std::move(req));
  if (!answer) return answer;
  return check_response(std::move(*answer));
}

// ---- listing ------------------------------------------------------------------------

Result<Page> parse_list_page(std::string_view xml) {
  // Gathers one listing page in a single pass. The end callback runs for children before their
  // parent, so current and prefix are filled first and stored when Contents or CommonPrefixes
  // closes.
  Page page;
  std::optional<Object> current;  // the Contents element being read
  bool in_prefixes = false;
  std::optional<std::string> prefix;
  auto st = XmlWalker::parse(
      xml,
      [&](const std::vector<std::string>& names) {
        const std::string& n = names.back();
        if (n == "Contents") current.emplace();
        if (n == "CommonPrefixes") {
          in_prefixes = true;
          prefix.reset();
        }
      },
      [&](const std::vector<std::string>& parents, const Element& e) {
        const std::string parent = parents.empty() ? std::string() : parents.back();
        if (e.name == "Contents") {
          // An entry without a key cannot be addressed, so it is left out. The reset keeps a
          // moved-from object from being filled again.
          if (current && !current->key.empty()) page.listing.objects.push_back(std::move(*current));
          current.reset();
        } else if (e.name == "CommonPrefixes") {
          if (prefix) page.listing.prefixes.push_back(std::move(*prefix));
          in_prefixes = false;
        } else if (parent == "Contents" && current) {
          if (e.name == "Key") current->key = e.text;
          if (e.name == "Size") current->size = parse_size(e.text);
          if (e.name == "LastModified") current->last_modified = e.text;
        } else if (parent == "CommonPrefixes" && in_prefixes && e.name == "Prefix") {
          if (!e.text.empty()) prefix = e.text;
        } else if (parents.size() == 1) {
          // Only direct children of the root describe the page itself. Anything but the exact text
          // "true" counts as the last page.
          if (e.name == "IsTruncated") page.truncated = e.text == "true";
          if (e.name == "NextContinuationToken") page.next_token = e.text;
        }
      });
  if (!st) return std::unexpected(st.error());
  return page;
}

// Follows continuation tokens until the last page and joins the pages. With delimited set, deeper
// keys are rolled up into prefixes, one per subfolder; without it, each key under the prefix comes
// back as an object.
Result<Listing> list_objects(const S3Client& c, std::string_view bucket, std::string_view prefix,
                             bool delimited) {
  Listing all;
  std::optional<std::string> token;
  std::set<std::string> used;
  const std::string path = "/" + std::string(bucket);
  for (;;) {
    Query q{{"list-type", "2"}};
    if (delimited) q.emplace_back("delimiter", "/");
    if (!prefix.empty()) q.emplace_back("prefix", std::string(prefix));
    if (token) q.emplace_back("continuation-token", *token);
    auto answer = send(c, "GET", path, q, {});
    if (!answer) return std::unexpected(answer.error());
    auto text = read_text(*answer);
    if (!text) return std::unexpected(text.error());
    auto page = parse_list_page(*text);
    if (!page) return std::unexpected(page.error());
    for (auto& o : page->listing.objects) all.objects.push_back(std::move(o));
    for (auto& p : page->listing.prefixes) all.prefixes.push_back(std::move(p));
    // Tested after each page, on objects and prefixes together, so an oversized listing stops
    // early with an error and is not held in full.
    if (auto ok = backend::check_entry_count("S3", all.objects.size() + all.prefixes.size()); !ok)
      return std::unexpected(ok.error());
    // A page that says it is truncated but names no token cannot be continued, so the listing ends
    // with what it has.
    if (!page->truncated || page->next_token.empty()) break;
    // A token seen before would page around in a circle.
    if (!used.insert(page->next_token).second) break;
    if (token && *token == page->next_token) break;
    token = std::move(page->next_token);
  }
  return all;
}

// Turns raw keys into entries with paths relative to the base. With the listing prefix
// "base/docs/" and the base "base/", the key "base/docs/a.txt" becomes the name "a.txt" and the
// path "/docs/a.txt", and the prefix "base/docs/img/" becomes the folder "img" at "/docs/img".
std::vector<Entry> members_of(const Listing& listing, std::string_view listing_prefix,
                              std::string_view base) {
  std::vector<Entry> out;
  auto relative = [&](std::string_view key) {
    return "/" + std::string(key.starts_with(base) ? key.substr(base.size()) : key);
  };
  for (const auto& o : listing.objects) {
    // A key equal to the prefix is the marker of the listed folder itself, not a member of it.
    if (!o.key.starts_with(listing_prefix) || o.key == listing_prefix) continue;
    Entry m;
    m.name = o.key.substr(listing_prefix.size());
    m.path = relative(o.key);
    m.size = o.size;
    if (!o.last_modified.empty()) m.modified = o.last_modified;
    out.push_back(std::move(m));
  }
  for (const auto& p : listing.prefixes) {
    if (!p.starts_with(listing_prefix) || p == listing_prefix) continue;
    std::string_view rest = std::string_view(p).substr(listing_prefix.size());
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // A prefix such as "base/docs//" has nothing but slashes after the listed part, so there is no
    // name to show.
    if (rest.empty()) continue;
    std::string_view whole = p;
    while (!whole.empty() && whole.back() == '/') whole.remove_suffix(1);
    Entry m;
    m.name = std::string(rest);
    m.path = relative(whole);
    m.is_dir = true;
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<Entry>> list(const S3Client& c, std::string_view bucket_text,
                                std::string_view path) {
  auto named = named_bucket(bucket_text);
  if (!named) return std::unexpected(named.error());
  const Bucket& b = *named;
  // The base ends in a slash or is empty, so the two parts join without a separator. The same
  // prefix is used for the request and for cutting the names afterwards.
  std::string prefix = b.base + backend::s3_prefix(path);
  auto listing = list_objects(c, b.name, prefix, true);
  if (!listing) return std::unexpected(listing.error());
  return members_of(*listing, prefix, b.base);
}

// ---- objects --------------------------------------------------------------------------

Result<void> put_object(const S3Client& c, std::string_view bucket, std::string_view key,
                        std::string_view body) {
  auto answer = send(c, "PUT", object_path(bucket, key), {}, body);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<void> put_folder_marker(const S3Client& c, std::string_view bucket, std::string_view key,
                               std::string_view body) {
  return put_object(c, bucket, key, body);
}

// S3 answers the deletion of a key that does not exist with success, so deleting twice is not an
// error there.
Result<void> delete_object(const S3Client& c, std::string_view bucket, std::string_view key) {
  auto answer = send(c, "DELETE", object_path(bucket, key), {}, {});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

// Position i in etags becomes part number i + 1, so the list must be complete and in upload order.
std::string complete_xml(const std::vector<std::string>& etags) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (std::size_t i = 0; i < etags.size(); ++i) {
    out += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
           xml_escape(etags[i]) + "</ETag></Part>";
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

// Picks a part size that keeps the upload within kMaxParts parts. The share per part is rounded
// up, then raised to whole MiB: 2,500,000 bytes becomes (2,500,000 + 1,048,575) / 1,048,576 = 3
// MiB, or 3,145,728 bytes. Rounding only upwards means the number of parts cannot grow past the
// limit.
std::uint64_t part_size(std::uint64_t size) {
  constexpr std::uint64_t kMiB = 1ull << 20;
  // Rounds up by testing the remainder, which avoids an addition to size that could overflow.
  std::uint64_t per_part = size / kMaxParts + (size % kMaxParts ? 1 : 0);
  per_part = (per_part + kMiB - 1) / kMiB * kMiB;
  // Small shares are lifted to the minimum, so most sizes simply get kMinPartSize-sized parts
  // until the part limit starts to matter.
  return std::max(per_part, kMinPartSize);
}

Result<void> upload_file(const S3Client& c, std::string_view bucket, std::string_view key,
                         const std::string& local_path, backend::Existing existing) {
  auto source = backend::local_source(local_path);
  if (!source) return std::unexpected(source.error());
  // A file of exactly kSinglePutMax bytes still goes in one PUT, and so does an empty file, which
  // would have no parts to complete.
  if (source->length <= kSinglePutMax) {
    auto answer = put_file_range(c, object_path(bucket, key), {}, *source, existing);
    if (!answer) return std::unexpected(backend::taken_as_exists(std::move(answer.error()), existing, 412));
    return {};
  }
  return multipart_upload(c, bucket, key, *source, existing);
}

// ---- storage operations -------------------------------------------------------------

namespace {
// Strips only leading slashes. A trailing one stays in the key, and remove uses it to recognise a
// folder. The base "photos/" with "/a/b.txt" gives "photos/a/b.txt".
std::string object_key(const Bucket& b, std::string_view path) {
  return b.base + std::string(backend::strip_leading_slashes(path));
}
}  // namespace

Result<std::uint64_t> download(const S3Client& c, std::string_view bucket_text,
                               std::string_view path, const std::string& local_path,
                               const backend::DownloadOptions& options) {
  auto named = named_bucket(bucket_text);
  if (!named) return std::unexpected(named.error());
  const Bucket& b = *named;
  // Signed directly, not through send, so that a Range header can be added and the transfer can
  // run on the shared client.
  http::Request req = sign(c, "GET", object_path(b.name, object_key(b, path)), {}, kEmptySha256);
  // Range is not a signed header: it goes out as it is.
  if (options.range) req.header("Range", backend::range_header(*options.range));
  auto answer = backend::send_with_timeout(backend::shared_client(), std::move(req));
  if (!answer) return std::unexpected(answer.error());
  // Checked before anything is streamed, so an error reply's text does not end up in the local
  // file.
  auto checked = check_response(std::move(*answer));
  if (!checked) return std::unexpected(checked.error());
  return backend::stream_to_file(*checked, local_path, options);
}

// Answers in two steps: a HEAD for an object with exactly this key, and if there is none, a
// listing to see whether anything lies below it as a folder. The start folder itself gives a 404
// error without a request.
Result<Entry> stat(const S3Client& c, std::string_view bucket_text, std::string_view path) {
  auto named = named_bucket(bucket_text);
  if (!named) return std::unexpected(named.error());
  const Bucket& b = *named;
  const std::string_view inner = backend::strip_outer_slashes(path);
  if (inner.empty()) return std::unexpected(Error::s3(404, ""));
  const std::string key = b.base + std::string(inner);
  Entry e;
  e.path = "/" + std::string(inner);
  // The path begins with a slash, so rfind finds one: "/a/b.txt" gives "b.txt", and "/a" gives
  // "a".
  e.name = e.path.substr(e.path.rfind('/') + 1);
  // A listing shows the object before a folder of the same name; so does this.
  auto head = send(c, "HEAD", object_path(b.name, key), {}, {});
  if (head) {
    if (auto n = head->content_length()) e.size = *n;
    if (auto when = head->header("last-modified")) {
      auto rfc3339 = http_date::rfc2822_to_rfc3339(*when);
      // A date that cannot be converted is kept as the server wrote it.
      e.modified = rfc3339 ? *rfc3339 : std::string(*when);
    }
    return e;
  }
  // Only a missing object leads on to the folder test; a refused sign-in or a failed connection
  // says nothing about what exists and is returned as it is.
  if (head.error().kind != Error::Kind::NotFound) return std::unexpected(head.error());
  // One key is enough to prove the folder exists. The slash after the key matters: without it
  // "doc" would be found because of "docs/a.txt".
  Query q{{"list-type", "2"}, {"delimiter", "/"}, {"max-keys", "1"}, {"prefix", key + "/"}};
  auto answer = send(c, "GET", "/" + b.name, q, {});
  if (!answer) return std::unexpected(answer.error());
  auto text = read_text(*answer);
  if (!text) return std::unexpected(text.error());
  auto page = parse_list_page(*text);
  if (!page) return std::unexpected(page.error());
  if (page->listing.objects.empty() && page->listing.prefixes.empty())
    return std::unexpected(Error::s3(404, ""));
  e.is_dir = true;
  return e;
}

Result<void> upload(const S3Client& c, std::string_view bucket_text, std::string_view path,
                    const std::string& local_path, backend::Existing existing) {
  auto named = named_bucket(bucket_text);
  if (!named) return std::unexpected(named.error());
  const Bucket& b = *named;
  return upload_file(c, b.name, object_key(b, path), local_path, existing);
}

Result<std::string> read(const S3Client& c, std::string_view bucket_text, std::string_view path,
                         std::optional<std::uint64_t> cap) {
  auto named = named_bucket(bucket_text);
  if (!named) return std::unexpected(named.error());
  const Bucket& b = *named;
  auto answer = send(c, "GET", object_path(b.name, object_key(b, path)), {}, {});
  if (!answer) return std::unexpected(answer.error());
  return backend::read_body(*answer, cap);
}

Result<void> write(const S3Client& c, std::string_view bucket_text, std::string_view path,
                   std::string_view bytes) {
  auto named = named_bucket(bucket_text);
  if (!named) return std::unexpected(named.error());
  const Bucket& b = *named;
  return put_object(c, b.name, object_key(b, path), bytes);
}

Result<void> mkdir(const S3Client& c, std::string_view bucket_text, std::string_view path) {
  auto named = named_bucket(bucket_text);
  if (!named) return std::unexpected(named.error());
  const Bucket& b = *named;
  std::string folder(backend::strip_outer_slashes(path));
  // The start folder: a marker there would be the bucket root ("PUT /bucket"
  // creates a bucket) or the start folder's own marker; neither is asked for.
  if (folder.empty()) return {};
  // S3 has no folders, so an empty object whose key ends in a slash stands for one. "/a/b/" with
  // an empty base is stored as "a/b/".
  return put_folder_marker(c, b.name, b.base + folder + "/", {});
}

// Deletes one object, or for a folder each key under its prefix. Folder deletion is not atomic:
// after a failure, the keys already removed stay removed.
Result<void> remove(const S3Client& c, std::string_view bucket_text, std::string_view path,
                    bool is_dir) {
  // Checked first, since the start folder's prefix would cover the whole connection.
  if (backend::names_start_folder(path)) return std::unexpected(backend::start_folder_refusal());
  auto named = named_bucket(bucket_text);
  if (!named) return std::unexpected(named.error());
  const Bucket& b = *named;
  std::string key = object_key(b, path);
  // A path ending in a slash is treated as a folder even when is_dir is false.
  if (!is_dir && !key.ends_with('/')) return delete_object(c, b.name, key);

  // Leaves exactly one slash at the end, so that removing "doc" takes "doc/a.txt" but not
  // "docs/a.txt".
  std::string prefix = key;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  // Without a delimiter the keys of all depths come back in one list, the folder's own marker
  // among them.
  auto listing = list_objects(c, b.name, prefix, false);
  if (!listing) return std::unexpected(listing.error());
  const auto& objects = listing->objects;
  if (objects.empty()) return {};

  // Up to kDeletesInFlight workers take keys in listing order; the first
  // failure stops new deletions and is the result.
  std::atomic<std::size_t> next{0};
  // Tested before a worker takes a key, so deletions already under way still finish after a
  // failure elsewhere.
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<Error> first_error;
  auto worker = [&] {
    for (;;) {
      if (failed.load()) return;
      // The atomic step gives each worker a different index, so no key is taken twice. The index
      // may run past the end, which is how workers learn that the list is used up.
      std::size_t i = next.fetch_add(1);
      if (i >= objects.size()) return;
      auto r = delete_object(c, b.name, objects[i].key);
      if (!r) {
        std::lock_guard lock(mu);
        // Several workers can fail at almost the same time; the lock and this test keep the first
        // error recorded.
        if (!first_error) first_error = r.error();
        failed.store(true);
        return;
      }
    }
  };
  std::size_t workers = std::min(kDeletesInFlight, objects.size());
  {
    // The inner scope makes the jthreads join before first_error is read, so that read needs no
    // lock. The pool is also gone before the variables its workers refer to.
    std::vector<std::jthread> pool;
    // Starts at 1 because the calling thread is a worker too: three keys need at most two extra
    // threads, and a single key needs none.
    for (std::size_t i = 1; i < workers; ++i) pool.emplace_back(worker);
    worker();
  }
  if (first_error) return std::unexpected(*first_error);
  return {};
}

// Returns the XML reply as it came, without parsing it.
Result<std::string> list_buckets(const S3Client& c) {
  auto answer = send(c, "GET", "/", {}, {});
  if (!answer) return std::unexpected(answer.error());
  return read_text(*answer);
}

// Tests a connection by listing its start folder, which exercises the endpoint, the keys and the
// bucket together. The result counts direct members, files and folders alike, and an empty folder
// gives 0, not an error.
Result<std::uint32_t> probe(const S3Client& c, std::string_view bucket_text) {
  auto members = list(c, bucket_text, "/");
  if (!members) return std::unexpected(members.error());
  return static_cast<std::uint32_t>(members->size());
}

}  // namespace vellora::s3
