/*
 * Supplies base64 text, hashes, key derivation, AES modes, password keys, raw RSA and the opening
 * of the share-key container. ECB, CBC and CTR work in place and all end in run_cipher; the GCM
 * pair returns new strings and keeps a 16-byte tag behind the ciphertext. RSA keys are cut out of
 * a byte string by read_mpi and used by rsa_decrypt, which reports failure through a single zero
 * byte and not through a Result. hkdf_aes_gcm_open chains several pieces: it derives a key,
 * decodes the text, opens it and walks the records inside.
 */
#include "mega/utils.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "src/base/base64.h"
#include "src/base/hkdf.h"

namespace vellora::mega {

namespace {

// The version-1 password scheme's initial key and the key container's HKDF
// info byte, both fixed by the protocol.
constexpr std::array<unsigned char, 16> kInitialKeyV1{0x93, 0xC4, 0x67, 0xE3, 0x7D, 0xB0, 0xC7, 0xA4,
                                                     0xD1, 0xBE, 0x3F, 0x81, 0x01, 0x52, 0xCB, 0x56};
constexpr unsigned char kContainerInfo = 0x01;
constexpr unsigned char kContainerFormat = 20;
constexpr unsigned char kShareKeyTag = 48;
// The tags that the container walk accepts. Only records of kShareKeyTag are read; the others are
// stepped over by their length, and a tag outside this list makes the container malformed.
constexpr std::array<unsigned char, 15> kContainerTags{1,  2,  3,  4,  5,  16, 17, 18,
                                                      32, 33, 48, 64, 65, 80, 96};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Error caller_error(std::string what) { return Error::of(Error::Variant::Other, std::move(what)); }

Result<void> check_key(std::string_view key) {
  if (key.size() != 16) return std::unexpected(caller_error("AES-128 needs a 16-byte key"));
  return {};
}

// One EVP pass over `len` bytes of buf in place, without padding.
Result<void> run_cipher(const EVP_CIPHER* cipher, bool encrypt, std::string_view key,
                        std::string_view iv, unsigned char* buf, std::size_t len) {
  if (len == 0) return {};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int out = 0;
  // An empty iv becomes null, as ECB takes none. No final call is needed: padding is off and the
  // input is whole blocks or a stream mode, so the update step has already written all the output.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, u8(key), iv.empty() ? nullptr : u8(iv),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), buf, &out, buf, static_cast<int>(len)) != 1)
    return std::unexpected(caller_error("the cipher failed"));
  return {};
}

// With whole_only a partial last block is an error. Without it the tail is left untouched: of 40
// bytes the first 32 are processed and the last 8 stay as they were.
Result<void> block_mode(const EVP_CIPHER* cipher, bool encrypt, std::string_view key,
                        std::string& buf, bool whole_only) {
  if (auto ok = check_key(key); !ok) return ok;
  if (whole_only && buf.size() % 16 != 0)
    return std::unexpected(caller_error("the buffer is not a whole number of AES blocks"));
  static constexpr char kZeroIv[16] = {};
  // CBC starts from a zero IV on each call, so a message has to be passed in one piece; a second
  // call would restart the chain.
  std::string_view iv = cipher == EVP_aes_128_cbc() ? std::string_view(kZeroIv, 16) : std::string_view();
  return run_cipher(cipher, encrypt, key, iv, u8(buf), buf.size() / 16 * 16);
}

// Gives the shortest big-endian form, so zero becomes an empty string.
std::string bn_bytes(const BIGNUM* n) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
  if (!out.empty()) BN_bn2bin(n, u8(out));
  return out;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_from(std::string_view bytes) {
  return Bn(BN_bin2bn(u8(bytes), static_cast<int>(bytes.size()), nullptr));
}

}  // namespace

// ---- text form ----

Result<std::string> b64_decode(std::string_view text) {
  auto r = base64::decode_url(text);
  if (!r) return std::unexpected(Error::of(Error::Variant::Base64DecodeError, r.error()));
  return std::move(*r);
}

std::string b64_encode(std::string_view bytes) { return base64::encode_url(bytes); }

// ---- hashes and derivations ----

std::string sha256(std::string_view bytes) {
  std::string out(32, '\0');
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), u8(out), &len, EVP_sha256(), nullptr);
  return out;
}

// running carries the checksum on from an earlier call, so data can be fed in parts. Within one
// call, 2.5 GiB take three rounds of the loop.
std::uint32_t crc32(std::string_view bytes, std::uint32_t running) {
  uLong c = running;
  // zlib takes lengths as uInt: feed large inputs in pieces.
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    c = ::crc32(c, u8(bytes), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(c);
}

Result<std::string> hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                std::size_t length) {
  // HKDF yields at most 255 blocks of the 32-byte hash, which is 8160 bytes.
  if (length > 255 * 32) return std::unexpected(Error::of(Error::Variant::HkdfInvalidLength));
  std::string out(length, '\0');
  if (!hkdf::sha256(ikm, salt, info, std::span(u8(out), out.size())))
    return std::unexpected(Error::of(Error::Variant::HkdfInvalidPrkLength));
  return out;
}

std::string pbkdf2_sha512(std::string_view password, std::string_view salt, int iterations,
                          std::size_t length) {
  std::string out(length, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), u8(salt),
                    static_cast<int>(salt.size()), iterations, EVP_sha512(),
                    static_cast<int>(length), u8(out));
  return out;
}

// ---- AES-128 ----

Result<void> aes_ecb_encrypt(std::string_view key, std::string& buf) {
  return block_mode(EVP_aes_128_ecb(), true, key, buf, true);
}
Result<void> aes_ecb_decrypt(std::string_view key, std::string& buf) {
  return block_mode(EVP_aes_128_ecb(), false, key, buf, true);
}
Result<void> aes_cbc_encrypt(std::string_view key, std::string& buf) {
  return block_mode(EVP_aes_128_cbc(), true, key, buf, false);
}
Result<void> aes_cbc_decrypt(std::string_view key, std::string& buf) {
  return block_mode(EVP_aes_128_cbc(), false, key, buf, false);
}

Result<void> aes_ctr(std::string_view key, std::string_view counter, std::string& buf) {
  if (auto ok = check_key(key); !ok) return ok;
  if (counter.size() != 16) return std::unexpected(caller_error("AES-CTR needs a 16-byte counter"));
  // CTR XORs a key stream onto the data, so this one call both encrypts and decrypts, and the
  // length need not be a multiple of 16.
  return run_cipher(EVP_aes_128_ctr(), true, key, counter, u8(buf), buf.size());
}

Result<std::string> aes_gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed) {
  const auto fail = [] { return std::unexpected(Error::of(Error::Variant::AesGcmError)); };
  // sealed is the ciphertext followed by its 16-byte tag, so a sealed text of exactly 16 bytes is
  // an empty message and is allowed.
  if (key.size() != 16 || nonce.size() != 12 || sealed.size() < 16) return fail();
  const std::string_view cipher = sealed.substr(0, sealed.size() - 16);
  std::string tag(sealed.substr(sealed.size() - 16));
  std::string plain(cipher.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The cipher comes first, then the nonce length, then key and nonce, because the length must be
  // set before the nonce is loaded.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1)
    return fail();
  if (!cipher.empty() &&
      EVP_DecryptUpdate(ctx.get(), u8(plain), &len, u8(cipher), static_cast<int>(cipher.size())) != 1)
    return fail();
  // The tag is compared inside OpenSSL in constant time.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), u8(plain) + len, &len) != 1) {
    // The update step has already written plaintext that then failed the tag check, so it is wiped
    // before the error goes out.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail();
  }
  return plain;
}

Result<std::string> aes_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain) {
  const auto fail = [] { return std::unexpected(Error::of(Error::Variant::AesGcmError)); };
  if (key.size() != 16 || nonce.size() != 12) return fail();
  std::string out(plain.size() + 16, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1)
    return fail();
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), u8(out), &len, u8(plain), static_cast<int>(plain.size())) != 1)
    return fail();
  // The tag can be fetched only after the final step. In GCM that step writes no bytes, so its
  // output pointer may point at the tag's place.
  if (EVP_EncryptFinal_ex(ctx.get(), u8(out) + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, u8(out) + plain.size()) != 1)
    return fail();
  return out;
}

// ---- password keys and user hashes ----

std::string password_key_v1(std::string_view password) {
  std::string key(reinterpret_cast<const char*>(kInitialKeyV1.data()), 16);
  // One cipher context per 16-byte chunk (the chunk is the AES key), set up once.
  std::vector<CipherCtx> chunks;
  // A password of 20 bytes gives two chunks: bytes 0 to 15, and bytes 16 to 19 followed by 12
  // zeros.
  for (std::size_t at = 0; at < password.size(); at += 16) {
    std::string chunk(16, '\0');
    std::copy_n(password.data() + at, std::min<std::size_t>(16, password.size() - at), chunk.data());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, u8(chunk), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    OPENSSL_cleanse(chunk.data(), chunk.size());
    chunks.push_back(std::move(ctx));
  }
  // Each round encrypts the key under every chunk in turn, so two chunks cost 131072 block
  // encryptions. ECB carries nothing from one call to the next, which lets the contexts be reused.
  // An empty password has no chunks and returns the initial key.
  for (int round = 0; round < 65536 && !chunks.empty(); ++round) {
    for (auto& ctx : chunks) {
      int len = 0;
      EVP_EncryptUpdate(ctx.get(), u8(key), &len, u8(key), 16);
    }
  }
  return key;
}

Result<std::string> user_hash_v1(std::string_view email, std::string_view password_key) {
  if (auto ok = check_key(password_key); !ok) return std::unexpected(ok.error());
  std::string h(16, '\0');
  // Folds the email into 16 bytes, so byte 16 is XORed onto position 0 again. The bytes are taken
  // as given, with no change of case.
  for (std::size_t i = 0; i < email.size(); ++i) h[i % 16] ^= email[i];
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, u8(password_key), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  for (int i = 0; i < 16384; ++i) {
    int len = 0;
    EVP_EncryptUpdate(ctx.get(), u8(h), &len, u8(h), 16);
  }
  // Only bytes 0 to 3 and 8 to 11 of the final block enter the hash text.
  return b64_encode(h.substr(0, 4) + h.substr(8, 4));
}

PasswordKeyV2 password_key_v2(std::string_view password, std::string_view salt) {
  // One derivation serves two purposes: the first 16 bytes stay raw as the key, the other 16 are
  // returned as base64 text.
  std::string derived = pbkdf2_sha512(password, salt, 100000, 32);
  PasswordKeyV2 out{derived.substr(0, 16), b64_encode(std::string_view(derived).substr(16, 16))};
  OPENSSL_cleanse(derived.data(), derived.size());
  return out;
}

// ---- RSA ----

RsaPrivateKey::~RsaPrivateKey() {
  // Capacity is used and not size, because read_mpi may shorten a value inside its buffer and
  // leave old bytes past the end.
  for (std::string* s : {&p, &q, &d, &u}) OPENSSL_cleanse(s->data(), s->capacity());
}

// Reads a two-byte big-endian bit count and then the bytes that hold that many bits: 00 09 01 FF
// means 9 bits in 2 bytes, the value 01 FF, and pos moves on by 4. On failure pos stays where it
// was.
std::optional<std::string> read_mpi(std::string_view bytes, std::size_t& pos) {
  if (bytes.size() - std::min(pos, bytes.size()) < 2) return std::nullopt;
  const std::size_t bits = (std::size_t(std::uint8_t(bytes[pos])) << 8) | std::uint8_t(bytes[pos + 1]);
  const std::size_t len = (bits + 7) / 8;
  if (bytes.size() - pos - 2 < len) return std::nullopt;
  std::string value(bytes.substr(pos + 2, len));
  pos += 2 + len;
  // Without leading zeros, so that a zero value is the empty magnitude.
  const auto first = value.find_first_not_of('\0');
  value.erase(0, first == std::string::npos ? value.size() : first);
  return value;
}

Result<RsaPrivateKey> parse_rsa_private_key(std::string_view bytes) {
  const auto fail = [] { return std::unexpected(Error::of(Error::Variant::InvalidRsaPrivateKeyFormat)); };
  RsaPrivateKey key;
  std::size_t pos = 0;
  // The numbers lie back to back in this order, and pos carries the place from one to the next.
  // Bytes after u are ignored, and u may be zero.
  for (std::string* part : {&key.p, &key.q, &key.d, &key.u}) {
    auto mpi = read_mpi(bytes, pos);
    if (!mpi) return fail();
    *part = std::move(*mpi);
  }
  // A zero p or q leaves no modulus to reduce by, a zero d no exponent.
  if (key.p.empty() || key.q.empty() || key.d.empty()) return fail();
  return key;
}

// Computes c^d mod p*q on the raw number and removes no padding. A failure and a result of zero
// both come back as one zero byte, so a caller has to check the length.
std::string rsa_decrypt(const RsaPrivateKey& key, std::string_view ciphertext) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  Bn p = bn_from(key.p), q = bn_from(key.q), d = bn_from(key.d), c = bn_from(ciphertext);
  Bn n(BN_new()), m(BN_new());
  if (!ctx || !p || !q || !d || !c || !n || !m || BN_mul(n.get(), p.get(), q.get(), ctx.get()) != 1 ||
      BN_is_zero(n.get()))
    return std::string(1, '\0');
  // Marks d as secret, so that OpenSSL picks code whose timing does not depend on its bits.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  bool ok = BN_nnmod(c.get(), c.get(), n.get(), ctx.get()) == 1;
  // Montgomery needs an odd modulus, which every real key has; an even one
  // (a malformed key) falls back to the plain exponentiation.
  if (ok && BN_is_odd(n.get()))
    ok = BN_mod_exp_mont_consttime(m.get(), c.get(), d.get(), n.get(), ctx.get(), nullptr) == 1;
  else if (ok)
    ok = BN_mod_exp(m.get(), c.get(), d.get(), n.get(), ctx.get()) == 1;
  if (!ok || BN_is_zero(m.get())) return std::string(1, '\0');
  return bn_bytes(m.get());
}

// ---- file keys and the key container ----

Result<void> fold_key(std::string& key) {
  if (key.size() < 16) return std::unexpected(caller_error("a file key needs at least 16 bytes"));
  // A 32-byte key has all of its first 16 bytes XORed, a 24-byte key only bytes 0 to 7, and a
  // 16-byte key none. The size does not change, so the caller cuts the key to 16 bytes itself.
  const std::size_t n = std::min<std::size_t>(key.size() - 16, 16);
  for (std::size_t i = 0; i < n; ++i) key[i] ^= key[16 + i];
  return {};
}

Result<std::string> container_key(std::string_view master_key) {
  const char info = static_cast<char>(kContainerInfo);
  auto okm = hkdf_sha256(master_key, {}, std::string_view(&info, 1), 16);
  return okm;
}

Result<ShareKeys> hkdf_aes_gcm_open(std::string_view master_key, std::string_view container) {
  const auto malformed = [](std::string why) {
    return std::unexpected(Error::of(Error::Variant::InvalidResponseFormat, std::move(why)));
  };
  auto key = container_key(master_key);
  if (!key) return std::unexpected(key.error());
  auto bytes = b64_decode(container);
  if (!bytes) return std::unexpected(bytes.error());
  // Byte 0 is the format, byte 1 is not looked at, bytes 2 to 13 are the nonce, and the rest is
  // ciphertext with its tag. A rest of less than 16 bytes is refused by aes_gcm_open.
  if (bytes->size() < 14 || static_cast<unsigned char>((*bytes)[0]) != kContainerFormat)
    return malformed("not a key container");
  auto plain = aes_gcm_open(*key, std::string_view(*bytes).substr(2, 12),
                            std::string_view(*bytes).substr(14));
  OPENSSL_cleanse(key->data(), key->size());
  if (!plain) return std::unexpected(plain.error());

  ShareKeys keys;
  const std::string_view pt(*plain);
  std::size_t at = 0;
  // Starts as an empty map, so a container without a share-key record succeeds with no keys. The
  // walk leaves by break and not by return, so that the plaintext is wiped below on errors too.
  Result<ShareKeys> result = keys;
  while (at < pt.size()) {
    if (pt.size() - at < 4) {
      result = malformed("a record header is cut off");
      break;
    }
    // A record header is the tag and a 24-bit big-endian length: 48, 0, 0, 45 announces 45 bytes
    // of share keys.
    const auto tag = static_cast<unsigned char>(pt[at]);
    const std::size_t len = (std::size_t(std::uint8_t(pt[at + 1])) << 16) |
                            (std::size_t(std::uint8_t(pt[at + 2])) << 8) | std::uint8_t(pt[at + 3]);
    if (std::find(kContainerTags.begin(), kContainerTags.end(), tag) == kContainerTags.end()) {
      result = malformed("unknown record tag");
      break;
    }
    if (tag != kShareKeyTag) {
      at += 4 + len;  // a last record that runs past the end simply ends the walk
      continue;
    }
    // An entry has 6 handle bytes, 16 key bytes and one further byte that the last entry may lack:
    // 45 and 46 bytes both hold two entries, 44 is refused. The subtraction cannot wrap, as the
    // header check left at least 4 bytes.
    if (len > pt.size() - at - 4 || (len % 23 != 0 && len % 23 != 22)) {
      result = malformed("the share-key record does not fit");
      break;
    }
    const std::string_view value = pt.substr(at + 4, len);
    // Handles are stored as base64 text, the form in which key_of_part looks them up. If a handle
    // occurs twice, its last key stays.
    for (std::size_t e = 0; e + 22 <= value.size(); e += 23)
      keys[b64_encode(value.substr(e, 6))] = std::string(value.substr(e + 6, 16));
    result = std::move(keys);
    break;  // records after the share keys are not read
  }
  OPENSSL_cleanse(plain->data(), plain->size());
  return result;
}

}  // namespace vellora::mega
