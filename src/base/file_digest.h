// A file's size and the SHA-256 of its bytes, read in one pass: enough to
// know the same contents again elsewhere without keeping them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

namespace vellora {

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits

  bool operator==(const FileDigest&) const = default;
};

// The digest of the file's bytes as they are now; the errno when it cannot
// be read, ECANCELED once `stop` is asked.
std::expected<FileDigest, int> digest_of_file(const std::filesystem::path& file, std::stop_token stop = {});

}  // namespace vellora
