// Checks of a provider's making-only uploads (backend::Existing::refuse):
// over a file there it is refused with kind Exists and that file stays as it
// was; at a free name it lands.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "src/storage/backend.h"
#include "support/pattern.h"
#include "support/temp_env.h"

namespace vellora::test {

// `taken` holds "theirs" (written here first), `free_name` nothing; `local`
// holds `ours`.
inline void expect_making_only(const Backend& b, const std::string& local, const std::string& ours,
                               const std::string& taken, const std::string& free_name) {
  ASSERT_TRUE(backend::write_bytes(b, taken, "theirs"));
  auto refused = backend::upload(b, taken, local, {}, backend::Existing::refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::Exists) << refused.error().fmt();
  EXPECT_EQ(backend::read_bytes(b, taken).value_or("?"), "theirs");
  auto made = backend::upload(b, free_name, local, {}, backend::Existing::refuse);
  ASSERT_TRUE(made) << made.error().fmt();
  EXPECT_TRUE(backend::read_bytes(b, free_name).value_or("?") == ours);
}

// The same for contents of each size (one request, or an upload session
// past the provider's limit), written to `scratch` first.
inline void expect_making_only(const Backend& b, const std::filesystem::path& scratch,
                               std::initializer_list<std::size_t> sizes) {
  int n = 0;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string ours = pattern(size);
    write_file(scratch, ours);
    expect_making_only(b, scratch.string(), ours, "/taken" + std::to_string(n), "/free" + std::to_string(n));
    ++n;
  }
}

}  // namespace vellora::test
