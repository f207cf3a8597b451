// Serves a drive for real clients: the served filesystem over a real storage
// peer, behind the drive's local WebDAV server.
//
//   vellora_davfs_serve webdav <folder>   apache2 mod_dav (Basic auth) serving <folder>,
//                                         reached through a WebDAV connection
//   vellora_davfs_serve s3 <folder>       moto_server, reached through an S3 connection
//                                         to a fresh bucket (<folder> stays empty)
//   vellora_davfs_serve ftp <folder>      vsftpd serving <folder> to anonymous logins,
//                                         reached through an FTP connection whose start
//                                         folder is <folder>'s absolute path
//   vellora_davfs_serve pyftp <folder>    pyftpdlib serving <folder> as "/" to a user
//                                         with a password
//   vellora_davfs_serve sftp <folder>     sshd serving <folder>, reached through an SFTP
//                                         connection with a key file (HOME and the data
//                                         directory, for known_hosts, go under <folder>.vellora)
//   vellora_davfs_serve swift <folder>    a Swift cluster behind a Keystone stand-in,
//                                         reached through an "openstack" connection that
//                                         opens at a fresh container (<folder> stays empty)
//   vellora_davfs_serve swift-account <folder>   the same, opening at the account (its
//                                         containers are the drive's top-level folders)
//   vellora_davfs_serve gdrive <folder>   the Google Drive fake (<folder> stays empty)
//   vellora_davfs_serve dropbox <folder>  the Dropbox fake, through a connection without
//                                         a start folder (<folder> stays empty)
//   vellora_davfs_serve mega <folder>     the MEGA fake with one account, through a
//                                         connection opening at a folder "drive" that
//                                         the first write creates (<folder> stays empty)
//
// The peers are started here on free 127.0.0.1 ports and stopped on exit.
// Prints "URL <drive url>" (and for webdav "PEER <apache url>") on standard
// output once serving, then runs until SIGTERM or SIGINT. The request log
// goes where VELLORA_DAV_LOG says.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "src/storage/backend.h"
#include "src/config/connection.h"
#include "src/http/http.h"
#include "src/mount/dav_server.h"
#include "src/mount/davfs.h"
#include "src/base/util.h"
#include "support/apache_peer.h"
#include "support/ftp_peer.h"
#include "support/moto_peer.h"
#include "support/sshd_peer.h"
#include "support/swift_peer.h"
#include "support/dropbox_peer.h"
#include "support/gdrive_peer.h"
#include "support/box_peer.h"
#include "support/dropbox_peer.h"
#include "support/minted_token.h"
#include "support/pcloud_peer.h"
#include "support/mega_peer.h"
#include "src/storage/mega/mega.h"
#include "support/onedrive_peer.h"
#include "src/storage/api_bases.h"
#include "src/storage/oauth/oauth.h"
#include <nlohmann/json.hpp>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace vellora;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret pass";
constexpr const char* kBucket = "drive";

int fail(const std::string& why) {
  std::cerr << "davfs_serve: " << why << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " webdav|s3|ftp|pyftp|sftp|swift|swift-account|gdrive|onedrive|dropbox|box|pcloud|mega <folder>\n";
    return 2;
  }
  const std::string kind = argv[1];
  const fs::path folder = fs::absolute(argv[2]);
  test::ApachePeer apache;
  // Without signature checking: a drive of UTF-8 names is full of keys that
  // moto's check mis-handles (see moto_peer.h).
  test::MotoPeer moto;
  test::VsftpdPeer vsftpd;
  test::PyftpdPeer pyftpd;
  test::SshdPeer sshd;
  test::SwiftPeer swift;
  test::GdrivePeer google;
  test::OnedrivePeer graph;
  test::DropboxPeer dropbox;
  std::optional<backend::ScopedApiBases> google_bases;
  test::BoxPeer box;
  std::optional<backend::ScopedApiBases> box_bases;
  test::PcloudPeer pcloud_fake;
  std::optional<backend::ScopedApiBases> pcloud_bases;
  std::optional<http::ScopedTrustedCa> pcloud_ca;
  test::MegaPeer mega_fake;
  Connection c;
  c.id = "peer";
  c.name = "peer";
  std::string secret;
  if (kind == "webdav") {
    fs::create_directories(folder);
    auto url = apache.start(folder, kUser, kPassword);
    if (!url) return fail("apache: " + url.error());
    c.type = ConnType::Webdav;
    c.endpoint = *url;
    c.access_key = kUser;
    secret = kPassword;
    std::cout << "PEER " << *url << std::endl;
  } else if (kind == "s3") {
    auto endpoint = moto.start(false);
    if (!endpoint) return fail("moto: " + endpoint.error());
    if (auto made = moto.create_bucket(kBucket); !made) return fail("moto: " + made.error());
    c.type = ConnType::S3;
    c.endpoint = *endpoint;
    c.region = "us-east-1";
    c.access_key = moto.access_key();
    c.bucket = kBucket;
    secret = moto.secret_key();
  } else if (kind == "ftp") {
    fs::create_directories(folder);
    auto port = vsftpd.start(folder);
    if (!port) return fail("vsftpd: " + port.error());
    c.type = ConnType::Ftp;
    c.endpoint = "ftp://127.0.0.1:" + std::to_string(*port);
    c.bucket = folder.string();
  } else if (kind == "pyftp") {
    fs::create_directories(folder);
    auto port = pyftpd.start(folder, kUser, kPassword);
    if (!port) return fail("pyftpdlib: " + port.error());
    c.type = ConnType::Ftp;
    c.endpoint = "127.0.0.1";
    c.fields["port"] = std::to_string(*port);
    c.access_key = kUser;
    secret = kPassword;
  } else if (kind == "sftp") {
    fs::create_directories(folder);
    // The connection's known_hosts and key stay out of the caller's home.
    const fs::path own = folder.string() + ".vellora";
    fs::create_directories(own / "data");
    ::setenv("HOME", own.c_str(), 1);
    ::setenv("VELLORA_DATA_DIR", (own / "data").c_str(), 1);
    if (auto started = sshd.start(); !started) return fail("sshd: " + started.error());
    auto key = test::make_key(own / "keys", "id_ed25519", "ed25519");
    if (!key) return fail(key.error());
    if (auto ok = sshd.authorize(key->pub); !ok) return fail(ok.error());
    sshd.hand_over(folder);
    c.type = ConnType::Sftp;
    c.endpoint = "127.0.0.1";
    c.fields["port"] = std::to_string(sshd.port());
    c.fields["key"] = key->key.string();
    c.access_key = sshd.user();
    c.bucket = folder.string();
  } else if (kind == "swift" || kind == "swift-account") {
    if (auto up = swift.start(); !up) return fail("swift: " + up.error());
    const std::string container = kind == "swift" ? kBucket : "";
    c = swift.connection(container);
    secret = test::SwiftPeer::kPassword;
    if (!container.empty()) {
      auto made = backend::mkdir(backend::build_backend(swift.connection(""), secret), "/" + container);
      if (!made) return fail("swift: create container: " + made.error().fmt());
    }
  } else if (kind == "gdrive") {
    if (auto started = google.start(); !started) return fail("gdrive fake: " + started.error());
    google_bases.emplace(backend::all_at(google.url()));
    auto minted = google.control("mint");
    if (!minted) return fail("gdrive fake: " + minted.error());
    const oauth::Token t = test::minted_token(nlohmann::json::parse(*minted));
    c.type = ConnType::GoogleDrive;
    c.fields["client_id"] = "cid";
    c.fields["client_secret"] = "csecret";
    secret = oauth::token_json(t);
  } else if (kind == "onedrive") {
    if (auto started = graph.start(); !started) return fail("onedrive fake: " + started.error());
    google_bases.emplace(graph.bases());
    auto minted = graph.control("mint");
    if (!minted) return fail("onedrive fake: " + minted.error());
    const oauth::Token t = test::minted_token(nlohmann::json::parse(*minted));
    c.type = ConnType::Onedrive;
    c.fields["client_id"] = "cid";
    c.fields["client_secret"] = "csecret";
    secret = oauth::token_json(t);
  } else if (kind == "dropbox") {
    if (auto started = dropbox.start(); !started) return fail("dropbox fake: " + started.error());
    google_bases.emplace(dropbox.bases());
    auto minted = dropbox.control("mint");
    if (!minted) return fail("dropbox fake: " + minted.error());
    c.type = ConnType::Dropbox;
    c.fields["client_id"] = "cid";
    c.fields["client_secret"] = "csecret";
    secret = oauth::token_json(test::minted_token(nlohmann::json::parse(*minted)));
  } else if (kind == "box") {
    if (auto started = box.start(); !started) return fail("box fake: " + started.error());
    backend::ApiBases bases = backend::api_bases();
    bases.box_account = bases.box_api_host = box.api_url();
    bases.box_upload = box.upload_url();
    box_bases.emplace(bases);
    auto minted = box.control("mint");
    if (!minted) return fail("box fake: " + minted.error());
    c.type = ConnType::Box;
    c.fields["client_id"] = "cid";
    c.fields["client_secret"] = "csecret";
    secret = oauth::token_json(test::minted_token(nlohmann::json::parse(*minted)));
  } else if (kind == "pcloud") {
    if (auto started = pcloud_fake.start(); !started) return fail("pcloud fake: " + started.error());
    backend::ApiBases bases;
    bases.pcloud_us = pcloud_fake.us_url();
    bases.pcloud_eu = pcloud_fake.eu_url();
    pcloud_bases.emplace(bases);
    pcloud_ca.emplace(pcloud_fake.ca_file());
    c.type = ConnType::Pcloud;
    c.access_key = test::PcloudPeer::kUser;
    secret = test::PcloudPeer::kPassword;
  } else if (kind == "mega") {
    if (auto started = mega_fake.start(); !started) return fail("mega fake: " + started.error());
    mega::settings().origin = mega_fake.url("/");
    nlohmann::json account{{"email", "alice@example.com"}, {"password", kPassword}};
    if (mega_fake.post("/test/account", account.dump()).empty()) return fail("mega fake: no account");
    nlohmann::json drive{{"email", "alice@example.com"}, {"path", "/"}, {"name", kBucket}, {"kind", "folder"}};
    if (mega_fake.post("/test/put", drive.dump()).empty()) return fail("mega fake: no drive folder");
    c.type = ConnType::MEGA;
    c.access_key = "Alice@Example.com ";
    c.bucket = kBucket;
    secret = kPassword;
  } else {
    return fail("unknown kind " + kind);
  }

  // SIGTERM and SIGINT are taken by sigwait below. They are blocked only now,
  // after the peers started, so that the peers do not inherit the blocked
  // mask (they would ignore being stopped), and before the server's threads
  // start, so that those inherit it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Backend backend = backend::build_backend(c, secret);
  if (auto probed = backend::probe_root(backend); !probed) return fail("probe: " + probed.error().fmt());
  auto drive = std::make_shared<davfs::CloudFs>(std::move(backend));
  auto server = mount::DriveServer::start(drive, util::uuid_hex());
  if (!server) return fail("serve: " + server.error());
  std::cout << "URL " << (*server)->url() << std::endl;

  int sig = 0;
  sigwait(&set, &sig);
  (*server)->shutdown();
  return 0;
}
