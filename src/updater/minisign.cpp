/*
 * Parses minisign public keys and signatures and checks data against them with libsodium. The
 * decode functions undo the outer base64 and pass the text to the read functions, which insist on
 * exact line counts and decoded sizes before copying bytes into fixed arrays. Both verify
 * functions first run check_envelope() for the key id and the global signature, then give
 * check_message() either the data itself or its hash, as the signature's `prehashed` flag says.
 * Only when both checks pass does the caller get a success.
 */
#include "src/updater/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "src/base/base64.h"
#include "src/base/unique_fd.h"

namespace vellora::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

Error fail(std::string_view text, Error::Kind kind = Error::Kind::Other) {
  return Error::other(std::string(text), kind);
}

// The file's lines, a last line break optional, "\r\n" taken as a break.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", while an
  // empty line in the middle is kept and so counts towards the line totals the readers demand.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::string> decode_file(std::string_view file_base64) {
  // The manifest's text is one base64 line; white space around it is tolerated.
  while (!file_base64.empty() && (file_base64.back() == '\n' || file_base64.back() == '\r' ||
                                  file_base64.back() == ' '))
    file_base64.remove_suffix(1);
  return base64::decode(file_base64);
}

bool init_sodium() {
  // The static runs sodium_init() once, even with several threads. It answers 0 the first time, 1
  // when already initialised and -1 on failure, hence the test for >= 0.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  // N comes from the destination and `bytes` is not measured here, so callers must have checked
  // the decoded length first.
  std::memcpy(out.data(), bytes.data(), N);
}

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Checks everything but the message itself.
Result<void> check_envelope(const PublicKey& key, const Signature& sig) {
  if (!init_sodium()) return std::unexpected(fail("libsodium could not be initialised"));
  // Comparing the ids first lets a signature made with another key be reported as such, rather
  // than as a failed verification.
  if (key.key_id != sig.key_id) return std::unexpected(fail(kOtherKey, Error::Kind::Forbidden));
  // The signed text is the 64 signature bytes followed directly by the trusted comment, without
  // its "trusted comment: " prefix. Any change to this order or content makes the check fail.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), u8(global), global.size(),
                                  key.key.data()) != 0)
    return std::unexpected(fail(kVerificationFailed, Error::Kind::Forbidden));
  return {};
}

Result<void> check_message(const PublicKey& key, const Signature& sig, const unsigned char* m,
                           std::size_t len) {
  // `m` is the whole message or its hash; this function cannot tell which, so the caller must
  // choose by sig.prehashed.
  if (crypto_sign_verify_detached(sig.signature.data(), m, len, key.key.data()) != 0)
    return std::unexpected(fail(kVerificationFailed, Error::Kind::Forbidden));
  return {};
}

}  // namespace

Result<PublicKey> read_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected(fail(kInvalidEncoding));
  auto raw = base64::decode(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which fixes the offsets
  // 0, 2 and 10 used below.
  if (!raw || raw->size() != 42) return std::unexpected(fail(kInvalidEncoding));
  if (raw->substr(0, 2) != "Ed") return std::unexpected(fail(kUnexpectedAlgorithm));
  PublicKey key;
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<PublicKey> decode_public_key(std::string_view file_base64) {
  auto text = decode_file(file_base64);
  if (!text) return std::unexpected(fail(kInvalidEncoding));
  return read_public_key(*text);
}

Result<Signature> read_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(fail(kInvalidEncoding));
  auto raw = base64::decode(lines[1]);
  auto global = base64::decode(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global
  // signature is 64 bare bytes.
  if (!raw || raw->size() != 74 || !global || global->size() != 64)
    return std::unexpected(fail(kInvalidEncoding));
  Signature sig;
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  // The two forms differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (alg == "ED")
    sig.prehashed = true;
  else if (alg != "Ed")
    return std::unexpected(fail(kUnsupportedAlgorithm));
  copy_to(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(sig.signature, std::string_view(*raw).substr(10, 64));
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_to(sig.global_signature, *global);
  return sig;
}

Result<Signature> decode_signature(std::string_view file_base64) {
  auto text = decode_file(file_base64);
  if (!text) return std::unexpected(fail(kInvalidEncoding));
  return read_signature(*text);
}

Result<void> verify_bytes(const PublicKey& key, const Signature& sig, std::string_view bytes) {
  if (auto ok = check_envelope(key, sig); !ok) return ok;
  if (!sig.prehashed) return check_message(key, sig, u8(bytes), bytes.size());
  // BYTES_MAX is 64, the full BLAKE2b-512 length. verify_file() must use the same length and no
  // key, or the two would disagree on the same bytes.
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, u8(bytes), bytes.size(), nullptr, 0);
  return check_message(key, sig, hash, sizeof hash);
}

Result<void> verify_file(const PublicKey& key, const Signature& sig,
                         const std::filesystem::path& file) {
  // Done before the file is opened, so a wrong key or an altered comment costs no reading.
  if (auto ok = check_envelope(key, sig); !ok) return ok;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(Error::os(file.string(), errno));
  if (sig.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    // 256 KiB per read, whatever the size of the file.
    std::vector<unsigned char> buf(1 << 18);
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      // A read interrupted by a signal is repeated; the hash state is untouched by it.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Error::os(file.string(), errno));
      if (n == 0) break;
      crypto_generichash_update(&state, buf.data(), static_cast<std::size_t>(n));
    }
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    return check_message(key, sig, hash, sizeof hash);
  }
  // The legacy form signs the bytes themselves: map the file rather than
  // read it into memory.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::os(file.string(), errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap() refuses a length of zero, so an empty file is checked as an empty message.
  if (size == 0) return check_message(key, sig, u8(""), 0);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return std::unexpected(Error::os(file.string(), errno));
  // The result is kept until the mapping is gone, because the check reads the mapped bytes.
  auto done = check_message(key, sig, static_cast<const unsigned char*>(map), size);
  ::munmap(map, size);
  return done;
}

std::string signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::size_t i = 0;
  while (i < trusted_comment.size()) {
    auto end = trusted_comment.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = trusted_comment.size();
    auto field = trusted_comment.substr(i, end - i);
    // "timestamp:5\tversion:1.2.3" gives "1.2.3". The first matching field wins, and doubled
    // separators merely yield empty fields that do not match.
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    i = end + 1;
  }
  return {};
}

}  // namespace vellora::updater
