#include "src/storage/swift/keystone.h"

#include <nlohmann/json.hpp>

#include "src/base/text.h"
#include "src/storage/http_helpers.h"
#include "src/storage/swift/requests.h"

namespace vellora::swift {
namespace {

using nlohmann::json;

Error catalog_error() { return Error::api(std::string(kProvider), 0, std::string(kNoEndpoint)); }

// The text of a member, or "" when the value is no object, the member is
// missing or it is not a text.
std::string member_text(const json& value, const char* name) {
  if (!value.is_object()) return {};
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool names_swift(const json& service) {
  auto it = service.find("name");
  if (it == service.end() || !it->is_string()) return false;
  return text::to_lower(it->get<std::string>()).find("swift") != std::string::npos;
}

}  // namespace

std::string keystone_body(const SwiftClient& c) {
  // nlohmann::json keeps members in a std::map: dumped in byte order.
  json user = {{"name", c.user}, {"password", c.password}};
  if (!c.user_domain.empty()) user["domain"] = {{"name", c.user_domain}};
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

std::optional<std::size_t> pick_endpoint(const json& endpoints, bool region_must_match,
                                         std::string_view region) {
  if (!endpoints.is_array()) return std::nullopt;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const json& e = endpoints[i];
    std::string interface = member_text(e, "interface");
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
  const json* services = nullptr;
  if (doc->is_object()) {
    auto token = doc->find("token");
    if (token != doc->end() && token->is_object()) {
      // Keystone v3 sends the services as the "catalog" array itself; an
      // object holding them as "services" is taken too.
      auto catalog = token->find("catalog");
      if (catalog != token->end() && catalog->is_array()) {
        services = &*catalog;
      } else if (catalog != token->end() && catalog->is_object()) {
        auto s = catalog->find("services");
        if (s != catalog->end()) services = &*s;
      }
    }
  }
  if (!services || !services->is_array()) return std::unexpected(catalog_error());

  for (const json& service : *services) {
    if (!service.is_object() || service.empty()) continue;
    if (member_text(service, "type") != "object-store" && !names_swift(service)) continue;
    auto endpoints = service.find("endpoints");
    if (endpoints == service.end() || !endpoints->is_array()) return std::unexpected(catalog_error());
    auto at = pick_endpoint(*endpoints, true, region);
    if (!at) at = pick_endpoint(*endpoints, false, region);
    if (!at) continue;
    const json& chosen = (*endpoints)[*at];
    if (!chosen.is_object() || chosen.empty()) return std::unexpected(catalog_error());
    auto url = chosen.find("url");
    if (url == chosen.end() || !url->is_string()) return std::unexpected(catalog_error());
    std::string out = url->get<std::string>();
    while (out.ends_with('/')) out.pop_back();
    return out;
  }
  return std::unexpected(catalog_error());
}

std::optional<std::string> usable_token(std::optional<std::string_view> header) {
  if (!header || !backend::visible_ascii(*header)) return std::nullopt;
  return std::string(*header);
}

Result<void> authenticate(const SwiftClient& c) {
  if (c.token->get() && c.storage_url->get()) return {};

  http::Request req("POST", c.keystone_url + "/v3/auth/tokens");
  req.header("Content-Type", "application/json");
  req.body = keystone_body(c);
  auto answer = c.http_client.send(std::move(req));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status() < 200 || answer->status() > 299) return std::unexpected(status_error(*answer));

  auto token = usable_token(answer->header("x-subject-token"));
  auto body = answer->read_all();
  if (!body) return std::unexpected(body.error());
  auto url = catalog_url(*body, c.region);
  if (!url) return std::unexpected(url.error());
  c.token->set(std::move(token));
  c.storage_url->set(std::move(*url));
  return {};
}

}  // namespace vellora::swift
