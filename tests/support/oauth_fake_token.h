// The token pair that a fake authorization server's "mint" control answers
// (tests/scripts/oauth_fake.py), as the provider code holds it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "src/storage/oauth/oauth.h"
#include "src/storage/oauth/refresh.h"

namespace vellora::test {

inline oauth::Token minted_token(const std::string& mint_answer) {
  auto j = nlohmann::json::parse(mint_answer);
  oauth::Token t;
  t.access_token = j["access_token"];
  t.refresh_token = j["refresh_token"].get<std::string>();
  t.expires_in = j["expires_in"].get<std::uint64_t>();
  t.obtained_at = oauth::unix_now();
  return t;
}

}  // namespace vellora::test
