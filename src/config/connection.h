// The saved description of one storage account and the provider kinds.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/base/json.h"

namespace vellora {

enum class ConnType : std::uint8_t {
  S3 = 0,
  Webdav = 1,
  Dropbox = 2,
  Onedrive = 3,
  GoogleDrive = 4,
  Box = 5,
  MEGA = 6,
  Backblaze = 7,
  OpenStack = 8,
  Ftp = 9,
  Sftp = 10,
  Pcloud = 11,
};

inline constexpr std::array<std::string_view, 12> kConnTypeNames{
    "s3",        "webdav",    "dropbox", "onedrive", "googledrive", "box",
    "mega",      "backblaze", "openstack", "ftp",    "sftp",        "pcloud"};

std::string_view conn_type_name(ConnType t);
// Exact, case-sensitive; the unknown-variant error text otherwise.
std::expected<ConnType, std::string> conn_type_from_name(std::string_view name);
// "unknown variant `{name}`, expected one of `s3`, ..."
std::string unknown_variant_error(std::string_view name);
bool is_oauth_kind(ConnType t);

// The answer of the command functional_types: the twelve names in tag order.
std::vector<std::string> functional_types();

struct Connection {
  std::string id;
  std::string name;
  ConnType type = ConnType::S3;
  std::string endpoint;
  std::string region;
  std::string access_key;
  std::string bucket = "/";
  std::unordered_map<std::string, std::string> fields;
  std::string updated_at;
  std::string secret_updated_at;

  // A copy of fields[key], or empty when absent.
  std::string field(std::string_view key) const;

  // Compact JSON object text, keys in declaration order, the two times left
  // out when empty.
  std::string serialize() const;
  // The same record as an in-memory JSON value (for pretty files and the vault).
  nlohmann::ordered_json to_json() const;

  // Reads a record from JSON text (object or array form). Errors carry the
  // position " at line L column C" only when with_position is set.
  static std::expected<Connection, std::string> deserialize(std::string_view text,
                                                            bool with_position = false);
  // Reads one record value where a reader stands (inside a larger document).
  static json::Read<Connection> read(json::Reader& r);

  bool operator==(const Connection&) const = default;
};

}  // namespace vellora
