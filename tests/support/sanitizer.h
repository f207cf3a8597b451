// Which sanitizer a test runs under (set by the build for VELLORA_SANITIZE).
// A sanitizer keeps freed memory in quarantine and shadows every byte, so a
// test that bounds the process's resident memory measures the sanitizer, not
// the code: such a test says so and skips under it.
#pragma once

#include <gtest/gtest.h>

namespace vellora::test {

#if defined(VELLORA_ADDRESS_SANITIZER)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(VELLORA_THREAD_SANITIZER)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

inline constexpr bool kMemorySanitized = kAddressSanitizer || kThreadSanitizer;

}  // namespace vellora::test

// Skips a test whose bound on resident memory a sanitizer's quarantine and
// shadow memory make meaningless.
#define VELLORA_SKIP_MEMORY_BOUND_UNDER_SANITIZER()                                      \
  do {                                                                                  \
    if (::vellora::test::kMemorySanitized)                                              \
      GTEST_SKIP() << "bounds resident memory, which the sanitizer's quarantine and " \
                      "shadow memory change";                                          \
  } while (0)
