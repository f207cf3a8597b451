// Keys and ciphers: published known answers, MEGA's own derivations, and RSA
// keys and key containers made by tests/scripts/mega_fixtures.py.
#include "mega/utils.h"

#include "unit/mega/fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace vellora::mega {
namespace {

using namespace fixtures;

// Checks the key and cipher functions from the bottom up: AES modes, hashes and base64 first, then
// password keys, RSA, key folding and the share-key container that rests on them. The ECB, CBC and
// CTR functions and fold_key change their buffer in place, so a test that needs the input again
// works on a copy, and a round trip decrypts the same buffer it encrypted. GCM, HKDF and the
// parsers return a new value or an error instead. This helper and unhex turn bytes into readable
// text and back, which keeps binary values legible in failure messages. The tests share only
// constants, so they can run in any order.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  // Stops before an unpaired last digit, so an odd-length text loses it without notice. std::stoi
  // throws if a pair does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

std::string master_00_0f() { return unhex("000102030405060708090a0b0c0d0e0f"); }

TEST(MegaCiphers, AesKnownAnswers) {
  // FIPS-197 appendix C.1.
  std::string block = unhex("00112233445566778899aabbccddeeff");
  ASSERT_TRUE(aes_ecb_encrypt(unhex("000102030405060708090a0b0c0d0e0f"), block));
  EXPECT_EQ(hex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
  // Decrypts the ciphertext left in block by the call above, so this step depends on that one
  // having succeeded.
  ASSERT_TRUE(aes_ecb_decrypt(unhex("000102030405060708090a0b0c0d0e0f"), block));
  EXPECT_EQ(hex(block), "00112233445566778899aabbccddeeff");

  // SP 800-38A F.1.1, F.2.1 and F.5.1 (AES-128, first two blocks).
  const std::string key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  std::string ecb = plain;
  ASSERT_TRUE(aes_ecb_encrypt(key, ecb));
  EXPECT_EQ(hex(ecb), "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf");

  // CBC here always starts from a zero IV: fold the vector's IV into the
  // first plaintext block, which gives the same ciphertext.
  std::string cbc = plain;
  const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
  for (int i = 0; i < 16; ++i) cbc[i] ^= iv[i];
  ASSERT_TRUE(aes_cbc_encrypt(key, cbc));
  EXPECT_EQ(hex(cbc), "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
  ASSERT_TRUE(aes_cbc_decrypt(key, cbc));
  // Decrypting from a zero IV gives the first plaintext block still XORed with the vector's IV. A
  // second XOR removes it, and the second block needs no correction.
  for (int i = 0; i < 16; ++i) cbc[i] ^= iv[i];
  EXPECT_EQ(cbc, plain);

  std::string ctr = plain;
  // The second argument is the whole 16-byte starting counter, not a short nonce. It ends in fe
  // ff, so the second block's counter ends in ff 00, and the carry into the next byte is tested
  // too.
  ASSERT_TRUE(aes_ctr(key, unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), ctr));
  EXPECT_EQ(hex(ctr), "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff");
}

TEST(MegaCiphers, GcmKnownAnswerAndRefusals) {
  // SP 800-38D test case 3 (AES-128, 96-bit IV, no associated data).
  const std::string key = unhex("feffe9928665731c6d6a8f9467308308");
  const std::string nonce = unhex("cafebabefacedbaddecaf888");
  const std::string plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  // The 16-byte tag follows the ciphertext directly: 64 + 16 = 80 bytes.
  const std::string sealed = unhex(
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
      "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"
      "4d5c2af327cd64a62cf35abd2ba6fab4");
  auto seal = aes_gcm_seal(key, nonce, plain);
  ASSERT_TRUE(seal);
  EXPECT_EQ(hex(*seal), hex(sealed));
  auto open = aes_gcm_open(key, nonce, sealed);
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, plain);

  std::string bad = sealed;
  // Flips one bit in the tag and leaves the ciphertext intact, so only the tag comparison can
  // refuse it.
  bad.back() ^= 1;
  EXPECT_EQ(aes_gcm_open(key, nonce, bad).error().variant, Error::Variant::AesGcmError);
  // 15 bytes are fewer than a tag, so there is nothing to split into ciphertext and tag. This
  // gives the same variant as a wrong tag.
  EXPECT_EQ(aes_gcm_open(key, nonce, sealed.substr(0, 15)).error().variant,
            Error::Variant::AesGcmError);
  EXPECT_EQ(aes_gcm_open(key, nonce, "").error().text(), "AES-GCM error: authentication failed");
}

TEST(MegaCiphers, CallerErrorsChangeNothing) {
  // 20 bytes are not whole blocks. The call must refuse before it writes, so that the buffer never
  // ends up half encrypted.
  std::string buf(20, 'x');
  EXPECT_FALSE(aes_ecb_encrypt(std::string(16, 'k'), buf));
  EXPECT_EQ(buf, std::string(20, 'x'));
  buf.resize(16);
  EXPECT_FALSE(aes_ecb_decrypt(std::string(15, 'k'), buf));
  EXPECT_EQ(buf, std::string(16, 'x'));
  std::string empty;
  // Zero bytes count as zero whole blocks, so this succeeds.
  EXPECT_TRUE(aes_ecb_decrypt(std::string(16, 'k'), empty));
  std::string short_key(15, 'k');
  EXPECT_FALSE(fold_key(short_key));
  EXPECT_EQ(short_key, std::string(15, 'k'));
}

TEST(MegaHashes, KnownAnswers) {
  EXPECT_EQ(crc32("123456789"), 0xcbf43926u);
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 5869 cases 1 and 3.
  const std::string ikm(22, '\x0b');
  // The arguments are key material, salt, info and output length. 42 bytes need two 32-byte HMAC
  // outputs, with the second cut to 10, so the chaining between them is covered as well.
  auto case1 = hkdf_sha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(case1);
  EXPECT_EQ(hex(*case1),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  auto case3 = hkdf_sha256(ikm, "", "", 42);
  ASSERT_TRUE(case3);
  EXPECT_EQ(hex(*case3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // HKDF can give at most 255 hash outputs: 255 * 32 = 8160 bytes, and this asks for one more.
  EXPECT_EQ(hkdf_sha256(ikm, "", "", 255 * 32 + 1).error().variant, Error::Variant::HkdfInvalidLength);
}

TEST(MegaBase64, RoundTripAndRefusals) {
  EXPECT_EQ(b64_encode(""), "");
  // The bits of fb ff split into 62, 63 and 60, which the URL-safe alphabet writes as "-", "_" and
  // "8". No "=" is added.
  EXPECT_EQ(b64_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(*b64_decode("-_8"), "\xfb\xff");
  struct Case {
    std::string_view text;
    // The reason is compared word for word, so rewording a message breaks this test. Five
    // characters leave one over, whose 6 bits cannot fill a byte. "AB" carries 12 bits for one
    // byte, and B sets one of the four spare bits, which must be zero.
    std::string_view why;
  } cases[] = {
      {"AA==", "invalid padding"},
      {"A=", "invalid padding"},
      {"AB+C", "invalid symbol at offset 2"},
      {"ABCDE", "invalid length"},
      {"AB", "invalid last symbol at offset 1"},  // spare bits set
  };
  for (const auto& c : cases) {
    auto r = b64_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), "base64 decode error: " + std::string(c.why)) << c.text;
  }
}

TEST(MegaPasswordKeys, VersionOne) {
  EXPECT_EQ(b64_encode(password_key_v1("")), "k8Rn432wx6TRvj-BAVLLVg");
  const std::string key = password_key_v1("correct horse battery staple");
  EXPECT_EQ(b64_encode(key), "V9l474LpnqUKsABF6GFNew");
  // The hash takes the key derived from the password, not the password, so password_key_v1 has to
  // run first. Its 11 characters stand for 8 bytes.
  EXPECT_EQ(*user_hash_v1("user@example.com", key), "sSgbS6ks0bE");
  // A 17-byte password is two chunks, the second one byte and 15 zeros; a
  // trailing zero byte then makes no difference, a different byte does.
  EXPECT_EQ(password_key_v1("0123456789abcdefX"), password_key_v1(std::string("0123456789abcdefX\0", 18)));
  EXPECT_NE(password_key_v1("0123456789abcdefX"), password_key_v1("0123456789abcdef"));
}

TEST(MegaPasswordKeys, VersionTwo) {
  auto k = password_key_v2("hunter2hunter2", "0123456789abcdef");
  // The key comes back as raw bytes and is encoded here for the comparison, while user_hash is
  // already base64 text. Both stand for 16 bytes.
  EXPECT_EQ(b64_encode(k.key), "Bj_WykjLEC8Xqx_hC2mgvw");
  EXPECT_EQ(k.user_hash, "dcotppAiMSUMwRUzgQM_4A");
}

TEST(MegaRsa, FixtureKeyOpensItsChallenge) {
  auto blob = b64_decode(kPrivk);
  ASSERT_TRUE(blob);
  auto key = parse_rsa_private_key(*blob);
  ASSERT_TRUE(key) << key.error().text();
  auto csid = b64_decode(kCsid);
  ASSERT_TRUE(csid);
  std::size_t pos = 0;
  // The challenge is itself an MPI, so its bit count must be read off before the number goes to
  // rsa_decrypt.
  auto c = read_mpi(*csid, pos);
  ASSERT_TRUE(c);
  // Only the first 43 bytes of the decrypted number form the session id; the rest is cut off
  // before encoding.
  EXPECT_EQ(b64_encode(rsa_decrypt(*key, *c).substr(0, 43)), kSid);
}

TEST(MegaRsa, PrivateKeyLayout) {
  const std::string blob = *b64_decode(kPrivk);
  // The fixture is padded to whole blocks: padding after the fourth MPI is fine.
  EXPECT_TRUE(parse_rsa_private_key(blob + std::string(7, '\0')));
  // p (1024/2 bits) and q take 2 + 64 bytes each: 140 bytes end inside d.
  EXPECT_EQ(parse_rsa_private_key(blob.substr(0, 140)).error().variant,
            Error::Variant::InvalidRsaPrivateKeyFormat);
  // A single byte cannot even hold the two-byte bit count.
  EXPECT_FALSE(parse_rsa_private_key(std::string(1, '\0')));

  // A zero p, q or d (a bit count of 0) is refused instead of reducing by 0.
  const std::string one = std::string("\x00\x01\x01", 3);
  const std::string zero = std::string("\x00\x00", 2);
  const std::string seven = std::string("\x00\x03\x07", 3);
  // The order is p, q, d, u. A zero u is accepted, unlike the other three.
  EXPECT_TRUE(parse_rsa_private_key(seven + std::string("\x00\x04\x0b", 3) + seven + zero));
  for (const auto& bad : {zero + seven + seven + one, seven + zero + seven + one,
                          seven + seven + zero + one}) {
    EXPECT_EQ(parse_rsa_private_key(bad).error().text(), "invalid RSA private key format");
  }
}

TEST(MegaRsa, RawDecryptionOfSmallNumbers) {
  // n = 7 * 11 = 77, d = 7: 2^7 mod 77 = 51; 0 gives one zero byte.
  RsaPrivateKey key;
  // The fields hold plain big-endian bytes without the bit count.
  key.p = "\x07";
  key.q = "\x0b";
  key.d = "\x07";
  // 1 is not the inverse of 7 modulo 11 or of 11 modulo 7, yet the result below is right, so the
  // decryption does not depend on u.
  key.u = "\x01";
  // 2^7 = 128, and 128 - 77 = 51 = 0x33.
  EXPECT_EQ(rsa_decrypt(key, "\x02"), "\x33");
  EXPECT_EQ(rsa_decrypt(key, std::string(1, '\0')), std::string(1, '\0'));
  EXPECT_EQ(rsa_decrypt(key, "\x4d"), std::string(1, '\0'));  // 77 mod 77
}

TEST(MegaKeys, FoldKey) {
  std::string k16 = unhex("000102030405060708090a0b0c0d0e0f");
  const std::string before16 = k16;
  ASSERT_TRUE(fold_key(k16));
  EXPECT_EQ(k16, before16);

  std::string k32 = unhex("000102030405060708090a0b0c0d0e0f" "ffffffffffffffff0000000000000001");
  ASSERT_TRUE(fold_key(k32));
  // The second half is XORed into the first and stays unchanged itself: 00 ^ ff = ff at the start,
  // 0f ^ 01 = 0e at the end.
  EXPECT_EQ(hex(k32), "fffefdfcfbfaf9f808090a0b0c0d0e0e" "ffffffffffffffff0000000000000001");

  std::string k24 = unhex("000102030405060708090a0b0c0d0e0f" "ffffffffffffffff");
  ASSERT_TRUE(fold_key(k24));
  // With 24 bytes only eight are left to fold in, so bytes 8 to 15 keep their values.
  EXPECT_EQ(hex(k24), "fffefdfcfbfaf9f808090a0b0c0d0e0f" "ffffffffffffffff");
}

TEST(MegaKeyContainer, ContainerKeyOfFixedMaster) {
  // Pins the derived key by itself, so a fault in the derivation can be told from one in opening
  // the container.
  EXPECT_EQ(hex(*container_key(master_00_0f())), "7163bb80c802762b578c09cfdf15e5ab");
}

TEST(MegaKeyContainer, Cases) {
  const std::string a0 = unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  const std::string b0 = unhex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  struct Case {
    std::string_view name;
    std::string_view container;
    // Maps each handle to its 16-byte key. A missing share-key record and an empty one both give
    // an empty map rather than an error, and for a repeated handle the later key replaces the
    // earlier.
    ShareKeys want;
  } cases[] = {
      {"share keys first, records after them unread", kContainerTwoKeysThenTag5,
       {{"AQIDBAUG", a0}, {"BgUEAwIB", b0}}},
      {"share keys last, final entry of 22 bytes", kContainerTag5ThenKeys,
       {{"AQIDBAUG", a0}, {"BgUEAwIB", b0}}},
      {"no share-key record", kContainerNoShareRecord, {}},
      {"share-key record of length 0", kContainerEmptyShareRecord, {}},
      {"repeated handle keeps the second key", kContainerRepeatedHandle,
       {{"AQIDBAUG", std::string(16, '\0')}}},
  };
  for (const auto& c : cases) {
    auto keys = hkdf_aes_gcm_open(master_00_0f(), c.container);
    ASSERT_TRUE(keys) << c.name << ": " << keys.error().text();
    EXPECT_EQ(*keys, c.want) << c.name;
  }
}

TEST(MegaKeyContainer, Refusals) {
  using V = Error::Variant;
  // The wrong master key: the tag does not match.
  EXPECT_EQ(hkdf_aes_gcm_open(std::string(16, 'x'), kContainerTwoKeysThenTag5).error().variant,
            V::AesGcmError);
  // Exactly 14 bytes: no ciphertext and no tag.
  EXPECT_EQ(hkdf_aes_gcm_open(master_00_0f(), b64_encode(std::string("\x14") + std::string(13, 'n')))
                .error()
                .variant,
            V::AesGcmError);
  // The text is decoded before any decryption, so malformed base64 keeps its own variant.
  EXPECT_EQ(hkdf_aes_gcm_open(master_00_0f(), "AA=").error().variant, V::Base64DecodeError);
  // One byte short of the 14 that precede the ciphertext, although it starts with 0x14. From here
  // on only the refusal is checked, not its variant.
  EXPECT_FALSE(hkdf_aes_gcm_open(master_00_0f(), b64_encode(std::string(13, '\x14'))));
  // Long enough, but it starts with 0x15, where the 14-byte case above starts with 0x14 and gets
  // as far as the AES-GCM check.
  EXPECT_FALSE(hkdf_aes_gcm_open(master_00_0f(), b64_encode(std::string(40, '\x15'))));
  EXPECT_FALSE(hkdf_aes_gcm_open(master_00_0f(), kContainerUnknownTag));
  EXPECT_FALSE(hkdf_aes_gcm_open(master_00_0f(), kContainerRecordRunsPastEnd));
}

}  // namespace
}  // namespace vellora::mega
