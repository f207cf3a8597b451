// The keychain layer against a real gnome-keyring-daemon that the program
// starts on a private session bus, and the secret store through it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/keychain.h"
#include "src/config/secrets.h"
#include "src/base/util.h"
#include "support/child_process.h"
#include "support/keyring_peer.h"
#include "support/temp_env.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;
using platform::KeychainError;
using test::ScopedEnv;

// The secret-tool commands below spell this name out in their text, so the two have to stay equal
// for both clients to meet on the same items.
constexpr std::string_view kService = "vellora";

// The peer of this run, chosen by VELLORA_KEYRING_PEER (ctest sets it):
// "running", a private gnome-keyring-daemon; "unreachable", a session bus
// address that leads nowhere (the library keeps its first bus, so each needs
// a process of its own). Either way the program first gets a HOME and XDG
// folders of its own, so that nothing here reaches the user's keyring.
class KeyringSession : public ::testing::Environment {
 public:
  // The mode is stored as the last step. A failed start returns from here earlier and leaves it
  // empty, and then no fixture takes the process for a prepared one.
  void SetUp() override {
    // getenv answers null for an unset variable, and a std::string must not be built from null.
    const char* v = std::getenv("VELLORA_KEYRING_PEER");
    const std::string mode = v ? v : "";
    if (mode == "running") {
      auto up = keyring_.start();
      ASSERT_TRUE(up) << up.error();
      test::set_own_env(keyring_.env());
    } else if (mode == "unreachable") {
      // The address names a socket in the private runtime folder that nothing here creates, so
      // connecting fails without ever trying the desktop's own bus.
      auto env = test::private_session_env(dir_.path());
      env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                    (dir_.path() / "runtime" / "no-bus").string());
      test::set_own_env(env);
    } else {
      // With no mode, or an unknown one, the environment stays as it was and the mode stays empty,
      // which makes the fixtures below skip their tests.
      return;
    }
    test::set_own_env({"VELLORA_DATA_DIR", "VELLORA_NO_KEYCHAIN"});
    mode_ = mode;
  }
  // Runs in every mode, so stop is also called on a peer that was never started.
  void TearDown() override { keyring_.stop(); }

  static const std::string& mode() { return mode_; }

 private:
  // Static, since under_peer asks without having the environment object. It is set before the
  // first test runs and doesn't change afterwards.
  static inline std::string mode_;
  // Holds the folders of the "unreachable" mode. It belongs to the environment object and so
  // outlasts all tests, which keep using the paths set from it.
  test::TempDir dir_;
  test::KeyringPeer keyring_;
};

::testing::Environment* const keyring_session =
    ::testing::AddGlobalTestEnvironment(new KeyringSession);

// Only against the private peer: anywhere else these would touch the user's
// own keyring.
bool under_peer(std::string_view mode) { return KeyringSession::mode() == mode; }

// A fresh account name per use, so tests never see each other's items.
std::string fresh(std::string_view tag) { return std::string(tag) + "-" + util::uuid_hex(); }

// secret-tool is another Secret Service client: what it sees, the desktop
// sees. Names passed here are plain (letters, digits, "-").
std::optional<std::string> secret_tool_lookup(const std::string& account) {
  std::string cmd = "secret-tool lookup service vellora account '" + account + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  // Reads until fread gives 0, so output longer than 4096 bytes is joined from several pieces.
  // Appending by length keeps NUL bytes.
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The exit status tells a missing item from an empty secret: both print nothing, but only the
  // found one ends with 0.
  return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

// The tool reads the secret from its standard input, so the bytes go through the pipe by length
// and need no shell quoting. pclose ends that input and then waits for the tool's status.
bool secret_tool_store(const std::string& account, const std::string& bytes) {
  std::string cmd = "secret-tool store --label=test service vellora account '" + account + "'";
  FILE* p = ::popen(cmd.c_str(), "w");
  if (!p) return false;
  std::fwrite(bytes.data(), 1, bytes.size(), p);
  return ::pclose(p) == 0;
}

int secret_tool_count(const std::string& account) {
  // The tool heads each found item with a line that starts with "[", and those lines are counted.
  // Without --all it would stop at one match and hide a duplicate.
  std::string cmd =
      "secret-tool search --all service vellora account '" + account + "' 2>&1 | grep -c '^\\['";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  int n = -1;
  // Only the printed number counts, not the exit status: grep prints 0 but exits with 1 when
  // nothing matches. -1 stays for a count that could not be read, so it never passes for "no
  // items".
  if (std::fscanf(p, "%d", &n) != 1) n = -1;
  ::pclose(p);
  return n;
}

class RealKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no item is read or written without
    // the private daemon.
    if (!under_peer("running")) GTEST_SKIP() << "needs VELLORA_KEYRING_PEER=running";
  }
  // Bound when the fixture is built, which is before SetUp decides on the skip.
  platform::Keychain& kc = platform::keychain();
};

TEST_F(RealKeychain, FindSetReplaceRemove) {
  const std::string name = fresh("cycle");
  auto missing = kc.find(kService, name);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, KeychainError::Kind::NoEntry);
  EXPECT_EQ(missing.error().text(), "No matching entry found in secure storage");

  ASSERT_TRUE(kc.set(kService, name, "one").has_value());
  EXPECT_EQ(kc.find(kService, name).value(), "one");
  ASSERT_TRUE(kc.set(kService, name, "two").has_value());
  EXPECT_EQ(kc.find(kService, name).value(), "two");
  // Counted from outside, because find gives one value and would not show a second item of the
  // same name.
  EXPECT_EQ(secret_tool_count(name), 1) << "a replace must not add a second item";

  ASSERT_TRUE(kc.remove(kService, name).has_value());
  EXPECT_EQ(kc.find(kService, name).error().kind, KeychainError::Kind::NoEntry);
  // Removing what isn't there is an error at this layer. The secret store above it treats the same
  // case as done.
  auto again = kc.remove(kService, name);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, KeychainError::Kind::NoEntry);
}

TEST_F(RealKeychain, ValuesComeBackByteForByte) {
  std::string big;
  // The pieces add up to 90'890 bytes: 19 fixed characters in each of the 4000, and 14'890 digits
  // for the numbers 0 to 3999.
  for (int i = 0; i < 4000; ++i) big += "{\"access_token\":\"" + std::to_string(i) + "\"}";
  const std::vector<std::string> values = {
      "",
      "p\u00e4ssw\u00f6rd \u2713 \U0001F511",
      std::string("nul\0inside", 10),
      "line\nbreaks\r\n\"quotes\" \\ and\ttabs",
      big,
  };
  // All values go to one name in turn, so each set also replaces a value of another length, and
  // the empty string has to come back as a value and not as a missing entry. The length 10 given
  // with the third value keeps the bytes after its NUL, where a plain C string would end after
  // three.
  const std::string name = fresh("values");
  for (const std::string& v : values) {
    // Cut to 40 bytes so that a failure with the big value stays readable.
    SCOPED_TRACE(v.substr(0, 40));
    ASSERT_TRUE(kc.set(kService, name, v).has_value());
    auto got = kc.find(kService, name);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, v);
  }
  (void)kc.remove(kService, name);
}

TEST_F(RealKeychain, NamesAreDistinctItemsAndServicesApart) {
  const std::string id = util::uuid_hex();
  // The names share the id and differ in a suffix or prefix, so a lookup that matched only part of
  // a name, or cut it at "#" or a space, would meet the wrong item.
  const std::vector<std::string> names = {id, id + "#client_secret", id + " spaced",
                                          id + "/\u00fcml\u00e4ut", "account-" + id};
  // All are set before any is read: two names that fell together would show as an overwritten
  // value.
  for (const std::string& n : names) ASSERT_TRUE(kc.set(kService, n, "v:" + n).has_value());
  for (const std::string& n : names) EXPECT_EQ(kc.find(kService, n).value(), "v:" + n);
  // Same account, another service: not the same item.
  EXPECT_EQ(kc.find("vellora-other", names[0]).error().kind, KeychainError::Kind::NoEntry);
  // Each removal must find its own item, which also shows that none before it took a neighbour's.
  for (const std::string& n : names) EXPECT_TRUE(kc.remove(kService, n).has_value());
}

// One search of the service answers every item as find does, other services'
// items left out.
TEST_F(RealKeychain, FindAllLoadsEveryItemOfTheService) {
  const std::string id = util::uuid_hex();
  const std::vector<std::string> names = {id + "-a", id + "-b#client_secret", id + "-c"};
  for (const std::string& n : names) ASSERT_TRUE(kc.set(kService, n, "v:" + n).has_value());
  // The same id under another service: only the service name can keep this item out of the answer.
  ASSERT_TRUE(kc.set("vellora-other", id + "-other", "x").has_value());
  // The service may hold items of other tests as well, so the test looks for its own names and
  // doesn't compare the size of the map.
  auto all = kc.find_all(kService);
  ASSERT_TRUE(all.has_value()) << all.error().text();
  for (const std::string& n : names) {
    ASSERT_TRUE(all->contains(n)) << n;
    EXPECT_EQ(all->at(n), std::optional<std::string>("v:" + n));
  }
  EXPECT_FALSE(all->contains(id + "-other"));
  for (const std::string& n : names) (void)kc.remove(kService, n);
  (void)kc.remove("vellora-other", id + "-other");
}

TEST_F(RealKeychain, ItemsAreSharedWithOtherSecretServiceClients) {
  const std::string ours = fresh("ours");
  ASSERT_TRUE(kc.set(kService, ours, "visible").has_value());
  EXPECT_EQ(secret_tool_lookup(ours), "visible");

  const std::string theirs = fresh("theirs");
  ASSERT_TRUE(secret_tool_store(theirs, "from-tool"));
  EXPECT_EQ(kc.find(kService, theirs).value(), "from-tool");
  // The item was made by the other client, and set has to take it over. Had it added one of its
  // own beside it, the single remove below would leave an item and the count would not be 0.
  ASSERT_TRUE(kc.set(kService, theirs, "replaced").has_value());
  EXPECT_EQ(kc.find(kService, theirs).value(), "replaced");
  ASSERT_TRUE(kc.remove(kService, theirs).has_value());
  EXPECT_EQ(secret_tool_count(theirs), 0);
  (void)kc.remove(kService, ours);
}

TEST_F(RealKeychain, DataThatIsNotUtf8IsABadEncoding) {
  const std::string name = fresh("binary");
  // The byte 0xff occurs in no UTF-8 text. The keychain can't store such a value through its own
  // text interface in this test, so the other client puts it there; find must then report the
  // encoding and not a missing entry.
  ASSERT_TRUE(secret_tool_store(name, "\xff\xfe\x80"));
  auto got = kc.find(kService, name);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, KeychainError::Kind::BadEncoding);
  EXPECT_EQ(got.error().text(), "Password cannot be UTF-8 encoded");
  (void)kc.remove(kService, name);
}

TEST_F(RealKeychain, AddressableOnlyForUsableNames) {
  EXPECT_TRUE(kc.addressable(kService, "x"));
  // Names are held to more than values: empty, with a NUL inside, or not UTF-8 they are refused,
  // while an empty value or one with a NUL is stored. find and set have to refuse the same names
  // that addressable does.
  for (const std::string& bad : {std::string(), std::string("a\0b", 3), std::string("\xff")}) {
    EXPECT_FALSE(kc.addressable(kService, bad));
    EXPECT_FALSE(kc.find(kService, bad).has_value());
    EXPECT_FALSE(kc.set(kService, bad, "v").has_value());
  }
  EXPECT_FALSE(kc.addressable("", "x"));
}

// The secret store with the keychain switched on.
class StoreOnKeychain : public RealKeychain {
 protected:
  // Declared before the variables that use its path. Destruction runs the other way round, so the
  // environment is restored before the folder goes.
  test::TempDir dir_;
  ScopedEnv data_{"VELLORA_DATA_DIR", (dir_.path() / "data").string()};
  // The variable has to be absent and not just empty: an empty value already switches the keychain
  // off, as the fallback test shows.
  ScopedEnv keychain_on_{"VELLORA_NO_KEYCHAIN", std::nullopt};
  fs::path secrets_path() const { return dir_.path() / "data" / "secrets.json"; }
};

TEST_F(StoreOnKeychain, SetGetDeleteGoThroughTheKeychain) {
  const std::string name = fresh("store");
  ASSERT_TRUE(config::secret_set(name, "token-json").has_value());
  EXPECT_EQ(secret_tool_lookup(name), "token-json");
  // A set that reached the keychain leaves no copy of the secret on disk.
  EXPECT_FALSE(fs::exists(secrets_path()));
  EXPECT_EQ(config::secret_get(name).value(), "token-json");

  EXPECT_TRUE(config::secret_delete(name).has_value());
  EXPECT_EQ(secret_tool_count(name), 0);
  // A missing secret is a success that holds nothing, not an error.
  EXPECT_EQ(config::secret_get(name).value(), std::nullopt);
}

TEST_F(StoreOnKeychain, FileFallbacksMeetTheRealKeychain) {
  const std::string name = fresh("fallback");
  // A secret that once went to the file is found while the keychain lacks it,
  // and a delete clears both places.
  fs::create_directories(secrets_path().parent_path());
  // Written by hand, to stand for a secret saved while the keychain was not used.
  test::write_file(secrets_path(), "{\"" + name + "\": \"in-file\"}");
  EXPECT_EQ(config::secret_get(name).value(), "in-file");
  ASSERT_TRUE(config::secret_set(name, "in-keychain").has_value());
  EXPECT_EQ(config::secret_get(name).value(), "in-keychain");
  EXPECT_TRUE(config::secret_delete(name).has_value());
  // The file itself stays, as an empty object. Were the entry left in it, the next get would find
  // the deleted secret again.
  EXPECT_EQ(test::read_file(secrets_path()), "{}");
  EXPECT_EQ(config::secret_get(name).value(), std::nullopt);

  {  // Switched off: the file only, the keychain untouched.
    ScopedEnv off("VELLORA_NO_KEYCHAIN", "");
    ASSERT_TRUE(config::secret_set(name, "file-only").has_value());
    EXPECT_EQ(secret_tool_count(name), 0);
  }
  // The outer setting is back and the keychain is asked again. It has no such item, so the answer
  // comes from the file.
  EXPECT_EQ(config::secret_get(name).value(), "file-only");
  // The keychain has no item of that name: no failure.
  EXPECT_TRUE(config::secret_delete(name).has_value());
}

TEST_F(StoreOnKeychain, ConcurrentSetsFromManyThreads) {
  const std::string base = fresh("many");
  std::vector<std::thread> threads;
  // Six threads with five names each make 30 items. No two threads share a name, so what they
  // contend for is the keychain's connection and not the value of one item.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string n = base + "-" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(config::secret_set(n, "v" + n).has_value());
      }
    });
  }
  // The threads use base by reference and must have ended before the items are checked one by one.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t)
    for (int i = 0; i < 5; ++i) {
      const std::string n = base + "-" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(config::secret_get(n).value(), "v" + n);
      EXPECT_TRUE(config::secret_delete(n).has_value());
    }
}

// No session bus: the service cannot be reached at all.
class Unreachable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Needs a process of its own, started with the dead bus address; under the running daemon
    // these calls would succeed.
    if (!under_peer("unreachable")) GTEST_SKIP() << "needs VELLORA_KEYRING_PEER=unreachable";
  }
  test::TempDir dir_;
  ScopedEnv data_{"VELLORA_DATA_DIR", (dir_.path() / "data").string()};
  ScopedEnv keychain_on_{"VELLORA_NO_KEYCHAIN", std::nullopt};
  fs::path secrets_path() const { return dir_.path() / "data" / "secrets.json"; }
};

TEST_F(Unreachable, KeychainCallsAnswerNoStorageAccess) {
  auto& kc = platform::keychain();
  auto found = kc.find(kService, "x");
  ASSERT_FALSE(found.has_value());
  // This kind must stay apart from NoEntry: the service gave no answer, so nothing is known about
  // whether the item exists.
  EXPECT_EQ(found.error().kind, KeychainError::Kind::NoStorageAccess);
  EXPECT_TRUE(found.error().text().starts_with("Couldn't access platform secure storage: "))
      << found.error().text();
  EXPECT_FALSE(found.error().detail.empty());
  EXPECT_EQ(kc.set(kService, "x", "v").error().kind, KeychainError::Kind::NoStorageAccess);
  EXPECT_EQ(kc.remove(kService, "x").error().kind, KeychainError::Kind::NoStorageAccess);
}

TEST_F(Unreachable, StoreFallsBackToTheFileForReadsOnly) {
  fs::create_directories(secrets_path().parent_path());
  test::write_file(secrets_path(), "{\"saved\": \"in-file\"}");
  EXPECT_EQ(config::secret_get("saved").value(), "in-file");

  // In neither place as far as can be known. An empty answer would claim that no secret was saved,
  // though the keychain may hold one, so the get has to fail.
  auto missing = config::secret_get("other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with(
      "could not read the saved password from the keychain: Couldn't access platform secure "
      "storage: "))
      << missing.error();

  // A write doesn't fall back: the secret must not land in the plain file just because the
  // keychain is out of reach. The unchanged file below shows it.
  auto set = config::secret_set("other", "v");
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(set.error().starts_with("Couldn't access platform secure storage: ")) << set.error();
  EXPECT_EQ(test::read_file(secrets_path()), "{\"saved\": \"in-file\"}");

  // The keychain's failure is the answer; the file is cleaned all the same.
  auto deleted = config::secret_delete("saved");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().starts_with("Couldn't access platform secure storage: "))
      << deleted.error();
  // Otherwise the next get would still answer the secret from the file, as the first get of this
  // test did.
  EXPECT_EQ(test::read_file(secrets_path()), "{}");
}

}  // namespace
}  // namespace vellora
