// The pCloud client record and its pure helpers.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/http/http.h"

namespace vellora::pcloud {

inline constexpr std::string_view kUsApi = "https://api.pcloud.com";
inline constexpr std::string_view kEuApi = "https://eapi.pcloud.com";

struct AuthSlot {
  std::mutex mu;
  std::optional<std::string> token;
};

struct PcloudClient {
  std::string api_base;
  std::string user;
  std::string password;
  std::string base_folder;  // "/" or "/Folder"
  std::shared_ptr<AuthSlot> auth = std::make_shared<AuthSlot>();
  http::Client http_client;
};

// The API base URL for a connection's endpoint text (the provider's web
// addresses map onto their API hosts; anything else is used as written).
std::string api_base(std::string_view endpoint);

// The server path of a remote path under the base folder.
std::string full_path(std::string_view base_folder, std::string_view path);

}  // namespace vellora::pcloud
