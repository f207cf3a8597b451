// Verification of release archives against signatures made by Debian's
// minisign, as the manifest carries them (base64 of the signature file).
#include "src/updater/minisign.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/base/base64.h"
#include "src/updater/updater.h"
#include "support/temp_env.h"
#include "support/update_peer.h"

namespace vellora::updater {
namespace {

namespace fs = std::filesystem;

// The signature file's lines, changed by edit, encoded again.
std::string edit_signature(const std::string& sig_base64,
                           const std::function<void(std::vector<std::string>&)>& edit) {
  // The input must be valid base64, since the decoded value is dereferenced without a check;
  // callers pass what sign() returned.
  std::string text = *base64::decode(sig_base64);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    // Without a final newline nl is npos, and substr clamps the oversized count to the rest of the
    // text.
    lines.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  edit(lines);
  std::string out;
  // Every line gets its newline back, so an edit works on bare lines and must not add one itself.
  for (const auto& l : lines) out += l + "\n";
  return base64::encode(out);
}

// The algorithm bytes of a base64 line replaced.
std::string with_algorithm(const std::string& line, std::string_view alg) {
  std::string raw = *base64::decode(line);
  // With a two-byte alg the length stays the same and only the algorithm changes; the bytes after
  // it are kept.
  raw.replace(0, 2, alg);
  return base64::encode(raw);
}

class Verification : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp keeps the test body from running with a key that could not be made.
    ASSERT_EQ(key_.problem(), "");
    ASSERT_EQ(other_.problem(), "");
    // The temporary stream closes at the end of this statement, so the full 300,007 bytes are on
    // disk before anything signs or verifies them.
    std::ofstream(archive_, std::ios::binary) << std::string(300'000, 'x') << "release";
  }
  Update update(std::string signature, std::string version = "1.4.0") const {
    return Update{std::move(version), "https://example.invalid/a.tar.gz", std::move(signature), "", ""};
  }
  std::string sign(const std::string& comment = "version:1.4.0", bool legacy = false) const {
    // EXPECT is used because ASSERT needs a function returning void; a failed signing is reported
    // and yields an empty signature.
    auto sig = key_.sign(archive_, comment, legacy);
    EXPECT_TRUE(sig) << sig.error();
    return sig.value_or("");
  }

  test::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  fs::path archive_ = dir_ / "release.tar.gz";
  test::ReleaseKey key_;
  test::ReleaseKey other_;
};

TEST_F(Verification, TableOfSignatures) {
  const std::string good = sign();
  const std::string legacy = sign("version:1.4.0", true);
  // Expected when the signature itself is valid but its comment names 1.4.1 while update()
  // announces 1.4.0.
  const std::string mismatch =
      "The update was signed for version 1.4.1 but the update endpoint announced version 1.4.0. "
      "The endpoint response may have been tampered with to force installing a different release.";
  struct Case {
    std::string name;
    std::string key;
    std::string signature;
    std::string error;  // empty: accepted
    std::string version = "1.4.0";
  };
  // Each row departs from an accepted case in one respect. In a decoded signature l[1] holds the
  // algorithm and signature and l[2] the trusted comment. Changing l[2] to 1.4.1 must give the
  // verification error and not the version mismatch, which shows that the comment's text is only
  // believed once its own signature holds. Dropping the last base64 character leaves a length that
  // is not a multiple of four.
  const std::vector<Case> cases = {
      {"default (prehashed)", key_.public_key(), good, ""},
      {"legacy", key_.public_key(), legacy, ""},
      {"another key", other_.public_key(), good, std::string(kOtherKey)},
      {"garbled base64", key_.public_key(), good.substr(0, 20) + "!" + good.substr(21),
       std::string(kInvalidEncoding)},
      {"signature without padding", key_.public_key(), good.substr(0, good.size() - 1),
       std::string(kInvalidEncoding)},
      {"edited trusted comment", key_.public_key(),
       edit_signature(good, [](auto& l) { l[2] = "trusted comment: version:1.4.1"; }),
       std::string(kVerificationFailed)},
      {"wrong version", key_.public_key(), sign("version:1.4.1"), mismatch},
      {"missing version", key_.public_key(), sign("timestamp:1700000000\tfile:release.tar.gz"),
       "The update was signed for version (none) but the update endpoint announced version 1.4.0. "
       "The endpoint response may have been tampered with to force installing a different release."},
      {"version among other fields", key_.public_key(),
       sign("timestamp:1700000000\tversion:1.4.0\tfile:x"), ""},
      {"unknown signature algorithm", key_.public_key(),
       edit_signature(good, [](auto& l) { l[1] = with_algorithm(l[1], "EX"); }),
       std::string(kUnsupportedAlgorithm)},
      {"legacy bytes read as prehashed", key_.public_key(),
       edit_signature(legacy, [](auto& l) { l[1] = with_algorithm(l[1], "ED"); }),
       std::string(kVerificationFailed)},
      {"empty signature", key_.public_key(), "", std::string(kInvalidEncoding)},
  };
  for (const auto& c : cases) {
    auto done = verify(update(c.signature, c.version), c.key, archive_);
    // error() is read only on failure; an unexpected acceptance shows up as the text "accepted"
    // next to the case name.
    if (c.error.empty())
      EXPECT_TRUE(done) << c.name << ": " << done.error().fmt();
    else
      EXPECT_EQ(done ? std::string("accepted") : done.error().fmt(), c.error) << c.name;
  }
}

TEST_F(Verification, KeyOfAnotherAlgorithmIsRefused) {
  // The key file's own line with other algorithm bytes.
  std::string file = *base64::decode(key_.public_key());
  auto nl = file.find('\n');
  std::string line = file.substr(nl + 1);
  // Drops the file's closing newline, which is not part of the base64; it is added again after the
  // edit.
  line.pop_back();
  std::string edited = file.substr(0, nl + 1) + with_algorithm(line, "EX") + "\n";
  auto done = verify(update(sign()), base64::encode(edited), archive_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().fmt(), kUnexpectedAlgorithm);
}

TEST_F(Verification, TamperedArchiveFailsBothForms) {
  const std::string good = sign();
  const std::string legacy = sign("version:1.4.0", true);
  // One byte is appended after both signatures were made, so they stay well formed and only the
  // archive's content differs.
  std::ofstream(archive_, std::ios::binary | std::ios::app) << "!";
  for (const auto& sig : {good, legacy}) {
    auto done = verify(update(sig), key_.public_key(), archive_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().fmt(), kVerificationFailed);
  }
}

// The value ends at a tab or a space, and a comment without the field gives an empty string. The
// name must start a field: "myversion:1.0.0" contains "version:" but does not count.
TEST(TrustedComment, VersionField) {
  EXPECT_EQ(signed_version("version:1.4.0"), "1.4.0");
  EXPECT_EQ(signed_version("timestamp:1\tversion:2.0.0-rc.1 file:x"), "2.0.0-rc.1");
  EXPECT_EQ(signed_version("timestamp:1\tfile:x"), "");
  EXPECT_EQ(signed_version("myversion:1.0.0"), "");
}

}  // namespace
}  // namespace vellora::updater
