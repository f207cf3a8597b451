// Two machines of one account in step through the fake sync server: two
// processes of the headless host (account_host), each with its own HOME and
// data directory, one keeping its secrets in a private gnome-keyring, the
// other in its data directory (VELLORA_NO_KEYCHAIN).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "host_driver.h"
#include "support/keyring_peer.h"
#include "support/sync_peer.h"
#include "support/temp_env.h"

namespace vellora::test {
namespace {

using nlohmann::json;

class TwoMachines : public ::testing::Test {
 protected:
  void SetUp() override {
    auto up = sync_.start();
    ASSERT_TRUE(up) << up.error();
    auto keyring = keyring_.start();
    ASSERT_TRUE(keyring) << keyring.error();

    std::vector<std::string> env_a = keyring_.env();
    env_a.push_back("VELLORA_DATA_DIR=" + (dir_ / "a-data").string());
    env_a.push_back("VELLORA_NO_KEYCHAIN");
    env_a.push_back("VELLORA_DEVICE_NAME=Machine A");
    env_a.push_back("VELLORA_SYNC_URL=" + sync_.base_url());
    std::filesystem::create_directories(dir_ / "a-data");
    ASSERT_TRUE(a_.start(env_a, dir_ / "a.log"));

    std::filesystem::create_directories(dir_ / "b-home");
    std::filesystem::create_directories(dir_ / "b-data");
    std::filesystem::create_directories(dir_ / "b-tmp");
    std::vector<std::string> env_b = {
        "HOME=" + (dir_ / "b-home").string(), "VELLORA_DATA_DIR=" + (dir_ / "b-data").string(),
        "TMPDIR=" + (dir_ / "b-tmp").string(), "VELLORA_NO_KEYCHAIN=1",
        "VELLORA_DEVICE_NAME=Machine B", "VELLORA_SYNC_URL=" + sync_.base_url(),
        // Nothing of a desktop session: B keeps its secrets in its files.
        "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"};
    ASSERT_TRUE(b_.start(env_b, dir_ / "b.log"));
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const char* log : {"a.log", "b.log"})
        std::cerr << "--- " << log << "\n" << read_file(dir_ / log) << "\n";
    }
  }

  static void expect_ok(const json& answer, const std::string& what) {
    EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << what << ": " << answer.dump();
  }

  // A signs up and confirms; B signs in with the same password.
  void sign_in_both(const std::string& email) {
    expect_ok(a_.call("account_register", {{"email", email}, {"password", "shared password"}}),
              "register");
    auto [status, mail] = sync_.test_call("GET", "mail?email=" + email);
    ASSERT_EQ(status, 200) << mail;
    expect_ok(a_.call("account_verify", {{"email", email},
                                        {"code", json::parse(mail)["code"]},
                                        {"password", "shared password"}}),
              "verify");
    expect_ok(b_.call("account_login", {{"email", email}, {"password", "shared password"}}),
              "login");
  }

  TempDir dir_;
  SyncPeer sync_;
  KeyringPeer keyring_;
  AccountHost a_;
  AccountHost b_;
};

TEST_F(TwoMachines, BothSignInToOneAccount) {
  sign_in_both("pair@example.com");
  const json devices = a_.call("account_devices");
  expect_ok(devices, "devices");
  ASSERT_EQ(devices["answer"].size(), 2u) << devices.dump();
  std::set<std::string> names;
  for (const auto& d : devices["answer"]) names.insert(d["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"Machine A", "Machine B"}));
  // Each keeps its sign-in in its own store.
  EXPECT_EQ(a_.state()["status"]["device_name"], "Machine A");
  EXPECT_EQ(b_.state()["status"]["email"], "pair@example.com");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a-data" / "secrets.json"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "b-data" / "secrets.json"));

  // The test verbs: a save stamps its times and keeps the secret; a deletion
  // leaves a tombstone.
  expect_ok(a_.ask(R"(save {"conn":{"id":"c1","name":"One","type":"webdav","endpoint":"https://dav.example.com/"},"secret":"pw1"})"),
            "save");
  json state = a_.state();
  ASSERT_EQ(state["connections"].size(), 1u) << state.dump();
  EXPECT_FALSE(state["connections"][0].value("updated_at", "").empty());
  EXPECT_FALSE(state["connections"][0].value("secret_updated_at", "").empty());
  EXPECT_EQ(state["secrets"]["c1"], "pw1");
  expect_ok(a_.ask("known_host host.example.com ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"),
            "known host");
  expect_ok(a_.ask("delete c1"), "delete");
  state = a_.state();
  EXPECT_TRUE(state["connections"].empty());
  EXPECT_TRUE(state["tombstones"].contains("c1"));
  EXPECT_NE(state["known_hosts"].get<std::string>().find("host.example.com"), std::string::npos);
}

}  // namespace
}  // namespace vellora::test
