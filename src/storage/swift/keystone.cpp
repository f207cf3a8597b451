/*
 * Signs a Swift client in with a password and finds the URL its objects live under. authenticate
 * posts the body from keystone_body, takes the token from a header of the answer and the URL from
 * the catalog in its body. catalog_url walks the services and asks pick_endpoint up to twice for a
 * candidate, first bound to the region and then without it. Token and URL are stored together at
 * the very end, so a sign-in that fails leaves the earlier values alone.
 */
#include "src/storage/swift/keystone.h"

#include <nlohmann/json.hpp>

#include "src/base/text.h"
#include "src/storage/http_helpers.h"
#include "src/storage/swift/requests.h"

namespace vellora::swift {
namespace {

using nlohmann::json;
using Value = vellora::json::Value;

// Status 0 tells that the HTTP exchange itself went through and the catalog's content was the
// trouble.
Error catalog_error() { return Error::api(std::string(kProvider), 0, std::string(kNoEndpoint)); }

// The text of a member, or "" when the value is no object, the member is
// missing or it is not a text.
std::string member_text(const Value& value, const char* name) {
  const Value* member = value.find(name);
  return member && member->string() ? *member->string() : std::string();
}

// A second chance for services of another type: the match ignores case and position, so
// "My-Swift-Store" counts.
bool names_swift(const Value& service) {
  const Value* name = service.find("name");
  return name && name->string() && text::to_lower(*name->string()).find("swift") != std::string::npos;
}

// A value that is no object counts as empty too, so callers need no separate type check.
bool empty_object(const Value& value) { return !value.object() || value.object()->empty(); }

}  // namespace

std::string keystone_body(const SwiftClient& c) {
  // nlohmann::json keeps members in a std::map: dumped in byte order.
  json user = {{"name", c.user}, {"password", c.password}};
  // The double braces matter: a list of name and value pairs becomes a JSON object, while a single
  // pair of braces would give a two-element array.
  if (!c.user_domain.empty()) user["domain"] = {{"name", c.user_domain}};
  // Starts as an explicit object, so that a client without project and domain sends {} and not
  // null.
  json project = json::object();
  if (!c.project.empty()) project["name"] = c.project;
  if (!c.project_domain.empty()) project["domain"] = {{"name", c.project_domain}};
  json body = {{"auth",
                {{"identity", {{"methods", json::array({"password"})}, {"password", {{"user", user}}}}},
                 {"scope", {{"project", project}}}}}};
  // Invalid UTF-8 in a typed value is replaced rather than thrown on; the
  // server then refuses the sign-in.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::size_t> pick_endpoint(const Value& endpoints, bool region_must_match,
                                         std::string_view region) {
  if (!endpoints.array()) return std::nullopt;
  for (std::size_t i = 0; i < endpoints.array()->size(); ++i) {
    const Value& e = (*endpoints.array())[i];
    std::string interface = member_text(e, "interface");
    // A missing interface passes as public; "internal" or "admin" entries are skipped.
    if (!interface.empty() && interface != "public") continue;
    if (region_must_match) {
      std::string r = member_text(e, "region");
      if (!r.empty() && r != region) continue;
    }
    return i;
  }
  return std::nullopt;
}

Result<std::string> catalog_url(std::string_view body, std::string_view region) {
  auto doc = parse_json(body);
  if (!doc) return std::unexpected(doc.error());
  const Value* services = nullptr;
  if (const Value* token = doc->find("token")) {
    // Keystone v3 sends the services as the "catalog" array itself; an
    // object holding them as "services" is taken too.
    if (const Value* catalog = token->find("catalog"); catalog && catalog->array())
      services = catalog;
    else if (catalog)
      services = catalog->find("services");
  }
  if (!services || !services->array()) return std::unexpected(catalog_error());

  for (const Value& service : *services->array()) {
    if (empty_object(service)) continue;
    if (member_text(service, "type") != "object-store" && !names_swift(service)) continue;
    const Value* endpoints = service.find("endpoints");
    // A matching service without an endpoint list ends the search with an error, whereas one whose
    // endpoints are all unusable only passes the turn to the next service.
    if (!endpoints || !endpoints->array()) return std::unexpected(catalog_error());
    auto at = pick_endpoint(*endpoints, true, region);
    // With endpoints internal/east, public/west and public/east, region "east" picks index 2 in
    // the first pass. Region "north" finds nothing there, and this second pass takes index 1.
    if (!at) at = pick_endpoint(*endpoints, false, region);
    if (!at) continue;
    const Value& chosen = (*endpoints->array())[*at];
    // pick_endpoint can return an entry that is not an object, because such an entry has neither
    // interface nor region to fail on.
    if (empty_object(chosen)) return std::unexpected(catalog_error());
    const Value* url = chosen.find("url");
    if (!url || !url->string()) return std::unexpected(catalog_error());
    std::string out = *url->string();
    while (out.ends_with('/')) out.pop_back();
    return out;
  }
  return std::unexpected(catalog_error());
}

std::optional<std::string> usable_token(std::optional<std::string_view> header) {
  // An absent or unusable header gives nullopt, which authenticate hands to the token state as it
  // is rather than report an error.
  if (!header || !backend::visible_ascii(*header)) return std::nullopt;
  return std::string(*header);
}

Result<void> authenticate(const SwiftClient& c) {
  // Both values are needed; if just one is set, the sign-in runs and replaces the pair.
  if (c.token->get() && c.storage_url->get()) return {};

  http::Request req("POST", c.keystone_url + "/v3/auth/tokens");
  req.header("Content-Type", "application/json");
  req.body = keystone_body(c);
  auto answer = c.http_client.send(std::move(req));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status() < 200 || answer->status() > 299) return std::unexpected(status_error(*answer));

  auto token = usable_token(answer->header("x-subject-token"));
  auto body = answer->read_all(http::kMaxAnswerBody);
  if (!body) return std::unexpected(body.error());
  auto url = catalog_url(*body, c.region);
  if (!url) return std::unexpected(url.error());
  c.token->set(std::move(token));
  c.storage_url->set(std::move(*url));
  return {};
}

}  // namespace vellora::swift
