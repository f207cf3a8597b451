// HKDF with SHA-256 (RFC 5869), for the account keys and MEGA's key
// container.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vellora::hkdf {

// Fills out with the derived key. An empty salt is the RFC's default (32 zero
// bytes). False when out is longer than 255 * 32 bytes or the library cannot
// derive.
bool sha256(std::string_view ikm, std::string_view salt, std::string_view info,
            std::span<std::uint8_t> out);

}  // namespace vellora::hkdf
