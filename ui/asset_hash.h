// The hash of the embedded asset tables, shared by the generator and the
// lookup so both place a key in the same slot.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vellora::ui {

inline std::uint64_t asset_hash(std::uint64_t seed, const char* data, std::size_t size) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (std::size_t i = 0; i < size; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace vellora::ui
