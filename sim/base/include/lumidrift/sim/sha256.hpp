#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

// SHA-256 (FIPS 180-4) of a byte string, for telling one image from another.
namespace lumidrift::sim {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
// The digest as 64 lower-case hex digits, as sha256sum prints it.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace lumidrift::sim
