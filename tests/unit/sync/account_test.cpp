// The saved sign-in: its exact bytes, lenient reading, status, sign-out of a
// stale session, the device name and the time text.
#include <gtest/gtest.h>

#include "platform/computer_name.h"
#include "src/config/secrets.h"
#include "src/sync/account.h"
#include "support/temp_env.h"

namespace vellora::sync {
namespace {

// A private data folder with the file secret store.
class SyncAccountTest : public ::testing::Test {
 protected:
  // Members are built in the order written, so dir has to stay first: data reads its path.
  test::TempDir dir;
  test::ScopedEnv data{"VELLORA_DATA_DIR", dir.path().string()};
  test::ScopedEnv no_keychain{"VELLORA_NO_KEYCHAIN", "1"};
  test::ScopedEnv device{"VELLORA_DEVICE_NAME", "Test Mac"};

  // The last error lives outside the fixture, so one left by a test, such as "offline" below,
  // would turn up in the status of the next.
  void TearDown() override { set_last_error(std::nullopt); }
};

// Bytes 0 to 31, a fixed key whose base64 text can be written out in the expected records.
Key32 counting_key() {
  Key32 k;
  for (std::size_t i = 0; i < Key32::kSize; ++i) k.bytes[i] = static_cast<std::uint8_t>(i);
  return k;
}

TEST_F(SyncAccountTest, SaveWritesTheRecordInItsOrder) {
  // Set beforehand to show that a successful save clears it: the status below has last_error null.
  set_last_error("earlier failure");
  auto status = save_account("a@example.com", "tok-1", counting_key(), 7);
  ASSERT_TRUE(status) << status.error().message;
  auto stored = config::secret_get("account");
  // Two questions in one: whether the store could be read, and whether it held a record. Hence the
  // double star below.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored,
            R"({"email":"a@example.com","token":"tok-1","vault_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","vault_version":7,"last_sync":null})");
  // The status carries neither the token nor the vault key, which stay in the stored record.
  EXPECT_EQ(status->to_json(),
            R"({"signed_in":true,"email":"a@example.com","last_sync":null,"last_error":null,"device_name":"Test Mac"})");
  auto loaded = load_account();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token, "tok-1");
  EXPECT_EQ(loaded->vault_version, 7u);
}

TEST_F(SyncAccountTest, ReadingIsLenientButWhole) {
  const std::string key = "\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"";
  // Builds a record that is valid by default. The version is pasted in as raw JSON and extra goes
  // just before the closing brace, so record("", "-1") ends in "vault_version":-1}.
  auto record = [&](std::string_view extra, std::string_view version = "3") {
    return std::string(R"({"email":"e","token":"t","vault_key":)") + key +
           ",\"vault_version\":" + std::string(version) + std::string(extra) + "}";
  };
  struct Case {
    std::string text;
    bool loads;
    std::optional<std::string> last_sync;
  };
  // Unknown fields, a missing or null last_sync and trailing blanks are accepted. A missing,
  // negative or fractional version, a repeated field, text after the object and anything but an
  // object are refused.
  const Case cases[] = {
      {record(R"(,"device":"x")"), true, std::nullopt},
      {record(R"(,"last_sync":null)"), true, std::nullopt},
      {record(R"(,"last_sync":"2025-01-31T09:08:07.654Z")"), true, "2025-01-31T09:08:07.654Z"},
      {record("") + "  \n", true, std::nullopt},
      {record("", "-1"), false, std::nullopt},
      {record("", "1.5"), false, std::nullopt},
      {R"({"email":"e","token":"t","vault_key":)" + key + "}", false, std::nullopt},
      {record(R"(,"token":"u")"), false, std::nullopt},
      {record("") + "x", false, std::nullopt},
      {"not json", false, std::nullopt},
      {"[]", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = parse_account(c.text);
    EXPECT_EQ(a.has_value(), c.loads) << c.text;
    if (a) {
      EXPECT_EQ(a->last_sync, c.last_sync) << c.text;
    }
    // Through the store, a damaged record is no sign-in.
    ASSERT_TRUE(config::secret_set("account", c.text));
    const AccountStatus s = account_status();
    EXPECT_EQ(s.signed_in, c.loads) << c.text;
    // For a refused record the expected last_sync is nullopt, so no part of a damaged record may
    // reach the status.
    EXPECT_EQ(s.last_sync, c.last_sync) << c.text;
  }
}

TEST_F(SyncAccountTest, SignOutKeepsANewerSession) {
  ASSERT_TRUE(save_account("a@example.com", "new-token", counting_key(), 1));
  // The caller names the token its session used, and the record is removed only if it still holds
  // that token. A late sign-out therefore cannot end a sign-in made since.
  sign_out_local("old-token");
  ASSERT_TRUE(load_account());
  sign_out_local("new-token");
  EXPECT_FALSE(load_account());
  // Being signed out does not hide the last error or the device name.
  set_last_error("offline");
  EXPECT_EQ(account_status().to_json(),
            R"({"signed_in":false,"email":null,"last_sync":null,"last_error":"offline","device_name":"Test Mac"})");
}

TEST(SyncDeviceName, FirstThatApplies) {
  // A usable first name is kept exactly, spaces included, while the pretty name is trimmed. Blanks
  // alone, here a tab and the wide space U+3000, count as no name, and so does \xff, which is
  // never valid UTF-8.
  EXPECT_EQ(device_name_from("  Studio ", "Pretty"), "  Studio ");
  EXPECT_EQ(device_name_from(" \t\u3000", " Pretty Name "), "Pretty Name");
  EXPECT_EQ(device_name_from("\xff", "Pretty"), "Pretty");
  EXPECT_EQ(device_name_from(nullptr, std::nullopt), "Mac");
  EXPECT_EQ(device_name_from(nullptr, "   "), "Mac");
  test::ScopedEnv env{"VELLORA_DEVICE_NAME", " lead"};
  EXPECT_EQ(device_name(), " lead");
}

TEST(SyncDeviceName, PrettyHostnameOfMachineInfo) {
  // The value is found on a later line, and its escaped quotes come out as plain ones.
  EXPECT_EQ(platform::pretty_hostname_from("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ann's \\\"Mac\\\"\"\n"),
            "Ann's \"Mac\"");
  EXPECT_EQ(platform::pretty_hostname_from("PRETTY_HOSTNAME=plain"), "plain");
  EXPECT_EQ(platform::pretty_hostname_from("PRETTY_HOSTNAME='single'\n"), "single");
  // A missing key gives nullopt, which device_name_from above accepts as having no pretty name.
  EXPECT_EQ(platform::pretty_hostname_from("CHASSIS=laptop\n"), std::nullopt);
}

TEST(SyncTime, ThreeFractionDigits) {
  using namespace std::chrono;
  // Whole seconds still get .000, so the text has the same length in both cases.
  EXPECT_EQ(now_rfc3339(util::SystemTime(seconds(1738314487))), "2025-01-31T09:08:07.000Z");
  EXPECT_EQ(now_rfc3339(util::SystemTime(milliseconds(1738314487654))),
            "2025-01-31T09:08:07.654Z");
}

}  // namespace
}  // namespace vellora::sync
