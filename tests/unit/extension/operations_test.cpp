// The extension's item lookup, content fetch, creation and modification over
// a fake drive server: which requests go out in which order, what the host
// gets back, and what the state keeps.
#include <gtest/gtest.h>

#include "extension/create.h"
#include "extension/fetch.h"
#include "extension/item.h"
#include "extension/lookup.h"
#include "extension/modify.h"
#include "support/fake_fp_host.h"
#include "support/temp_env.h"

namespace vellora::ext {
namespace {

namespace fp = platform::fp;
using Log = std::vector<std::string>;

// What the host is told, after fp_error has mapped an operation's error. Two of these are easy to
// confuse: a PUT onto an existing file is reported as kNameTaken, while a MOVE onto one, or a
// MKCOL where a file is, comes back as kWriteUnknown.
const fp::Error kNoSuchItem{fp::ErrorDomain::file_provider, fp::kErrorNoSuchItem};
const fp::Error kWriteUnknown{fp::ErrorDomain::cocoa, fp::kCocoaFileWriteUnknown};
const fp::Error kNameRefused{fp::ErrorDomain::cocoa, fp::kCocoaFileWriteInvalidFileName};
const fp::Error kUnreachable{fp::ErrorDomain::file_provider, fp::kErrorServerUnreachable};
const fp::Error kNameTaken{fp::ErrorDomain::file_provider, fp::kErrorFilenameCollision};

// Fixture with a small drive behind one Context. Tests that loop over cases which change or break
// the drive mostly build their own remote, and a State too where paths move, so that one case
// cannot colour the next.
class ExtensionOps : public testing::Test {
 protected:
  void SetUp() override {
    remote.download_dir = downloads.path();
    // Tests rely on these exact entries: "alpha" gives the size 5 in the lookup test, /b.txt is
    // the name already taken in the failure tests, and /docs already exists when a case tries to
    // create it.
    remote.add_folder("/docs");
    remote.add_file("/docs/a.txt", "alpha");
    remote.add_folder("/other");
    remote.add_file("/b.txt", "beta");
  }

  // Success becomes nullopt, so a single EXPECT_EQ covers both outcomes in the case tables.
  // Failures pass through fp_error first, so each comparison also checks the mapping to the host's
  // domain and code.
  template <class T>
  static std::optional<fp::Error> error_of(const Result<T>& r) {
    if (r) return std::nullopt;
    return fp_error(r.error());
  }

  // Declaration order matters: members are initialised from top to bottom, so dir must come before
  // state, which takes its path, and remote and state before ctx, which is built from them.
  test::TempDir dir;
  test::TempDir downloads;
  State state{"d1", 500, dir.path()};
  test::FakeRemote remote;
  Context ctx{remote, state, "d1", "Work"};
};

// ---- lookup ------------------------------------------------------------------------

TEST_F(ExtensionOps, RootItemIsMadeWithoutAskingTheServer) {
  // The root's item is built from the Context alone: its filename is the "Work" given there, it is
  // its own parent, and its content version is the fixed word "root".
  auto item = item_for(ctx, fp::kRootContainer, {});
  ASSERT_TRUE(item) << describe(item.error());
  EXPECT_EQ(item->identifier, fp::kRootContainer);
  EXPECT_EQ(item->parent_identifier, fp::kRootContainer);
  EXPECT_EQ(item->filename, "Work");
  EXPECT_EQ(item->content_type, fp::kTypeFolder);
  EXPECT_EQ(item->version.content, "root");
  EXPECT_TRUE(remote.log().empty());
}

TEST_F(ExtensionOps, LookupOfUnknownOrSpecialIdentifiersSendsNothing) {
  for (std::string id : {std::string(fp::kTrashContainer), std::string(fp::kWorkingSetContainer),
                         std::string("never-given-out")}) {
    auto item = item_for(ctx, id, {});
    ASSERT_FALSE(item) << id;
    EXPECT_EQ(fp_error(item.error()), kNoSuchItem) << id;
  }
  // Checked once after the loop, so it covers all three identifiers: each must be refused from
  // local knowledge, without a request.
  EXPECT_TRUE(remote.log().empty());
}

TEST_F(ExtensionOps, LookupTakesTheServersFirstEntryUnderTheAskedPath) {
  // Asking the state for the id is what makes the path known. Without this step the lookup would
  // end like the "never-given-out" one above, before any request.
  const std::string id = state.id("/docs/a.txt");
  // The server spells the href otherwise; the item is still the one asked for.
  remote.tamper([](std::vector<DavEntry>& entries) { entries.front().path += "/"; });
  auto item = item_for(ctx, id, {});
  ASSERT_TRUE(item) << describe(item.error());
  EXPECT_EQ(item->identifier, id);
  EXPECT_EQ(item->filename, "a.txt");
  EXPECT_EQ(item->document_size, 5);
  // The trailing 0 is the depth: only the entry itself is asked for, not what lies inside it.
  EXPECT_EQ(remote.log(), (Log{"PROPFIND /docs/a.txt 0"}));

  // An answer without any entry is no item.
  remote.tamper([](std::vector<DavEntry>& entries) { entries.clear(); });
  // The request itself succeeds here, so an empty list has to be caught separately and turned into
  // the same error as a missing item.
  EXPECT_EQ(error_of(item_for(ctx, id, {})), kNoSuchItem);
}

// ---- fetch -------------------------------------------------------------------------

TEST_F(ExtensionOps, FetchReadsTheMetadataThenTheContents) {
  const std::string id = state.id("/docs/a.txt");
  auto fetched = fetch_contents(ctx, id, {});
  ASSERT_TRUE(fetched) << describe(fetched.error());
  EXPECT_EQ(test::read_file(fetched->file), "alpha");
  EXPECT_EQ(fetched->item.identifier, id);
  // The order is part of the contract: the metadata comes first, so an item that is gone costs no
  // download, as the first case of FetchFailures shows.
  EXPECT_EQ(remote.log(), (Log{"PROPFIND /docs/a.txt 0", "GET /docs/a.txt"}));
}

TEST_F(ExtensionOps, FetchOfTheRootSendsOnlyTheGet) {
  ASSERT_TRUE(fetch_contents(ctx, fp::kRootContainer, {}));
  // No PROPFIND here, because the root's item needs no answer from the server. The GET is still
  // sent.
  EXPECT_EQ(remote.log(), (Log{"GET /"}));
}

// Each case breaks one request of the PROPFIND, GET sequence and checks where the fetch stops. A
// failed request is still logged, so the log ends with the one that broke: after "metadata gone"
// no GET follows, while "download gone" shows both. The two report the same error to the host.
TEST_F(ExtensionOps, FetchFailures) {
  struct Case {
    const char* name;
    std::string failing;  // the request that fails ("" none)
    Error error;
    Log requests;
    fp::Error reported;
  };
  const Case cases[] = {
      {"metadata gone", "PROPFIND /docs/a.txt 0", Error::not_found(), {"PROPFIND /docs/a.txt 0"},
       kNoSuchItem},
      {"server lost", "PROPFIND /docs/a.txt 0", Error::unreachable(), {"PROPFIND /docs/a.txt 0"},
       kUnreachable},
      {"forbidden", "PROPFIND /docs/a.txt 0", Error::forbidden(), {"PROPFIND /docs/a.txt 0"},
       {fp::ErrorDomain::cocoa, fp::kCocoaFileWriteNoPermission}},
      {"download gone", "GET /docs/a.txt", Error::not_found(),
       {"PROPFIND /docs/a.txt 0", "GET /docs/a.txt"}, kNoSuchItem},
  };
  // The id comes from the fixture's state, which every case's Context shares, so it resolves to
  // /docs/a.txt on each fresh remote.
  const std::string id = state.id("/docs/a.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeRemote fresh;
    fresh.add_folder("/docs");
    fresh.add_file("/docs/a.txt", "alpha");
    fresh.fail(c.failing, c.error);
    Context local{fresh, state, "d1", "Work"};
    EXPECT_EQ(error_of(fetch_contents(local, id, {})), c.reported);
    EXPECT_EQ(fresh.log(), c.requests);
  }
  EXPECT_EQ(error_of(fetch_contents(ctx, "never-given-out", {})), kNoSuchItem);
  // The cases above ran against their own remotes, so this log covers just the unknown identifier.
  EXPECT_TRUE(remote.log().empty());
}

// ---- creation ------------------------------------------------------------------------

TEST_F(ExtensionOps, CreationByContentType) {
  struct Case {
    const char* name;
    std::string parent_path;
    std::string filename;
    std::optional<std::string> type;
    Log requests;
    // Left out of a row, this is nullopt, which means that the creation must succeed.
    std::optional<fp::Error> error;
  };
  // For an existing folder the first PROPFIND finds out what is in the way and the second is the
  // usual read-back, so the creation succeeds. With a file in the way it stops after the first.
  // The name "../b.txt" under /docs would lead to /b.txt, outside the chosen parent, so it is
  // refused before anything is sent.
  const Case cases[] = {
      {"folder", "/", "new", std::string(fp::kTypeFolder), {"MKCOL /new", "PROPFIND /new 0"}},
      {"folder that exists: the 405 path", "/", "docs", std::string(fp::kTypeFolder),
       {"MKCOL /docs", "PROPFIND /docs 0", "PROPFIND /docs 0"}},
      {"folder where a file is", "/docs", "a.txt", std::string(fp::kTypeFolder),
       {"MKCOL /docs/a.txt", "PROPFIND /docs/a.txt 0"}, kWriteUnknown},
      {"file where a file is: never written over", "/docs", "a.txt", std::nullopt, {"PUT /docs/a.txt"},
       kNameTaken},
      {"symbolic link", "/", "link", std::string(fp::kTypeSymbolicLink), {},
       fp::Error{fp::ErrorDomain::cocoa, fp::kCocoaFeatureUnsupported}},
      {"no content type", "/docs", "n.txt", std::nullopt,
       {"PUT /docs/n.txt", "PROPFIND /docs/n.txt 0"}},
      {"package type is a file", "/", "p.pkg", std::string("com.apple.package"),
       {"PUT /p.pkg", "PROPFIND /p.pkg 0"}},
      {"a name that is a path", "/docs", "../b.txt", std::nullopt, {}, kNameRefused},
      {"a name with a slash", "/docs", "x/y", std::string(fp::kTypeFolder), {}, kNameRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run on the same remote and state, one after the other, so the log and the anchor
    // are measured afresh for each.
    remote.clear_log();
    const auto before = state.anchor();
    auto made = create_item(ctx, test::new_item(state.id(c.parent_path), c.filename, c.type),
                            std::nullopt, {});
    EXPECT_EQ(error_of(made), c.error);
    EXPECT_EQ(remote.log(), c.requests);
    if (made) {
      EXPECT_EQ(made->filename, c.filename);
      EXPECT_EQ(state.path(made->identifier), join(c.parent_path, c.filename));
      // A successful creation moves the anchor by exactly one, even when the folder was already on
      // the server. A refused one must not move it, as nothing changed for the host to learn.
      EXPECT_EQ(state.anchor(), before + 1);
    } else {
      EXPECT_EQ(state.anchor(), before);
    }
  }
  EXPECT_EQ(remote.content("/docs/a.txt"), "alpha");  // the file in the way stays
  EXPECT_EQ(remote.content("/docs/n.txt"), "");       // no contents: an empty file
}

TEST_F(ExtensionOps, CreatedFileCarriesTheServersAnswerAndIsNotedInItsRememberedFolder) {
  // The listing is taken before the PUT, so /docs/c.txt is not in it. If it turns up in
  // known_folders later, the creation itself put it there.
  auto listed = remote.list("/docs", 1, {});
  state.remember("/docs", direct_children("/docs", *listed), true);
  const auto local = dir.path() / "upload";
  test::write_file(local, "new contents");
  auto made = create_item(ctx, test::new_item(state.id("/docs"), "c.txt", "public.plain-text"),
                          local, {});
  ASSERT_TRUE(made) << describe(made.error());
  EXPECT_EQ(remote.content("/docs/c.txt"), "new contents");
  // "new contents" is 12 bytes long.
  EXPECT_EQ(made->document_size, 12);
  auto known = state.known_folders();
  // A missing entry would be inserted here as an empty string and then differ from the version, so
  // a forgotten note shows up as a failed comparison.
  EXPECT_EQ(known["/docs"]["/docs/c.txt"], made->version.content);
}

TEST_F(ExtensionOps, CreationFailures) {
  // An unknown parent: nothing sent.
  EXPECT_EQ(error_of(create_item(ctx, test::new_item("nope", "x", std::nullopt), std::nullopt, {})),
            kNoSuchItem);
  EXPECT_TRUE(remote.log().empty());

  // The read-back fails after the PUT: the file stays, the state does not learn it.
  remote.fail("PROPFIND /late.txt 0", Error::status(500));
  const auto before = state.anchor();
  EXPECT_EQ(error_of(create_item(ctx, test::new_item(std::string(fp::kRootContainer), "late.txt",
                                                      std::nullopt),
                                 std::nullopt, {})),
            kUnreachable);
  EXPECT_TRUE(remote.exists("/late.txt"));
  EXPECT_EQ(state.anchor(), before);

  // Errors of the PUT itself, as the host sees them.
  const std::pair<Error, fp::Error> puts[] = {
      {Error::forbidden(), {fp::ErrorDomain::cocoa, fp::kCocoaFileWriteNoPermission}},
      {Error::status(507), {fp::ErrorDomain::file_provider, fp::kErrorInsufficientQuota}},
      {Error::status(409), kNoSuchItem},
      {Error::credentials(), {fp::ErrorDomain::file_provider, fp::kErrorNotAuthenticated}},
      {Error::status(400), {fp::ErrorDomain::cocoa, fp::kCocoaFileWriteInvalidFileName}},
      {Error::status(429), kUnreachable},
  };
  // The same PUT is made to fail anew in each round, and that round's own error must come back.
  // The mapping follows the meaning of the status: 409 is WebDAV's answer for a missing parent,
  // hence no such item, and 429 counts as a server that cannot be reached for now.
  for (const auto& [error, reported] : puts) {
    remote.fail("PUT /q.txt", error);
    EXPECT_EQ(error_of(create_item(
                  ctx, test::new_item(std::string(fp::kRootContainer), "q.txt", std::nullopt),
                  std::nullopt, {})),
              reported)
        << describe(error);
  }
}

// ---- modification ----------------------------------------------------------------------

TEST_F(ExtensionOps, RenameToACanonicallyEquivalentNameSendsNoMove) {
  // NFC on the server, NFD from the file manager: the same name.
  const std::string nfc = "/docs/caf\u00e9 \u00c5.txt";
  // Byte for byte the names differ: the server's é is the single code point U+00E9, here it is e
  // followed by U+0301, and Å is split in the same way. A plain string comparison would therefore
  // send a MOVE.
  const std::string nfd_name = "cafe\u0301 A\u030a.txt";
  test::FakeRemote fresh;
  fresh.add_folder("/docs");
  fresh.add_file(nfc, "alpha");
  test::TempDir own;
  State st("d1", 500, own.path());
  Context local_ctx{fresh, st, "d1", "Work"};
  fp::Item item;
  item.identifier = st.id(nfc);
  item.parent_identifier = st.id("/docs");
  item.filename = nfd_name;
  auto done = modify_item(local_ctx, item, fp::kFieldFilename, std::nullopt, {});
  ASSERT_TRUE(done) << describe(done.error());
  EXPECT_EQ(fresh.log(), (Log{"PROPFIND " + nfc + " 0"}));
  // The state keeps the server's spelling, since that is the path later requests have to use.
  EXPECT_EQ(st.path(item.identifier), nfc);
  EXPECT_TRUE(fresh.exists(nfc));

  // A name that differs in more than its normalisation is a real rename.
  item.filename = "cafe\u0301 B.txt";
  fresh.clear_log();
  auto renamed = modify_item(local_ctx, item, fp::kFieldFilename, std::nullopt, {});
  ASSERT_TRUE(renamed) << describe(renamed.error());
  // The new name goes out as the host spelled it, still decomposed. Only the comparison ignores
  // normalisation.
  EXPECT_EQ(fresh.log().front(), "MOVE " + nfc + " /docs/cafe\u0301 B.txt");
}

TEST_F(ExtensionOps, ModificationSendsOnlyWhatTheChangedFieldsAsk) {
  struct Case {
    const char* name;
    fp::ItemFields changed;
    std::string parent_path;  // of the item as the host now sees it
    std::string filename;
    bool with_contents;
    Log requests;
    std::string final_path;
    // Changed fields that were not carried out and are handed back to the host.
    fp::ItemFields pending;
  };
  // The changed fields decide, not the item alone. A modification date or tag data cannot be
  // applied and comes back as pending, while type and creator are dropped without being reported.
  // In the combined case the MOVE goes first, so the PUT already addresses /other/c.txt. Contents
  // flagged without a file send no PUT and are not pending either.
  const Case cases[] = {
      {"modification date only", fp::kFieldContentModificationDate, "/docs", "a.txt", false,
       {"PROPFIND /docs/a.txt 0"}, "/docs/a.txt", fp::kFieldContentModificationDate},
      {"type and creator only", fp::kFieldTypeAndCreator, "/docs", "a.txt", false,
       {"PROPFIND /docs/a.txt 0"}, "/docs/a.txt", 0},
      {"same name", fp::kFieldFilename, "/docs", "a.txt", false, {"PROPFIND /docs/a.txt 0"},
       "/docs/a.txt", 0},
      {"rename", fp::kFieldFilename | fp::kFieldTagData, "/docs", "b.txt", false,
       {"MOVE /docs/a.txt /docs/b.txt", "PROPFIND /docs/b.txt 0"}, "/docs/b.txt",
       fp::kFieldTagData},
      {"move keeps the name", fp::kFieldParentItemIdentifier, "/other", "a.txt", false,
       {"MOVE /docs/a.txt /other/a.txt", "PROPFIND /other/a.txt 0"}, "/other/a.txt", 0},
      {"move into the root", fp::kFieldParentItemIdentifier, "/", "a.txt", false,
       {"MOVE /docs/a.txt /a.txt", "PROPFIND /a.txt 0"}, "/a.txt", 0},
      {"rename, move and new contents: MOVE then PUT",
       fp::kFieldFilename | fp::kFieldParentItemIdentifier | fp::kFieldContents, "/other", "c.txt",
       true, {"MOVE /docs/a.txt /other/c.txt", "PUT /other/c.txt", "PROPFIND /other/c.txt 0"},
       "/other/c.txt", 0},
      {"contents without a file", fp::kFieldContents, "/docs", "a.txt", false,
       {"PROPFIND /docs/a.txt 0"}, "/docs/a.txt", 0},
  };
  const auto local = dir.path() / "new-contents";
  test::write_file(local, "saved again");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeRemote fresh;
    fresh.add_folder("/docs");
    fresh.add_file("/docs/a.txt", "alpha");
    fresh.add_folder("/other");
    test::TempDir own;
    State st("d1", 500, own.path());
    Context local_ctx{fresh, st, "d1", "Work"};
    fp::Item item;
    // The identifier still resolves to the old path, while parent and filename describe where the
    // item should end up.
    item.identifier = st.id("/docs/a.txt");
    item.parent_identifier = st.id(c.parent_path);
    item.filename = c.filename;
    auto done = modify_item(local_ctx, item, c.changed,
                            c.with_contents ? std::optional(local) : std::nullopt, {});
    ASSERT_TRUE(done) << describe(done.error());
    EXPECT_EQ(fresh.log(), c.requests);
    // The identifier must survive every rename and move. Only the path behind it changes.
    EXPECT_EQ(done->item.identifier, item.identifier);
    EXPECT_EQ(done->item.filename, c.filename);
    EXPECT_EQ(done->still_pending, c.pending);
    EXPECT_EQ(st.path(item.identifier), c.final_path);
    EXPECT_TRUE(fresh.exists(c.final_path));
    if (c.with_contents) {
      EXPECT_EQ(fresh.content(c.final_path), "saved again");
    }
  }
}

TEST_F(ExtensionOps, RenamedFolderKeepsTheIdentifiersUnderIt) {
  const std::string folder = state.id("/docs");
  // The child's identifier has to be given out before the rename. One MOVE of the folder must then
  // carry it from /docs/a.txt to /papers/a.txt in the state, with no request for the child.
  const std::string child = state.id("/docs/a.txt");
  fp::Item item{.identifier = folder,
                .parent_identifier = std::string(fp::kRootContainer),
                .filename = "papers"};
  ASSERT_TRUE(modify_item(ctx, item, fp::kFieldFilename, std::nullopt, {}));
  EXPECT_EQ(remote.log(), (Log{"MOVE /docs /papers", "PROPFIND /papers 0"}));
  EXPECT_EQ(state.path(child), "/papers/a.txt");
  EXPECT_EQ(remote.content("/papers/a.txt"), "alpha");
}

// A rename asked to replace: a file at the new name is replaced in one MOVE
// and keeps its identifier (the moved one's is gone); a free name is an
// ordinary move that keeps the moved identifier.
TEST_F(ExtensionOps, ARenameThatReplacesKeepsTheReplacedFilesIdentifier) {
  struct Case {
    const char* name;
    std::string parent, filename;
    fp::ItemFields changed;
    Log requests;
    bool replaced;
  };
  // The T at the end of the logged MOVE is the permission to overwrite. It is sent for the free
  // name too, so it does not show whether anything was replaced.
  const Case cases[] = {
      {"over a file", "/", "b.txt", fp::kFieldFilename | fp::kFieldParentItemIdentifier,
       {"MOVE /docs/a.txt /b.txt T", "PROPFIND /b.txt 0"}, true},
      {"onto a free name", "/docs", "c.txt", fp::kFieldFilename,
       {"MOVE /docs/a.txt /docs/c.txt T", "PROPFIND /docs/c.txt 0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeRemote fresh;
    fresh.add_folder("/docs");
    fresh.add_file("/docs/a.txt", "alpha");
    fresh.add_file("/b.txt", "beta");
    test::TempDir own;
    State st("d1", 500, own.path());
    Context local_ctx{fresh, st, "d1", "Work"};
    // The root needs its own branch: "/" + "/" + "b.txt" would give "//b.txt".
    const std::string target = c.parent == "/" ? "/" + c.filename : c.parent + "/" + c.filename;
    const std::string moved = st.id("/docs/a.txt");
    // The replaced file must have its identifier before the MOVE, or there would be none to keep.
    // For the free name st.id is not called, because that would itself give the target an
    // identifier.
    const std::string there = c.replaced ? st.id(target) : std::string();
    fp::Item item{.identifier = moved, .parent_identifier = st.id(c.parent), .filename = c.filename};
    auto done = modify_item(local_ctx, item, c.changed, std::nullopt, {}, fp::kModifyItemReplacing);
    ASSERT_TRUE(done) << describe(done.error());
    EXPECT_EQ(fresh.log(), c.requests);
    EXPECT_EQ(done->item.identifier, c.replaced ? there : moved);
    EXPECT_EQ(st.path(done->item.identifier), target);
    // After a replacement the moved file's old identifier must lead nowhere, otherwise two
    // identifiers would name the same path.
    EXPECT_EQ(st.path(moved).has_value(), !c.replaced);
    EXPECT_EQ(fresh.content(target), "alpha");
    EXPECT_FALSE(fresh.exists("/docs/a.txt"));
  }
}

TEST_F(ExtensionOps, ModificationFailures) {
  const std::string id = state.id("/docs/a.txt");
  const auto local = dir.path() / "new-contents";
  // A real file is needed for the last step: contents flagged without one send no PUT, so there
  // would be nothing to fail.
  test::write_file(local, "x");

  // Unknown item, unknown parent (the trash among them), a name that is a path: nothing sent.
  fp::Item unknown{.identifier = "nope", .parent_identifier = state.id("/docs"), .filename = "a"};
  EXPECT_EQ(error_of(modify_item(ctx, unknown, fp::kFieldFilename, std::nullopt, {})), kNoSuchItem);
  fp::Item to_trash{.identifier = id,
                    .parent_identifier = std::string(fp::kTrashContainer),
                    .filename = "a.txt"};
  EXPECT_EQ(error_of(modify_item(ctx, to_trash, fp::kFieldParentItemIdentifier, std::nullopt, {})),
            kNoSuchItem);
  // Joined to /docs, ".." would mean the root.
  fp::Item escaping{.identifier = id, .parent_identifier = state.id("/docs"), .filename = ".."};
  EXPECT_EQ(error_of(modify_item(ctx, escaping, fp::kFieldFilename, std::nullopt, {})),
            kNameRefused);
  EXPECT_TRUE(remote.log().empty());

  // The target name is taken: MOVE refused (412), the state unchanged.
  fp::Item onto{.identifier = id, .parent_identifier = std::string(fp::kRootContainer),
                .filename = "b.txt"};
  EXPECT_EQ(error_of(modify_item(ctx, onto, fp::kFieldParentItemIdentifier, std::nullopt, {})),
            kWriteUnknown);
  EXPECT_EQ(state.path(id), "/docs/a.txt");
  EXPECT_EQ(remote.content("/b.txt"), "beta");

  // The PUT after a rename fails: the rename stays done, here and on the server.
  remote.clear_log();
  remote.fail("PUT /docs/r.txt", Error::status(507));
  fp::Item renamed{.identifier = id, .parent_identifier = state.id("/docs"), .filename = "r.txt"};
  EXPECT_EQ(error_of(modify_item(ctx, renamed, fp::kFieldFilename | fp::kFieldContents, local, {})),
            (fp::Error{fp::ErrorDomain::file_provider, fp::kErrorInsufficientQuota}));
  // No read-back follows a failed PUT.
  EXPECT_EQ(remote.log(), (Log{"MOVE /docs/a.txt /docs/r.txt", "PUT /docs/r.txt"}));
  // The state has to follow the MOVE although the whole call reports an error. If it kept
  // /docs/a.txt, the next request for this identifier would go to a path the server no longer has.
  EXPECT_EQ(state.path(id), "/docs/r.txt");
  EXPECT_EQ(remote.content("/docs/r.txt"), "alpha");
}

}  // namespace
}  // namespace vellora::ext
