// A file's size and the SHA-256 of its bytes, read in one pass: enough to
// know the same contents again elsewhere without keeping them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vellora {

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits

  bool operator==(const FileDigest&) const = default;
};

// The digest of the file's bytes as they are now; the errno when it cannot
// be read.
std::expected<FileDigest, int> digest_of_file(const std::filesystem::path& file);

}  // namespace vellora
