// The logged-in session that the login stores in the client: what the
// transport and the node conversion read of it. Its secrets are wiped when
// it is released.
#pragma once

#include <string>

#include "mega/utils.h"

namespace vellora::mega {

struct UserSession {
  std::string sid;          // the session id text sent as "sid"
  std::string user_handle;  // the account's own user handle
  std::string master_key;   // 16 bytes
  RsaPrivateKey rsa;

  UserSession() = default;
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;
  ~UserSession();
};

}  // namespace vellora::mega
