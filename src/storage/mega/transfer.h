// The pieces of MEGA's encrypted transfers: the chunk plan, AES-128-CTR over
// nonce || block counter, the chunk MAC (the last block of AES-128-CBC with
// the IV nonce || nonce) folded into the condensed MAC, and the file
// fingerprint. Each chunk is one OpenSSL call per cipher; a transfer holds at
// most one 1 MiB chunk (plus one MAC scratch buffer).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mega/client.h"

namespace vellora::mega {

inline constexpr std::size_t kFirstChunk = 131072;
inline constexpr std::size_t kMaxChunk = 1048576;

// 128 KiB, growing by 128 KiB per chunk up to 1 MiB.
struct ChunkPlan {
  std::size_t size = kFirstChunk;
  void advance() {
    if (size <= kMaxChunk - 1) size += kFirstChunk;
  }
};

// AES-128-CTR whose keystream continues across calls, from the 16-byte
// block `block` of the file on.
class Ctr {
 public:
  Ctr(std::string_view key, std::string_view nonce, std::uint64_t block = 0);
  ~Ctr();
  Ctr(const Ctr&) = delete;
  Ctr& operator=(const Ctr&) = delete;
  void apply(unsigned char* buf, std::size_t len);

 private:
  void* ctx_;
};

// The file MAC over the plaintext, one chunk at a time.
class ChunkMac {
 public:
  ChunkMac(std::string_view key, std::string_view nonce);
  ~ChunkMac();
  ChunkMac(const ChunkMac&) = delete;
  ChunkMac& operator=(const ChunkMac&) = delete;
  // `buf` holds len bytes and has 15 spare bytes behind them (zeroed here for
  // the last partial block); `scratch` takes len + 15 bytes.
  void add_chunk(unsigned char* buf, std::size_t len, unsigned char* scratch);
  // 8 bytes: (M[0..4] ^ M[4..8]) || (M[8..12] ^ M[12..16]).
  std::string condensed() const;

 private:
  void* cbc_;
  void* ecb_;
  std::array<unsigned char, 16> iv_{};
  std::array<unsigned char, 16> file_mac_{};
};

// The condensed MAC of everything the reader gives, in the chunk plan.
Result<std::string> stream_mac(std::string_view key, std::string_view nonce, ByteReader& reader);

// The 16-byte CRC part of a fingerprint from the plaintext, fed in order.
class Fingerprinter {
 public:
  explicit Fingerprinter(std::uint64_t size);
  void feed(std::uint64_t offset, const unsigned char* data, std::size_t len);
  bool complete() const;
  std::string crc_part() const;

 private:
  struct Range {
    int crc;
    std::uint64_t begin, end;
  };
  std::uint64_t size_;
  std::string small_;
  std::array<std::uint32_t, 4> crc_{};
  std::vector<Range> ranges_;
  std::size_t next_ = 0;
};

// The fingerprint text: CRC part, a length byte and the time's significant
// bytes, least significant first (none for 0 or a negative time).
std::string fingerprint_text(std::string_view crc_part, std::int64_t unix_seconds);

}  // namespace vellora::mega
