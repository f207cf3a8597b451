// Reproducible file contents for transfer tests.
#pragma once

#include <cstdint>
#include <string>

namespace vellora::test {

// n bytes of xorshift output: the same for the same seed.
inline std::string pattern(std::size_t n, std::uint32_t seed = 2463534242u) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace vellora::test
