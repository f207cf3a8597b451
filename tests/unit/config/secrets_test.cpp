/*
 * Exercises storing, reading and deleting secrets in two places, the keychain and secrets.json in
 * the data directory. A get in keychain mode asks the keychain first and falls back to the file, a
 * set writes to just one of them, and a delete clears both. In file mode the keychain is not
 * called at all. The mode follows the VELLORA_NO_KEYCHAIN environment variable, which the fixture
 * controls, so a test that wants the keychain must switch it on before its first call. The last
 * tests build on this to fill the client secret into a connection record.
 */
#include "src/config/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "src/config/config.h"
#include "support/fake_keychain.h"
#include "support/temp_env.h"

namespace vellora::config {
namespace {

namespace fs = std::filesystem;
using platform::KeychainError;
using test::FakeKeychain;
using test::ScopedEnv;

// Every test has its own data directory and a fake keychain, so nothing can
// reach the user's real keychain.
class SecretsTest : public ::testing::Test {
 protected:
  fs::path secrets_path() const { return home_.data_dir() / "secrets.json"; }
  void write_secrets(const std::string& text) {
    fs::create_directories(home_.data_dir());
    test::write_file(secrets_path(), text);
  }
  std::string secrets_text() const { return test::read_file(secrets_path()); }
  // Switches the keychain on for the rest of the test.
  void use_keychain() { keychain_on_.emplace("VELLORA_NO_KEYCHAIN", std::nullopt); }

  // Members are destroyed in reverse order, so keychain_on_ goes before home_ and its change to
  // the environment stays nested inside the one made here. Keep this order of declaration.
  test::IsolatedHome home_;  // VELLORA_NO_KEYCHAIN="" (file mode)
  FakeKeychain keychain_;
  std::optional<ScopedEnv> keychain_on_;
};

// Matches an error that carries a line and a column, which marks it as a parse error of the file
// and not a keychain failure.
const std::regex kPositioned(".+ at line [0-9]+ column [0-9]+");

// The decision table of a get: which place answers, and what a failure of
// one place does to the answer.
TEST_F(SecretsTest, GetDecisionTable) {
  // Lacks is a readable file without the name, and Damaged is a file the reader refuses. The two
  // differ in the answer: the first can mean "no secret", the second is an error unless the
  // keychain decides first.
  enum class File { Missing, Has, Lacks, Damaged };
  struct Case {
    const char* what;
    bool keychain_on;
    std::string name;
    std::optional<std::string> item;  // bytes in the keychain
    std::optional<KeychainError> find_error;
    File file;
    std::optional<std::string> value;  // expected value (when no error)
    std::string error;                 // expected error; "positioned" = the file's parse error
  };
  const KeychainError broken{KeychainError::Kind::PlatformFailure, "boom"};
  const KeychainError no_bus{KeychainError::Kind::NoStorageAccess, "no bus"};
  // A get puts this text in front of the keychain's own message, while set and delete return that
  // message bare, as later tests show.
  const std::string prefix = "could not read the saved password from the keychain: ";
  // A keychain value ends the search, even an empty one; the row with a damaged file proves that
  // the file is not read then. After a keychain failure the file may still supply the value, but
  // if it cannot, the keychain's failure is reported and not the file's. An item that is not UTF-8
  // counts as such a failure.
  const std::vector<Case> cases = {
      {"switched off: the file only", false, "n", "from-keychain", {}, File::Has, "from-file", ""},
      {"switched off, missing file", false, "n", "from-keychain", {}, File::Missing, {}, ""},
      {"switched off, damaged file", false, "n", {}, {}, File::Damaged, {}, "positioned"},
      {"not addressable: the file", true, "", {}, {}, File::Has, "from-file", ""},
      {"keychain value wins, file unread", true, "n", "from-keychain", {}, File::Damaged,
       "from-keychain", ""},
      {"keychain value, empty", true, "n", "", {}, File::Has, "", ""},
      {"no item: the file's value", true, "n", {}, {}, File::Has, "from-file", ""},
      {"no item, no member: none", true, "n", {}, {}, File::Lacks, {}, ""},
      {"no item, no file: none", true, "n", {}, {}, File::Missing, {}, ""},
      {"no item, damaged file: its error", true, "n", {}, {}, File::Damaged, {}, "positioned"},
      {"failure, file has it", true, "n", {}, broken, File::Has, "from-file", ""},
      {"failure, no member", true, "n", {}, broken, File::Lacks, {},
       prefix + "Platform secure storage failure: boom"},
      {"failure, damaged file", true, "n", {}, broken, File::Damaged, {},
       prefix + "Platform secure storage failure: boom"},
      {"no access, no file", true, "n", {}, no_bus, File::Missing, {},
       prefix + "Couldn't access platform secure storage: no bus"},
      {"item not UTF-8, no member", true, "n", std::string("\xff\xfe"), {}, File::Lacks, {},
       prefix + "Password cannot be UTF-8 encoded"},
      {"item not UTF-8, file has it", true, "n", std::string("\xff\xfe"), {}, File::Has,
       "from-file", ""},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new home for each row keeps one row's secrets.json from answering the next.
    test::IsolatedHome home;
    FakeKeychain& kc = keychain_;
    // The fake keychain is shared by the rows, so items, planned failures and the call count must
    // be cleared before the row is set up.
    kc.reset();
    std::optional<ScopedEnv> on;
    if (c.keychain_on) on.emplace("VELLORA_NO_KEYCHAIN", std::nullopt);
    if (c.item) kc.put(c.name, *c.item);
    kc.fail_find(c.find_error);
    const fs::path file = home.data_dir() / "secrets.json";
    fs::create_directories(home.data_dir());
    const std::string member = c.name.empty() ? "\"\"" : "\"" + c.name + "\"";
    switch (c.file) {
      case File::Missing: break;
      case File::Has: test::write_file(file, "{" + member + ": \"from-file\"}"); break;
      case File::Lacks: test::write_file(file, "{\"other\": \"x\"}"); break;
      // This is valid JSON, but a secret has to be a string, so the number makes the whole file
      // unreadable.
      case File::Damaged: test::write_file(file, "{\"n\": 5}"); break;
    }

    auto got = secret_get(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      // Both sides are optionals, so this also tells "no secret stored" from an empty secret.
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      if (c.error == "positioned")
        EXPECT_TRUE(std::regex_match(got.error(), kPositioned)) << got.error();
      else
        EXPECT_EQ(got.error(), c.error);
    }
    if (!c.keychain_on) {
      // Filling the fake with put() is not counted, so zero means that the code under test made no
      // call.
      EXPECT_EQ(kc.calls(), 0);
    }
  }
}

// The quote, the backslash and the newline in the password must be escaped, or the file could not
// be read back. No secrets.tmp may remain after a set, since it would be a second copy of the
// secrets.
TEST_F(SecretsTest, FileModeSetWritesPrivatePrettyFileAndLeavesKeychainAlone) {
  ASSERT_TRUE(secret_set("conn-1", "pa\"ss\\word\n").has_value());
  EXPECT_EQ(secrets_text(), "{\n  \"conn-1\": \"pa\\\"ss\\\\word\\n\"\n}");
  EXPECT_EQ(test::file_mode(secrets_path()), 0600u);
  EXPECT_FALSE(fs::exists(home_.data_dir() / "secrets.tmp"));
  EXPECT_EQ(keychain_.calls(), 0);

  // Stored first in the text although it was set second, because the names are sorted. The
  // accented letter is written as it is, not as an escape.
  ASSERT_TRUE(secret_set("a#client_secret", "s\u00e9cret").has_value());
  ASSERT_TRUE(secret_set("conn-1", "new").has_value());
  EXPECT_EQ(secrets_text(),
            "{\n  \"a#client_secret\": \"s\u00e9cret\",\n  \"conn-1\": \"new\"\n}");
  EXPECT_EQ(secret_get("a#client_secret").value(), "s\u00e9cret");
  // An unknown name is a successful answer without a value, not an error.
  EXPECT_EQ(secret_get("missing").value(), std::nullopt);
}

// A set must not inherit the permissions of the file it replaces: 0644 before, 0600 after. The
// members already present have to survive the rewrite.
TEST_F(SecretsTest, SetReplacesAWidenedFileByAPrivateOne) {
  write_secrets("{\"old\": \"1\"}");
  ::chmod(secrets_path().c_str(), 0644);
  ASSERT_TRUE(secret_set("new", "2").has_value());
  EXPECT_EQ(test::file_mode(secrets_path()), 0600u);
  EXPECT_EQ(secrets_text(), "{\n  \"new\": \"2\",\n  \"old\": \"1\"\n}");
}

TEST_F(SecretsTest, KeychainModeSetUsesTheKeychainOnly) {
  use_keychain();
  ASSERT_TRUE(secret_set("conn-1", "pw").has_value());
  ASSERT_TRUE(secret_set("conn-1", "pw2").has_value());
  EXPECT_EQ(keychain_.peek("conn-1"), "pw2");
  // The second set replaces the item instead of adding another under the same name.
  EXPECT_EQ(keychain_.size(), 1u);
  EXPECT_FALSE(fs::exists(secrets_path()));
  EXPECT_EQ(secret_get("conn-1").value(), "pw2");
}

// Writing to the file instead would put the password somewhere the user did not choose without
// telling anyone, so the caller gets the failure and no file appears.
TEST_F(SecretsTest, KeychainModeSetFailureIsTheAnswerWithoutFileFallback) {
  use_keychain();
  keychain_.fail_set(KeychainError{KeychainError::Kind::NoStorageAccess, "locked"});
  auto r = secret_set("conn-1", "pw");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Couldn't access platform secure storage: locked");
  EXPECT_FALSE(fs::exists(secrets_path()));
}

// The empty name cannot be a keychain item, so set, get and delete must all agree on the file for
// it. Deleting the last member leaves an empty object, not a missing file.
TEST_F(SecretsTest, KeychainModeNameThatIsNotAddressableGoesToTheFile) {
  use_keychain();
  ASSERT_TRUE(secret_set("", "v").has_value());
  EXPECT_EQ(secrets_text(), "{\n  \"\": \"v\"\n}");
  EXPECT_EQ(keychain_.size(), 0u);
  EXPECT_EQ(secret_get("").value(), "v");
  EXPECT_TRUE(secret_delete("").has_value());
  EXPECT_EQ(secrets_text(), "{}");
}

// If the copy in the file stayed, the next get would miss in the keychain, fall back to the file
// and bring the deleted secret to life again.
TEST_F(SecretsTest, DeleteInKeychainModeClearsBothPlaces) {
  use_keychain();
  keychain_.put("conn-1", "pw");
  write_secrets("{\"conn-1\": \"fallback\", \"other\": \"x\"}");
  EXPECT_TRUE(secret_delete("conn-1").has_value());
  EXPECT_EQ(keychain_.peek("conn-1"), std::nullopt);
  EXPECT_EQ(secrets_text(), "{\n  \"other\": \"x\"\n}");
  EXPECT_EQ(secret_get("conn-1").value(), std::nullopt);
}

TEST_F(SecretsTest, DeleteLeavesTheFileUntouchedWhenItLacksTheName) {
  use_keychain();
  keychain_.put("conn-1", "pw");
  // The compact text and the mode 0640 below serve as markers: a rewrite would leave indented text
  // and mode 0600, even with the same members.
  const std::string compact = "{\"other\":\"x\"}";
  write_secrets(compact);
  ::chmod(secrets_path().c_str(), 0640);
  EXPECT_TRUE(secret_delete("conn-1").has_value());
  EXPECT_EQ(keychain_.size(), 0u);
  EXPECT_EQ(secrets_text(), compact);
  EXPECT_EQ(test::file_mode(secrets_path()), 0640u);
}

// A keychain failure must not stop the cleaning of the file. The answer is still the failure,
// because the item is in fact still in the keychain.
TEST_F(SecretsTest, DeleteAnswersKeychainFailuresAndStillCleansTheFile) {
  use_keychain();
  keychain_.put("conn-1", "pw");
  keychain_.fail_remove(KeychainError{KeychainError::Kind::PlatformFailure, "boom"});
  write_secrets("{\"conn-1\": \"fallback\"}");
  auto r = secret_delete("conn-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Platform secure storage failure: boom");
  EXPECT_EQ(keychain_.peek("conn-1"), "pw");
  EXPECT_EQ(secrets_text(), "{}");

  // Both sides failing: the keychain's failure is the answer.
  write_secrets("{");
  EXPECT_EQ(secret_delete("conn-1").error(), "Platform secure storage failure: boom");

  // A secret stored nowhere is no failure.
  keychain_.fail_remove(std::nullopt);
  write_secrets("{}");
  EXPECT_TRUE(secret_delete("never-stored").has_value());
  EXPECT_EQ(secrets_text(), "{}");
}

TEST_F(SecretsTest, DeleteInFileModeDoesNotTouchTheKeychain) {
  // Placed in the fake although the keychain is off, so that a delete reaching too far would be
  // seen.
  keychain_.put("conn-1", "pw");
  ASSERT_TRUE(secret_set("conn-1", "file").has_value());
  EXPECT_TRUE(secret_delete("conn-1").has_value());
  EXPECT_EQ(secrets_text(), "{}");
  EXPECT_EQ(keychain_.peek("conn-1"), "pw");
  EXPECT_EQ(keychain_.calls(), 0);
}

// Treating an unreadable file as empty would let a set overwrite whatever secrets it still holds.
// All three operations therefore fail with the same parse error and leave the bytes alone. An
// empty file counts as damaged too, unlike a missing one.
TEST_F(SecretsTest, DamagedFileFailsGetSetAndDeleteAndStaysAsItIs) {
  const std::vector<std::string> damaged = {"", "{", "[\"a\"]", "{\"a\": 1}", "{\"a\": \"b\"} x",
                                            "{\"a\": null}"};
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    write_secrets(text);
    auto got = secret_get("a");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(std::regex_match(got.error(), kPositioned)) << got.error();
    auto set = secret_set("a", "v");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), got.error());
    auto deleted = secret_delete("a");
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), got.error());
    EXPECT_EQ(secrets_text(), text);
  }
}

TEST_F(SecretsTest, ReadFailuresAreTheSystemsDescription) {
  // Opening or reading a folder fails in the system and not in the parser, so the error has no
  // position. It is removed again below to make room for a real file.
  fs::create_directories(secrets_path());  // a folder where the file should be
  EXPECT_EQ(read_secrets_file().error(), "Is a directory");
  fs::remove(secrets_path());
  // The lone byte 0xff is not valid UTF-8, so the read fails even though the braces and quotes are
  // in order.
  write_secrets("{\"a\": \"\xff\"}");
  EXPECT_FALSE(read_secrets_file().has_value());
}

TEST_F(SecretsTest, FileReaderRulesAndTheEmptyMap) {
  EXPECT_TRUE(read_secrets_file().value().empty());  // no file: no secrets
  // Whitespace around the object is accepted, and of the two values for "a" the later one, "3", is
  // kept.
  write_secrets(" {\"a\": \"1\", \"b\": \"2\", \"a\": \"3\"} \n\t");
  auto map = read_secrets_file();
  ASSERT_TRUE(map.has_value()) << map.error();
  EXPECT_EQ(*map, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));

  ASSERT_TRUE(write_secrets_file({}).has_value());
  EXPECT_EQ(secrets_text(), "{}");
  EXPECT_EQ(test::file_mode(secrets_path()), 0600u);
}

// The return value of the edit decides: false skips the write, so the compact text stays, and true
// writes the whole map back indented. An edit that changes the map but returns false would lose
// its change.
TEST_F(SecretsTest, UpdateWritesOnlyWhenTheEditChangedSomething) {
  const std::string compact = "{\"a\":\"1\"}";
  write_secrets(compact);
  ASSERT_TRUE(update_secrets_file([](auto&) { return false; }).has_value());
  EXPECT_EQ(secrets_text(), compact);
  ASSERT_TRUE(update_secrets_file([](auto& m) {
                m["b"] = "2";
                return true;
              }).has_value());
  EXPECT_EQ(secrets_text(), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
}

// Each set or delete reads the file, changes the map and writes it back. If two of them
// overlapped, the later write would drop the earlier one's name, so the whole sequence has to be
// serialised.
TEST_F(SecretsTest, ConcurrentSetsAndDeletesLoseNothing) {
  constexpr int kThreads = 12;
  constexpr int kNames = 15;
  // Names "gone-*" are set and deleted again; the others must all survive.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kNames; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Some callers hold the configuration lock, as connection saves do.
        if (t % 3 == 0) {
          // A set must work while its caller holds this lock, and also alongside threads that do
          // not hold it. Threads 0, 3, 6 and 9 take this path.
          std::lock_guard lock(config_lock());
          ASSERT_TRUE(secret_set(name, "v" + name).has_value());
        } else {
          ASSERT_TRUE(secret_set(name, "v" + name).has_value());
        }
        ASSERT_TRUE(secret_set("gone-" + name, "x").has_value());
        ASSERT_TRUE(secret_delete("gone-" + name).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();

  auto map = read_secrets_file();
  ASSERT_TRUE(map.has_value()) << map.error();
  // 12 threads with 15 names each leave 180 entries. A larger number would mean that a deleted
  // "gone-" name came back, a smaller one that a set was lost.
  EXPECT_EQ(map->size(), static_cast<std::size_t>(kThreads * kNames));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kNames; ++i) {
      const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(map->count(name), 1u) << name;
    }
  EXPECT_FALSE(fs::exists(home_.data_dir() / "secrets.tmp"));
}

TEST(ClientSecretName, IsIdHashClientSecret) {
  EXPECT_EQ(client_secret_name("abc"), "abc#client_secret");
  EXPECT_EQ(client_secret_name(""), "#client_secret");
}

// A stored secret fills the field only for the OAuth kinds and only if the record's own value is
// absent or blank. Blank includes Unicode spaces such as U+3000. A value with real content is kept
// with its outer spaces, and an empty stored secret still creates the field, unlike no stored
// secret.
TEST_F(SecretsTest, HydrateClientSecret) {
  struct Case {
    const char* what;
    ConnType type;
    std::optional<std::string> in_record;  // fields["client_secret"] before
    std::optional<std::string> stored;     // the stashed secret
    std::optional<std::string> expected;   // fields["client_secret"] after
  };
  const std::vector<Case> cases = {
      {"box, stored", ConnType::Box, {}, "box-secret", "box-secret"},
      {"dropbox, blank value replaced", ConnType::Dropbox, "  \t\u3000", "db", "db"},
      {"onedrive, own value kept", ConnType::Onedrive, " mine ", "stored", " mine "},
      {"google drive, nothing stored", ConnType::GoogleDrive, {}, {}, {}},
      {"google drive, empty stored", ConnType::GoogleDrive, {}, "", ""},
      {"google drive, blank kept when nothing stored", ConnType::GoogleDrive, " ", {}, " "},
      {"pcloud is no OAuth kind here", ConnType::Pcloud, {}, "p", {}},
      {"s3 untouched", ConnType::S3, {}, "s", {}},
      {"sftp untouched", ConnType::Sftp, {}, "s", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row uses the id "c1", so without its own home a row with nothing stored would find the
    // secret of an earlier row.
    test::IsolatedHome home;
    Connection conn;
    conn.id = "c1";
    conn.type = c.type;
    conn.fields["other"] = "kept";
    if (c.in_record) conn.fields["client_secret"] = *c.in_record;
    if (c.stored) {
      ASSERT_TRUE(secret_set(client_secret_name("c1"), *c.stored).has_value());
    }

    Connection out = hydrate_client_secret(conn);
    if (c.expected) {
      ASSERT_TRUE(out.fields.contains("client_secret"));
      EXPECT_EQ(out.fields.at("client_secret"), *c.expected);
    } else {
      EXPECT_FALSE(out.fields.contains("client_secret"));
    }
    EXPECT_EQ(out.fields.at("other"), "kept");
    // With client_secret removed from both copies the records must be equal, which shows that no
    // other member was changed.
    Connection rest = out;
    rest.fields.erase("client_secret");
    Connection before = conn;
    before.fields.erase("client_secret");
    EXPECT_EQ(rest, before);
  }
}

// Hydration returns a plain record and has no way to report an error. A keychain failure therefore
// looks like "nothing stored" and the field stays absent, although the item is still there.
TEST_F(SecretsTest, HydrateReadsThroughTheKeychainAndIgnoresItsFailures) {
  use_keychain();
  Connection conn;
  conn.id = "c2";
  conn.type = ConnType::Box;
  keychain_.put("c2#client_secret", "from-keychain");
  EXPECT_EQ(hydrate_client_secret(conn).field("client_secret"), "from-keychain");

  keychain_.fail_find(KeychainError{KeychainError::Kind::PlatformFailure, "boom"});
  EXPECT_FALSE(hydrate_client_secret(conn).fields.contains("client_secret"));
}

}  // namespace
}  // namespace vellora::config
