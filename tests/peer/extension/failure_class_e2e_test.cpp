// What becomes of a file the storage will not take, on a real mount of an
// apache2 mod_dav drive (behind the fault proxy, which can answer a request
// itself) served by the vellora-files program: the folder deleted by
// another client, the password changed on the server, the name refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <sstream>

#include "src/appgroup/notices.h"
#include "src/appgroup/upload_status.h"
#include "src/storage/backend.h"
#include "support/apache_peer.h"
#include "support/files_drive.h"
#include "support/fuse_check.h"
#include "support/proxy_peer.h"
#include "support/temp_env.h"

namespace vellora::test {
namespace {

namespace fs = std::filesystem;

// How many lines of the text hold every one of the parts.
std::size_t lines_with(const std::string& text, std::initializer_list<std::string> parts) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; }))
      ++n;
  return n;
}

class FailureClasses : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!fuse_usable(&why)) GTEST_SKIP() << "FUSE is missing on this machine: " << why;
    fs::create_directories(served);
    auto url = apache.start(served, "alice", "s3cret");
    ASSERT_TRUE(url) << url.error();
    auto port = proxy.start(apache.port());
    ASSERT_TRUE(port) << port.error();
    connection.id = "dav-classes";
    connection.name = "Team Files";
    connection.type = ConnType::Webdav;
    connection.endpoint = "http://127.0.0.1:" + std::to_string(*port) + ApachePeer::kPath;
    connection.access_key = "alice";
    behind.emplace(backend::build_backend(connection, "s3cret"));
    ASSERT_TRUE(backend::mkdir(*behind, "/Docs"));
    ASSERT_TRUE(backend::mkdir(*behind, "/Papers"));
    ASSERT_TRUE(backend::write_bytes(*behind, "/Docs/taken.txt", "taken"));
    drive.mount(connection, "s3cret");
    drive.start(VELLORA_FILES_BIN, home.dir.path() / "files.log");
  }
  void TearDown() override { drive.stop(); }

  fs::path at(const std::string& rel) const { return drive.folder / rel; }
  fs::path recovered(const std::string& rel) const {
    return home.dir.path() / "Vellora Recovered Files" / connection.name / rel;
  }
  std::string log_tail() { return drive.files ? drive.files->log_tail() : std::string(); }
  // The notices the host left for the window so far, gathered across takes.
  const std::vector<appgroup::Notice>& notices() {
    for (auto& n : appgroup::take_notices()) taken.push_back(std::move(n));
    return taken;
  }
  bool told_of(const std::string& path) {
    const auto& all = notices();
    return std::any_of(all.begin(), all.end(), [&](const appgroup::Notice& n) { return n.kind.empty() && n.path == path; });
  }
  std::size_t pending() {
    auto counts = appgroup::read_pending_uploads();
    if (!counts) return 0;
    auto it = counts->find(connection.id);
    return it == counts->end() ? 0 : it->second.pending;
  }
  std::optional<std::string> read_behind(const std::string& path) {
    auto r = backend::read_bytes(*behind, path);
    if (!r) return std::nullopt;
    return *r;
  }

  IsolatedHome home;
  ApachePeer apache;
  FaultProxyPeer proxy;
  const fs::path served = home.dir.path() / "served";
  Connection connection;
  std::optional<Backend> behind;
  FilesDrive drive;
  std::vector<appgroup::Notice> taken;
};

// Another client deletes or renames the folder while a program writes a
// file into it: the PUT is answered 409, the file is looked for once by its
// place and goes to the recovery folder with a notice, instead of being
// tried again for minutes as a server failing now.
TEST_F(FailureClasses, AFileWhoseFolderWentAtTheServerIsKeptForTheUser) {
  struct Case {
    const char* what;
    std::string folder;
    std::function<void()> elsewhere;
  } cases[] = {
      {"deleted", "Docs", [&] { ASSERT_TRUE(backend::remove(*behind, "/Docs", true)); }},
      {"renamed", "Papers", [&] { fs::rename(served / "Papers", served / "Papers (old)"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string place = c.folder + "/draft.txt";
    const int fd = ::open(at(place).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "draft words", 11), 11);
    c.elsewhere();
    ASSERT_EQ(::close(fd), 0);
    ASSERT_TRUE(until([&] { return fs::exists(recovered(place)) && told_of(place); })) << proxy.log() << log_tail();
    EXPECT_EQ(read_file(recovered(place)), "draft words");
    ASSERT_TRUE(until([&] { return pending() == 0; })) << log_tail();
    EXPECT_EQ(read_behind("/" + place), std::nullopt);
  }
}

// The password changed on the server: every pending file is kept and tried
// again, none goes to the recovery folder, and the window is asked to have
// the user sign in again for that connection; once the password is good
// again they land.
TEST_F(FailureClasses, ARefusedSignInKeepsEveryPendingFileAndAsksToSignInAgain) {
  // Written by programs that close them once the password has changed.
  const int one = ::open(at("one.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int two = ::open(at("Docs/two.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(one, 0) << std::strerror(errno);
  ASSERT_GE(two, 0) << std::strerror(errno);
  ASSERT_EQ(::write(one, "first", 5), 5);
  ASSERT_EQ(::write(two, "second", 6), 6);
  ASSERT_TRUE(apache.set_password("alice", "changed elsewhere"));
  ASSERT_EQ(::close(one), 0);
  ASSERT_EQ(::close(two), 0);
  const auto sign_in = [&] {
    const auto& all = notices();
    return std::count_if(all.begin(), all.end(), [&](const appgroup::Notice& n) {
      return n.kind == appgroup::kSignInNotice && n.connection == connection.id && n.drive == connection.name;
    });
  };
  // Tried past what any class that gives up takes (the folder gone: two).
  ASSERT_TRUE(until([&] {
    return sign_in() >= 1 && lines_with(apache.access_log(), {"/dav/one.txt", " 401"}) >= 4 &&
           lines_with(apache.access_log(), {"/dav/Docs/two.txt", " 401"}) >= 4;
  })) << apache.access_log() << log_tail();
  EXPECT_FALSE(fs::exists(recovered(""))) << log_tail();
  EXPECT_EQ(pending(), 2u);
  EXPECT_EQ(sign_in(), 1);
  EXPECT_EQ(read_file(at("one.txt")), "first");

  ASSERT_TRUE(apache.set_password("alice", "s3cret"));
  ASSERT_TRUE(until([&] {
    return read_behind("/one.txt") == "first" && read_behind("/Docs/two.txt") == "second" && pending() == 0;
  })) << log_tail();
  EXPECT_FALSE(fs::exists(recovered("")));
}

// The server refuses the name (400, 414, 422): the file goes to the
// recovery folder with a notice after its one try, so a quit that waits
// for the uploads ends.
TEST_F(FailureClasses, AFileWhoseNameTheServerRefusesIsKeptForTheUser) {
  for (int status : {400, 414, 422}) {
    SCOPED_TRACE(status);
    const std::string name = "refused-" + std::to_string(status) + ".txt";
    proxy.refuse("PUT", name, status);
    write_file(at(name), "words " + std::to_string(status));
    ASSERT_TRUE(until([&] { return fs::exists(recovered(name)) && told_of(name); })) << proxy.log() << log_tail();
    EXPECT_EQ(read_file(recovered(name)), "words " + std::to_string(status));
    ASSERT_TRUE(until([&] { return pending() == 0; })) << log_tail();
    EXPECT_EQ(proxy.count("REFUSED " + std::to_string(status) + " PUT"), 1u) << proxy.log();
    const auto& all = notices();
    auto n = std::find_if(all.begin(), all.end(), [&](const appgroup::Notice& x) { return x.path == name; });
    ASSERT_NE(n, all.end());
    EXPECT_EQ(n->reason, "the server refused the name");
    EXPECT_EQ(read_behind("/" + name), std::nullopt);
  }
}

}  // namespace
}  // namespace vellora::test
