/*
 * Shortens what the tests on a Machine repeat: finding an image, reading memory by symbol name and
 * writing durations in picoseconds.
 */
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "lumidrift/sim/core/machine.hpp"

namespace lumidrift::sim::test {

inline std::string truth_image(const std::string& name) {
    return std::string(LUMIDRIFT_TRUTH_IMAGES) + "/" + name + ".elf";
}

// An unknown name records a failure and goes on with address 0.
inline std::uint32_t sym(const Machine& m, const char* name) {
    const auto a = m.symbol(name);
    EXPECT_TRUE(a.has_value()) << "no symbol " << name;
    return a.value_or(0);
}
// The index counts words, so index 3 reads 12 bytes past the symbol; a failed read gives
// 0xDEADBEEF.
inline std::uint32_t word(Machine& m, const char* name, std::uint32_t index = 0) {
    return m.read_u32(sym(m, name) + 4 * index).value_or(0xDEADBEEF);
}

constexpr Picoseconds us(std::uint64_t n) { return n * kPsPerUs; }
constexpr Picoseconds ms(std::uint64_t n) { return n * kPsPerMs; }

}  // namespace lumidrift::sim::test
