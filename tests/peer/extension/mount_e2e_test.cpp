// The extension's client end to end through the application's real mount:
// an apache2 mod_dav server (started here under a temporary HOME) mounted as
// a drive, found by the client through drives.json, and used for listing,
// reading, writing and moving.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "extension/dav.h"
#include "src/mount/mount.h"
#include "support/apache_peer.h"
#include "support/temp_env.h"

namespace vellora::ext {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(ExtensionThroughMount, WebDavDriveServesTheExtensionsRequests) {
  test::IsolatedHome home;
  test::ApachePeer apache;
  const fs::path served = home.dir.path() / "served";
  fs::create_directories(served / "Docs");
  test::write_file(served / "hello.txt", "hello from apache");
  test::write_file(served / "Docs" / "taken.txt", "taken");
  auto dav_url = apache.start(served, "alice", "s3cret");
  ASSERT_TRUE(dav_url) << dav_url.error();
  for (const auto& p : {served, served / "Docs", served / "hello.txt", served / "Docs" / "taken.txt"})
    apache.hand_over(p);

  Connection c;
  c.id = "e2e1";
  c.name = " Work ";
  c.type = ConnType::Webdav;
  c.endpoint = *dav_url;
  c.access_key = "alice";
  auto mounted = mount::mount_connection(c, "s3cret");
  ASSERT_TRUE(mounted) << mounted.error().fmt();

  std::atomic<int> launches{0};
  DavTimings timings;
  timings.poll_interval = milliseconds(20);
  timings.poll_count = 3;
  Dav dav("e2e1", timings, [&] { ++launches; });

  auto root = dav.list("/", 1);
  ASSERT_TRUE(root) << describe(root.error());
  auto children = direct_children("/", *root);
  ASSERT_EQ(children.size(), 2u);
  for (const auto& e : children) {
    if (e.path == "/Docs") {
      EXPECT_TRUE(e.is_dir);
    } else {
      EXPECT_EQ(e.path, "/hello.txt");
      EXPECT_EQ(e.size, 17);
      EXPECT_FALSE(e.is_dir);
    }
  }

  auto file = dav.download("/hello.txt");
  ASSERT_TRUE(file) << describe(file.error());
  EXPECT_EQ(test::read_file(*file), "hello from apache");
  fs::remove(*file);

  const fs::path local = home.dir.path() / "upload.txt";
  test::write_file(local, "written by the extension");
  ASSERT_TRUE(dav.upload("/Docs/new file.txt", local));
  EXPECT_EQ(test::read_file(served / "Docs" / "new file.txt"), "written by the extension");

  auto refused = dav.move("/Docs/new file.txt", "/Docs/taken.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::status(412));
  EXPECT_EQ(test::read_file(served / "Docs" / "taken.txt"), "taken");

  ASSERT_TRUE(dav.move("/Docs/new file.txt", "/renamed.txt"));
  auto moved = dav.list("/renamed.txt", 0);
  ASSERT_TRUE(moved) << describe(moved.error());
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].size, 24);
  EXPECT_EQ(dav.list("/Docs/new file.txt", 0).error(), Error::not_found());
  EXPECT_EQ(launches, 0);

  // Unmounted: the drive leaves drives.json; once its kept-alive connections
  // are gone the client finds no server and starts the application.
  mount::unmount("e2e1");
  dav.drop_caches();
  EXPECT_EQ(dav.list("/", 1).error(), Error::unreachable());
  EXPECT_EQ(launches, 1);
}

}  // namespace
}  // namespace vellora::ext
