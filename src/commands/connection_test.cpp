// Testing an unsaved connection record and listing the buckets (or
// containers) it could start in. Nothing is written either way.
#include "src/commands/bodies.h"

#include <algorithm>
#include <variant>

#include "src/base/xml.h"
#include "src/config/secrets.h"
#include "src/storage/backend.h"
#include "src/storage/mega/operations.h"
#include "src/storage/swift/listing.h"

namespace vellora::commands {

namespace {

// The two arguments stay separate because build_backend takes the record and the secret apart.
struct Unsaved {
  Connection conn;
  std::string secret;
};

// Stops at the first failure, in the order record, secret, id, so the caller sees one message. The
// secret is required here, whereas cmd_save_connection lets it be absent.
std::expected<Unsaved, std::string> unsaved_args(const Args& args) {
  auto conn = args.connection("conn");
  if (!conn) return std::unexpected(conn.error());
  auto secret = args.text("secret");
  if (!secret) return std::unexpected(secret.error());
  if (auto refused = id_refusal(conn->id)) return std::unexpected(*refused);
  return Unsaved{std::move(*conn), std::move(*secret)};
}

// Tries the backend alternatives one after another; a type without a branch ends in
// not_implemented. S3 and Swift names keep the order they arrive in, while the pCloud and MEGA
// lists are sorted here.
Result<std::vector<std::string>> bucket_names(const Backend& backend) {
  if (const auto* s3b = std::get_if<S3Backend>(&backend)) {
    auto document = s3::list_buckets(s3b->client);
    if (!document) return std::unexpected(document.error());
    auto buckets = parse_bucket_list(*document);
    if (!buckets) return std::unexpected(buckets.error());
    std::vector<std::string> names;
    for (auto& b : *buckets) names.push_back(std::move(b.name));
    return names;
  }
  if (const auto* sw = std::get_if<swift::SwiftClient>(&backend)) return swift::list_buckets(*sw);
  if (const auto* pc = std::get_if<pcloud::PcloudClient>(&backend)) {
    auto names = pcloud::list_buckets(*pc);
    // Sorts only a list that arrived: a failed result has no value to dereference and is returned
    // as it is.
    if (names) std::sort(names->begin(), names->end());
    return names;
  }
  if (const auto* m = std::get_if<mega::MegaClient>(&backend)) {
    auto names = mega::list_buckets(*m);
    if (names) std::sort(names->begin(), names->end());
    return names;
  }
  return std::unexpected(Error::not_implemented());
}

}  // namespace

// Picks elements by name, not by their place in the document. A Bucket with an empty Name is
// skipped, so one named "a" followed by a nameless one yields just "a". A document that does not
// parse is an error, but one without buckets gives an empty list.
Result<std::vector<BucketInfo>> parse_bucket_list(std::string_view document) {
  auto root = xml::parse(document);
  if (!root) return std::unexpected(root.error());
  std::vector<BucketInfo> out;
  auto take = [&](const xml::Element& e) {
    if (!e.is("Bucket")) return;
    BucketInfo info{std::string(e.child_text("Name")), std::nullopt};
    if (info.name.empty()) return;
    // The date is kept as the text the server sent, and stays unset when the element is missing.
    if (const auto* date = e.child("CreationDate")) info.creation_date = date->text;
    out.push_back(std::move(info));
  };
  take(*root);
  root->visit(take);
  return out;
}

Answer cmd_test_connection(const Args& args, const Call&) {
  auto in = unsaved_args(args);
  if (!in) return fail(in.error());
  const Connection conn = config::hydrate_client_secret(std::move(in->conn));
  const Backend backend = backend::build_backend(conn, in->secret);
  auto count = backend::probe_root(backend);
  if (!count) return fail(count.error().fmt());
  // The count goes back as a bare JSON number: 3 entries give 3, without quotes.
  return std::to_string(*count);
}

Answer cmd_list_buckets(const Args& args, const Call&) {
  auto in = unsaved_args(args);
  if (!in) return fail(in.error());
  const Backend backend = backend::build_backend(in->conn, in->secret);
  auto names = bucket_names(backend);
  if (!names) return fail(names.error().fmt());
  return string_array(*names);
}

}  // namespace vellora::commands
