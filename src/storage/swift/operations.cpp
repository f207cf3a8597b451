#include "src/storage/swift/operations.h"

#include <charconv>

#include "src/storage/http_helpers.h"
#include "src/storage/paths.h"
#include "src/storage/swift/keystone.h"
#include "src/storage/swift/large_objects.h"
#include "src/storage/swift/listing.h"
#include "src/storage/swift/requests.h"

namespace vellora::swift {
namespace {

using json::Value;

// Used when /info names bulk deletion without its limit.
constexpr std::uint64_t kFallbackBulkLimit = 1000;

struct Target {
  std::string container;
  std::string object;
  std::string path;  // encoded request path
};

// The object a file operation works on. A path that names a container (or
// the account) has no object: Swift would take a PUT there for a container
// creation and a GET for its listing, so nothing is sent.
Result<Target> file_target(const SwiftClient& c, std::string_view path, bool writing) {
  auto [container, object] = split_path(c.container, path);
  if (container.empty() || object.empty()) {
    std::string shown = "/" + std::string(backend::strip_leading_slashes(path));
    if (writing)
      return std::unexpected(Error::other(
          shown + ": files can only be stored inside a container", Error::Kind::Forbidden));
    return std::unexpected(
        Error::other(shown + ": a container, not a file", Error::Kind::NotFound));
  }
  std::string request_path = encode_object(container) + encode_object(object);
  return Target{std::move(container), std::move(object), std::move(request_path)};
}

bool is_status(const Error& e, std::uint16_t status) {
  return e.form == Error::Form::Api && e.status == status;
}

// A deletion's answer: its text, and the text read as JSON.
struct DeleteAnswer {
  std::string text;
  Value doc;
};

Result<DeleteAnswer> read_delete_answer(http::Response& answer) {
  auto text = answer.read_all(http::kMaxAnswerBody);
  if (!text) return std::unexpected(text.error());
  auto doc = parse_json(*text);
  if (!doc) return std::unexpected(doc.error());
  return DeleteAnswer{std::move(*text), std::move(*doc)};
}

Result<void> delete_large_object(const SwiftClient& c, const std::string& path) {
  auto answer = send(c, "DELETE", path + "?multipart-manifest=delete",
                     {{"Accept", "application/json"}}, std::monostate{});
  if (!answer) return std::unexpected(answer.error());
  auto body = read_delete_answer(*answer);
  if (!body) return std::unexpected(body.error());
  return check_bulk_delete(body->doc, body->text);
}

std::optional<std::uint64_t> fetch_bulk_limit(const SwiftClient& c) {
  auto url = c.storage_url->get();
  if (!url) return std::nullopt;
  auto answer = c.http_client.send(http::Request("GET", info_url(*url)));
  if (!answer || answer->status() != 200) return std::nullopt;
  auto body = read_json(*answer);
  if (!body) return std::nullopt;
  return bulk_delete_limit(*body);
}

// Deletes the named objects of one container: through bulk deletion in
// batches the cluster accepts, or one by one where it offers none. An
// object already gone counts as deleted.
Result<void> delete_objects(const SwiftClient& c, std::string_view container,
                            const std::vector<std::string>& names) {
  if (names.empty()) return {};
  auto limit = fetch_bulk_limit(c);
  if (!limit) {
    for (const auto& name : names) {
      auto done = request(c, "DELETE", exact_path(container, name));
      if (!done && !is_status(done.error(), 404)) return std::unexpected(done.error());
    }
    return {};
  }
  for (std::size_t start = 0; start < names.size(); start += *limit) {
    std::string lines;
    for (std::size_t i = start; i < names.size() && i < start + *limit; ++i) {
      if (!lines.empty()) lines += '\n';
      lines += exact_path(container, names[i]);
    }
    for (int attempt = 0;; ++attempt) {
      auto answer = send(c, "POST", "?bulk-delete", {{"Accept", "application/json"}},
                         BytesBody{lines, "text/plain"});
      if (!answer) return std::unexpected(answer.error());
      auto body = read_delete_answer(*answer);
      if (!body) return std::unexpected(body.error());
      auto ok = check_bulk_delete(body->doc, body->text);
      if (ok) break;
      // The token is checked again for every name; one that expired during
      // a long batch is renewed once and the batch sent again (names gone
      // by then count as not found).
      if (attempt > 0 || !refused_for_token(body->doc)) return ok;
      c.token->set(std::nullopt);
      if (auto signed_in = authenticate(c); !signed_in) return std::unexpected(signed_in.error());
    }
  }
  return {};
}

// Every object whose name begins with the prefix, at any depth: large
// objects with their segments, the rest in bulk.
Result<void> delete_tree(const SwiftClient& c, std::string_view container, std::string_view prefix) {
  auto listing = list_all(c, container, prefix, false);
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::string> plain;
  for (const auto& item : listing->items) {
    if (!item.name.starts_with(prefix)) continue;
    if (item.slo) {
      auto done = delete_large_object(c, exact_path(container, item.name));
      if (!done && !is_status(done.error(), 404)) return done;
    } else {
      plain.push_back(item.name);
    }
  }
  return delete_objects(c, container, plain);
}

}  // namespace

Result<std::string> read(const SwiftClient& c, std::string_view path,
                         std::optional<std::uint64_t> cap) {
  auto target = file_target(c, path, false);
  if (!target) return std::unexpected(target.error());
  auto answer = request(c, "GET", target->path);
  if (!answer) return std::unexpected(answer.error());
  return backend::read_body(*answer, cap);
}

Result<void> write(const SwiftClient& c, std::string_view path, std::string_view bytes) {
  auto target = file_target(c, path, true);
  if (!target) return std::unexpected(target.error());
  auto answer = request(c, "PUT", target->path, bytes);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<void> download(const SwiftClient& c, std::string_view path, const std::string& local_path) {
  auto count = fetch(c, path, local_path, {});
  if (!count) return std::unexpected(count.error());
  return {};
}

Result<std::uint64_t> fetch(const SwiftClient& c, std::string_view path, const std::string& local_path,
                            const backend::DownloadOptions& options) {
  auto target = file_target(c, path, false);
  if (!target) return std::unexpected(target.error());
  HeaderList headers;
  if (options.range) headers.emplace_back("Range", backend::range_header(*options.range));
  auto answer = send(c, "GET", target->path, headers, std::monostate{});
  if (!answer) return std::unexpected(answer.error());
  return backend::stream_to_file(*answer, local_path, options);
}

Result<void> upload(const SwiftClient& c, std::string_view path, const std::string& local_path,
                    backend::Existing existing) {
  auto target = file_target(c, path, true);
  if (!target) return std::unexpected(target.error());
  return upload_file(c, target->container, target->object, local_path, existing);
}

Result<void> mkdir(const SwiftClient& c, std::string_view path) {
  std::string_view rest = backend::strip_leading_slashes(path);
  if (rest.empty()) return {};
  auto [container, object] = split_path(c.container, path);
  while (object.ends_with('/')) object.pop_back();
  // An empty name makes the marker "/", which encodes to nothing: the PUT
  // then goes to the container and creates it.
  auto answer = request(c, "PUT", encode_object(container) + encode_object(object + "/"), "");
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<void> remove(const SwiftClient& c, std::string_view path, bool is_dir) {
  if (backend::strip_leading_slashes(path).empty())
    return std::unexpected(
        Error::other("won't delete the folder the connection opens at", Error::Kind::Forbidden));
  auto [container, object] = split_path(c.container, path);

  if (object.empty() && is_dir) {
    // A container deleted as a folder: emptied, then removed, and its segment
    // container with it when nothing else is left there. A file deletion of
    // the same path goes on below and removes only an empty container.
    if (auto emptied = delete_tree(c, container, ""); !emptied) return emptied;
    auto removed = request(c, "DELETE", encode_object(container));
    if (!removed) return std::unexpected(removed.error());
    (void)request(c, "DELETE", encode_object(container + "_segments"));
    return {};
  }
  if (is_dir || object.ends_with('/')) {
    while (object.ends_with('/')) object.pop_back();
    return delete_tree(c, container, object + "/");
  }

  const std::string object_path = encode_object(container) + encode_object(object);
  auto head = send(c, "HEAD", object_path, {}, std::monostate{});
  if (!head) return std::unexpected(head.error());
  if (is_static_large_object(head->header("x-static-large-object")))
    return delete_large_object(c, object_path);
  auto deleted = request(c, "DELETE", object_path);
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

Result<void> check_bulk_delete(const Value& answer, std::string_view text) {
  std::string status;
  bool errors = false;
  if (auto s = answer.find("Response Status"); s && s->string()) status = *s->string();
  if (auto e = answer.find("Errors"))
    errors = !(e->is_null() || (e->array() && e->array()->empty()));
  if (status.starts_with('2') && !errors) return {};
  std::string_view number = std::string_view(status).substr(0, status.find(' '));
  if (number.starts_with('+')) number.remove_prefix(1);
  std::uint16_t code = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), code);
  if (ec != std::errc() || end != number.data() + number.size()) code = 0;
  return std::unexpected(Error::api(std::string(kProvider), code, std::string(text)));
}

bool refused_for_token(const Value& answer) {
  if (auto status = answer.find("Response Status");
      status && status->string() && status->string()->starts_with("401"))
    return true;
  auto errors = answer.find("Errors");
  if (!errors || !errors->array()) return false;
  for (const auto& e : *errors->array()) {
    // [name, status] pairs.
    const auto* pair = e.array();
    if (pair && pair->size() >= 2 && (*pair)[1].string() && (*pair)[1].string()->starts_with("401"))
      return true;
  }
  return false;
}

std::optional<std::uint64_t> bulk_delete_limit(const Value& info) {
  auto bulk = info.find("bulk_delete");
  if (!bulk || !bulk->is_object()) return std::nullopt;
  if (auto max = bulk->find("max_deletes_per_request"); max && max->u64().value_or(0) > 0)
    return *max->u64();
  return kFallbackBulkLimit;
}

std::string info_url(std::string_view storage_url) {
  auto scheme = storage_url.find("://");
  std::size_t path_start = storage_url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  if (path_start == std::string_view::npos) return std::string(storage_url) + "/info";
  std::string_view root = storage_url;
  for (int piece = 0; piece < 2; ++piece) {
    auto slash = root.rfind('/');
    if (slash == std::string_view::npos || slash < path_start) break;
    root = root.substr(0, slash);
  }
  return std::string(root) + "/info";
}

}  // namespace vellora::swift
