// What becomes of a file whose upload failed, by the class of the failure:
// the errno the extension's error stands for, the reaction of that class,
// and through real system calls on a mounted drive over the recording fake.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/fuse/failure_class.h"
#include "platform/fuse/sign_in_notice.h"
#include "support/presented_drive.h"

namespace vellora::test {
namespace {

using namespace platform::fp;
using fuse::FailureClass;

TEST(FailureClass, EachErrnoHasItsReaction) {
  struct Case {
    int errnum;
    FailureClass cls;
    int tries;  // 0: kept and tried again for as long as it takes
    bool find_by_place;
    const char* reason;
  } cases[] = {
      {EIO, FailureClass::transient, 0, false, ""},
      {EDQUOT, FailureClass::transient, 0, false, ""},
      {EINTR, FailureClass::transient, 0, false, ""},
      {ENOENT, FailureClass::folder_gone, 2, true, "its folder no longer exists on the server"},
      {ENOTDIR, FailureClass::folder_gone, 2, true, "its folder no longer exists on the server"},
      {EACCES, FailureClass::refused, 1, false, "the server refused access"},
      {EPERM, FailureClass::refused, 1, false, "the server refused access"},
      {EINVAL, FailureClass::refused, 1, false, "the server refused the name"},
      {ENAMETOOLONG, FailureClass::refused, 1, false, "the server refused the name"},
      {EILSEQ, FailureClass::refused, 1, false, "the server refused the name"},
      {EKEYREJECTED, FailureClass::credentials, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.errnum));
    const auto& r = fuse::reaction_to(c.errnum);
    EXPECT_EQ(r.cls, c.cls);
    EXPECT_EQ(r.tries, c.tries);
    EXPECT_EQ(r.find_by_place, c.find_by_place);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(fuse::lasting_failure(c.errnum).has_value(), c.tries > 0);
  }
}

// The extension's errors as the presenter hears them: one errno per class.
TEST(FailureClass, TheExtensionsErrorKeepsItsClass) {
  struct Case {
    Error error;
    FailureClass cls;
  } cases[] = {
      {{ErrorDomain::file_provider, kErrorServerUnreachable}, FailureClass::transient},
      {{ErrorDomain::file_provider, kErrorInsufficientQuota}, FailureClass::transient},
      {{ErrorDomain::cocoa, kCocoaFileWriteUnknown}, FailureClass::transient},
      {{ErrorDomain::file_provider, kErrorNoSuchItem}, FailureClass::folder_gone},
      {{ErrorDomain::cocoa, kCocoaFileWriteNoPermission}, FailureClass::refused},
      {{ErrorDomain::cocoa, kCocoaFileWriteInvalidFileName}, FailureClass::refused},
      {{ErrorDomain::file_provider, kErrorNotAuthenticated}, FailureClass::credentials},
  };
  for (const auto& c : cases) EXPECT_EQ(fuse::failure_class(errno_of(c.error)), c.cls) << describe(c.error);
}

class FailedUploads : public Presented {
 protected:
  void SetUp() override {
    options = [this](PresenterOptions& o) { o.recovery_root = dir.path() / "Recovered"; };
    fuse::set_sign_in_listener([this](const fuse::SignInNeeded& s) {
      std::lock_guard lock(mu);
      sign_ins.push_back(s.drive + "|" + s.connection);
    });
    Presented::SetUp();
  }
  void TearDown() override {
    Presented::TearDown();
    fuse::set_sign_in_listener(nullptr);
  }
  fs::path recovered(const std::string& rel) const { return dir.path() / "Recovered" / "Work" / rel; }
  std::vector<std::string> heard() {
    std::lock_guard lock(mu);
    return sign_ins;
  }

  std::mutex mu;
  std::vector<std::string> sign_ins;
};

// Given up to the recovery folder: at once when access or the name is
// refused, after one more try by place when the folder is gone.
TEST_F(FailedUploads, WhatWillNotHealGoesToTheRecoveryFolderAfterItsTries) {
  struct Case {
    const char* what;
    Error error;
    long tries;
  } cases[] = {
      {"the folder gone (404, 409)", {ErrorDomain::file_provider, kErrorNoSuchItem}, 2},
      {"access refused (403)", {ErrorDomain::cocoa, kCocoaFileWriteNoPermission}, 1},
      {"the name refused (400, 414, 422)", {ErrorDomain::cocoa, kCocoaFileWriteInvalidFileName}, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "new" + std::to_string(++n) + ".txt";
    ext->fail("create", c.error);
    ext->take_calls();
    test::write_file(at("Docs/" + name), "words");
    ASSERT_TRUE(until([&] { return fs::exists(recovered("Docs/" + name)); }));
    EXPECT_EQ(test::read_file(recovered("Docs/" + name)), "words");
    ASSERT_TRUE(until([&] { return presenter->counts().pending_uploads == 0; }));
    EXPECT_EQ(count_calls("create " + name), c.tries);
    EXPECT_FALSE(names_in(at("Docs")).contains(name));
  }
  EXPECT_TRUE(heard().empty());
}

// The sign-in refused: every file is kept and tried again, never given up,
// and the window is told once; once the user has signed in again they land.
TEST_F(FailedUploads, ARefusedSignInKeepsEveryFileAndAsksOnceToSignInAgain) {
  ext->fail("create", Error{ErrorDomain::file_provider, kErrorNotAuthenticated});
  ext->fail("modify", Error{ErrorDomain::file_provider, kErrorNotAuthenticated});
  test::write_file(at("Docs/new.txt"), "words");
  test::write_file(at("a.txt"), "changed");
  // Well past the tries any class that gives up takes.
  ASSERT_TRUE(until([&] { return count_calls("create new.txt") >= 4 && count_calls("modify a.txt contents") >= 4; }));
  EXPECT_FALSE(fs::exists(dir.path() / "Recovered"));
  EXPECT_EQ(presenter->counts().pending_uploads, 2u);
  EXPECT_EQ(heard(), (std::vector<std::string>{"Work|dom"}));
  EXPECT_EQ(test::read_file(at("Docs/new.txt")), "words");

  ext->fail("create", std::nullopt);
  ext->fail("modify", std::nullopt);
  EXPECT_TRUE(ext->wait_for_contents("docs", "new.txt", "words"));
  EXPECT_TRUE(ext->wait_for_contents(kRoot, "a.txt", "changed"));
  ASSERT_TRUE(until([&] { return presenter->counts().pending_uploads == 0; }));
  EXPECT_FALSE(fs::exists(dir.path() / "Recovered"));

  // Refused anew after a landing: told again.
  ext->fail("modify", Error{ErrorDomain::file_provider, kErrorNotAuthenticated});
  test::write_file(at("b.txt"), "again");
  ASSERT_TRUE(until([&] { return heard().size() == 2; }));
}

// The storage failing now (5xx, 408, 429, the network, a full storage):
// kept and tried again, and no sign-in is asked for.
TEST_F(FailedUploads, AServerFailingNowKeepsTheFileAndTriesAgain) {
  for (const Error& e : {Error{ErrorDomain::file_provider, kErrorServerUnreachable},
                         Error{ErrorDomain::file_provider, kErrorInsufficientQuota}}) {
    SCOPED_TRACE(describe(e));
    ext->fail("modify", e);
    ext->take_calls();
    test::write_file(at("a.txt"), describe(e));
    ASSERT_TRUE(until([&] { return count_calls("modify a.txt contents") >= 4; }));
    EXPECT_EQ(presenter->counts().pending_uploads, 1u);
    ext->fail("modify", std::nullopt);
    EXPECT_TRUE(ext->wait_for_contents(kRoot, "a.txt", describe(e)));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "Recovered"));
  EXPECT_TRUE(heard().empty());
}

}  // namespace
}  // namespace vellora::test
