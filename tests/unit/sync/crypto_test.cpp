// Keys, sealed boxes and recovery keys: published vectors, our own chain
// (computed with another implementation) and the edge cases of each format.
#include <gtest/gtest.h>

#include <string>

#include "src/base/base64.h"
#include "src/sync/crypto.h"
#include "src/sync/keys.h"
#include "src/sync/recovery_key.h"

namespace vellora::sync {
namespace {

// Turns each pair of digits into one byte. A last digit without a partner is dropped, and stoi
// throws if a pair does not begin with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a plain char may be negative from 0x80 up, and the shift
  // would then index before the start of d. For example, 0xbd gives d[11] and d[13], "bd".
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Bytes count up from first: 0x80 gives 0x80 to 0x9f. The cast would wrap past 255, which no
// caller here reaches.
Key32 counting_key(std::uint8_t first = 0) {
  Key32 k;
  for (std::size_t i = 0; i < Key32::kSize; ++i) k.bytes[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

std::array<std::uint8_t, crypto::kNonceSize> counting_nonce(std::uint8_t first = 0) {
  std::array<std::uint8_t, crypto::kNonceSize> n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(first + i);
  return n;
}

TEST(SyncCryptoVectors, Argon2idRfc9106WithSecretAndAssociatedData) {
  // The braces hold memory in KiB, passes and lanes. Four lanes need at least 8 KiB each, so 32 is
  // the smallest memory this vector could use.
  std::uint8_t out[32];
  auto ok = crypto::argon2id(std::string(32, '\x01'), std::string(16, '\x02'),
                             std::string(8, '\x03'), std::string(12, '\x04'), {32, 3, 4}, out);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(hex({reinterpret_cast<char*>(out), 32}),
            "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(SyncCryptoVectors, Argon2RefusesWhatItCannotRun) {
  std::uint8_t out[32];
  EXPECT_FALSE(crypto::argon2id("pw", "short", {}, {}, {65536, 3, 1}, out));  // salt < 8
  // "saltsalt" has exactly the eight bytes required, so this call and the next are refused for
  // their zero passes and zero lanes, not for the salt.
  EXPECT_FALSE(crypto::argon2id("pw", "saltsalt", {}, {}, {65536, 0, 1}, out));
  EXPECT_FALSE(crypto::argon2id("pw", "saltsalt", {}, {}, {65536, 3, 0}, out));
}

TEST(SyncCryptoVectors, HkdfRfc5869Case3) {
  // 42 bytes is more than one SHA-256 output of 32, so a second expansion block is needed and its
  // first 10 bytes are checked too.
  std::uint8_t out[42];
  crypto::hkdf_sha256(std::string(22, '\x0b'), {}, {}, out);
  EXPECT_EQ(hex({reinterpret_cast<char*>(out), 42}),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(SyncCryptoVectors, XChaChaDraftA31) {
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const auto nonce = counting_nonce(0x40);
  const std::string box = crypto::encrypt_with_nonce(counting_key(0x80), nonce, plaintext,
                                                     unhex("50515253c0c1c2c3c4c5c6c7"));
  // A box is the 24-byte nonce, then ciphertext as long as the plaintext, then the 16-byte tag, so
  // the overhead is 40.
  ASSERT_EQ(box.size(), plaintext.size() + crypto::kOverhead);
  EXPECT_EQ(hex(box.substr(0, 24)), hex({reinterpret_cast<const char*>(nonce.data()), 24}));
  EXPECT_EQ(hex(box.substr(24, 16)), "bd6d179d3e83d43b9576579493c0e939");
  // Comparing the tag covers the ciphertext bytes not compared above, since it is computed over
  // all of them and the associated data.
  EXPECT_EQ(hex(box.substr(box.size() - 16)), "c0875924c1c7987947deafd8780acf49");
}

TEST(SyncCryptoChain, PasswordGivesKnownAuthKey) {
  std::string salt;
  // The salt is raw bytes 0 to 15. It begins with a NUL, so it is built byte by byte; a C string
  // literal would end there.
  for (int i = 0; i < 16; ++i) salt += static_cast<char>(i);
  auto keys = derive_keys("correct horse battery staple", salt, Kdf{});
  ASSERT_TRUE(keys);
  // Kdf{} stands for the default settings, so a change to a default that matters shows up here as
  // a different key.
  EXPECT_EQ(base64::encode(keys->auth.view()), "7LKxro7ktQFqc5zlbCQiTAKeJFEn58laQ1pLhZWTHeU=");
  EXPECT_NE(keys->auth, keys->kek);
  // The same inputs give the same keys; what alg says does not matter here.
  Kdf other;
  other.alg = "ARGON2ID";
  auto again = derive_keys("correct horse battery staple", salt, other);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->auth, keys->auth);
  EXPECT_EQ(again->kek, keys->kek);
}

TEST(SyncCryptoChain, RecoveryKeyTextAndAuth) {
  const Key32 key = counting_key();
  // 256 bits at five per symbol take 52 symbols. Bytes 00 01 02 split into 00000 00000 00000
  // 10000, the values 0, 0, 0 and 16, which are written 000G.
  EXPECT_EQ(recovery_key_text(key), "000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFG");
  EXPECT_EQ(recovery_auth_key(key), "mYge6T7W3cHMJSlwdLSV5mT+HWCeqsTqulCXve950RL=");
}

TEST(SyncCryptoChain, SealedEmptyObjectUnderZeroKey) {
  const auto nonce = counting_nonce();
  const std::string box = crypto::encrypt_with_nonce(Key32{}, nonce, "{}");
  // The first 32 characters are the 24 nonce bytes, and the other 24 hold two bytes of ciphertext
  // and the tag.
  EXPECT_EQ(base64::encode(box), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXxqqMoCmjBA/rC+8A81QnLHsn");
  auto opened = crypto::decrypt(Key32{}, box);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), "{}");
}

TEST(SyncSealedBox, LengthsAndTampering) {
  const Key32 key = counting_key(7);
  // One byte short of a nonce and a tag, so there is no complete box to open.
  EXPECT_FALSE(crypto::decrypt(key, std::string(39, '\0')));
  const std::string empty = crypto::encrypt(key, "");
  ASSERT_EQ(empty.size(), 40u);
  auto opened = crypto::decrypt(key, empty);
  ASSERT_TRUE(opened);
  // An empty plaintext is a valid result, so success and emptiness are checked separately.
  EXPECT_TRUE(opened->empty());

  const std::string box = crypto::encrypt(key, "a vault");
  EXPECT_NE(box, crypto::encrypt(key, "a vault"));  // a fresh nonce each time
  // One bit is flipped in each of the 47 bytes in turn, 24 of nonce, 7 of text and 16 of tag, to
  // show that no part of the box goes unchecked.
  for (std::size_t i = 0; i < box.size(); ++i) {
    std::string bad = box;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(crypto::decrypt(key, bad)) << "byte " << i;
  }
  EXPECT_FALSE(crypto::decrypt(counting_key(8), box));
  EXPECT_FALSE(crypto::decrypt(key, box.substr(0, box.size() - 1)));
  // The tag is taken from the end, so an added byte moves it, just as the missing byte does above.
  EXPECT_FALSE(crypto::decrypt(key, box + "x"));
}

TEST(SyncSealedBox, UnwrapTakesOnlyThirtyTwoBytes) {
  const Key32 kek = counting_key(3);
  const Key32 inner = counting_key(100);
  auto back = crypto::unwrap_key(kek, crypto::encrypt(kek, inner.view()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, inner);
  EXPECT_EQ(crypto::encrypt(kek, inner.view()).size(), 72u);
  // These two boxes are sealed under the right key and would decrypt, so it is the length of the
  // content that gets them refused.
  EXPECT_FALSE(crypto::unwrap_key(kek, crypto::encrypt(kek, std::string(31, 'k'))));
  EXPECT_FALSE(crypto::unwrap_key(kek, crypto::encrypt(kek, std::string(33, 'k'))));
  EXPECT_FALSE(crypto::unwrap_key(counting_key(4), crypto::encrypt(kek, inner.view())));
}

TEST(SyncRecoveryKey, TextShape) {
  // Random keys let the last bit of the key take both values, which the fixed counting key cannot
  // do.
  for (int round = 0; round < 20; ++round) {
    const Key32 key = crypto::random_key();
    const std::string text = recovery_key_text(key);
    // 52 symbols in 13 groups of four, with 12 dashes between them.
    ASSERT_EQ(text.size(), 64u);
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Dashes fall at 4, 9 and so on up to 59. The last group fills 60 to 63 and has none after
      // it.
      if (i % 5 == 4) {
        EXPECT_EQ(text[i], '-');
      } else {
        // The alphabet leaves out I, L, O and U.
        EXPECT_NE(std::string_view("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(text[i]),
                  std::string_view::npos);
      }
    }
    // 51 symbols carry 255 bits, so the last holds one key bit followed by four zeros: 00000 is 0
    // and 10000 is G.
    EXPECT_TRUE(text.back() == '0' || text.back() == 'G');
    auto parsed = parse_recovery_key(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, key);
  }
}

TEST(SyncRecoveryKey, ParsingAsTyped) {
  const std::string canonical = "000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFG";
  const Key32 key = counting_key();
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {canonical, true},
      {"000g-40r4-0m30-e209-185g-r38e-1w81-24gk-2gah-c5rr-34d1-p70x-3rfg", true},
      {"000G40R40M30E209185GR38E1W8124GK2GAHC5RR34D1P70X3RFG", true},
      {"000G 40R4 0M30 E209 185G R38E 1W81 24GK 2GAH C5RR 34D1 P70X 3RFG", true},
      {" 00 0G-40R4\t0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFG\n", true},
      {"OOOG-4OR4-OM3O-E2O9-I85G-R38E-lW8l-24GK-2GAH-C5RR-34D1-P70X-3RFG", true},
      {"000G\u00a040R4\u30000M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFG", true},
      {"000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFU", false},
      {"000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RF", false},
      {canonical + "0", false},
      {"000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RF1", false},
      {"000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RF\u00e9", false},
      {"000G_40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFG", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_recovery_key(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    // EXPECT_EQ lets the test go on after a mismatch, so the result is tested again before its
    // value or error is read.
    if (c.ok && parsed) {
      EXPECT_EQ(*parsed, key) << c.text;
    }
    if (!c.ok && !parsed) {
      EXPECT_EQ(parsed.error().code, "invalid");
      // Every refused text gets the same code and message, whatever was wrong with it.
      EXPECT_EQ(parsed.error().message, kNotARecoveryKey);
    }
  }
}

}  // namespace
}  // namespace vellora::sync
