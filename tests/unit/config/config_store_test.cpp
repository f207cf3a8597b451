/*
 * Exercises the store of saved connections on disk: where its folder is, how files are replaced,
 * the exact JSON written, what a load accepts, and what happens to secrets, key bookmarks and
 * tombstones. The fixture gives each test its own home, and the load and save calls find it
 * through the environment, so it must be in place before the first call. Tests often check the raw
 * file as well as the loaded list, because a secret could be gone from one and remain in the
 * other. Two tests use threads to show that writers do not spoil each other's work, and one needs
 * a new process.
 */
#include <gtest/gtest.h>

#include <thread>

#include "src/base/atomic_file.h"
#include "src/base/base64.h"
#include "src/config/config.h"
#include "src/config/secrets.h"
#include "support/temp_env.h"

namespace vellora {
namespace {

using test::file_mode;
using test::read_file;
using test::write_file;

// Builds the smallest connection the tests need, told apart by its id. The time of change stays
// empty, so a value found after saving was put there by the save.
Connection make(std::string id, ConnType type = ConnType::S3) {
  Connection c;
  c.id = id;
  c.name = "name " + id;
  c.type = type;
  c.endpoint = "https://example.test";
  return c;
}

class ConfigStore : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so no file is carried over from one
  // test to the next.
  test::IsolatedHome home;
  // Sharing the name with the config namespace is fine: a name in front of :: is looked up among
  // namespaces and types, so config::data_dir() in the tests still reaches the namespace.
  std::filesystem::path config() const { return home.data_dir() / "config.json"; }
};

TEST_F(ConfigStore, DataDirComesFromTheEnvironmentOrHome) {
  EXPECT_EQ(config::data_dir(), home.data_dir());
  EXPECT_TRUE(std::filesystem::is_directory(home.data_dir()));
  // Without the variable the folder is built from HOME. The override further down shows that an
  // empty value counts as unset and not as a folder with an empty name.
  test::ScopedEnv unset("VELLORA_DATA_DIR", std::nullopt);
  EXPECT_EQ(config::data_dir(),
            home.dir.path() / "Library/Application Support/net.vellora.app");
  test::ScopedEnv empty("VELLORA_DATA_DIR", std::string());
  EXPECT_EQ(config::data_dir(),
            home.dir.path() / "Library/Application Support/net.vellora.app");
}

TEST_F(ConfigStore, DataDirIsPrivateWhateverTheUmask) {
  test::ScopedEnv unset("VELLORA_DATA_DIR", std::nullopt);
  auto dir = home.dir.path() / "Library/Application Support/net.vellora.app";
  std::filesystem::remove_all(dir);
  // With no umask the system takes no bits away, so 0700 can come from nothing but the code
  // itself. The mask belongs to the whole process and is put back before any check.
  mode_t old = ::umask(0);
  auto made = config::data_dir();
  ::umask(old);
  EXPECT_EQ(made, dir);
  EXPECT_EQ(file_mode(dir), 0700u);
  // A folder left with wider bits is narrowed.
  ::chmod(dir.c_str(), 0755);
  // Called for its effect alone: asking for the folder also narrows its permissions when it
  // already exists.
  config::data_dir();
  EXPECT_EQ(file_mode(dir), 0700u);
}

TEST_F(ConfigStore, WriteAtomicIsPrivateAndLeavesNoTemporaryFile) {
  auto target = home.data_dir() / "config.json";
  auto temp = home.data_dir() / "config.tmp";
  EXPECT_EQ(atomic_file::temp_sibling(target), temp);
  EXPECT_EQ(atomic_file::temp_sibling(home.data_dir() / "known_hosts"),
            home.data_dir() / "known_hosts.tmp");
  // A stale sibling with wide permissions must not widen the new file.
  write_file(temp, "stale");
  ::chmod(temp.c_str(), 0666);
  ASSERT_TRUE(config::write_atomic(target, "hello"));
  EXPECT_EQ(read_file(target), "hello");
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(temp));

  // The error names x.tmp and not x.json, since the sibling is the first file to be created and
  // the missing folder already stops that.
  auto failed = config::write_atomic(home.dir.path() / "missing" / "x.json", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (home.dir.path() / "missing" / "x.tmp").string() +
                                ": No such file or directory");
}

// The sibling's name depends on the target alone, so these writers all compete for the same
// temporary file. Without some ordering between them, one could move or overwrite what another had
// half written.
TEST_F(ConfigStore, ConcurrentWritersOfOneTargetNeverTearIt) {
  auto target = home.data_dir() / "same.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes a single letter, a for the first up to h for the eighth, so any mix of
      // two writers shows up as a second letter.
      std::string body(100000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(config::write_atomic(target, body));
    });
  for (auto& th : threads) th.join();
  auto text = read_file(target);
  // The length is checked first, both to catch a short file and because the next line reads the
  // first character.
  ASSERT_EQ(text.size(), 100000u);
  EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
}

TEST_F(ConfigStore, FileFormByteExact) {
  EXPECT_EQ(config::config_file_text({}), "{\n  \"connections\": []\n}");
  auto c = make("c1");
  // The accented letter is written as plain UTF-8, while the quotes are escaped.
  c.name = "Caf\u00e9 \"q\"";
  c.fields["port"] = "22";
  c.updated_at = "2026-03-01T10:00:00.000Z";
  // The empty region and access key are still written and the bucket defaults to a slash, but an
  // empty secret_updated_at is left out. The text ends without a newline.
  EXPECT_EQ(config::config_file_text({c}),
            "{\n"
            "  \"connections\": [\n"
            "    {\n"
            "      \"id\": \"c1\",\n"
            "      \"name\": \"Caf\u00e9 \\\"q\\\"\",\n"
            "      \"type\": \"s3\",\n"
            "      \"endpoint\": \"https://example.test\",\n"
            "      \"region\": \"\",\n"
            "      \"access_key\": \"\",\n"
            "      \"bucket\": \"/\",\n"
            "      \"fields\": {\n"
            "        \"port\": \"22\"\n"
            "      },\n"
            "      \"updated_at\": \"2026-03-01T10:00:00.000Z\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(ConfigStore, LoadShapes) {
  auto list = config::load_connections();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // Loading before anything was saved gives an empty list and must not create the file as a side
  // effect.
  EXPECT_FALSE(std::filesystem::exists(config()));

  // The file may be an object or an array that gives the members by position. In the array form
  // the first element is the connection list, so [[{...}]] holds one connection, while [{...}]
  // fails because a map stands where the list should be. Errors are compared with their positions:
  // in the duplicate case, column 33 is the closing quote of the second key.
  struct Case {
    std::string text;
    std::expected<std::size_t, std::string> want;
  } cases[] = {
      {R"({"connections": []})", 0u},
      {"[]", 0u},
      {R"({"other": {"x": [1]}, "connections": [{"id":"a","name":"n","type":"s3","endpoint":""}]})",
       1u},
      {R"([[{"id":"a","name":"n","type":"s3","endpoint":""}]])", 1u},
      {R"([{"id":"a","name":"n","type":"s3","endpoint":""}])",
       std::unexpected("invalid type: map, expected a sequence at line 1 column 1")},
      {R"("x")", std::unexpected("invalid type: string \"x\", expected struct ConfigFile at line 1 column 3")},
      {R"({"connections": [], "connections": []})",
       std::unexpected("duplicate field `connections` at line 1 column 33")},
      {"", std::unexpected("EOF while parsing a value at line 1 column 0")},
      {"{} x", std::unexpected("trailing characters at line 1 column 4")},
      {"[[], []]", std::unexpected("trailing characters at line 1 column 6")},
      {"{\"connections\": [\xff]}", std::unexpected("stream did not contain valid UTF-8")},
  };
  for (const auto& c : cases) {
    write_file(config(), c.text);
    auto r = config::load_connections();
    if (c.want) {
      // The message after << is built when the check fails, so error() is not read on a successful
      // result.
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->size(), *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.want.error()) << c.text;
    }
  }
}

// Unknown members do not stop a load, but they are not kept in memory either, so the next save
// writes the file without them.
TEST_F(ConfigStore, ExtraMembersAreGoneAfterTheNextSave) {
  write_file(config(),
             R"({"x": 1, "connections": [{"id":"a","name":"n","type":"s3","endpoint":"","zzz":[]}]})");
  ASSERT_TRUE(config::save_connection(make("b")));
  auto text = read_file(config());
  EXPECT_EQ(text.find("zzz"), std::string::npos);
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
}

TEST_F(ConfigStore, SaveAppendsThenReplacesInPlace) {
  ASSERT_TRUE(config::save_connection(make("a")));
  EXPECT_EQ(file_mode(config()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "config.tmp"));
  ASSERT_TRUE(config::save_connection(make("b")));
  auto first = config::load_connections().value();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, "a");
  // The save has filled in the time, in the form 2026-03-01T10:00:00.000Z, which is 24 characters
  // long.
  EXPECT_EQ(first[0].updated_at.size(), 24u);

  auto changed = make("a");
  changed.name = "renamed";
  changed.updated_at = "1999-01-01T00:00:00.000Z";  // replaced by the save
  changed.secret_updated_at = "kept";
  // The times have millisecond steps. Without a pause both saves could get the same one, and the
  // strict comparison below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(config::save_connection(changed));
  auto second = config::load_connections().value();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].name, "renamed");
  EXPECT_EQ(second[0].secret_updated_at, "kept");
  // Comparing as text works because the form has a fixed width and runs from year to millisecond.
  EXPECT_GT(second[0].updated_at, first[0].updated_at);
  EXPECT_EQ(second[1].id, "b");
}

// A save first loads the existing list. If that fails the save must stop, or a file with one
// damaged character would be replaced by a list holding just the new connection.
TEST_F(ConfigStore, UnreadableFileIsNeverReplaced) {
  write_file(config(), "{not json");
  auto r = config::save_connection(make("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "key must be a string at line 1 column 2");
  EXPECT_EQ(read_file(config()), "{not json");
}

TEST_F(ConfigStore, ClientSecretsMoveToTheSecretStore) {
  // The first secret has spaces around it and must be moved exactly as it is. The second is blank,
  // so it is dropped from the file and nothing is stored for it.
  write_file(config(),
             R"({"connections": [)"
             R"({"id":"d","name":"D","type":"dropbox","endpoint":"","fields":{"client_secret":" s3cr3t ","client_id":"ci"}},)"
             R"({"id":"b","name":"B","type":"box","endpoint":"","fields":{"client_secret":"   "}}]})");
  auto list = config::load_connections();
  ASSERT_TRUE(list) << list.error();
  for (const auto& c : *list) EXPECT_FALSE(c.fields.contains("client_secret"));
  EXPECT_EQ(config::secret_get("d#client_secret").value(), std::optional<std::string>(" s3cr3t "));
  EXPECT_EQ(config::secret_get("b#client_secret").value(), std::nullopt);
  // The load itself rewrites the file: no save has happened yet, and the secret is already gone
  // from disk while its neighbour client_id stays.
  EXPECT_EQ(read_file(config()).find("client_secret"), std::string::npos);
  EXPECT_NE(read_file(config()).find("\"client_id\": \"ci\""), std::string::npos);

  auto c = make("o", ConnType::Onedrive);
  c.fields["client_secret"] = "xyz";
  // Saving takes the same route, so a new secret does not reach the config file even for a moment
  // that a later load would have to repair.
  ASSERT_TRUE(config::save_connection(c));
  EXPECT_EQ(read_file(config()).find("xyz"), std::string::npos);
  EXPECT_EQ(config::secret_get("o#client_secret").value(), std::optional<std::string>("xyz"));
}

TEST_F(ConfigStore, SftpKeyBookmark) {
  auto key = home.dir.path() / "id_ed25519";
  write_file(key, "KEY");
  auto c = make("s", ConnType::Sftp);
  // The spaces are trimmed and ~ stands for the home, so this finds the key file written above.
  c.fields["key"] = "  ~/id_ed25519 ";
  // The caller's bookmark is not taken over. The saved one is worked out from the key file and
  // decodes to its resolved path.
  c.fields["key_bookmark"] = "forged";
  ASSERT_TRUE(config::save_connection(c));
  auto saved = config::load_connections().value().at(0);
  auto mark = base64::decode(saved.field("key_bookmark"));
  ASSERT_TRUE(mark);
  EXPECT_EQ(*mark, std::filesystem::canonical(key).string());

  // The key file is gone: the old bookmark stays while the path is unchanged...
  std::filesystem::remove(key);
  // The same path without the spaces counts as unchanged, so the comparison is made on trimmed
  // text. That keeps the bookmark although the file can no longer be resolved.
  c.fields["key"] = "~/id_ed25519";
  ASSERT_TRUE(config::save_connection(c));
  EXPECT_EQ(config::load_connections().value().at(0).field("key_bookmark"),
            saved.field("key_bookmark"));
  // ...and goes when the path changes.
  c.fields["key"] = "~/other_key";
  ASSERT_TRUE(config::save_connection(c));
  EXPECT_FALSE(config::load_connections().value().at(0).fields.contains("key_bookmark"));

  auto s3 = make("x");
  s3.fields["key_bookmark"] = "abc";
  ASSERT_TRUE(config::save_connection(s3));
  // A bookmark has no place on a connection of another type and is dropped. This one is at index 1
  // because the SFTP connection was saved first.
  EXPECT_FALSE(config::load_connections().value().at(1).fields.contains("key_bookmark"));
}

// Each save reads the list, changes it and writes it back. If two did so at once, the later write
// would drop the other's connection, so the whole cycle has to be exclusive.
TEST_F(ConfigStore, ConcurrentSavesLoseNone) {
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      auto c = make("conn-" + std::to_string(t), ConnType::Box);
      // A secret on each connection makes the secret store take part too, so it must not lose
      // entries either.
      c.fields["client_secret"] = "secret-" + std::to_string(t);
      ASSERT_TRUE(config::save_connection(c));
      ASSERT_TRUE(config::load_connections());  // plain reads interleave with saves
    });
  for (auto& th : threads) th.join();
  auto list = config::load_connections().value();
  EXPECT_EQ(list.size(), static_cast<std::size_t>(kThreads));
  // The list alone would not show a lost secret, so each one is looked up by its connection's id.
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(config::secret_get("conn-" + std::to_string(t) + "#client_secret").value(),
              std::optional<std::string>("secret-" + std::to_string(t)));
}

TEST_F(ConfigStore, CredentialFilesAreMadePrivateAtTheFirstLoad) {
  // The repair runs once per process, so the check runs in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto secrets = home.data_dir() / "secrets.json";
  write_file(config(), "{\"connections\": []}");
  write_file(secrets, "{}");
  ::chmod(config().c_str(), 0644);
  ::chmod(secrets.c_str(), 0640);
  // The threadsafe style starts the test program again and runs this test from the top in the
  // child, so the files are set up there too. Checks made in the child would not reach the parent,
  // so both results are folded into the exit code, with 0 meaning both held.
  EXPECT_EXIT(
      {
        bool first = config::load_connections().has_value() && file_mode(config()) == 0600u &&
                     file_mode(secrets) == 0600u;
        // A file widened later in the same process stays as it is.
        ::chmod(config().c_str(), 0644);
        bool once = config::load_connections().has_value() && file_mode(config()) == 0644u;
        std::exit(first && once ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Loading gives no error to the caller: a missing file, broken text or a wrong type all read as
// empty. In the first written file the number under b discards the valid entry a as well.
TEST_F(ConfigStore, Tombstones) {
  EXPECT_TRUE(config::load_tombstones().empty());
  write_file(home.data_dir() / "tombstones.json", R"({"a": "t", "b": 5})");
  EXPECT_TRUE(config::load_tombstones().empty());
  write_file(home.data_dir() / "tombstones.json", "garbage");
  EXPECT_TRUE(config::load_tombstones().empty());

  config::Tombstones t{{"zeta", "2026-01-01T00:00:00.000Z"}, {"Alpha", "2026-01-02T00:00:00.000Z"},
                       {"beta", "x"}};
  ASSERT_TRUE(config::save_tombstones(t));
  // The keys come out in byte order, so the capital in Alpha puts it before beta, whatever order
  // they were given in.
  EXPECT_EQ(read_file(home.data_dir() / "tombstones.json"),
            "{\n  \"Alpha\": \"2026-01-02T00:00:00.000Z\",\n  \"beta\": \"x\",\n  \"zeta\": "
            "\"2026-01-01T00:00:00.000Z\"\n}");
  EXPECT_EQ(file_mode(home.data_dir() / "tombstones.json"), 0600u);
  EXPECT_EQ(config::load_tombstones(), t);
  ASSERT_TRUE(config::save_tombstones({}));
  // Saving an empty set writes an empty object and leaves the file in place.
  EXPECT_EQ(read_file(home.data_dir() / "tombstones.json"), "{}");
}

}  // namespace
}  // namespace vellora
