/*
 * Checks how a stored connection and its secret become a backend, and the rules for paths, names
 * and tokens that the providers apply. Most tests build a Connection with conn, pass it to
 * build_backend, and read the resulting client out of the variant with as. The later tests call
 * the helper functions directly. Sharing is part of what is checked: clones of an OAuth backend
 * use one token, and MEGA clients of one account and password use one session.
 */
#include <gtest/gtest.h>

#include "src/storage/api_bases.h"
#include "src/storage/backend.h"
#include "support/temp_env.h"

namespace vellora {
namespace {

// The bucket defaults to "/", which the providers here treat as no particular start folder, so a
// test names only the fields it is about.
Connection conn(ConnType type, std::string endpoint = "", std::string bucket = "/") {
  Connection c;
  c.id = "id1";
  c.name = "n";
  c.type = type;
  c.endpoint = std::move(endpoint);
  c.bucket = std::move(bucket);
  return c;
}

// std::get throws if the factory built another kind of backend, which fails the test. The
// reference points into b: with a temporary it is good only until the end of the full expression,
// so callers either read a member at once, copy the client with auto, or keep the backend in a
// variable.
template <class T>
const T& as(const Backend& b) {
  return std::get<T>(b);
}

TEST(BackendFactory, UrlRules) {
  struct Case {
    std::string endpoint, url;
  } cases[] = {
      {"dav.example.com/remote.php/dav/", "https://dav.example.com/remote.php/dav"},
      {"http://127.0.0.1:8080/dav///", "http://127.0.0.1:8080/dav"},
      {"https://h/x", "https://h/x"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as<webdav::WebDavClient>(backend::build_backend(conn(ConnType::Webdav, c.endpoint), "pw")).base_url,
              c.url)
        << c.endpoint;
    EXPECT_EQ(as<swift::SwiftClient>(backend::build_backend(conn(ConnType::OpenStack, c.endpoint), "pw")).keystone_url,
              c.url)
        << c.endpoint;
  }
  auto w = as<webdav::WebDavClient>(backend::build_backend(
      [] { auto c = conn(ConnType::Webdav, "h"); c.access_key = " user "; return c; }(), "pw"));
  EXPECT_EQ(w.user, " user ");  // the WebDAV user name is taken as stored
  EXPECT_EQ(w.password, "pw");
}

// A usable port field comes first, then a port in the endpoint, then the protocol's default. For
// SFTP port 21 is passed over wherever it is given, and 22 is used. A port that is no number ("x")
// or does not fit 16 bits (99999) is passed over as well.
TEST(BackendFactory, FtpAndSftpPortsAndStartFolders) {
  struct Case {
    ConnType type;
    std::string endpoint, port_field, bucket;
    std::string host;
    std::uint16_t port;
    // Either empty or with one leading slash and no trailing one: "home/me" gives "/home/me" and
    // "///" gives "".
    std::string start;
  } cases[] = {
      {ConnType::Sftp, "host.example", "", "", "host.example", 22, ""},
      {ConnType::Sftp, "host.example", "21", "///", "host.example", 22, ""},
      {ConnType::Sftp, "host.example", "2222", "/pub/", "host.example", 2222, "/pub"},
      {ConnType::Sftp, "sftp.example:2200", "", "home/me", "sftp.example", 2200, "/home/me"},
      {ConnType::Sftp, "sftp://sftp.example", "", "", "sftp.example", 22, ""},
      {ConnType::Sftp, " sftp://sftp.example:21/ ", "", "", "sftp.example", 22, ""},
      {ConnType::Ftp, "ftp://ftp.example/", "", "", "ftp.example", 21, ""},
      {ConnType::Ftp, " ftp.example:2121 ", "x", "/pub/", "ftp.example", 2121, "/pub"},
      {ConnType::Ftp, "ftp.example:99999", "", "/", "ftp.example", 21, ""},
  };
  for (const auto& c : cases) {
    auto x = conn(c.type, c.endpoint, c.bucket);
    // An empty value in the row leaves the field out of the map altogether.
    if (!c.port_field.empty()) x.fields["port"] = c.port_field;
    auto b = backend::build_backend(x, "s");
    if (c.type == ConnType::Ftp) {
      const auto& f = as<ftp::FtpClient>(b);
      EXPECT_EQ(f.host, c.host) << c.endpoint;
      EXPECT_EQ(f.port, c.port) << c.endpoint;
      EXPECT_EQ(f.start_folder, c.start) << c.endpoint;
    } else {
      const auto& s = as<sftp::SftpClient>(b);
      EXPECT_EQ(s.host, c.host) << c.endpoint;
      EXPECT_EQ(s.port, c.port) << c.endpoint;
      EXPECT_EQ(s.start_folder, c.start) << c.endpoint;
    }
  }
}

// Dropbox and OneDrive take the bucket as a path: outer slashes are normalized, but spaces around
// a name stay, so " abc123 " gives "/ abc123 ". Google Drive and Box take it as an id: spaces are
// trimmed and slashes stay, so "/Photos/" is unchanged. A blank bucket or "/" becomes each
// provider's own root.
TEST(BackendFactory, OAuthStartFolders) {
  struct Case {
    std::string bucket, path, gdrive, box;
  } cases[] = {
      {"", "/", "root", "0"},
      {"   ", "/", "root", "0"},
      {"/", "/", "root", "0"},
      {"/Photos/", "/Photos", "/Photos/", "/Photos/"},
      {"Photos", "/Photos", "Photos", "Photos"},
      {" abc123 ", "/ abc123 ", "abc123", "abc123"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as<DropboxBackend>(backend::build_backend(conn(ConnType::Dropbox, "", c.bucket), "")).start_folder,
              c.path);
    EXPECT_EQ(as<OnedriveBackend>(backend::build_backend(conn(ConnType::Onedrive, "", c.bucket), "")).start_folder,
              c.path);
    EXPECT_EQ(as<GoogleDriveBackend>(backend::build_backend(conn(ConnType::GoogleDrive, "", c.bucket), ""))
                  .start_id,
              c.gdrive);
    EXPECT_EQ(as<BoxBackend>(backend::build_backend(conn(ConnType::Box, "", c.bucket), "")).start_folder_id, c.box);
  }
}

TEST(BackendFactory, OAuthClientsShareTheirTokenWithClones) {
  auto c = conn(ConnType::Dropbox);
  c.fields["client_id"] = " cid ";
  c.fields["client_secret"] = " cs ";
  auto built = backend::build_backend(c, R"({"access_token":"t1","refresh_token":"r"})");
  auto clone = backend::clone_backend(built);
  auto& first = as<DropboxBackend>(built).client;
  // The reference is const, but the token is held through a pointer, so its content can still be
  // changed through it.
  auto& second = as<DropboxBackend>(clone).client;
  EXPECT_EQ(first.client_id, "cid");
  EXPECT_EQ(first.client_secret, "cs");
  EXPECT_EQ(first.provider->name, "Dropbox");
  EXPECT_EQ(first.token->token.access_token, "t1");
  second.token->token.access_token = "t2";  // a refresh through the clone
  EXPECT_EQ(first.token->token.access_token, "t2");
  // Two separate builds share nothing.
  auto other = backend::build_backend(c, R"({"access_token":"t1"})");
  // Compares the pointers, not the token texts: both builds started from "t1" and yet must hold
  // separate tokens.
  EXPECT_NE(as<DropboxBackend>(other).client.token, first.token);
}

// The addresses of the pCloud website are mapped to the API base of their region, with or without
// scheme and trailing slashes. Any other host is used as the API base itself, which lets a local
// server stand in.
TEST(BackendFactory, PcloudApiBase) {
  struct Case {
    std::string endpoint, base;
  } cases[] = {
      {"", backend::ApiBases{}.pcloud_us},
      {"https://my.pcloud.com/", backend::ApiBases{}.pcloud_us},
      {"pcloud.com", backend::ApiBases{}.pcloud_us},
      {"e.pcloud.com", backend::ApiBases{}.pcloud_eu},
      {"https://e.pcloud.com//", backend::ApiBases{}.pcloud_eu},
      {"eapi.pcloud.com", "https://eapi.pcloud.com"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(as<pcloud::PcloudClient>(backend::build_backend(conn(ConnType::Pcloud, c.endpoint), "")).api_base,
              c.base)
        << c.endpoint;
  EXPECT_EQ(as<pcloud::PcloudClient>(backend::build_backend(conn(ConnType::Pcloud, "", " /Docs/ "), "")).base_folder,
            "/Docs");
  EXPECT_EQ(as<pcloud::PcloudClient>(backend::build_backend(conn(ConnType::Pcloud, "", ""), "")).base_folder, "/");
}

// Outer slashes of a bucket are cut and inner ones stay. For Backblaze a blank endpoint, even a
// single space, brings the default endpoint and region, while given values are kept.
TEST(BackendFactory, S3AndBackblaze) {
  auto s3 = as<S3Backend>(backend::build_backend(conn(ConnType::S3, "", "/media/photos/"), "secret"));
  EXPECT_EQ(s3.bucket, "media/photos");
  auto b2 = as<S3Backend>(backend::build_backend(conn(ConnType::Backblaze, " ", "b"), "secret"));
  EXPECT_EQ(b2.client.endpoint, backend::kBackblazeEndpoint);
  EXPECT_EQ(b2.client.region, "us-west-0");
  auto given = conn(ConnType::Backblaze, "https://s3.eu-central-003.backblazeb2.com", "b");
  given.region = "eu-central-003";
  auto b3 = as<S3Backend>(backend::build_backend(given, "secret"));
  EXPECT_EQ(b3.client.endpoint, "https://s3.eu-central-003.backblazeb2.com");
  EXPECT_EQ(b3.client.region, "eu-central-003");
}

// The account is compared trimmed and in lower case, so both spellings of the address meet in one
// session. The password is part of the match: with "other" the same address gets a session of its
// own.
TEST(BackendFactory, MegaSessionsAreSharedPerAccountAndPassword) {
  auto a = conn(ConnType::MEGA, "", "/Backups//2024/");
  a.access_key = "User@Example.com";
  auto b = a;
  b.access_key = "  user@example.COM ";
  auto ma = as<mega::MegaClient>(backend::build_backend(a, "pw"));
  auto mb = as<mega::MegaClient>(backend::build_backend(b, "pw"));
  auto mc = as<mega::MegaClient>(backend::build_backend(a, "other"));
  EXPECT_EQ(ma.session, mb.session);
  EXPECT_NE(ma.session, mc.session);
  EXPECT_EQ(ma.email, "user@example.com");
  EXPECT_EQ(ma.start_folder, (std::vector<std::string>{"Backups", "2024"}));
  // ma still holds the session for this account, so a further build must find it and add no entry.
  auto before = mega::sessions().size();
  backend::build_backend(a, "pw");
  EXPECT_EQ(mega::sessions().size(), before);
}

TEST(BackendOperations, StartFolderIsNeverDeleted) {
  // Unreachable endpoints: a request would fail differently from the refusal.
  const ConnType kinds[] = {ConnType::S3,  ConnType::Webdav,  ConnType::OpenStack, ConnType::Ftp,
                            ConnType::Sftp, ConnType::MEGA,   ConnType::Pcloud,    ConnType::Dropbox,
                            ConnType::GoogleDrive, ConnType::Onedrive, ConnType::Box};
  for (auto kind : kinds) {
    auto b = backend::build_backend(conn(kind, "http://127.0.0.1:1"), "pw");
    // Each of these spellings names the start folder, since nothing is left once the slashes are
    // gone.
    for (std::string_view path : {"", "/", "///"}) {
      auto r = backend::remove(b, path, true);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, backend::kRefuseStartFolder) << conn_type_name(kind);
      // The text and the kind are the same for every provider; only MEGA reports the refusal in
      // the Api form.
      EXPECT_EQ(r.error().form, kind == ConnType::MEGA ? Error::Form::Api : Error::Form::Other);
      EXPECT_EQ(r.error().kind, Error::Kind::Forbidden) << conn_type_name(kind);
    }
  }
}

// The second field is the time in seconds as lower-case hex without padding: 1,700,000,000 is
// 6553f100, and 0 is a single digit. The first value is therefore 4 + 8 + 7 characters and three
// semicolons, 22 in all.
TEST(BackendOperations, QuarantineValue) {
  EXPECT_EQ(backend::quarantine_value(1'700'000'000), "0081;6553f100;Vellora;");
  EXPECT_EQ(backend::quarantine_value(1'700'000'000).size(), 22u);
  EXPECT_EQ(backend::quarantine_value(0), "0081;0;Vellora;");
}

// A prefix ends in exactly one slash, so "docs/" cannot also match a key such as "docs2/x". The
// start folder gives an empty prefix, as a lone "/" would match only keys that begin with a slash.
// Doubled slashes inside stay, because they are part of the key in S3.
TEST(BackendOperations, S3Prefix) {
  struct Case {
    std::string path, prefix;
  } cases[] = {{"", ""}, {"/", ""}, {"///", ""}, {"docs", "docs/"}, {"/docs", "docs/"},
               {"/docs//", "docs/"}, {"/a//b/", "a//b/"}};
  for (const auto& c : cases) EXPECT_EQ(backend::s3_prefix(c.path), c.prefix) << c.path;
}

// In an endpoint the last colon separates the port: "h:21:2200" gives host h and port 2200. The
// separate port field wins if it is valid, so 990 replaces 2121, but 70000 is above 65535 and
// leaves 2121 in place.
TEST(ProviderHelpers, FtpNames) {
  struct Ep {
    std::string endpoint, port;
    std::string host;
    std::uint16_t p;
  } eps[] = {{"ftp://h.example:2121/", "", "h.example", 2121},
             {"https://h", "", "h", 21},
             {"h:21:2200", "", "h", 2200},
             {"h:abc", "", "h", 21},
             {"h:2121", "990", "h", 990},
             {"h:2121", "70000", "h", 2121},
             {"", "", "", 21}};
  for (const auto& e : eps) {
    auto [host, port] = ftp::parse_endpoint(e.endpoint, e.port);
    EXPECT_EQ(host, e.host) << e.endpoint;
    EXPECT_EQ(port, e.p) << e.endpoint;
  }
  // The temporary name stays in the target's folder, so the finished upload can be renamed without
  // changing folders.
  EXPECT_EQ(ftp::temp_name("/pub/a.txt", "ID"), "/pub/.a.txt.vellora-ID");
  EXPECT_EQ(ftp::temp_name("a.txt", "ID"), ".a.txt.vellora-ID");
  // The name is 199 + 2 + 2 = 203 bytes. A cut after 200 would keep half of the first é, so that
  // character is dropped whole and 199 bytes remain.
  std::string long_name(199, 'x');
  long_name += "\u00e9\u00e9";  // the cut falls inside a two-byte character
  EXPECT_EQ(ftp::temp_name("/d/" + long_name, "ID"), "/d/." + std::string(199, 'x') + ".vellora-ID");
  EXPECT_EQ(ftp::server_path("", "//a/b"), "/a/b");
  EXPECT_EQ(ftp::server_path("/pub", "/"), "/pub");
  // A start folder without a leading slash stays relative, and the path's trailing slash is kept.
  EXPECT_EQ(ftp::server_path("pub", "/a/b/"), "pub/a/b/");
  EXPECT_EQ(ftp::random_id().size(), 12u);
}

TEST(ProviderHelpers, SwiftAndPcloudPaths) {
  // Without a configured container the first path segment names it and the rest is the object.
  // With one, as in the next check, the whole path is the object.
  EXPECT_EQ(swift::split_path("", "/photos/a b.jpg"), (std::pair<std::string, std::string>{"photos", "a b.jpg"}));
  EXPECT_EQ(swift::split_path("c", "/x/y"), (std::pair<std::string, std::string>{"c", "x/y"}));
  EXPECT_EQ(swift::split_path("", "/photos"), (std::pair<std::string, std::string>{"photos", ""}));
  // Each encoded part brings its own leading slash, so container and object can simply be joined.
  // A trailing slash is kept, as it belongs to the object's name, but slashes alone give nothing.
  EXPECT_EQ(swift::encode_object("photos") + swift::encode_object("a b.jpg"), "/photos/a%20b.jpg");
  EXPECT_EQ(swift::encode_object("2024/"), "/2024/");
  EXPECT_EQ(swift::encode_object("///"), "");
  EXPECT_EQ(pcloud::full_path("/", "/a/b/"), "/a/b");
  EXPECT_EQ(pcloud::full_path("/Docs", ""), "/Docs");
  EXPECT_EQ(pcloud::full_path("/Docs/", "x"), "/Docs/x");
  EXPECT_EQ(mega::split_path("//a///b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(mega::path_segments({"Root"}, "/x/y"), (std::vector<std::string>{"Root", "x", "y"}));
}

TEST(OAuthToken, ParseAndWrite) {
  auto t = oauth::parse_token(R"({"access_token":"a","refresh_token":"r","expires_in":3600,"token_type":"bearer"})");
  EXPECT_EQ(t.access_token, "a");
  EXPECT_EQ(t.refresh_token, std::optional<std::string>("r"));
  EXPECT_EQ(t.expires_in, std::optional<std::uint64_t>(3600));
  // Only the known fields are written, so token_type is gone, while an absent scope is written as
  // null and an unset obtained_at as 0.
  EXPECT_EQ(oauth::token_json(t),
            R"({"access_token":"a","refresh_token":"r","expires_in":3600,"scope":null,"obtained_at":0})");
  EXPECT_EQ(oauth::parse_token("  bare-token \n").access_token, "bare-token");
  // JSON with a blank access token is not accepted as a token object, so the whole text is taken
  // as a bare token, like any text that is not JSON.
  EXPECT_EQ(oauth::parse_token(R"({"access_token":"  "})").access_token, R"({"access_token":"  "})");
  EXPECT_EQ(oauth::parse_token("").access_token, "");
  // read_token reports failure for a field of the wrong type, here a word where a number of
  // seconds belongs.
  EXPECT_FALSE(oauth::read_token(R"({"access_token":"a","expires_in":"soon"})"));
}

}  // namespace
}  // namespace vellora
