#include "src/config/connection.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "src/config/json_reader.h"

namespace vellora {

std::string_view conn_type_name(ConnType t) { return kConnTypeNames[static_cast<std::size_t>(t)]; }

std::string unknown_variant_error(std::string_view name) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < kConnTypeNames.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(kConnTypeNames[i]) + "`";
  }
  return out;
}

std::expected<ConnType, std::string> conn_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kConnTypeNames.size(); ++i)
    if (kConnTypeNames[i] == name) return static_cast<ConnType>(i);
  return std::unexpected(unknown_variant_error(name));
}

bool is_oauth_kind(ConnType t) {
  return t == ConnType::Dropbox || t == ConnType::Onedrive || t == ConnType::GoogleDrive ||
         t == ConnType::Box;
}

std::vector<std::string> functional_types() {
  return {kConnTypeNames.begin(), kConnTypeNames.end()};
}

std::string Connection::field(std::string_view key) const {
  auto it = fields.find(std::string(key));
  return it == fields.end() ? std::string() : it->second;
}

std::string Connection::serialize() const { return to_json().dump(); }

nlohmann::ordered_json Connection::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["type"] = std::string(conn_type_name(type));
  j["endpoint"] = endpoint;
  j["region"] = region;
  j["access_key"] = access_key;
  j["bucket"] = bucket;
  // The map has no order of its own; sorted keys keep the files stable.
  std::vector<std::pair<std::string, std::string>> sorted(fields.begin(), fields.end());
  std::sort(sorted.begin(), sorted.end());
  auto f = nlohmann::ordered_json::object();
  for (auto& [k, v] : sorted) f[k] = v;
  j["fields"] = std::move(f);
  if (!updated_at.empty()) j["updated_at"] = updated_at;
  if (!secret_updated_at.empty()) j["secret_updated_at"] = secret_updated_at;
  return j;
}

std::expected<Connection, std::string> Connection::deserialize(std::string_view json,
                                                               bool with_position) {
  return json::read_connection(json, with_position);
}

}  // namespace vellora
