/*
 * Reads and replaces bit fields in 32-bit words.
 */
#pragma once
#include <cstdint>

namespace lumidrift::sim::detail {

// A width of 32 has its own branch because shifting by 32 is undefined. field(0xABCD, 4, 8) is
// 0xBC.
constexpr std::uint32_t field(std::uint32_t v, unsigned lsb, unsigned width) {
    return (v >> lsb) & ((width >= 32) ? 0xFFFF'FFFFu : ((1u << width) - 1u));
}
constexpr bool bit(std::uint32_t v, unsigned n) { return (v >> n) & 1u; }
// Bits of f beyond width are dropped, so neighbouring fields keep their values.
constexpr std::uint32_t with_field(std::uint32_t v, unsigned lsb, unsigned width, std::uint32_t f) {
    const std::uint32_t m = ((width >= 32) ? 0xFFFF'FFFFu : ((1u << width) - 1u)) << lsb;
    return (v & ~m) | ((f << lsb) & m);
}

}  // namespace lumidrift::sim::detail
