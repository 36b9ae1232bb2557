#pragma once
#include <gtest/gtest.h>

#include <string>

#include "lumidrift/sim/core/machine.hpp"

namespace lumidrift::sim::test {

inline std::string image_path(const std::string& name) {
    return std::string(LUMIDRIFT_TEST_IMAGES) + "/" + name + ".elf";
}

// Loads a test image, failing the test with the loader's message if it cannot.
inline void load(Machine& m, const std::string& name) {
    const Expected<> r = m.load_elf(image_path(name));
    ASSERT_TRUE(r.ok()) << r.error();
}

inline std::uint32_t sym(const Machine& m, const char* name) {
    const auto a = m.symbol(name);
    EXPECT_TRUE(a.has_value()) << "no symbol " << name;
    return a.value_or(0);
}

inline std::uint32_t word(Machine& m, const char* name) { return m.read_u32(sym(m, name)).value_or(0xDEADBEEF); }
inline void set_word(Machine& m, const char* name, std::uint32_t v) { ASSERT_TRUE(m.write_u32(sym(m, name), v)); }
inline std::uint32_t reg(const Machine& m, const char* block, const char* r) {
    const auto v = m.read_register(block, r);
    EXPECT_TRUE(v.has_value()) << block << "." << r;
    return v.value_or(0xDEADBEEF);
}

using namespace time_literals;
constexpr Picoseconds kCycle8MHz = cycles_to_ps(1, 8'000'000);  // one HCLK cycle at the reset clock

}  // namespace lumidrift::sim::test
