// The vault exchange, the sync pass and the loop against the fake sync
// server, with an account made through its test route and saved here; the
// pass's unmounting against a drive served over the Apache peer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/desktop.h"
#include "src/base/base64.h"
#include "src/commands/account_sync.h"
#include "src/config/config.h"
#include "src/config/secrets.h"
#include "src/mount/mount.h"
#include "src/sync/account.h"
#include "src/sync/crypto.h"
#include "src/sync/sync.h"
#include "src/sync/sync_client.h"
#include "src/sync/vault.h"
#include "support/apache_peer.h"
#include "support/sync_account.h"
#include "support/sync_peer.h"
#include "support/temp_env.h"

namespace vellora::sync {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Events and unmounts in the order they happened.
class Journal {
 public:
  void add(std::string what) {
    // Events can arrive from the service's own thread while a test polls log(), so each access
    // takes the lock.
    std::lock_guard lock(mu_);
    log_.push_back(std::move(what));
  }
  // Hands out a copy made under the lock, so a comparison works on a fixed snapshot even if
  // another event arrives meanwhile.
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    log_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

// An application without a window, menu or main loop: its two working parts are running jobs and
// recording events. It keeps a reference to the journal, so the journal must outlive it.
class JournalApp final : public platform::App {
 public:
  explicit JournalApp(Journal& j) : j_(j) {}
  platform::Window* window(std::string_view) override { return nullptr; }
  bool on_main_thread() const override { return false; }
  // Runs the job at once on the calling thread, although on_main_thread() answers false. Code that
  // hands work to the main thread therefore finds it finished on return, and no event loop has to
  // turn.
  platform::DesktopStatus run_on_main_thread(std::function<void()> job) override {
    job();
    return {};
  }
  platform::DesktopStatus set_menu(const platform::MenuBar&) override { return {}; }
  void on_menu_event(std::function<void(platform::App&, std::string_view)>) override {}
  void show_about_panel(const std::optional<platform::AboutPanel>&) override {}
  void emit(std::string_view event, std::string payload) override {
    // A "null" payload is left out: emit("sync-changed", "null") is logged as "sync-changed",
    // while any other payload follows the name after a space. The tests' bare event names thus
    // also assert that the events carried no data.
    j_.add(std::string(event) + (payload == "null" ? "" : " " + payload));
  }
  void request_exit() override {}
  void request_restart(std::string) override {}

 private:
  Journal& j_;
};

// Wraps the application's real drive functions. The real unmount runs first and the journal entry
// follows, so "unmount x" stands for a call that has returned. The lambda copies `real` because it
// outlives this function, but holds the journal by reference.
Drives journal_drives(Journal& j) {
  Drives real = commands::sync_drives();
  Drives d;
  d.mounted_ids = real.mounted_ids;
  d.unmount = [&j, real](const std::string& id) {
    real.unmount(id);
    j.add("unmount " + id);
  };
  return d;
}

// Runs the sync code against one server shared by the suite. Tests are kept apart by a fresh
// account and a fresh home each; scripted answers, however, belong to the server, so a test must
// use up the ones it queues.
class VaultSync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new test::SyncPeer;
    auto up = peer_->start();
    ASSERT_TRUE(up) << up.error();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(peer_, nullptr);
    // The counter lasts as long as the server does, so no test meets the vault of an earlier one:
    // each account begins at version 0 without a blob.
    email_ = "user" + std::to_string(++accounts_) + "@example.com";
    key_ = crypto::random_key();
    token_ = test::make_sync_account(*peer_, email_, key_);
    ASSERT_FALSE(token_.empty());
    // Signs this machine in with the token and key of the server's account, and with vault version
    // 0, which matches a server that has had no upload.
    ASSERT_TRUE(save_account(email_, token_, key_, 0));
    // Starts without a recorded error, so that later checks of last_error see only what this
    // test's passes did.
    set_last_error(std::nullopt);
  }

  // Queues one answer that the server gives in place of its own to a matching request. It is used
  // up by that request, so three refusals need three calls; without a "method" it matches whatever
  // method is used on the path.
  void script(const json& answer) {
    auto [status, body] = peer_->test_call("POST", "script", answer.dump());
    ASSERT_EQ(status, 200) << body;
  }
  // Reads the server's state through its test route rather than the vault exchange, so the result
  // doesn't depend on the code under test or use up a script for the vault path.
  json server_account() const {
    auto [status, body] = peer_->test_call("GET", "state");
    return json::parse(body)["accounts"][email_];
  }
  std::uint64_t server_version() const { return server_account()["version"].get<std::uint64_t>(); }
  // Gives nullopt when nothing has been uploaded. A blob that doesn't open with the account's key
  // fails the test as well, so a returned vault also proves that it was sealed under key_.
  std::optional<vault::Vault> server_vault() const {
    auto acct = server_account();
    if (acct["blob"].is_null()) return std::nullopt;
    auto v = vault::open_blob(key_, acct["blob"].get<std::string>());
    EXPECT_TRUE(v);
    return v ? std::optional(std::move(*v)) : std::nullopt;
  }
  std::string sealed(const vault::Vault& v, const Key32& key) const {
    auto blob = vault::seal_blob(v, key);
    EXPECT_TRUE(blob);
    return blob.value_or("");
  }
  // Another machine's upload.
  void put_other(const vault::Vault& v, std::uint64_t base, const Key32* key = nullptr) {
    // `base` has to be the server's present version, 0 for a new account, and an accepted upload
    // raises it by one. Without a key the vault is sealed under the account's own; passing another
    // gives a blob this machine cannot open.
    const json body = {{"base_version", base}, {"blob", sealed(v, key ? *key : key_)}};
    auto r = request("PUT", "vault", token_, &body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }

  static Connection conn(std::string id, std::string name, std::string endpoint = "https://x/") {
    Connection c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.type = ConnType::Webdav;
    c.endpoint = std::move(endpoint);
    c.updated_at = util::now_rfc3339();
    return c;
  }
  static void add_local(Connection c, const std::string& secret) {
    auto list = config::load_connections();
    ASSERT_TRUE(list);
    // The secret is stored under c.id before the connection is moved into the list, since the id
    // must not be read from c after the move.
    ASSERT_TRUE(config::secret_set(c.id, secret));
    list->push_back(std::move(c));
    ASSERT_TRUE(config::save_connections(*list));
  }
  static std::vector<std::string> local_ids() {
    std::vector<std::string> ids;
    // value_or returns the vector by value, so the loop keeps it alive after the result it came
    // from is gone. A list that fails to load counts as empty here.
    for (const auto& c : config::load_connections().value_or(std::vector<Connection>{}))
      ids.push_back(c.id);
    return ids;
  }
  static std::vector<std::string> ids_of(const vault::Vault& v) {
    std::vector<std::string> ids;
    // A tombstone gets a trailing "-", so a deleted c1 reads "c1-" and cannot pass for a live one.
    for (const auto& e : v.connections) ids.push_back(e.id + (e.deleted ? "-" : ""));
    return ids;
  }

  static test::SyncPeer* peer_;
  static inline int accounts_ = 0;
  test::IsolatedHome home_;
  // Set while the fixture is constructed, hence before SetUp. The suite's server must be up by
  // then, because its address is read here once; the null check covers a suite without a server.
  test::ScopedEnv url_{"VELLORA_SYNC_URL", peer_ ? peer_->base_url() : std::string()};
  test::ScopedEnv device_{"VELLORA_DEVICE_NAME", "Test Mac"};
  std::string email_, token_;
  Key32 key_;
};

test::SyncPeer* VaultSync::peer_ = nullptr;

TEST_F(VaultSync, FirstExchangeUploadsAndAQuietOneSendsNothing) {
  add_local(conn("c1", "One"), "pw1");
  auto first = sync_vault();
  ASSERT_TRUE(first) << first.error().message;
  // `changed` speaks of this machine's data, not of the upload: the connection went out, but
  // nothing came in.
  EXPECT_FALSE(first->changed);
  EXPECT_EQ(server_version(), 1u);
  auto theirs = server_vault();
  ASSERT_TRUE(theirs);
  EXPECT_EQ(ids_of(*theirs), std::vector<std::string>{"c1"});
  EXPECT_EQ(theirs->secrets.at("c1"), "pw1");
  auto account = load_account();
  ASSERT_TRUE(account);
  EXPECT_EQ(account->vault_version, 1u);
  ASSERT_TRUE(account->last_sync);

  // A clock one hour ahead makes the second pass's time differ from the first's, so last_sync can
  // only match if the quiet pass recorded it too.
  const auto later = std::chrono::system_clock::now() + 1h;
  auto quiet = sync_vault([&] { return later; });
  ASSERT_TRUE(quiet) << quiet.error().message;
  EXPECT_EQ(server_version(), 1u);  // no PUT
  account = load_account();
  EXPECT_EQ(account->vault_version, 1u);
  EXPECT_EQ(account->last_sync, util::format_rfc3339(later));
  EXPECT_EQ(account_status().last_error, std::nullopt);
}

// Forces a real version conflict. The replayed GET makes this machine upload on base 1 while the
// server is already at 2; it has to merge the newer vault and upload again on base 2, which gives
// version 3.
TEST_F(VaultSync, AnotherMachinesUploadInBetweenIsMergedAndUploadedOnTheNewVersion) {
  add_local(conn("c1", "One"), "pw1");
  ASSERT_TRUE(sync_vault());
  // Taken before c2 and c3 exist, so that the scripted GET can show the vault as it was at version
  // 1.
  const std::string stale_blob = server_account()["blob"].get<std::string>();
  add_local(conn("c2", "Two"), "pw2");
  // The other machine adds c3 after this one's GET (which sees version 1).
  vault::Vault other = *server_vault();
  // Built on the uploaded vault, so it holds c1 and c3 but not c2, which is only local so far. The
  // final list of three therefore needs entries from both sides.
  other.connections.push_back(vault::entry_from_connection(conn("c3", "Three")));
  other.secrets["c3"] = "pw3";
  put_other(other, 1);
  script({{"path", "api/v1/vault"}, {"method", "GET"}, {"status", 200},
          {"body", json({{"blob", stale_blob}, {"version", 1}}).dump()}});

  auto r = sync_vault();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(server_version(), 3u);
  EXPECT_EQ(ids_of(*server_vault()), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(local_ids(), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(config::secret_get("c3").value(), "pw3");
  EXPECT_EQ(load_account()->vault_version, 3u);
}

TEST_F(VaultSync, AFourthMergeEndsInConflictBeforeAFourthUpload) {
  add_local(conn("c1", "One"), "pw1");
  // Sealed under the account's key so that the vault in each conflict answer can be opened and
  // merged; the pass then ends because of the repeated conflicts and not because of an unreadable
  // blob.
  const std::string empty_blob = sealed(vault::Vault{}, key_);
  for (int i = 0; i < 3; ++i)
    script({{"path", "api/v1/vault"}, {"method", "PUT"}, {"status", 409},
            {"body", json({{"blob", empty_blob}, {"version", 7}}).dump()}});
  auto r = sync_vault();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error(code::conflict, kConflict));
  // Only three refusals are queued. A fourth PUT would reach the server's own handling with
  // nothing uploaded yet, so version 0 shows that the pass stopped by itself.
  EXPECT_EQ(server_version(), 0u);
  EXPECT_EQ(account_status().last_error, std::string(kConflict));
  EXPECT_FALSE(load_account()->last_sync);
}

TEST_F(VaultSync, AConflictWithoutBlobMergesAsIfTheServerHadNoVault) {
  add_local(conn("c1", "One"), "pw1");
  // The refusal carries neither blob nor version. The script is used up by the first PUT, so the
  // repeated one meets the real server, still at version 0.
  script({{"path", "api/v1/vault"}, {"method", "PUT"}, {"status", 409}, {"body", "{}"}});
  auto r = sync_vault();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(server_version(), 1u);  // the second PUT went with base_version 0
}

TEST_F(VaultSync, FailuresAndTheLastSyncError) {
  add_local(conn("c1", "One"), "pw1");
  struct Case {
    const char* name;
    // Run inside the loop just before its sync. Queued all at once, the scripts for the same path
    // and method would be waiting together and could answer the wrong case.
    std::function<void()> arrange;
    std::string code;
    std::string message;  // empty: any
    bool signed_in_after;
  };
  // A 204 counts as a failure although it is a success status: it has no body and so no new
  // version to record. The two 401 cases are the ones that also end the sign-in; the other
  // failures leave the account in place.
  const std::vector<Case> cases = {
      {"PUT answered 204",
       [&] { script({{"path", "api/v1/vault"}, {"method", "PUT"}, {"status", 204}}); },
       std::string(code::server), std::string(kNotUnderstood), true},
      {"PUT answered 413",
       [&] { script({{"path", "api/v1/vault"}, {"method", "PUT"}, {"status", 413}, {"body", "{}"}}); },
       std::string(code::too_large), std::string(vault::kTooLarge), true},
      {"401 on GET",
       [&] { script({{"path", "api/v1/vault"}, {"method", "GET"}, {"status", 401}, {"body", "{}"}}); },
       std::string(code::signed_out), std::string(kSignedOutMessage), false},
      {"401 on PUT",
       [&] { script({{"path", "api/v1/vault"}, {"method", "PUT"}, {"status", 401}, {"body", "{}"}}); },
       std::string(code::signed_out), std::string(kSignedOutMessage), false},
      {"GET answered 503",
       [&] { script({{"path", "api/v1/vault"}, {"method", "GET"}, {"status", 503}, {"body", "{}"}}); },
       std::string(code::server), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // After a 401 case the local account is gone. The same token can be saved again because the
    // refusal was scripted and the server's account is untouched.
    if (!load_account()) {
      ASSERT_TRUE(save_account(email_, token_, key_, 0));
    }
    c.arrange();
    auto r = sync_vault();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(account_status().last_error, r.error().message);
    EXPECT_EQ(load_account().has_value(), c.signed_in_after);
    EXPECT_EQ(server_version(), 0u);
  }
  // A success clears it.
  if (!load_account()) {
    ASSERT_TRUE(save_account(email_, token_, key_, 0));
  }
  // Plants an error first, so that the empty last_error below must come from the successful pass
  // itself.
  set_last_error("earlier");
  ASSERT_TRUE(sync_vault());
  EXPECT_EQ(account_status().last_error, std::nullopt);
}

TEST_F(VaultSync, ATooLargeVaultIsNeverSent) {
  add_local(conn("c1", "One"), "pw1");
  // Over 1,572,824 bytes of JSON: a blob over 2,097,152 characters.
  std::string hosts;
  // With 1,600,000 bytes of hosts, 40 more for sealing and four characters for every three bytes,
  // the blob has at least 2,133,388 characters, over the 2,097,152 allowed. The running number
  // keeps the lines distinct.
  for (int i = 0; hosts.size() < 1'600'000; ++i)
    hosts += "host" + std::to_string(i) + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI\n";
  test::write_file(home_.data_dir() / "known_hosts", hosts);
  // Acts as a trap: a PUT would use this answer up and end in a server error, whereas a vault
  // refused beforehand leaves it in the queue.
  script({{"path", "api/v1/vault"}, {"method", "PUT"}, {"status", 500}, {"body", "{}"}});
  auto r = sync_vault();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error(code::too_large, vault::kTooLarge));
  // The scripted PUT answer is still waiting: no PUT was made.
  auto [status, state] = peer_->test_call("GET", "state");
  EXPECT_EQ(json::parse(state)["scripts"].size(), 1u);
  // Take the scripted answer away for the next tests.
  const json drain = {{"base_version", 0}, {"blob", "AAAA"}};
  (void)request("PUT", "vault", token_, &drain);
}

// What this side would never upload is not taken in either: a pulled blob
// over the limit, and an answer larger than any vault, are "too_large" and
// change nothing here.
TEST_F(VaultSync, APulledVaultOverTheLimitIsRefusedAndNothingIsApplied) {
  vault::Vault big;
  // Carries a connection as well as the long host list, so that a vault applied in part would show
  // up either in the local ids or as a known_hosts file.
  big.connections.push_back(vault::entry_from_connection(conn("c9", "Pulled")));
  for (int i = 0; big.known_hosts.size() < 1'600'000; ++i)
    big.known_hosts += "host" + std::to_string(i) + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI\n";
  // Sealed as seal_blob would, past the limit it keeps to.
  const std::string over = base64::encode(crypto::encrypt(key_, vault::to_json(big)));
  // Guards the test itself: if the limit were raised above this size, the first case would no
  // longer be about an oversized blob.
  ASSERT_GT(over.size(), vault::kMaxBlob);
  struct Case {
    std::string name;
    std::string body;
  };
  // The second body holds 9 × 1,048,576 = 9,437,184 letters that are no sealed vault at all. It
  // still has to end in "too_large" and not in a crypto error, so size is judged before anything
  // is opened.
  const std::vector<Case> cases = {
      {"blob over the limit", json({{"blob", over}, {"version", 7}}).dump()},
      {"answer larger than any vault",
       json({{"blob", std::string(9u << 20, 'A')}, {"version", 7}}).dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({{"path", "api/v1/vault"}, {"method", "GET"}, {"status", 200}, {"body", c.body}});
    auto r = sync_vault();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error(code::too_large, vault::kTooLarge));
    EXPECT_EQ(account_status().last_error, std::string(vault::kTooLarge));
    EXPECT_TRUE(local_ids().empty());
    EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "known_hosts"));
  }
}

TEST_F(VaultSync, AVaultSealedUnderAnotherKeyCannotBeRead) {
  Key32 other = crypto::random_key();
  // Uploaded with the account's own token on base 0, so the server accepts it; only the key
  // differs. The pass must report this instead of treating the vault as absent and uploading over
  // it.
  put_other(vault::Vault{}, 0, &other);
  auto r = sync_vault();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error(code::crypto, vault::kUnreadable));
}

TEST_F(VaultSync, ASignOutDuringTheUploadLeavesNothingToRecord) {
  add_local(conn("c1", "One"), "pw1");
  // The PUT is held for 1.5 seconds and the sign-out comes after half a second, so it falls while
  // the upload is waiting. When the answer arrives, recording version 9 must not bring the account
  // back.
  script({{"path", "api/v1/vault"}, {"method", "PUT"}, {"status", 200}, {"delay", 1.5},
          {"body", R"({"version":9})"}});
  std::thread signer([&] {
    std::this_thread::sleep_for(500ms);
    sign_out_local(token_);
  });
  auto r = sync_vault();
  // Joined before the first ASSERT: a failing one returns at once, and destroying a thread that is
  // still joinable ends the whole program.
  signer.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(load_account());
}

TEST_F(VaultSync, WithoutASignInNoRequestIsMade) {
  (void)config::secret_delete(kAccountSecret);
  // No method is given, so a GET as well as a PUT would use it up; finding it still queued proves
  // that neither was sent.
  script({{"path", "api/v1/vault"}, {"status", 500}, {"body", "{}"}});
  auto r = sync_vault();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error(code::not_signed_in, kNotSignedIn));
  EXPECT_EQ(account_status().last_error, std::string(kNotSignedIn));
  auto [status, state] = peer_->test_call("GET", "state");
  ASSERT_EQ(json::parse(state)["scripts"].size(), 1u);
  // Consume it so that later tests see a clean server.
  (void)request("GET", "vault", token_, nullptr);
}

// --- the pass ------------------------------------------------------------------

class SyncPass : public VaultSync {
 protected:
  void SetUp() override {
    VaultSync::SetUp();
    served_ = home_.dir.path() / "served";
    std::filesystem::create_directories(served_);
    test::write_file(served_ / "hello.txt", "hello");
    auto url = apache_.start(served_, "alice", "s3cret");
    ASSERT_TRUE(url) << url.error();
    apache_.hand_over(served_);
    apache_.hand_over(served_ / "hello.txt");
    dav_url_ = *url;
  }
  // Runs before the fixture's members are destroyed, so drives come down while the Apache server
  // behind them still exists, even when a test stopped early.
  void TearDown() override { mount::unmount_all(); }

  // The user name travels in access_key; the password is not part of the connection and is given
  // separately to add_local and mount_connection.
  Connection dav(std::string id) const {
    Connection c = conn(std::move(id), "Dav", dav_url_);
    c.access_key = "alice";
    return c;
  }

  std::filesystem::path served_;
  test::ApachePeer apache_;
  std::string dav_url_;
  Journal journal_;
  // Declared after journal_, because members are built in this order and app_ binds a reference to
  // it.
  JournalApp app_{journal_};
};

TEST_F(SyncPass, ARemovedMountedDriveGoesDownBeforeTheEvents) {
  add_local(dav("mounted"), "s3cret");
  add_local(conn("unmounted", "Plain"), "pw");
  add_local(conn("kept", "Kept"), "pw");
  ASSERT_TRUE(sync_vault());
  auto mounted = mount::mount_connection(dav("mounted"), "s3cret");
  ASSERT_TRUE(mounted) << mounted.error().fmt();

  // Elsewhere both are deleted.
  vault::Vault other = *server_vault();
  const std::string gone_at = util::now_rfc3339();
  // Replaces the entries in place with tombstones instead of erasing them, so the deletion itself
  // is what the other machine uploads. The secrets of both are dropped with them.
  for (auto& e : other.connections)
    if (e.id != "kept") e = vault::tombstone_entry(e.id, gone_at);
  other.secrets.erase("mounted");
  other.secrets.erase("unmounted");
  put_other(other, 1);

  auto r = run_pass(&app_, journal_drives(journal_));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->removed, (std::vector<std::string>{"mounted", "unmounted"}));
  // Two connections are removed but only the mounted one is unmounted, and that comes before
  // "sync-changed", so whoever reacts to the event finds the drive already gone.
  EXPECT_EQ(journal_.log(),
            (std::vector<std::string>{"unmount mounted", "sync-changed", "account-changed"}));
  EXPECT_TRUE(mount::mounted_connections().empty());
  EXPECT_EQ(local_ids(), std::vector<std::string>{"kept"});

  // A pass that changes nothing tells only that it ran.
  journal_.clear();
  ASSERT_TRUE(run_pass(&app_, journal_drives(journal_)));
  EXPECT_EQ(journal_.log(), std::vector<std::string>{"account-changed"});
}

TEST_F(SyncPass, AFailedPassEmitsOnlyAccountChanged) {
  script({{"path", "api/v1/vault"}, {"method", "GET"}, {"status", 503}, {"body", "{}"}});
  auto r = run_pass(&app_, journal_drives(journal_));
  ASSERT_FALSE(r);
  // The failure is still announced, since the recorded error changes the account's status, but
  // "sync-changed" stays out because no local data changed.
  EXPECT_EQ(journal_.log(), std::vector<std::string>{"account-changed"});
}

// The service itself: started once in this program.
TEST_F(SyncPass, TheServiceAndAccountSync) {
  (void)config::secret_delete(kAccountSecret);
  EXPECT_FALSE(notify(SyncCommand::SyncNow));  // before start: dropped
  // The service keeps its application until the process ends.
  static Journal& journal_ = *new Journal;
  // The local journal_ hides the fixture's member, which ends with this test. Both objects are
  // created with new and never deleted, so the service can go on using them while the program
  // shuts down.
  static JournalApp& app = *new JournalApp(journal_);
  start(&app, journal_drives(journal_));
  static Journal& other_journal = *new Journal;
  static JournalApp& other_app = *new JournalApp(other_journal);
  start(&other_app, journal_drives(other_journal));  // changes nothing

  // Without an account: no request and no event.
  script({{"path", "api/v1/vault"}, {"status", 500}, {"body", "{}"}});
  // True means that the started service took the command, not that a pass ran; without an account
  // the command comes to nothing.
  EXPECT_TRUE(notify(SyncCommand::SyncNow));
  EXPECT_TRUE(notify(SyncCommand::WindowFocused));
  EXPECT_TRUE(notify(SyncCommand::ConnectionsChanged));
  // That nothing happens can only be shown by waiting: the loop gets three seconds to act on the
  // three commands.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(journal_.log().empty());
  auto [status, state] = peer_->test_call("GET", "state");
  EXPECT_EQ(json::parse(state)["scripts"].size(), 1u);
  (void)request("GET", "vault", token_, nullptr);  // takes the script away

  // account_sync without an account answers the error and still tells the page.
  const platform::InvokeCall call{"account_sync", "{}", "main", {}};
  auto answer = commands::cmd_account_sync(commands::Args("account_sync", "{}"), call);
  ASSERT_FALSE(answer);
  EXPECT_EQ(json::parse(answer.error())["code"], "not_signed_in");
  EXPECT_EQ(journal_.log(), std::vector<std::string>{"account-changed"});
  // The second start named another application. Its empty journal shows that events still go to
  // the first one.
  EXPECT_TRUE(other_journal.log().empty());

  // Signed in, "sync now" runs a pass through the loop.
  journal_.clear();
  ASSERT_TRUE(save_account(email_, token_, key_, 0));
  add_local(conn("c1", "One"), "pw1");
  EXPECT_TRUE(notify(SyncCommand::SyncNow));
  // The pass runs on the service's side, so its event is awaited for up to 100 × 100 ms = 10
  // seconds. It comes after the exchange, which is why the server's version can be checked right
  // away.
  for (int i = 0; i < 100 && journal_.log().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(journal_.log(), std::vector<std::string>{"account-changed"});
  EXPECT_EQ(server_version(), 1u);

  // And account_sync answers the status.
  journal_.clear();
  auto status_answer = commands::cmd_account_sync(commands::Args("account_sync", "{}"), call);
  ASSERT_TRUE(status_answer) << status_answer.error();
  EXPECT_EQ(json::parse(*status_answer)["signed_in"], true);
  EXPECT_EQ(journal_.log(), std::vector<std::string>{"account-changed"});
}

}  // namespace
}  // namespace vellora::sync
