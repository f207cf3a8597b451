// The apply job against a recording keychain and a private data directory:
// one sweep of the store, only differences written, in order, under the
// configuration lock; failures leave the files alone.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "platform/keychain.h"
#include "src/base/text.h"
#include "src/config/config.h"
#include "src/config/secrets.h"
#include "src/sync/vault.h"
#include "support/temp_env.h"

namespace vellora::sync::vault {
namespace {

using namespace std::chrono_literals;
using platform::KeychainError;

// A fixed "now" keeps the ages in these tests exact. at() counts back from it, so a larger
// argument means an older time.
const util::SystemTime kNow = *util::parse_rfc3339("2026-06-01T00:00:00Z");
std::string at(std::chrono::seconds before) { return util::format_rfc3339(kNow - before); }

// Every call, with what the files held then and whether the configuration
// lock was held.
class RecordingKeychain final : public platform::Keychain {
 public:
  // The file contents are copied at the time of the call, which lets a test prove what was already
  // on disk when a secret was written or removed.
  struct Call {
    std::string op;  // "sweep", "find NAME", "set NAME", "remove NAME"
    bool locked = false;
    std::string config_json, tombstones_json;
  };

  // Installs itself as the keychain that the code under test uses, and the destructor takes it out
  // again. It must therefore outlive the calls a test makes.
  explicit RecordingKeychain(std::filesystem::path data) : data_(std::move(data)) {
    platform::set_keychain_for_test(this);
  }
  ~RecordingKeychain() override { platform::set_keychain_for_test(nullptr); }

  std::map<std::string, std::string> items;
  std::vector<Call> calls;
  // While this is set, set() is still recorded but fails without touching the items.
  std::optional<KeychainError> set_error;

  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.op);
    return out;
  }

  bool addressable(std::string_view, std::string_view) const override { return true; }
  // Tells a missing item (NoEntry) from one whose bytes aren't UTF-8 (BadEncoding).
  std::expected<std::string, KeychainError> find(std::string_view, std::string_view a) override {
    record("find " + std::string(a));
    auto it = items.find(std::string(a));
    if (it == items.end()) return std::unexpected(KeychainError{KeychainError::Kind::NoEntry, {}});
    if (!text::is_valid_utf8(it->second))
      return std::unexpected(KeychainError{KeychainError::Kind::BadEncoding, {}});
    return it->second;
  }
  // An item that isn't UTF-8 keeps its name in the answer but has no value, so a caller can tell
  // it from an absent one.
  std::expected<std::map<std::string, std::optional<std::string>>, KeychainError> find_all(
      std::string_view) override {
    record("sweep");
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& [k, v] : items)
      out.emplace(k, text::is_valid_utf8(v) ? std::optional(v) : std::nullopt);
    return out;
  }
  std::expected<void, KeychainError> set(std::string_view, std::string_view a,
                                         std::string_view v) override {
    record("set " + std::string(a));
    if (set_error) return std::unexpected(*set_error);
    items[std::string(a)] = std::string(v);
    return {};
  }
  // Removing an absent item is recorded and then answered with NoEntry. The apply job must put up
  // with that, since it also removes a client secret that was never stored.
  std::expected<void, KeychainError> remove(std::string_view, std::string_view a) override {
    record("remove " + std::string(a));
    if (items.erase(std::string(a)) == 0)
      return std::unexpected(KeychainError{KeychainError::Kind::NoEntry, {}});
    return {};
  }

 private:
  void record(std::string op) {
    Call c{std::move(op)};
    c.locked = !config::config_lock().try_lock();
    // A try that succeeded has taken the lock, so it is given back at once; otherwise the recorder
    // itself would keep it.
    if (!c.locked) config::config_lock().unlock();
    c.config_json = test::read_file(data_ / "config.json");
    c.tombstones_json = test::read_file(data_ / "tombstones.json");
    calls.push_back(std::move(c));
  }
  std::filesystem::path data_;
};

Connection conn(std::string id, std::string updated_at, std::string name = "local") {
  Connection c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.type = ConnType::Box;
  c.endpoint = "https://api.box.com/";
  c.updated_at = std::move(updated_at);
  return c;
}

// Starts with "a", three days old, and "b", two days old, both with a secret; "b" has a client
// secret too, stored under the name "b#client_secret".
class VaultApply : public ::testing::Test {
 protected:
  VaultApply() {
    EXPECT_TRUE(config::save_connections({conn("a", at(3 * 86400s)), conn("b", at(2 * 86400s))}));
    kc_.items = {{"a", "sa"}, {"b", "sb"}, {"b#client_secret", "cb"}};
    test::write_file(home_.data_dir() / "known_hosts", "h1 ssh-ed25519 K\n");
    // Drops any calls made during the setup, so tests count only those of the job.
    kc_.calls.clear();
  }

  std::string file(const char* name) const { return test::read_file(home_.data_dir() / name); }

  // The order of the members matters: the keychain needs the home's data directory, and as the
  // last member it is destroyed first, while that directory still exists.
  test::IsolatedHome home_;
  test::ScopedEnv keychain_on_{"VELLORA_NO_KEYCHAIN", std::nullopt};
  RecordingKeychain kc_{home_.data_dir()};
};

TEST_F(VaultApply, NothingChangedWritesNothing) {
  // First exchange: everything goes up, nothing here needs writing.
  auto first = apply_job(std::nullopt, kNow);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->upload);
  EXPECT_FALSE(first->changed);
  EXPECT_EQ(first->upload->secrets, (SecretMap{{"a", "sa"}, {"b", "sb"}}));
  // The part of the item name before "#" becomes the connection id and the part after it the
  // field.
  EXPECT_EQ(first->upload->field_secrets, (FieldSecrets{{"b", {{"client_secret", "cb"}}}}));
  EXPECT_EQ(first->upload->known_hosts, "h1 ssh-ed25519 K\n");

  // The write time would also give away a rewrite with the same contents, which comparing the text
  // would miss.
  const auto config_before = std::filesystem::last_write_time(home_.data_dir() / "config.json");
  kc_.calls.clear();
  // Gets the vault just produced, a minute later. The later clock alone must not cause an upload.
  auto again = apply_job(*first->upload, kNow + 1min);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->upload);
  EXPECT_FALSE(again->changed);
  // One sweep of the keychain, no write anywhere.
  EXPECT_EQ(kc_.ops(), std::vector<std::string>{"sweep"});
  EXPECT_EQ(std::filesystem::last_write_time(home_.data_dir() / "config.json"), config_before);
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "tombstones.json"));
}

TEST_F(VaultApply, WritesOnlyDifferencesInOrderUnderTheLock) {
  auto first = apply_job(std::nullopt, kNow);
  ASSERT_TRUE(first);
  Vault remote = *first->upload;
  // Elsewhere: "a" deleted, "b"'s secret renewed, "c" added, a host key.
  remote.connections.erase(remote.connections.begin());
  // The tombstone takes the place of the erased entry, so "b" stays at index 1 for the lines
  // below.
  remote.connections.insert(remote.connections.begin(), tombstone_entry("a", at(3600s)));
  remote.secrets.erase("a");
  // The local "b" has no secret time and was edited two days ago. A secret time 30 minutes back is
  // newer, so the vault's secret wins although both copies have the same updated_at.
  remote.connections[1].secret_updated_at = at(1800s);
  remote.secrets["b"] = "sb2";
  remote.connections.push_back(entry_from_connection(conn("c", at(600s), "new")));
  remote.secrets["c"] = "sc";
  remote.field_secrets["c"] = {{"client_secret", "cc"}};
  remote.known_hosts += "h2 ssh-ed25519 K\n";
  const std::string config_before = file("config.json");
  kc_.calls.clear();

  auto r = apply_job(remote, kNow);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->removed, std::vector<std::string>{"a"});
  // The remote vault already holds the merged result, so this machine changes while nothing goes
  // up.
  EXPECT_FALSE(r->upload);

  // New secrets come first and removals last. "a" had no client secret, yet its removal is tried.
  EXPECT_EQ(kc_.ops(), (std::vector<std::string>{"sweep", "set b", "set c", "set c#client_secret",
                                                 "remove a", "remove a#client_secret"}));
  // The sweep and the writes must still see the old config.json, and the removals the new one. A
  // stop partway then leaves no saved connection whose secret hasn't been written yet or is
  // already gone.
  for (const auto& c : kc_.calls) {
    EXPECT_TRUE(c.locked) << c.op;
    EXPECT_EQ(c.tombstones_json, "") << c.op;  // tombstones come after every secret call
    if (c.op.starts_with("set") || c.op == "sweep")
      EXPECT_EQ(c.config_json, config_before) << c.op;  // secrets before the connections
    else
      EXPECT_NE(c.config_json, config_before) << c.op;  // deletions after them
  }
  // The client secret of "b" stays, because the vault still holds the same value.
  EXPECT_EQ(kc_.items, (std::map<std::string, std::string>{
                           {"b", "sb2"}, {"b#client_secret", "cb"}, {"c", "sc"},
                           {"c#client_secret", "cc"}}));
  auto list = config::load_connections();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "b");
  EXPECT_EQ((*list)[0].secret_updated_at, at(1800s));
  EXPECT_EQ((*list)[1].id, "c");
  // The tombstone takes the vault's deletion time, not the time of this run.
  EXPECT_EQ(config::load_tombstones(), (config::Tombstones{{"a", at(3600s)}}));
  EXPECT_EQ(file("known_hosts"), "h1 ssh-ed25519 K\nh2 ssh-ed25519 K\n");
}

// The first keychain write fails, so the job ends with an error before config.json, known_hosts or
// the tombstones are touched.
TEST_F(VaultApply, FailingFirstSecretWriteLeavesTheFiles) {
  Vault remote;
  remote.connections.push_back(entry_from_connection(conn("c", at(600s))));
  remote.secrets["c"] = "sc";
  remote.known_hosts = "h9 ssh-ed25519 K\n";
  kc_.set_error = KeychainError{KeychainError::Kind::NoStorageAccess, "locked"};
  const std::string config_before = file("config.json");
  auto r = apply_job(remote, kNow);
  ASSERT_FALSE(r);
  // The keychain's own detail, "locked", is appended to the general sentence.
  EXPECT_EQ(r.error(), "Couldn't access platform secure storage: locked");
  EXPECT_EQ(file("config.json"), config_before);
  EXPECT_EQ(file("known_hosts"), "h1 ssh-ed25519 K\n");
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "tombstones.json"));
}

TEST_F(VaultApply, FieldSecretsOfALaterVersionAreSkipped) {
  auto first = apply_job(std::nullopt, kNow);
  ASSERT_TRUE(first);
  Vault remote = *first->upload;
  // The vault's copy of "b" has a newer secret, with a key this version
  // does not keep.
  remote.connections[1].secret_updated_at = at(60s);
  // "refresh_key" stands for a field secret that this version doesn't store. It must neither reach
  // the keychain nor be lost from the vault.
  remote.field_secrets["b"] = {{"client_secret", "cb2"}, {"refresh_key", "rk"}};
  kc_.calls.clear();
  auto r = apply_job(remote, kNow);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(kc_.items.at("b#client_secret"), "cb2");
  EXPECT_FALSE(kc_.items.contains("b#refresh_key"));
  EXPECT_FALSE(r->upload);  // the vault keeps the key as it was

  // Merged again, the key alone is no change here.
  kc_.calls.clear();
  // The same vault is applied again. "b" now has the newer secret and its time, so only the
  // unknown key still differs.
  auto again = apply_job(remote, kNow);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(kc_.ops(), std::vector<std::string>{"sweep"});
}

TEST_F(VaultApply, KnownHostsFile) {
  // None anywhere: none is made.
  std::filesystem::remove(home_.data_dir() / "known_hosts");
  // With no file here and no vault, the job must not create an empty known_hosts.
  auto r = apply_job(std::nullopt, kNow);
  ASSERT_TRUE(r);
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "known_hosts"));

  // One that cannot be read fails the job before anything is written.
  test::write_file(home_.data_dir() / "known_hosts", "h1 \xff\n");
  Vault remote;
  remote.known_hosts = "h2 ssh-ed25519 K\n";
  // The file has a byte that isn't UTF-8. The job fails rather than replace it with the vault's
  // lines, and the error names the file.
  auto bad = apply_job(remote, kNow);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("known_hosts: "), std::string::npos) << bad.error();
  EXPECT_EQ(file("known_hosts"), "h1 \xff\n");
}

TEST_F(VaultApply, UnreadableConfigStopsTheJob) {
  // A lone "{" isn't complete JSON. The job must stop before even the sweep, hence no keychain
  // calls at all.
  test::write_file(home_.data_dir() / "config.json", "{");
  kc_.calls.clear();
  auto r = apply_job(std::nullopt, kNow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(kc_.calls.empty());
}

// The sweep answers each name as a read by name does.
TEST(SecretSweep, MatchesReadsByName) {
  test::IsolatedHome home;
  test::ScopedEnv keychain_on{"VELLORA_NO_KEYCHAIN", std::nullopt};
  RecordingKeychain kc{home.data_dir()};
  // Covers an item in the keychain only, one in both stores, and one whose keychain value can't be
  // read while the file has a copy.
  kc.items = {{"k", "from keychain"}, {"both", "keychain wins"}, {"bad", "\xff"}};
  ASSERT_TRUE(config::write_secrets_file(
      {{"f", "from file"}, {"both", "file"}, {"bad", "file copy"}}));
  const config::SecretSweep sweep = config::sweep_secrets();
  for (const char* name : {"k", "f", "both", "bad", "none"}) {
    // Only agreement is checked: the sweep must find or miss a name just as the read by name does,
    // with the same value.
    auto by_name = config::secret_get(name);
    auto swept = sweep.get(name);
    ASSERT_EQ(by_name.has_value(), swept.has_value()) << name;
    if (by_name) {
      EXPECT_EQ(*by_name, *swept) << name;
    }
  }
  kc.items.erase("bad");
  // "bad2" has no copy in the secrets file, so both ways must fail, and with the same error.
  kc.items["bad2"] = "\xfe";
  const config::SecretSweep again = config::sweep_secrets();
  EXPECT_EQ(again.get("bad2").error(), config::secret_get("bad2").error());
}

}  // namespace
}  // namespace vellora::sync::vault
