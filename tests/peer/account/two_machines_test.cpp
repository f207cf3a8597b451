// Two machines of one account in step through the fake sync server: two
// processes of the headless host (account_host), each with its own HOME and
// data directory, one keeping its secrets in a private gnome-keyring, the
// other in its data directory (VELLORA_NO_KEYCHAIN).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <thread>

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

  // One exchange, answered as the page would get it.
  static json sync_now(AccountHost& host) { return host.call("account_sync"); }
  static void synced(AccountHost& host, const std::string& who) {
    expect_ok(sync_now(host), who + " account_sync");
  }
  void save(AccountHost& host, const json& conn, std::optional<std::string> secret = {}) {
    json request = {{"conn", conn}};
    if (secret) request["secret"] = *secret;
    expect_ok(host.ask("save " + request.dump()), "save " + conn.dump());
    // Times have millisecond steps: keep every edit's time its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  static json conn(const std::string& id, const std::string& name) {
    return {{"id", id}, {"name", name}, {"type", "webdav"}, {"endpoint", "https://dav.example.com/" + id}};
  }
  // id -> name, and id -> secret, of a machine's saved connections.
  static std::map<std::string, std::string> names(const json& state) {
    std::map<std::string, std::string> out;
    for (const auto& c : state["connections"]) out[c["id"]] = c["name"];
    return out;
  }
  static std::map<std::string, json> secrets(const json& state) {
    std::map<std::string, json> out;
    for (auto& [id, v] : state["secrets"].items()) out[id] = v;
    return out;
  }
  static std::set<std::string> lines(const json& state) {
    std::set<std::string> out;
    std::string text = state.value("known_hosts", "");
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      if (nl > start) out.insert(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  // Exchanges until neither side has anything new: A, B, A.
  void converge() {
    synced(a_, "A");
    synced(b_, "B");
    synced(a_, "A");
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

TEST_F(TwoMachines, WhatEachSavesReachesTheOther) {
  sign_in_both("reach@example.com");
  save(a_, conn("from-a", "From A"), "secret of A");
  save(b_, conn("from-b", "From B"), "secret of B");
  const std::string host_line =
      "sftp.example.com ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  expect_ok(a_.ask("known_host " + host_line), "known host");
  converge();
  const json a = a_.state(), b = b_.state();
  const std::map<std::string, std::string> both = {{"from-a", "From A"}, {"from-b", "From B"}};
  EXPECT_EQ(names(a), both);
  EXPECT_EQ(names(b), both);
  const std::map<std::string, json> both_secrets = {{"from-a", "secret of A"}, {"from-b", "secret of B"}};
  EXPECT_EQ(secrets(a), both_secrets);  // A's in its keyring
  EXPECT_EQ(secrets(b), both_secrets);  // B's in its secrets file
  EXPECT_TRUE(lines(b).contains(host_line));
  EXPECT_TRUE(a["status"]["last_sync"].is_string());
  EXPECT_TRUE(a["status"]["last_error"].is_null());
  // The server holds only a sealed blob.
  const auto [status, server] = sync_.test_call("GET", "state");
  EXPECT_EQ(server.find("secret of A"), std::string::npos);
  EXPECT_EQ(server.find("From B"), std::string::npos);
}

TEST_F(TwoMachines, OfflineEditsConvergeWhenTheServerIsBack) {
  sign_in_both("offline@example.com");
  save(a_, conn("both", "Both, first"), "shared secret");
  save(a_, conn("secret", "Secret"), "old secret");
  save(a_, conn("doomed", "Doomed"), "doomed secret");
  converge();
  ASSERT_EQ(names(b_.state()).size(), 3u);

  sync_.stop();
  const json offline = sync_now(a_);
  EXPECT_EQ(offline.value("error", json()).value("code", ""), "offline") << offline.dump();
  EXPECT_EQ(a_.state()["status"]["last_error"], offline["error"]["message"]);

  // The same connection edited on both (B later), a secret changed on one
  // side only, a deletion newer than the other side's edit, and a host key
  // learnt on each side.
  save(a_, conn("both", "Both, edited on A"));
  save(b_, conn("doomed", "Doomed, edited on B"));
  save(b_, conn("both", "Both, edited on B"));
  save(a_, conn("secret", "Secret"), "new secret from A");
  expect_ok(a_.ask("delete doomed"), "delete");
  const std::string line_a = "a.example.com ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string line_b = "b.example.com ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  expect_ok(a_.ask("known_host " + line_a), "known host A");
  expect_ok(b_.ask("known_host " + line_b), "known host B");
  EXPECT_EQ(sync_now(b_).value("error", json()).value("code", ""), "offline");

  auto up = sync_.start();
  ASSERT_TRUE(up) << up.error();
  converge();
  const json a = a_.state(), b = b_.state();
  const std::map<std::string, std::string> expected = {{"both", "Both, edited on B"},
                                                       {"secret", "Secret"}};
  EXPECT_EQ(names(a), expected);
  EXPECT_EQ(names(b), expected);
  const std::map<std::string, json> expected_secrets = {{"both", "shared secret"},
                                                        {"secret", "new secret from A"}};
  EXPECT_EQ(secrets(a), expected_secrets);
  EXPECT_EQ(secrets(b), expected_secrets);
  EXPECT_TRUE(a["tombstones"].contains("doomed"));
  EXPECT_TRUE(b["tombstones"].contains("doomed"));
  for (const json* s : {&a, &b}) {
    EXPECT_TRUE(lines(*s).contains(line_a));
    EXPECT_TRUE(lines(*s).contains(line_b));
    EXPECT_TRUE((*s)["status"]["last_error"].is_null());
  }
}

TEST_F(TwoMachines, TwoExchangesAtOnceGoThroughAConflict) {
  sign_in_both("together@example.com");
  converge();
  // Edits made while the server is away, so that the passes the sync loops
  // start for them fail at once and only the two exchanges below reach it.
  sync_.stop();
  save(a_, conn("on-a", "On A"), "a");
  save(b_, conn("on-b", "On B"), "b");
  std::this_thread::sleep_for(std::chrono::seconds(4));  // past the loops' quiet wait
  auto up = sync_.start();
  ASSERT_TRUE(up) << up.error();
  // Both fetch the same vault before either uploads.
  for (int i = 0; i < 2; ++i) {
    auto [status, body] = sync_.test_call(
        "POST", "script", json({{"path", "api/v1/vault"}, {"method", "GET"}, {"hold", 1.5}}).dump());
    ASSERT_EQ(status, 200) << body;
  }
  json answer_a, answer_b;
  std::thread other([&] { answer_b = sync_now(b_); });
  answer_a = sync_now(a_);
  other.join();
  expect_ok(answer_a, "A");
  expect_ok(answer_b, "B");
  const auto [status, server] = sync_.test_call("GET", "state");
  EXPECT_GE(json::parse(server).value("conflicts", 0), 1) << "no upload was refused";
  converge();
  const std::map<std::string, std::string> both = {{"on-a", "On A"}, {"on-b", "On B"}};
  EXPECT_EQ(names(a_.state()), both);
  EXPECT_EQ(names(b_.state()), both);
}

TEST_F(TwoMachines, AResetSignsTheOtherMachineOutAndStartsAFreshVault) {
  sign_in_both("reset-pair@example.com");
  save(a_, conn("kept", "Kept"), "kept secret");
  converge();
  expect_ok(a_.call("account_reset", {{"email", "reset-pair@example.com"}}), "reset");
  auto [mail_status, mail] = sync_.test_call("GET", "mail?email=reset-pair@example.com");
  ASSERT_EQ(mail_status, 200) << mail;
  expect_ok(a_.call("account_reset_finish", {{"email", "reset-pair@example.com"},
                                             {"code", json::parse(mail)["code"]},
                                             {"newPassword", "a new password"}}),
            "reset_finish");
  // The old vault is gone with the old key; A's connections go up again.
  synced(a_, "A after the reset");
  const json b_answer = sync_now(b_);
  EXPECT_EQ(b_answer.value("error", json()).value("code", ""), "signed_out") << b_answer.dump();
  EXPECT_FALSE(b_.state()["status"]["signed_in"].get<bool>());
  EXPECT_EQ(names(b_.state()).size(), 1u);  // B keeps what it had
  // B signs in with the new password and gets the connections under the new key.
  expect_ok(b_.call("account_login", {{"email", "reset-pair@example.com"}, {"password", "a new password"}}),
            "login");
  synced(b_, "B");
  EXPECT_EQ(secrets(b_.state()), (std::map<std::string, json>{{"kept", "kept secret"}}));
}

}  // namespace
}  // namespace vellora::test
