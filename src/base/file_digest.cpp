/*
 * Hashes a file in 1 MiB pieces, so memory use does not grow with the file, and counts the bytes
 * as it goes.
 */
#include "src/base/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "src/base/unique_fd.h"
#include "src/base/util.h"

namespace vellora {

std::expected<FileDigest, int> digest_of_file(const std::filesystem::path& file, std::stop_token stop) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(ENOMEM);
  FileDigest out;
  std::vector<char> buf(1 << 20);
  for (;;) {
    // Checked before each piece, so a stop request ends the work with ECANCELED and no partial
    // digest.
    if (stop.stop_requested()) return std::unexpected(ECANCELED);
    // The running size doubles as the read offset.
    auto n = util::pread_full(fd.get(), buf.data(), buf.size(), out.size);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
    out.size += *n;
    // A short piece is taken as the end of the file; a length that is an exact multiple of the
    // buffer ends at the zero read above.
    if (*n < buf.size()) break;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  out.sha256 = util::hex_lower(md, len);
  return out;
}

}  // namespace vellora
