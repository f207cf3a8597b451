// The OpenStack Swift client record and its path helpers.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/http/http.h"

namespace vellora::swift {

// Authentication state kept by the Swift code (token and storage address).
struct AuthSlot {
  std::mutex mu;
  std::optional<std::string> token;
  std::optional<std::string> storage_url;
};

struct SwiftClient {
  std::string keystone_url;
  std::string user;
  std::string password;
  std::string project;
  std::string user_domain;
  std::string project_domain;
  std::string region;
  std::string container;  // empty: the account level
  http::Client http_client;
  std::shared_ptr<AuthSlot> auth = std::make_shared<AuthSlot>();
  std::shared_ptr<AuthSlot> auth_pending = std::make_shared<AuthSlot>();
};

// (container, object) of a remote path.
std::pair<std::string, std::string> split_path(std::string_view container, std::string_view path);

// "/" + percent-encoded segments; one trailing "/" kept; empty for "" or "///".
std::string encode_object(std::string_view text);

}  // namespace vellora::swift
