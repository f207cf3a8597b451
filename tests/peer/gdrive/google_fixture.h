// One fake Google (Drive and its authorization server) per test, the API
// bases pointed at it, a private data folder and helpers to mint tokens and
// build Backends of one connection.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/config/config.h"
#include "src/config/secrets.h"
#include "src/storage/api_bases.h"
#include "src/storage/backend.h"
#include "src/storage/oauth/oauth.h"
#include "src/storage/oauth/refresh.h"
#include "support/gdrive_peer.h"
#include "support/oauth_fake_token.h"
#include "support/temp_env.h"

namespace vellora::test {

class GoogleFake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto up = google_.start();
    ASSERT_TRUE(up) << up.error();
    bases_.emplace(backend::all_at(google_.url()));
    oauth::set_sync_seam({});
  }
  void TearDown() override { oauth::set_sync_seam({}); }

  std::string control(const std::string& op) {
    auto r = google_.control(op);
    EXPECT_TRUE(r) << op << ": " << r.error();
    return r.value_or("");
  }
  nlohmann::json control_json(const std::string& op) { return nlohmann::json::parse(control(op)); }

  // A fresh token pair from the fake, as the stored secret text.
  oauth::Token mint() {
    return minted_token(control("mint"));
  }

  Connection connection(const std::string& id = "conn-1") {
    Connection c;
    c.id = id;
    c.name = "My Drive";
    c.type = ConnType::GoogleDrive;
    c.bucket = "/";
    c.fields["client_id"] = "cid";
    c.fields["client_secret"] = "csecret";
    return c;
  }

  Backend backend_with(const oauth::Token& t, const std::string& id = "conn-1") {
    return backend::build_backend(connection(id), oauth::token_json(t));
  }
  // A Backend whose token is also the stored secret.
  Backend stored_backend(const std::string& id = "conn-1") {
    auto t = mint();
    EXPECT_TRUE(config::secret_set(id, oauth::token_json(t)));
    return backend_with(t, id);
  }
  nlohmann::json counts() { return control_json("counts"); }
  nlohmann::json stats() { return control_json("stats"); }

  IsolatedHome home_;
  GdrivePeer google_;
  std::optional<backend::ScopedApiBases> bases_;
};

}  // namespace vellora::test
