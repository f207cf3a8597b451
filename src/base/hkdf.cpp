/*
 * Derives key bytes through OpenSSL's EVP_KDF interface, writing straight into the caller's
 * buffer.
 */
#include "src/base/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace vellora::hkdf {

bool sha256(std::string_view ikm, std::string_view salt, std::string_view info,
            std::span<std::uint8_t> out) {
  // HKDF numbers its 32-byte blocks with a single byte from 1 to 255, which caps the output at
  // 8160 bytes.
  if (out.size() > 255 * 32) return false;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once; freeing null
  // does nothing.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  static constexpr char kZeroSalt[32] = {};
  if (salt.empty()) salt = std::string_view(kZeroSalt, sizeof kZeroSalt);
  char digest[] = "SHA256";
  // The parameters point at the callers' buffers instead of copying them, so these must outlive
  // the derive call.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);  // clears the context's key material
  return ok == 1;
}

}  // namespace vellora::hkdf
