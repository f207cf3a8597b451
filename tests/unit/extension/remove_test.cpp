// The extension's deletion over a fake drive server: the checks that refuse
// a deletion before anything is sent, the order of the DELETEs, what one
// failure below the item leaves, and what the state keeps.
#include <gtest/gtest.h>

#include "extension/remove.h"
#include "support/fake_fp_host.h"
#include "support/temp_env.h"

namespace vellora::ext {
namespace {

namespace fp = platform::fp;
using Log = std::vector<std::string>;

const fp::Error kRejected{fp::ErrorDomain::file_provider, fp::kErrorDeletionRejected};
const fp::Error kNotEmpty{fp::ErrorDomain::file_provider, fp::kErrorDirectoryNotEmpty};
const fp::Error kUnreachable{fp::ErrorDomain::file_provider, fp::kErrorServerUnreachable};

std::optional<fp::Error> error_of(const Result<void>& r) {
  if (r) return std::nullopt;
  return fp_error(r.error());
}

Log deletes_of(const Log& log) {
  Log out;
  for (const auto& l : log)
    if (l.starts_with("DELETE ")) out.push_back(l.substr(7));
  return out;
}

// /A holds f1, B (with f2), C (with f4) and f3, listed in that order.
void build_tree(test::FakeRemote& remote) {
  remote.add_folder("/A");
  remote.add_file("/A/f1", "1");
  remote.add_folder("/A/B");
  remote.add_file("/A/B/f2", "2");
  remote.add_folder("/A/C");
  remote.add_file("/A/C/f4", "4");
  remote.add_file("/A/f3", "3");
  remote.add_file("/keep.txt", "k");
}

class ExtensionDelete : public testing::Test {
 protected:
  void SetUp() override { build_tree(remote); }

  // The item's version as the host last saw it.
  fp::ItemVersion seen(const std::string& path) {
    auto e = remote.list(path, 0, {});
    remote.clear_log();
    return {e->front().version(), e->front().version() + "|" + path};
  }

  Result<void> remove(const std::string& path, bool recursive, fp::ItemVersion base = {}) {
    return delete_item(ctx, state.id(path), base, fp::DeleteItemOptions{recursive}, {});
  }

  test::TempDir dir;
  State state{"d1", 500, dir.path()};
  test::FakeRemote remote;
  Context ctx{remote, state, "d1", "Work"};
};

TEST_F(ExtensionDelete, TreeIsDeletedDeepestFirstAndFailuresKeepTheirAncestors) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Error>> failing;
    Log deletes;
    std::optional<fp::Error> error;
    Log left;  // what stays on the server under /A
  };
  const Case cases[] = {
      {"nothing fails", {}, {"/A/f1", "/A/B/f2", "/A/B", "/A/C/f4", "/A/C", "/A/f3", "/A"},
       std::nullopt, {}},
      {"a file in the first subfolder fails",
       {{"DELETE /A/B/f2", Error::status(500)}},
       {"/A/f1", "/A/B/f2", "/A/C/f4", "/A/C", "/A/f3"},
       kNotEmpty,
       {"/A", "/A/B", "/A/B/f2"}},
      {"a subfolder refuses (forbidden below the item)",
       {{"DELETE /A/B", Error::forbidden()}},
       {"/A/f1", "/A/B/f2", "/A/B", "/A/C/f4", "/A/C", "/A/f3"},
       kNotEmpty,
       {"/A", "/A/B"}},
      {"a 404 counts as done", {{"DELETE /A/f1", Error::not_found()}},
       {"/A/f1", "/A/B/f2", "/A/B", "/A/C/f4", "/A/C", "/A/f3", "/A"}, std::nullopt, {}},
      {"the server is lost: nothing more is sent",
       {{"DELETE /A/B/f2", Error::unreachable()}},
       {"/A/f1", "/A/B/f2"},
       kUnreachable,
       {"/A", "/A/B", "/A/B/f2", "/A/C", "/A/C/f4", "/A/f3"}},
      {"the item itself is forbidden", {{"DELETE /A", Error::forbidden()}},
       {"/A/f1", "/A/B/f2", "/A/B", "/A/C/f4", "/A/C", "/A/f3", "/A"}, kRejected, {"/A"}},
      {"the item itself fails otherwise", {{"DELETE /A", Error::status(412)}},
       {"/A/f1", "/A/B/f2", "/A/B", "/A/C/f4", "/A/C", "/A/f3", "/A"},
       fp::Error{fp::ErrorDomain::cocoa, fp::kCocoaFileWriteUnknown}, {"/A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeRemote fresh;
    build_tree(fresh);
    // A failing DELETE of the fake removes nothing.
    for (const auto& [request, error] : c.failing) fresh.fail(request, error);
    test::TempDir own;
    State st("d1", 500, own.path());
    Context local{fresh, st, "d1", "Work"};
    const std::string id = st.id("/A");
    const std::string below = st.id("/A/B/f2");
    auto done = delete_item(local, id, {}, fp::DeleteItemOptions{true}, {});
    EXPECT_EQ(error_of(done), c.error);
    EXPECT_EQ(deletes_of(fresh.log()), c.deletes);
    Log left;
    for (const auto& p : fresh.paths())
      if (p.starts_with("/A")) left.push_back(p);
    EXPECT_EQ(left, c.left);
    // The state forgets only after a complete deletion.
    EXPECT_EQ(st.path(id).has_value(), c.error.has_value());
    EXPECT_EQ(st.path(below).has_value(), c.error.has_value());
  }
}

TEST_F(ExtensionDelete, FileVersionDecidesWhetherItMayGo) {
  const fp::ItemVersion current = seen("/A/f1");
  remote.change_file("/A/f3", "33");
  struct Case {
    const char* name;
    std::string path;
    fp::ItemVersion base;
    std::optional<fp::Error> error;
  };
  const Case cases[] = {
      {"never synced: no check", "/keep.txt", {fp::before_first_sync_component(), ""},
       std::nullopt},
      {"the version the server has", "/A/f1", current, std::nullopt},
      {"changed since the host saw it", "/A/f3", {"\"stale\"", "\"stale\"|/A/f3"}, kRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote.clear_log();
    EXPECT_EQ(error_of(remove(c.path, false, c.base)), c.error);
    EXPECT_EQ(remote.exists(c.path), c.error.has_value());
    if (c.error) {
      EXPECT_TRUE(deletes_of(remote.log()).empty());
    }
  }
}

TEST_F(ExtensionDelete, FolderWithoutTheRecursiveOption) {
  // Not empty: refused before any DELETE.
  EXPECT_EQ(error_of(remove("/A", false)), kNotEmpty);
  EXPECT_TRUE(deletes_of(remote.log()).empty());
  // Empty: one DELETE, no option needed.
  remote.add_folder("/E");
  remote.clear_log();
  EXPECT_EQ(error_of(remove("/E", false)), std::nullopt);
  EXPECT_EQ(deletes_of(remote.log()), (Log{"/E"}));
}

TEST_F(ExtensionDelete, RememberedListingsGuardTheFilesBelow) {
  // /A was listed with f1 and f3; a new file on the server refuses the deletion.
  auto listed = remote.list("/A", 1, {});
  state.remember("/A", direct_children("/A", *listed), true);
  remote.add_file("/A/new.txt", "n");
  remote.clear_log();
  EXPECT_EQ(error_of(remove("/A", true)), kRejected);
  EXPECT_TRUE(deletes_of(remote.log()).empty());

  // A file changed since the listing refuses it too.
  remote.remove("/A/new.txt");
  remote.change_file("/A/f1", "changed");
  EXPECT_EQ(error_of(remove("/A", true)), kRejected);

  // In a subfolder whose listing is not remembered, a new file does not.
  state.remember("/A", direct_children("/A", *remote.list("/A", 1, {})), true);
  remote.add_file("/A/B/unseen.txt", "u");
  EXPECT_EQ(error_of(remove("/A", true)), std::nullopt);
  EXPECT_FALSE(remote.exists("/A"));
}

TEST_F(ExtensionDelete, WhatCountsAsAlreadyDoneAndWhatIsRefused) {
  // Unknown to the state: success, nothing sent.
  EXPECT_EQ(error_of(delete_item(ctx, "never-given-out", {}, {}, {})), std::nullopt);
  EXPECT_TRUE(remote.log().empty());

  // Gone from the server: success, and forgotten.
  const std::string gone = state.id("/gone.txt");
  EXPECT_EQ(error_of(delete_item(ctx, gone, {}, {}, {})), std::nullopt);
  EXPECT_FALSE(state.path(gone));

  // A folder whose listing answers 404 while the deletion runs counts as empty.
  remote.fail("PROPFIND /A/C 1", Error::not_found());
  remote.clear_log();
  EXPECT_EQ(error_of(remove("/A/C", false)), std::nullopt);
  EXPECT_EQ(deletes_of(remote.log()), (Log{"/A/C"}));

  // No permission to look: the deletion is rejected.
  remote.fail("PROPFIND /A/B 0", Error::forbidden());
  EXPECT_EQ(error_of(remove("/A/B", true)), kRejected);
  remote.fail("PROPFIND /A 1", Error::forbidden());
  EXPECT_EQ(error_of(remove("/A", true)), kRejected);

  // The root is the whole drive: never deleted.
  remote.clear_log();
  EXPECT_EQ(error_of(delete_item(ctx, std::string(fp::kRootContainer), {}, {true}, {})), kRejected);
  EXPECT_TRUE(remote.log().empty());
}

TEST_F(ExtensionDelete, StoppedDeletionSendsNoFurtherRequest) {
  std::stop_source stop;
  stop.request_stop();
  auto r = delete_tree(ctx, {"/A", true, 0, std::nullopt, std::nullopt}, {}, true,
                       stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::cancelled());
  EXPECT_TRUE(deletes_of(remote.log()).empty());
}

TEST(ExtensionTree, ListsEveryDescendantAfterWhatIsInsideIt) {
  test::TempDir dir;
  State state("d1", 500, dir.path());
  test::FakeRemote remote;
  remote.add_folder("/A");
  remote.add_file("/A/f1", "1");
  remote.add_folder("/A/B");
  remote.add_file("/A/B/f2", "2");
  remote.add_file("/A/f3", "3");
  Context ctx{remote, state, "d1", "Work"};
  auto t = tree(ctx, "/A", {});
  ASSERT_TRUE(t);
  Log paths;
  for (const auto& e : *t) paths.push_back(e.path);
  EXPECT_EQ(paths, (Log{"/A/f1", "/A/B/f2", "/A/B", "/A/f3"}));
}

}  // namespace
}  // namespace vellora::ext
