/*
 * Checks version precedence and the handling of build metadata. Texts go through parse, and the
 * results are compared as a three-way ordering or turned back into text.
 */
#include "src/base/semver.h"

#include <gtest/gtest.h>

namespace vellora::semver {
namespace {

TEST(SemVerPrecedence, FollowsTheOrderOfSemverOrg) {
  // Each version ranks below the next.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
                             "1.3.3", "1.3.10", "1.4.0-rc.1", "1.4.0", "2.0.0", "10.0.0"};
  // Only neighbours are compared, in both directions, so a new version has to be inserted at its
  // exact rank.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse(ascending[i]);
    auto b = parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_EQ(compare(*a, *b), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare(*b, *a), std::strong_ordering::greater) << ascending[i + 1];
  }
}

TEST(SemVerPrecedence, BuildMetadataIsIgnored) {
  // Metadata does not count in compare, yet to_string below still writes it.
  EXPECT_EQ(compare(*parse("1.3.3+build.7"), *parse("1.3.3")), std::strong_ordering::equal);
  EXPECT_EQ(to_string(*parse("2.0.0-rc.1+b")), "2.0.0-rc.1+b");
}

}  // namespace
}  // namespace vellora::semver
