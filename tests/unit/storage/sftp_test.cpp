// The SFTP provider's pure rules: permission texts, listing entries, the
// wording and kind of SSH failures, host patterns and what a secret is.
#include <gtest/gtest.h>
#include <libssh2.h>
#include <libssh2_sftp.h>

#include "src/storage/sftp/host_keys.h"
#include "src/storage/sftp/operations.h"
#include "src/storage/sftp/session.h"
#include "src/storage/sftp/ssh_error.h"

namespace vellora::sftp {
namespace {

TEST(SftpModeString, TypeLetterAndNineBits) {
  struct Case {
    bool is_dir;
    std::uint32_t mode;
    const char* text;
  } cases[] = {
      {true, 040755, "drwxr-xr-x"},
      {false, 0100644, "-rw-r--r--"},
      {false, 0120777, "lrwxrwxrwx"},
      {false, 0100600, "-rw-------"},
      {false, 0104755, "-rwxr-xr-x"},  // set-user bit not shown
      {true, 041777, "drwxrwxrwx"},    // sticky bit not shown
      {false, 0, "----------"},
      {true, 0120777, "drwxrwxrwx"},   // the caller's folder flag wins over the link bits
      {false, 0060660, "-rw-rw----"},  // a block device has no letter of its own
      {false, 0000421, "-r---w---x"},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_string(c.is_dir, c.mode), c.text) << std::oct << c.mode;
}

TEST(SftpEntries, FromNameAndAttributes) {
  struct Case {
    std::string name;
    Attributes attrs;
    std::string prefix;
    std::optional<Entry> entry;
  } cases[] = {
      {".", {}, "", std::nullopt},
      {"..", {}, "docs", std::nullopt},
      {"", {}, "", std::nullopt},
      // A name holding "/" or NUL would name another place.
      {"../x", {1, 0100644, 0, 0}, "", std::nullopt},
      {std::string("a\0b", 3), {1, 0100644, 0, 0}, "", std::nullopt},
      {"sub", {4096, 040755, 10, 20}, "",
       Entry{"sub", "/sub", true, 0, "1970-01-01T00:00:20+00:00", "drwxr-xr-x"}},
      {"a.txt", {13, 0100644, 1'700'000'000, 0}, "docs",
       Entry{"a.txt", "/docs/a.txt", false, 13, "1970-01-01T00:00:00+00:00", "-rw-r--r--"}},
      // A link is never a folder, whatever it points to.
      {"ln", {7, 0120777, 5, 5}, "a/b",
       Entry{"ln", "/a/b/ln", false, 7, "1970-01-01T00:00:05+00:00", "lrwxrwxrwx"}},
      // No permissions: a file without perms; no times: no modified.
      {"bare", {99, std::nullopt, std::nullopt, std::nullopt}, "",
       Entry{"bare", "/bare", false, 99, std::nullopt, std::nullopt}},
      {"nosize", {std::nullopt, 0100600, std::nullopt, 1'700'000'000}, "",
       Entry{"nosize", "/nosize", false, 0, "2023-11-14T22:13:20+00:00", "-rw-------"}},
      // Invalid UTF-8 is repaired, not dropped.
      {"bad\xff.txt", {1, 0100644, std::nullopt, std::nullopt}, "",
       Entry{"bad\xEF\xBF\xBD.txt", "/bad\xEF\xBF\xBD.txt", false, 1, std::nullopt, "-rw-r--r--"}},
  };
  for (const auto& c : cases) EXPECT_EQ(make_entry(c.name, c.attrs, c.prefix), c.entry) << c.name;
}

TEST(SftpErrors, TextAndKind) {
  using S = SshFailure::Source;
  using K = Error::Kind;
  struct Case {
    SshFailure failure;
    const char* text;
    K kind;
  } cases[] = {
      {{S::Session, LIBSSH2_ERROR_AUTHENTICATION_FAILED, "Authentication failed (username/password)"},
       "[Session(-18)] Authentication failed (username/password)", K::Auth},
      {{S::Session, LIBSSH2_ERROR_SOCKET_SEND, ""}, "[Session(-7)] no other error listed", K::Transport},
      {{S::Session, LIBSSH2_ERROR_KEX_FAILURE, "Unable to exchange encryption keys"},
       "[Session(-5)] Unable to exchange encryption keys", K::Transport},
      {{S::Session, LIBSSH2_ERROR_TIMEOUT, "Timed out waiting on socket"},
       "[Session(-9)] Timed out waiting on socket", K::Transport},
      {{S::Session, LIBSSH2_ERROR_FILE, "Unable to extract public key from private key file"},
       "[Session(-16)] Unable to extract public key from private key file", K::Auth},
      {{S::Sftp, LIBSSH2_FX_EOF, ""}, "[SFTP(1)] end of file", K::Other},
      {{S::Sftp, LIBSSH2_FX_NO_SUCH_FILE, "ignored"}, "[SFTP(2)] no such file", K::NotFound},
      {{S::Sftp, LIBSSH2_FX_PERMISSION_DENIED, ""}, "[SFTP(3)] permission denied", K::Forbidden},
      {{S::Sftp, LIBSSH2_FX_FAILURE, ""}, "[SFTP(4)] failure", K::Other},
      {{S::Sftp, LIBSSH2_FX_CONNECTION_LOST, ""}, "[SFTP(7)] connection lost", K::Transport},
      {{S::Sftp, LIBSSH2_FX_NO_SUCH_PATH, ""}, "[SFTP(10)] no such path", K::NotFound},
      {{S::Sftp, LIBSSH2_FX_FILE_ALREADY_EXISTS, ""}, "[SFTP(11)] file already exists", K::Exists},
      {{S::Sftp, LIBSSH2_FX_WRITE_PROTECT, ""}, "[SFTP(12)] file is write protected", K::Forbidden},
      {{S::Sftp, LIBSSH2_FX_DIR_NOT_EMPTY, ""}, "[SFTP(18)] directory not empty", K::Conflict},
      {{S::Sftp, LIBSSH2_FX_LINK_LOOP, ""}, "[SFTP(21)] link loop", K::Other},
      {{S::Sftp, 22, ""}, "[SFTP(22)] unknown error", K::Other},
      {{S::Sftp, 0, ""}, "[SFTP(0)] unknown error", K::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_text(c.failure), c.text);
    EXPECT_EQ(failure_kind(c.failure), c.kind) << c.text;
  }
  Error e = ssh_error("SFTP open: ", {S::Sftp, LIBSSH2_FX_NO_SUCH_FILE, ""});
  EXPECT_EQ(e.form, Error::Form::Other);
  EXPECT_EQ(e.fmt(), "SFTP open: [SFTP(2)] no such file");
  EXPECT_EQ(e.kind, K::NotFound);
}

TEST(SftpHostKeys, PatternAndKeyTypeBits) {
  EXPECT_EQ(host_pattern("h", 22), "h");
  EXPECT_EQ(host_pattern("h", 2222), "[h]:2222");
  EXPECT_EQ(host_pattern("127.0.0.1", 21), "[127.0.0.1]:21");
  struct Case {
    int type;
    int bits;
  } cases[] = {
      {LIBSSH2_HOSTKEY_TYPE_RSA, LIBSSH2_KNOWNHOST_KEY_SSHRSA},
      {LIBSSH2_HOSTKEY_TYPE_DSS, LIBSSH2_KNOWNHOST_KEY_SSHDSS},
      {LIBSSH2_HOSTKEY_TYPE_ECDSA_256, LIBSSH2_KNOWNHOST_KEY_ECDSA_256},
      {LIBSSH2_HOSTKEY_TYPE_ECDSA_384, LIBSSH2_KNOWNHOST_KEY_ECDSA_384},
      {LIBSSH2_HOSTKEY_TYPE_ECDSA_521, LIBSSH2_KNOWNHOST_KEY_ECDSA_521},
      {LIBSSH2_HOSTKEY_TYPE_ED25519, LIBSSH2_KNOWNHOST_KEY_ED25519},
      {LIBSSH2_HOSTKEY_TYPE_UNKNOWN, 0},
      {7, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(key_type_bits(c.type), c.bits) << c.type;
}

TEST(SftpSecrets, PrivateKeyOrPassword) {
  struct Case {
    std::string secret;
    bool key;
  } cases[] = {
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n", true},
      {"\n-----BEGIN EC PRIVATE KEY-----\nAAAA", true},  // a newline before the block
      {" \t\r\n\u00a0\u2003-----BEGIN", true},          // Unicode white space skipped
      {"-----BEGIN", true},                             // exactly ten characters
      {"\n-----BEGI", false},                           // nine after the white space
      {"-----BEG", false},
      {"hunter2", false},
      {"", false},
      {"   ", false},
      {"pw -----BEGIN RSA", false},
      {"-----begin openssh private key-----", false},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_is_private_key(c.secret), c.key) << c.secret;
}

}  // namespace
}  // namespace vellora::sftp
