// The vault's JSON form and blob, and the merge: its decision table, the
// secret resolution, the 90-day cut-off, idempotence and convergence of two
// machines through one server copy.
#include <gtest/gtest.h>

#include <random>

#include "src/base/base64.h"
#include "src/sync/crypto.h"
#include "src/sync/vault.h"

namespace vellora::sync::vault {
namespace {

using namespace std::chrono_literals;

const util::SystemTime kNow = *util::parse_rfc3339("2026-06-01T00:00:00Z");

// Counts back from kNow: a larger argument gives an older time, so at(60s) is newer than
// at(3600s).
std::string at(std::chrono::seconds before_now) {
  return util::format_rfc3339(kNow - before_now);
}

// The default name "local" marks this machine's copy, which lets the merge tests tell by name
// which side was kept. An empty secret_updated_at means the connection has no secret time.
Connection conn(std::string id, std::string updated_at, std::string name = "local",
                std::string secret_updated_at = {}) {
  Connection c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.type = ConnType::Webdav;
  c.endpoint = "https://dav.example.com/";
  c.updated_at = std::move(updated_at);
  c.secret_updated_at = std::move(secret_updated_at);
  return c;
}

// Builds the vault's side through the same helper as conn(), so the two copies differ only in what
// a test passes in.
VaultEntry live(const std::string& id, const std::string& updated_at, const std::string& name,
                const std::string& secret_updated_at = {}) {
  return entry_from_connection(conn(id, updated_at, name, secret_updated_at));
}

Key32 key_of(char c) {
  Key32 k;
  k.bytes.fill(static_cast<std::uint8_t>(c));
  return k;
}

// Seals any text, skipping to_json and its limits, so a blob can hold JSON that seal_blob would
// not write.
std::string seal_text(const std::string& json, const Key32& key) {
  return base64::encode(crypto::encrypt(key, json));
}

// --- payload -------------------------------------------------------------------

TEST(VaultJson, WritesTheFixedMemberOrder) {
  Vault v;
  v.updated_at = "2026-01-01T00:00:00Z";
  // "b" goes in before "a" to show that connections are written in the order of the vector, while
  // the secrets, added in the same order, come out sorted by id.
  v.connections.push_back(tombstone_entry("b", "2026-01-02T00:00:00Z"));
  VaultEntry e = live("a", "2026-01-01T00:00:00Z", "A", "2026-01-03T00:00:00Z");
  e.connection["zz_extra"] = json::Value(json::Value::Array{json::Value(true)});
  v.connections.push_back(e);
  v.secrets = {{"b", "2"}, {"a", "1"}};
  v.field_secrets["a"] = {{"client_secret", "cs"}};
  v.known_hosts = "h ssh-ed25519 AAAA\n";
  // An entry starts with its id, times and deletion mark, followed by its other members in key
  // order, unknown ones included. The tombstone has no secret time and so leaves that member out.
  EXPECT_EQ(to_json(v),
            R"({"schema":1,"updated_at":"2026-01-01T00:00:00Z","connections":[)"
            R"({"id":"b","updated_at":"2026-01-02T00:00:00Z","deleted":true},)"
            R"({"id":"a","updated_at":"2026-01-01T00:00:00Z","secret_updated_at":"2026-01-03T00:00:00Z",)"
            R"("deleted":false,"access_key":"","bucket":"/","endpoint":"https://dav.example.com/",)"
            R"("fields":{},"name":"A","region":"","type":"webdav","zz_extra":[true]}],)"
            R"("secrets":{"a":"1","b":"2"},"field_secrets":{"a":{"client_secret":"cs"}},)"
            R"("known_hosts":"h ssh-ed25519 AAAA\n"})");
}

TEST(VaultJson, ReadingRules) {
  struct Case {
    const char* json;
    bool readable;
    std::uint32_t schema;
  };
  // A missing schema reads as 1, but a written 0 stays 0. Unknown top-level members are ignored.
  // Repeated members, nulls, wrong types, an entry without an id and text after the closing brace
  // make the whole vault unreadable. 4294967296 is one more than 32 bits can hold.
  const Case cases[] = {
      {R"({})", true, 1},
      {R"({"schema":0})", true, 0},
      {R"( {"schema":1,"other":{"x":[1,2]}} )", true, 1},
      {R"({"schema":-1})", false, 0},
      {R"({"schema":1.5})", false, 0},
      {R"({"schema":4294967296})", false, 0},
      {R"({"schema":1,"schema":1})", false, 0},
      {R"({"known_hosts":null})", false, 0},
      {R"({"connections":[{"updated_at":"x"}]})", false, 0},
      {R"({"connections":[{"id":"a","id":"b"}]})", false, 0},
      {R"({"connections":[{"id":"a","deleted":"yes"}]})", false, 0},
      {R"({"connections":[{"id":"a","secret_updated_at":null}]})", false, 0},
      {R"({"secrets":{"a":1}})", false, 0},
      {R"({} x)", false, 0},
      {R"([1,"",[],{},""])", false, 0},
  };
  for (const auto& c : cases) {
    auto v = from_json(c.json);
    EXPECT_EQ(v.has_value(), c.readable) << c.json;
    if (v && c.readable) {
      EXPECT_EQ(v->schema, c.schema) << c.json;
    }
  }
}

TEST(VaultJson, UnknownEntryMembersSurviveInKeyOrder) {
  // The members are given out of order, even inside "zeta", so the expected text shows sorting at
  // both levels.
  auto v = from_json(
      R"({"connections":[{"zeta":{"b":1,"a":[null,2.5]},"id":"x","name":"N","alpha":"q",)"
      R"("type":"s3","endpoint":"e","deleted":false}]})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->connections.size(), 1u);
  EXPECT_EQ(v->connections[0].secret_updated_at, "");
  // A missing updated_at is written as an empty string, while the missing secret time and bucket
  // are not added to the entry.
  EXPECT_EQ(to_json(*v),
            R"({"schema":1,"updated_at":"","connections":[{"id":"x","updated_at":"",)"
            R"("deleted":false,"alpha":"q","endpoint":"e","name":"N","type":"s3",)"
            R"("zeta":{"a":[null,2.5],"b":1}}],"secrets":{},"field_secrets":{},"known_hosts":""})");
  auto c = connection_from_entry(v->connections[0], nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, ConnType::S3);
  // The default bucket is filled in only when a connection is made from the entry.
  EXPECT_EQ(c->bucket, "/");
}

TEST(VaultJson, ConnectionFromEntry) {
  struct Case {
    const char* members;  // the entry's members besides id and times
    bool made;
  };
  // The type may be a lower-case name or an object with that one name set to null. The endpoint is
  // required. The region may be missing but not null, and field values must be text.
  const Case cases[] = {
      {R"("name":"n","type":{"s3":null},"endpoint":"e")", true},
      {R"("name":"n","type":{"s3":{}},"endpoint":"e")", false},
      {R"("name":"n","type":{"s3":null,"ftp":null},"endpoint":"e")", false},
      {R"("name":"n","type":"S3","endpoint":"e")", false},
      {R"("name":"n","type":"s3")", false},
      {R"("name":"n","type":"s3","endpoint":"e","region":null)", false},
      {R"("name":"n","type":"s3","endpoint":"e","fields":{"a":1})", false},
      {R"("name":"n","type":"s3","endpoint":"e","extra":{"id":"other"})", true},
  };
  for (const auto& c : cases) {
    auto v = from_json(std::string(R"({"connections":[{"id":"x",)") + c.members + "}]}");
    // The vault itself must be readable in these rows; only turning the entry into a connection
    // may fail. That is how a vault can carry entries this machine can't use.
    ASSERT_TRUE(v) << c.members;
    auto made = connection_from_entry(v->connections[0], nullptr);
    EXPECT_EQ(made.has_value(), c.made) << c.members;
    if (made) {
      // The id comes from the entry itself, not from the "id" nested in an unknown member.
      EXPECT_EQ(made->id, "x");
    }
  }
  EXPECT_FALSE(connection_from_entry(tombstone_entry("x", ""), nullptr));
}

TEST(VaultJson, LocalOnlyFieldsNeverTravel) {
  Connection c = conn("x", "2026-01-01T00:00:00Z");
  c.type = ConnType::Sftp;
  c.fields = {{"key", " ~/.ssh/id "}, {"key_bookmark", "bm"}, {"auto_mount", "true"},
              {"mfa", "123"}, {"client_secret", "cs"}, {"port", "22"}};
  VaultEntry e = entry_from_connection(c);
  // Only "key" and "port" go into the entry, and the blanks around the key path are kept as they
  // were.
  EXPECT_EQ(json::write(e.connection["fields"]), R"({"key":" ~/.ssh/id ","port":"22"})");

  // An entry carrying them passes none on; the local auto_mount and, for the
  // same key path, the bookmark stay.
  e.connection["fields"] = *json::parse(
      R"({"key":"~/.ssh/id","key_bookmark":"evil","auto_mount":"false","mfa":"1","client_secret":"x"})");
  auto same_key = connection_from_entry(e, &c);
  ASSERT_TRUE(same_key);
  // The local path has blanks around it and the entry's has none, yet they count as the same key.
  // "port" is gone because the entry lacks it: apart from the local-only fields, the entry's set
  // replaces the local one.
  EXPECT_EQ(same_key->fields, (std::unordered_map<std::string, std::string>{
                                  {"key", "~/.ssh/id"}, {"key_bookmark", "bm"}, {"auto_mount", "true"}}));
  // Another key path drops the bookmark, which was kept for the old path only.
  e.connection["fields"] = *json::parse(R"({"key":"~/.ssh/other"})");
  auto new_key = connection_from_entry(e, &c);
  ASSERT_TRUE(new_key);
  EXPECT_FALSE(new_key->fields.contains("key_bookmark"));
  // Without a local connection there is nothing to carry over, so just the entry's "key" remains.
  auto no_local = connection_from_entry(e, nullptr);
  EXPECT_EQ(no_local->fields.size(), 1u);
}

TEST(VaultIds, ValidIds) {
  // An id has 1 to 100 ASCII letters, digits, "-" or "_". The lower-case word "account" is
  // reserved, though "Account" is not. "#" is refused, which keeps an id from looking like the
  // stored name of a field secret.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},           {std::string(100, 'a'), true}, {"", false},
      {std::string(101, 'a'), false}, {"account", false}, {"Account", true},
      {"a.b", false},        {"a b", false},                {"caf\xc3\xa9", false},
      {"A-z_09", true},      {"a#client_secret", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(valid_id(id), ok) << id;
}

TEST(VaultTimes, NormalizeTime) {
  // A readable time is returned exactly as written, without converting it to UTC. Text that lacks
  // the time of day or the zone becomes 1970, older than any real edit.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-01-01T12:00:00Z", "2026-01-01T12:00:00Z"},
      {"2026-01-01 14:00:00+02:00", "2026-01-01 14:00:00+02:00"},
      {"2026-01-01t12:00:00.123456789z", "2026-01-01t12:00:00.123456789z"},
      {"", "1970-01-01T00:00:00Z"},
      {"2026-01-01", "1970-01-01T00:00:00Z"},
      {"yesterday", "1970-01-01T00:00:00Z"},
      {"2026-01-01T12:00:00", "1970-01-01T00:00:00Z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_time(in), out) << in;
  // Times are compared as instants, so 14:00 at +02:00 equals 12:00 UTC.
  EXPECT_EQ(instant("2026-01-01T12:00:00Z"), instant("2026-01-01T14:00:00+02:00"));
  // Two times one nanosecond apart must still be ordered.
  EXPECT_LT(instant("2026-01-01T12:00:00.000000001Z"), instant("2026-01-01T12:00:00.000000002Z"));
}

// --- blob ----------------------------------------------------------------------

TEST(VaultBlob, SealsUpToTheLimitAndOpens) {
  const Key32 key = key_of('k');
  Vault v;
  // Measured with an empty known_hosts. Each "a" added later takes one byte of JSON, so the total
  // can be set exactly.
  const std::size_t bare = to_json(v).size();
  // 1,572,824 JSON bytes give exactly 2,097,152 base64 characters.
  v.known_hosts.assign(1'572'824 - bare, 'a');
  auto blob = seal_blob(v, key);
  ASSERT_TRUE(blob);
  // 2,097,152 characters hold 1,572,864 bytes, so sealing adds 40 bytes to the JSON.
  EXPECT_EQ(blob->size(), kMaxBlob);
  auto opened = open_blob(key, *blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->known_hosts, v.known_hosts);

  // One more byte needs another group of four characters, 2,097,156 in all, which is over the
  // limit.
  v.known_hosts += 'a';
  auto big = seal_blob(v, key);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), error(code::too_large, kTooLarge));
}

TEST(VaultBlob, ThousandConnectionsWithSecretsFitEasily) {
  Vault v;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "conn-" + std::to_string(i) + "-" + std::string(24, 'x');
    Connection c = conn(id, "2026-01-01T00:00:00.000Z", "Connection " + std::to_string(i));
    c.access_key = std::string(20, 'A');
    c.fields = {{"port", "443"}};
    v.connections.push_back(entry_from_connection(c));
    v.secrets[id] = std::string(40, 's');
    v.field_secrets[id] = {{"client_secret", std::string(40, 'c')}};
  }
  auto blob = seal_blob(v, key_of('k'));
  ASSERT_TRUE(blob);
  // Half the limit is 1,048,576 characters or 786,432 bytes, which leaves about 786 bytes for each
  // of the thousand connections.
  EXPECT_LT(blob->size(), kMaxBlob / 2);
}

TEST(VaultBlob, OpeningFailures) {
  const Key32 key = key_of('k');
  const std::string good = seal_text(R"({"schema":1})", key);
  // Proves that the sample opens as it is, so the failures below come from what each row changes.
  ASSERT_TRUE(open_blob(key, good));
  const SyncError crypto_error = error(code::crypto, kUnreadable);
  // The 12 JSON bytes and the 40 added by sealing make 52, which leaves two padding signs to
  // strip.
  std::string unpadded = good;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  struct Case {
    std::string blob;
    Key32 key;
    SyncError expected;
  };
  // Missing padding, a wrong key, a blob one byte short of the 40 that sealing adds, and contents
  // that aren't a vault all give the same error. Only a vault that can be read but has a newer
  // schema is reported as outdated.
  const Case cases[] = {
      {unpadded, key, crypto_error},
      {good, key_of('o'), crypto_error},
      {base64::encode(std::string(39, 'x')), key, crypto_error},
      {seal_text("not json", key), key, crypto_error},
      {seal_text(R"({"schema":2})", key), key, error(code::outdated, kOutdated)},
      // Unreadable beats newer: the schema is looked at after the parse.
      {seal_text(R"({"schema":2,"secrets":[]})", key), key, crypto_error},
  };
  for (const auto& c : cases) {
    auto r = open_blob(c.key, c.blob);
    ASSERT_FALSE(r) << c.blob;
    EXPECT_EQ(r.error(), c.expected) << c.blob;
  }
}

// --- merge ---------------------------------------------------------------------

TEST(VaultKnownHosts, LineUnion) {
  // Blank lines, repeats and white space at the end of a line, the carriage return included, are
  // dropped. The first argument's lines keep their order and come first.
  const std::string local = "a\n\nb  \na\n";
  const std::string remote = "b\nc\r\n";
  EXPECT_EQ(merge_known_hosts(local, remote), "a\nb\nc\n");
  EXPECT_EQ(merge_known_hosts(remote, local), "b\nc\na\n");
  EXPECT_EQ(merge_known_hosts("", ""), "");
  // Leading white space is kept, so " x" and "x" are two lines, and the last line gets its line
  // feed.
  EXPECT_EQ(merge_known_hosts(" x\nx", ""), " x\nx\n");

  LocalSyncData l;
  l.known_hosts = local;
  Vault r;
  r.known_hosts = remote;
  auto m = merge(l, r, kNow);
  // Each side keeps its own order and gets the other's new lines at the end, so a difference in
  // order alone doesn't make either one rewrite.
  EXPECT_EQ(m.local.known_hosts, "a\nb\nc\n");
  EXPECT_EQ(m.vault.known_hosts, "b\nc\na\n");
  EXPECT_TRUE(m.changed);
}

// One id through each row of the decision table. Local side: a connection
// named "local" or a tombstone at L; remote side: a live entry named
// "remote" or a deletion at R.
TEST(VaultMerge, DecisionTable) {
  // The remote side has the same three states, so Live and Dead share the values of Conn and Tomb.
  enum Side { None, Conn, Tomb, Live = Conn, Dead = Tomb };
  enum Vaulted { NoEntry, LocalEntry, RemoteEntry, TombEntry };
  // What this machine holds afterwards: no connection and unchanged tombstones, its own copy, the
  // vault's copy, or a tombstone with the vault's time.
  enum Here { Nothing, Kept, Applied, Deleted };
  struct Row {
    Side local, remote;
    int cmp;  // L against R
    Vaulted vaulted;
    Here here;
  };
  // The ties are the rows to watch. Two live copies leave each side with its own, while a deletion
  // on either side beats a live copy of the same time.
  const Row rows[] = {
      {Conn, None, 0, LocalEntry, Kept},    {Tomb, None, 0, TombEntry, Nothing},
      {None, Live, 0, RemoteEntry, Applied}, {None, Dead, 0, RemoteEntry, Deleted},
      {Conn, Live, 1, LocalEntry, Kept},    {Conn, Live, -1, RemoteEntry, Applied},
      {Conn, Live, 0, RemoteEntry, Kept},   {Conn, Dead, 1, LocalEntry, Kept},
      {Conn, Dead, 0, RemoteEntry, Deleted}, {Conn, Dead, -1, RemoteEntry, Deleted},
      {Tomb, Live, 1, TombEntry, Nothing},  {Tomb, Live, 0, TombEntry, Nothing},
      {Tomb, Live, -1, RemoteEntry, Applied}, {Tomb, Dead, 1, TombEntry, Nothing},
      {Tomb, Dead, -1, RemoteEntry, Deleted}, {Tomb, Dead, 0, RemoteEntry, Nothing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "local " << row.local << " remote " << row.remote
                                      << " cmp " << row.cmp);
    const std::string r_time = at(5 * 86400s);
    // With cmp 1 the local time is 4 days 23 hours back, an hour newer than the remote one; with
    // -1 it is 5 days 1 hour back and older.
    const std::string l_time = at(5 * 86400s - row.cmp * 3600s);
    LocalSyncData local;
    if (row.local == Conn) local.connections.push_back(conn("x", l_time));
    if (row.local == Tomb) local.tombstones["x"] = l_time;
    // Stays empty when there is no remote side, so those rows run the merge without any vault
    // instead of with an empty one.
    std::optional<Vault> remote;
    if (row.remote != None) {
      remote.emplace();
      remote->connections.push_back(row.remote == Live ? live("x", r_time, "remote")
                                                      : tombstone_entry("x", r_time));
    }
    auto m = merge(local, remote, kNow);

    ASSERT_EQ(m.vault.connections.size(), row.vaulted == NoEntry ? 0u : 1u);
    if (row.vaulted != NoEntry) {
      const VaultEntry& e = m.vault.connections[0];
      switch (row.vaulted) {
        case LocalEntry:
          EXPECT_EQ(json::write(e.connection.at("name")), "\"local\"");
          break;
        case RemoteEntry:
          EXPECT_EQ(e.updated_at, r_time);
          EXPECT_EQ(e.deleted, row.remote == Dead);
          break;
        case TombEntry:
          EXPECT_TRUE(e.deleted);
          // The time tells this machine's deletion from one the vault already had.
          EXPECT_EQ(e.updated_at, l_time);
          break;
        default:
          break;
      }
    }
    const bool has_conn = !m.local.connections.empty();
    switch (row.here) {
      case Nothing:
        EXPECT_FALSE(has_conn);
        EXPECT_EQ(m.local.tombstones, local.tombstones);
        break;
      case Kept:
        ASSERT_TRUE(has_conn);
        EXPECT_EQ(m.local.connections[0].name, "local");
        break;
      case Applied:
        ASSERT_TRUE(has_conn);
        EXPECT_EQ(m.local.connections[0].name, "remote");
        EXPECT_FALSE(m.local.tombstones.contains("x"));
        break;
      case Deleted:
        EXPECT_FALSE(has_conn);
        EXPECT_EQ(m.local.tombstones.at("x"), r_time);
        // An id is reported as removed only if a connection was really here, not when the vault's
        // deletion is merely noted.
        EXPECT_EQ(m.removed, row.local == Conn ? std::vector<std::string>{"x"}
                                               : std::vector<std::string>{});
        break;
    }
  }
}

// Secrets: which side wins by secret time, and what a tie does.
TEST(VaultMerge, SecretResolution) {
  // t1 is the oldest and t3 the newest.
  const std::string t1 = at(30 * 86400s), t2 = at(20 * 86400s), t3 = at(10 * 86400s);
  struct Case {
    const char* name;
    std::string l_updated, l_secret_at, r_updated, r_secret_at;
    std::optional<std::string> local_secret, remote_secret;
    // The secret exists here but can't be read, which must not be taken for a missing one.
    bool unreadable;
    std::optional<std::string> want_vault, want_local;
    std::string want_secret_at;  // of the local connection afterwards
  };
  // The secret has its own winner. Without a secret time updated_at stands in, so t2 beats t1 in
  // the first row. In the third row the local connection is newer, yet the vault's secret from t3
  // wins and brings its time along. A tie overwrites neither side and only fills a gap. A secret
  // that can't be read here leaves the vault's copy alone and isn't replaced by it.
  const Case cases[] = {
      {"local newer", t2, "", t1, "", "L", "R", false, "L", "L", ""},
      {"remote newer secret", t2, "", t2, t3, "L", "R", false, "R", "R", t3},
      {"local edit newer, remote secret newer", t2, "", t1, t3, "L", "R", false, "R", "R", t3},
      {"remote wins without a secret", t1, "", t2, "", "L", std::nullopt, false, std::nullopt,
       "L", ""},
      {"tie, both", t2, "", t2, "", "L", "R", false, "R", "L", ""},
      {"tie, local lacks it", t2, t1, t2, t1, std::nullopt, "R", false, "R", "R", t1},
      {"tie, remote lacks it", t2, "", t2, "", "L", std::nullopt, false, "L", "L", ""},
      {"local wins, unreadable here", t3, "", t1, "", std::nullopt, "R", true, "R",
       std::nullopt, ""},
      {"tie, unreadable here stays", t2, "", t2, "", std::nullopt, "R", true, "R", std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalSyncData local;
    local.connections.push_back(conn("x", c.l_updated, "local", c.l_secret_at));
    if (c.local_secret) local.secrets["x"] = *c.local_secret;
    if (c.unreadable) local.unreadable_secrets.insert("x");
    Vault remote;
    remote.connections.push_back(live("x", c.r_updated, "remote", c.r_secret_at));
    if (c.remote_secret) remote.secrets["x"] = *c.remote_secret;
    auto m = merge(local, remote, kNow);
    auto vs = m.vault.secrets.find("x");
    // Turned into an optional so that a missing secret and an empty one don't compare equal.
    EXPECT_EQ(vs == m.vault.secrets.end() ? std::nullopt : std::optional(vs->second), c.want_vault);
    auto ls = m.local.secrets.find("x");
    EXPECT_EQ(ls == m.local.secrets.end() ? std::nullopt : std::optional(ls->second), c.want_local);
    ASSERT_EQ(m.local.connections.size(), 1u);
    EXPECT_EQ(m.local.connections[0].secret_updated_at, c.want_secret_at);
  }
}

TEST(VaultMerge, FieldSecrets) {
  const std::string t1 = at(30 * 86400s), t2 = at(20 * 86400s);
  // A tie fills a missing client secret here from the vault.
  {
    LocalSyncData local;
    local.connections.push_back(conn("x", t2));
    Vault remote;
    remote.connections.push_back(live("x", t2, "remote"));
    remote.field_secrets["x"] = {{"client_secret", "cs"}, {"later_key", "k"}};
    auto m = merge(local, remote, kNow);
    // On a tie only the client secret is filled in here; the unknown key stays in the vault alone.
    EXPECT_EQ(m.local.field_secrets["x"], (SecretMap{{"client_secret", "cs"}}));
    EXPECT_EQ(m.vault.field_secrets["x"], remote.field_secrets["x"]);
    EXPECT_TRUE(m.changed);
    // The vault already has both keys, so this machine changes without a push.
    EXPECT_FALSE(m.push);
  }
  // A key of a later version is no local change, and stays in the vault when
  // this machine's client secret wins.
  {
    LocalSyncData local;
    local.connections.push_back(conn("x", t2));
    local.field_secrets["x"] = {{"client_secret", "mine"}};
    Vault remote;
    remote.connections.push_back(live("x", t1, "remote"));
    remote.field_secrets["x"] = {{"client_secret", "old"}, {"later_key", "k"}};
    auto m = merge(local, remote, kNow);
    // The winner's keys are laid over the vault's, so "mine" replaces "old" and the unknown key
    // survives.
    EXPECT_EQ(m.vault.field_secrets["x"],
              (SecretMap{{"client_secret", "mine"}, {"later_key", "k"}}));
    EXPECT_FALSE(m.changed);
    EXPECT_TRUE(m.push);

    // A secret time one day back is newer than the local t2, so now the vault's secrets win.
    remote.connections[0] = live("x", t2, "remote", at(86400s));
    auto r = merge(local, remote, kNow);
    // This time the result holds the unknown key as well, but that alone doesn't count as a
    // change.
    EXPECT_EQ(r.local.field_secrets["x"], remote.field_secrets["x"]);
    EXPECT_TRUE(r.changed);  // the client secret changed
    LocalSyncData again = r.local;
    // Leaves the unknown key out, as a store that keeps only client secrets would give it back on
    // the next run.
    again.field_secrets["x"] = {{"client_secret", "old"}};
    EXPECT_FALSE(merge(again, r.vault, kNow).changed);
  }
}

TEST(VaultMerge, TombstonesAroundTheCutOff) {
  const std::string live_time = at(100 * 86400s);
  // The cut-off is 90 days, so 89 and 91 lie on either side of it. The live entry is 100 days old
  // and loses to the tombstone in both cases.
  for (auto [age, kept] : {std::pair{89, true}, std::pair{91, false}}) {
    SCOPED_TRACE(age);
    LocalSyncData local;
    local.tombstones["x"] = at(std::chrono::seconds(age * 86400));
    Vault remote;
    remote.connections.push_back(live("x", live_time, "remote"));
    auto m = merge(local, remote, kNow);
    // The stale tombstone first removes the older live entry and is then dropped itself. If it
    // were dropped before the comparison, the deleted connection would come back.
    ASSERT_EQ(m.vault.connections.size(), kept ? 1u : 0u);
    if (kept) {
      EXPECT_TRUE(m.vault.connections[0].deleted);
    }
    EXPECT_EQ(m.local.tombstones.contains("x"), kept);
    EXPECT_TRUE(m.local.connections.empty());
  }
  // Exactly at the cut-off is fresh.
  {
    LocalSyncData local;
    local.tombstones["x"] = at(std::chrono::seconds(kTombstoneMaxAgeSeconds));
    EXPECT_EQ(merge(local, std::nullopt, kNow).vault.connections.size(), 1u);
  }
  // A stale remote deletion newer than the connection still removes it.
  {
    LocalSyncData local;
    // The connection is 120 days old and the deletion 100, so the deletion wins though it is past
    // the cut-off. The connection and its secret go, and no tombstone is left on either side.
    local.connections.push_back(conn("x", at(120 * 86400s)));
    local.secrets["x"] = "s";
    Vault remote;
    remote.connections.push_back(tombstone_entry("x", at(100 * 86400s)));
    auto m = merge(local, remote, kNow);
    EXPECT_EQ(m.removed, std::vector<std::string>{"x"});
    EXPECT_TRUE(m.local.connections.empty());
    EXPECT_TRUE(m.local.secrets.empty());
    EXPECT_TRUE(m.local.tombstones.empty());
    EXPECT_TRUE(m.vault.connections.empty());
  }
  // A remote deletion of an id never seen here: a fresh one is remembered.
  for (auto [age, changed] : {std::pair{10, true}, std::pair{100, false}}) {
    Vault remote;
    remote.connections.push_back(tombstone_entry("y", at(std::chrono::seconds(age * 86400))));
    // The fresh deletion is stored here as a tombstone, which counts as a change. The stale one
    // leaves nothing to store.
    EXPECT_EQ(merge({}, remote, kNow).changed, changed) << age;
  }
}

TEST(VaultMerge, TimesCompareAsInstants) {
  LocalSyncData local;
  local.connections.push_back(conn("x", "2026-05-01T12:00:00Z"));
  Vault remote;
  remote.connections.push_back(live("x", "2026-05-01T14:00:00+02:00", "remote"));
  auto m = merge(local, remote, kNow);  // a tie: the vault's copy, this machine's connection
  EXPECT_EQ(m.local.connections[0].name, "local");
  // The two times are the same instant, and the vault's text is kept as written, so a tie doesn't
  // rewrite the entry.
  EXPECT_EQ(m.vault.connections[0].updated_at, "2026-05-01T14:00:00+02:00");

  // An unreadable time is 1970 and loses; pushed alone it travels as 1970.
  LocalSyncData bad;
  // "soon" can't be read as a time, so this copy counts as 1970 and any dated copy beats it.
  bad.connections.push_back(conn("x", "soon"));
  EXPECT_EQ(merge(bad, remote, kNow).local.connections[0].name, "remote");
  EXPECT_EQ(merge(bad, std::nullopt, kNow).vault.connections[0].updated_at, kEpoch);
}

TEST(VaultMerge, NoRemoteVault) {
  LocalSyncData local;
  // "bad id" contains a space and so isn't a valid id. Neither it nor its secret may go up.
  local.connections = {conn("b", at(3600s)), conn("a", at(7200s)), conn("bad id", at(1s))};
  local.secrets = {{"a", "sa"}, {"bad id", "x"}};
  // One deletion is past the 90 days and is dropped, while the one from yesterday goes up as an
  // entry.
  local.tombstones = {{"old", at(100 * 86400s)}, {"new", at(86400s)}};
  auto m = merge(local, std::nullopt, kNow);
  EXPECT_TRUE(m.push);
  EXPECT_EQ(m.vault.updated_at, util::format_rfc3339(kNow));
  ASSERT_EQ(m.vault.connections.size(), 3u);
  // The vault's entries are sorted by id, tombstones among them.
  EXPECT_EQ(m.vault.connections[0].id, "a");
  EXPECT_EQ(m.vault.connections[1].id, "b");
  EXPECT_EQ(m.vault.connections[2].id, "new");
  EXPECT_EQ(m.vault.secrets, (SecretMap{{"a", "sa"}}));
  EXPECT_EQ(m.local.tombstones.size(), 1u);
  EXPECT_EQ(m.local.connections.size(), 3u);  // the invalid id stays here untouched
}

TEST(VaultMerge, RemoteOddities) {
  const std::string t = at(86400s);
  Vault remote;
  remote.updated_at = "2026-05-31T00:00:00Z";
  // "account" isn't a valid id. The entry stays in the vault but makes no connection here, and its
  // secret is dropped.
  remote.connections.push_back(live("account", t, "r"));
  // Past the cut-off, yet it survives in the expected ids below: an entry with an invalid id is
  // passed on without being judged by age.
  remote.connections.push_back(tombstone_entry("", at(200 * 86400s)));
  remote.connections.push_back(live("dup", t, "first"));
  // Of two entries with one id and the same time, the later one in the list is used.
  remote.connections.push_back(live("dup", t, "second"));
  VaultEntry broken = live("broken", t, "r");
  // Without an endpoint no connection can be made from the entry. It stays in the vault with its
  // secrets.
  broken.connection.erase("endpoint");
  remote.connections.push_back(broken);
  remote.secrets = {{"account", "s"}, {"broken", "bs"}};
  remote.field_secrets["broken"] = {{"client_secret", "bc"}};
  LocalSyncData local;
  // The vault's "broken" is a day newer than the local one and would normally replace it. The
  // second "x" is a duplicate on this machine, and the vault gets only one entry for that id.
  local.connections = {conn("broken", at(2 * 86400s)), conn("x", t, "one"), conn("x", t, "two")};
  auto m = merge(local, remote, kNow);
  std::vector<std::string> ids;
  for (const auto& e : m.vault.connections) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"", "account", "broken", "dup", "x"}));
  EXPECT_EQ(json::write(m.vault.connections[3].connection.at("name")), "\"second\"");
  EXPECT_EQ(m.vault.secrets, (SecretMap{{"broken", "bs"}}));
  EXPECT_EQ(m.vault.field_secrets.at("broken"), (SecretMap{{"client_secret", "bc"}}));
  // The three local connections stay in place, and only "dup" is added at the end.
  ASSERT_EQ(m.local.connections.size(), 4u);
  EXPECT_EQ(m.local.connections[0].name, "local");  // the broken entry leaves it alone
  EXPECT_EQ(m.local.connections[2].name, "two");    // the duplicate stays untouched
  EXPECT_EQ(m.local.connections[3].name, "second");
  EXPECT_FALSE(m.local.secrets.contains("account"));
}

TEST(VaultMerge, EqualVaultInAnotherOrderIsNoPush) {
  LocalSyncData local;
  local.connections = {conn("a", at(7200s)), conn("b", at(3600s))};
  local.secrets = {{"a", "1"}};
  local.known_hosts = "h1\n";
  auto first = merge(local, std::nullopt, kNow);
  Vault remote = first.vault;
  // The entries are swapped, and known_hosts gets a blank line and a repeat that mean nothing.
  std::swap(remote.connections[0], remote.connections[1]);
  remote.known_hosts = "\nh1\nh1  \n";
  auto m = merge(local, remote, kNow + 1h);
  // Differences in order or blank lines must not cause an upload, or two machines could keep
  // pushing the same data back and forth.
  EXPECT_FALSE(m.push);
  // The vault's time stays as it was although the merge ran an hour later, since it moves only
  // with a real change.
  EXPECT_EQ(m.vault.updated_at, first.vault.updated_at);
}

TEST(VaultMerge, MergingTheResultAgainChangesNothing) {
  LocalSyncData local;
  local.connections = {conn("a", at(7200s)), conn("b", at(3600s), "b", at(60s))};
  local.secrets = {{"a", "1"}, {"b", "2"}};
  local.field_secrets["b"] = {{"client_secret", "c"}};
  local.tombstones = {{"gone", at(50s)}};
  local.known_hosts = "h1\n\nh1\n";
  Vault remote;
  // The deletion of "a" is 30 seconds old and beats the local edit from two hours ago, while "c"
  // is new here. One merge thus removes, adds and keeps connections.
  remote.connections = {live("c", at(10s), "c"), tombstone_entry("a", at(30s))};
  remote.secrets = {{"c", "3"}};
  remote.known_hosts = "h2\n";
  auto m = merge(local, remote, kNow);
  // Both results go back in. A second merge must have nothing to push, change or remove, which is
  // what lets repeated syncs come to rest.
  auto again = merge(m.local, m.vault, kNow + 1s);
  EXPECT_FALSE(again.push);
  EXPECT_FALSE(again.changed);
  EXPECT_TRUE(again.removed.empty());
}

// Two machines and the server copy under random edits with distinct clock
// readings; after each has merged twice they agree, and the newest edit of
// each id under the rules is what they hold.
TEST(VaultMerge, TwoMachinesConverge) {
  struct Event {
    // Seconds on the test's own clock; a larger value is newer.
    std::int64_t t;
    enum { Edit, Secret, Delete } kind;
    std::string name, secret;
    std::int64_t copy_updated;  // Secret: the edited copy's updated_at then
  };
  // Fixed seeds make a failure repeatable, and the trace names the seed.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // The generator's sequence is fixed by the standard, and a plain remainder keeps the picks the
    // same with any standard library, which a distribution would not promise.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    LocalSyncData m[2];
    std::optional<Vault> server;
    std::map<std::string, std::vector<Event>> events;
    std::set<std::string> lines;
    std::int64_t clock = 0;
    // Turns the test clock into a real time. It reaches at most 600, so the events lie within
    // about 12 days before kNow and no tombstone comes near the cut-off.
    auto time_text = [](std::int64_t t) { return at(std::chrono::seconds(1'000'000 - t)); };
    // One exchange: merge, take the local result, and replace the server's copy only if the merge
    // asks for a push.
    auto sync_machine = [&](int i) {
      auto r = merge(m[i], server, kNow);
      m[i] = r.local;
      if (r.push) server = r.vault;
    };
    // The pointer goes into the vector of connections and is good only until that vector changes.
    auto find = [](LocalSyncData& d, const std::string& id) -> Connection* {
      for (auto& c : d.connections)
        if (c.id == id) return &c;
      return nullptr;
    };
    for (int step = 0; step < 60; ++step) {
      const int i = pick(2);
      LocalSyncData& d = m[i];
      // The clock moves on by 10 seconds with each step, so no two events share a time and ties
      // can't blur who wins.
      const std::int64_t t = ++clock * 10;
      const std::string tt = time_text(t);
      switch (pick(6)) {
        case 0: {  // create, or create again an id deleted here
          std::string id = "c" + std::to_string(pick(6));
          if (find(d, id)) break;
          Connection c = conn(id, tt, "n" + std::to_string(t));
          d.connections.push_back(c);
          d.secrets[id] = "s" + std::to_string(t);
          // Creating an id again must clear its tombstone, or this machine would hold a connection
          // and a deletion of the same id.
          d.tombstones.erase(id);
          events[id].push_back({t, Event::Edit, c.name, d.secrets[id], t});
          break;
        }
        case 1:
        case 2: {  // edit
          // With nothing to edit the step is skipped; pick(0) would also divide by zero.
          if (d.connections.empty()) break;
          Connection& c = d.connections[pick(static_cast<int>(d.connections.size()))];
          c.name = "n" + std::to_string(t);
          c.updated_at = tt;
          // The event notes the secret held at that moment, because an edit also counts as a newer
          // claim for the secret that goes with it.
          events[c.id].push_back({t, Event::Edit, c.name, d.secrets[c.id], t});
          break;
        }
        case 3: {  // secret change
          if (d.connections.empty()) break;
          Connection& c = d.connections[pick(static_cast<int>(d.connections.size()))];
          // updated_at is left alone on purpose, so a secret change isn't an edit and can't
          // outlive a newer deletion by itself.
          c.secret_updated_at = tt;
          d.secrets[c.id] = "s" + std::to_string(t);
          // The reverse of time_text: recovers when this copy was last edited. An updated_at of
          // 999,990 seconds before kNow gives 10.
          const std::int64_t copy = 1'000'000 -
              std::chrono::duration_cast<std::chrono::seconds>(kNow - instant(c.updated_at)).count();
          events[c.id].push_back({t, Event::Secret, c.name, d.secrets[c.id], copy});
          break;
        }
        case 4: {  // delete
          if (d.connections.empty()) break;
          const std::size_t k = static_cast<std::size_t>(pick(static_cast<int>(d.connections.size())));
          const std::string id = d.connections[k].id;
          d.connections.erase(d.connections.begin() + static_cast<long>(k));
          d.secrets.erase(id);
          d.tombstones[id] = tt;
          events[id].push_back({t, Event::Delete, {}, {}, t});
          break;
        }
        case 5: {
          const std::string line = "host" + std::to_string(pick(8)) + " ssh-ed25519 K";
          d.known_hosts += line + "\n";
          // Host lines are only ever added, so in the end both machines must hold this whole set.
          lines.insert(line);
          break;
        }
      }
      // About one step in three syncs a machine picked at random, so the copies drift apart in
      // between.
      if (pick(3) == 0) sync_machine(pick(2));
    }
    for (int round = 0; round < 2; ++round) {
      sync_machine(0);
      sync_machine(1);
    }
    // Machine 1 synced last and may have pushed something new, so machine 0 merges once more
    // before they are compared.
    sync_machine(0);

    // Each machine keeps its own order of connections, so they are compared sorted by id.
    auto sorted = [](std::vector<Connection> v) {
      std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.id < b.id; });
      return v;
    };
    EXPECT_EQ(sorted(m[0].connections), sorted(m[1].connections));
    EXPECT_EQ(m[0].secrets, m[1].secrets);
    EXPECT_EQ(m[0].tombstones, m[1].tombstones);
    auto line_set = [](const std::string& text) {
      std::set<std::string> out;
      std::string_view v = text;
      while (!v.empty()) {
        auto lf = v.find('\n');
        out.emplace(v.substr(0, lf));
        // Without this test npos + 1 would wrap to 0, and a last line without a line feed would be
        // read forever.
        v = lf == std::string_view::npos ? std::string_view{} : v.substr(lf + 1);
      }
      return out;
    };
    EXPECT_EQ(line_set(m[0].known_hosts), lines);
    EXPECT_EQ(line_set(m[1].known_hosts), lines);

    for (const auto& [id, evs] : events) {
      SCOPED_TRACE(id);
      // Secret changes are left out here: they neither rename a connection nor bring a deleted one
      // back.
      const Event* last_edit = nullptr;  // newest edit or deletion
      for (const auto& e : evs)
        if (e.kind != Event::Secret && (!last_edit || e.t > last_edit->t)) last_edit = &e;
      Connection* c = find(m[0], id);
      if (!last_edit) continue;
      if (last_edit->kind == Event::Delete) {
        // Holds even if the other machine changed the secret after the deletion, since that left
        // its copy's updated_at older.
        EXPECT_EQ(c, nullptr);
        continue;
      }
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->name, last_edit->name);
      // The secret of the newest edit or secret change whose copy no
      // deletion had overtaken.
      const Event* last_secret = nullptr;
      for (const auto& e : evs) {
        if (e.kind == Event::Delete) continue;
        bool overtaken = false;
        // An example: a copy edited at 10 is deleted elsewhere at 20 and gets a new secret at 30.
        // The deletion came before the secret change but after the copy's last edit, so the copy
        // had already lost and its secret must not count.
        for (const auto& d : evs)
          if (d.kind == Event::Delete && d.t < e.t && d.t >= e.copy_updated) overtaken = true;
        if (!overtaken && (!last_secret || e.t > last_secret->t)) last_secret = &e;
      }
      ASSERT_NE(last_secret, nullptr);
      // The agreed secret may be older than the newest edit's name or newer than it, as secrets
      // and names are resolved separately.
      EXPECT_EQ(m[0].secrets[id], last_secret->secret);
    }
  }
}

}  // namespace
}  // namespace vellora::sync::vault
