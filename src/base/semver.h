// Semantic versions (semver.org 2.0.0): reading and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vellora::semver {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers after "-", dot-separated
  std::string build;  // build metadata after "+"; plays no part in precedence
};

// "not a semantic version: {text}" for anything else.
std::expected<SemVer, std::string> parse(std::string_view text);

// Precedence: numbers first; a pre-release ranks below its plain version;
// pre-release identifiers compare one by one, numeric ones as numbers and
// below alphanumeric ones, a shorter list first when all before are equal.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

// major.minor.patch[-pre][+build]
std::string to_string(const SemVer& v);

}  // namespace vellora::semver
