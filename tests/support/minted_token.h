// The token that an OAuth fake's "mint" control hands out, as a client would
// hold it right after obtaining it.
#pragma once

#include <nlohmann/json.hpp>

#include "src/storage/oauth/oauth.h"

namespace vellora::test {

inline oauth::Token minted_token(const nlohmann::json& minted) {
  oauth::Token t;
  t.access_token = minted["access_token"];
  t.refresh_token = minted["refresh_token"].get<std::string>();
  t.expires_in = minted["expires_in"].get<std::uint64_t>();
  t.obtained_at = oauth::unix_now();
  return t;
}

}  // namespace vellora::test
