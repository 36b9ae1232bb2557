// mapValue as the image computes it: the same source file, built for the host.
#include <gtest/gtest.h>

#include <cstdint>

#include "../case_name.hpp"
#include "main.h"

namespace {

// The first five members follow the parameter order of mapValue, and what says which edge the row
// covers.
struct MapCase {
    uint16_t input, inMin, inMax, outMin, outMax;
    uint16_t expected;
    const char *what;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter, so it has
// to stay in the namespace of MapCase. Without it a failure would print the raw bytes of the
// struct.
void PrintTo(const MapCase &c, std::ostream *os) {
    *os << "mapValue(" << c.input << ", " << c.inMin << ", " << c.inMax << ", " << c.outMin << ", " << c.outMax
        << ") = " << c.expected << " [" << c.what << "]";
}

class MapValueTable : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapValueTable, GivesTheTruncatedLinearValue) {
    const MapCase &c = GetParam();
    EXPECT_EQ(mapValue(c.input, c.inMin, c.inMax, c.outMin, c.outMax), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, MapValueTable,
    ::testing::Values(
        MapCase{0, 0, 4095, 0, 255, 0, "lower end"},
        MapCase{16, 0, 4095, 0, 255, 0, "last input before the first step"},
        MapCase{17, 0, 4095, 0, 255, 1, "first step"}, MapCase{4094, 0, 4095, 0, 255, 254, "one below the top"},
        MapCase{4095, 0, 4095, 0, 255, 255, "upper end, exact"}, MapCase{0, 0, 4095, 255, 0, 255, "falling, lower end"},
        MapCase{17, 0, 4095, 255, 0, 254, "falling mirror of 17; floor division gives 253"},
        MapCase{4094, 0, 4095, 255, 0, 1, "falling, truncation toward zero; floor division gives 0"},
        MapCase{4095, 0, 4095, 255, 0, 0, "falling, upper end"},
        MapCase{1, 0, 4095, 130, 10, 130, "falling, truncation toward zero; floor division gives 129"},
        MapCase{2, 0, 4095, 130, 10, 130, "falling plateau; floor division gives 129"},
        MapCase{35, 0, 4095, 130, 10, 129, "falling, first step"},
        MapCase{2047, 0, 2047, 40, 60, 60, "LED2 lower half, top"},
        MapCase{2048, 2048, 4095, 60, 40, 60, "LED2 upper half, start"},
        MapCase{2150, 2048, 4095, 60, 40, 60, "last input of the plateau"},
        MapCase{2151, 2048, 4095, 60, 40, 59, "first step down"}, MapCase{3993, 2048, 4095, 60, 40, 41, "near the top"},
        MapCase{4095, 2048, 4095, 60, 40, 40, "LED2 upper half, end"},
        MapCase{5000, 0, 4095, 0, 255, 311, "input above the range: no clamping"},
        MapCase{100, 2048, 4095, 60, 40, 79, "input below a falling range lands above outMin: no clamping"},
        MapCase{65535, 0, 4095, 255, 0, 61711, "negative result wraps modulo 65536"},
        MapCase{0, 100, 4095, 0, 255, 65530, "offset below inMin on a rising range wraps below zero"},
        MapCase{7, 5, 5, 33, 99, 33, "equal bounds give outMin"},
        MapCase{5, 5, 5, 33, 99, 33, "equal bounds at the bound itself"},
        MapCase{1000, 4095, 0, 0, 255, 192, "downward input range"},
        MapCase{1000, 0, 4095, 0, 255, 62, "the same input on the upward range"},
        MapCase{65535, 0, 65535, 0, 65535, 65535, "product beyond int32: inMax still gives exactly outMax"},
        MapCase{0, 65535, 0, 0, 65535, 65535, "product beyond int32, both spans negative: exact end"},
        MapCase{40000, 0, 65535, 0, 65535, 40000, "product beyond int32: identity mapping stays exact"},
        MapCase{65535, 0, 1, 0, 65535, 1, "product beyond int32 with span 1: exact quotient, low 16 bits"}),
    [](const auto &i) {
        return lumidrift::case_names::case_name("in " + std::to_string(i.param.input) + " " + i.param.what, i.index);
    });

// Worked values of one control-loop pass: the five mappings with the loop's own arguments.
struct Pass {
    uint16_t sample;
    // The index is the LED number, in the order in which the test checks them.
    uint16_t led[5];
};

// The range splits at 2048 into a rising and a falling half. Samples 2047 and 2048 both give 60,
// so there is no jump where the halves meet.
uint16_t led2For(uint16_t sample) {
    return sample < 2048 ? mapValue(sample, 0, 2047, 40, 60) : mapValue(sample, 2048, 4095, 60, 40);
}

class ControlLoopValues : public ::testing::TestWithParam<Pass> {};

TEST_P(ControlLoopValues, MatchTheWorkedTable) {
    const Pass &p = GetParam();
    EXPECT_EQ(mapValue(p.sample, 0, 4095, 0, 255), p.led[0]) << "LED0";
    EXPECT_EQ(mapValue(p.sample, 0, 4095, 10, 130), p.led[1]) << "LED1";
    EXPECT_EQ(led2For(p.sample), p.led[2]) << "LED2";
    EXPECT_EQ(mapValue(p.sample, 0, 4095, 130, 10), p.led[3]) << "LED3";
    EXPECT_EQ(mapValue(p.sample, 0, 4095, 255, 0), p.led[4]) << "LED4";
}

INSTANTIATE_TEST_SUITE_P(Samples, ControlLoopValues,
                         ::testing::Values(Pass{0, {0, 10, 40, 130, 255}}, Pass{1, {0, 10, 40, 130, 255}},
                                           Pass{17, {1, 10, 40, 130, 254}}, Pass{103, {6, 13, 41, 127, 249}},
                                           Pass{1024, {63, 40, 50, 100, 192}}, Pass{1365, {85, 50, 53, 90, 170}},
                                           Pass{2047, {127, 69, 60, 71, 128}}, Pass{2048, {127, 70, 60, 70, 128}},
                                           Pass{2049, {127, 70, 60, 70, 128}}, Pass{2730, {170, 90, 54, 50, 85}},
                                           Pass{3072, {191, 100, 50, 40, 64}}, Pass{3992, {248, 126, 42, 14, 7}},
                                           Pass{4094, {254, 129, 41, 11, 1}}, Pass{4095, {255, 130, 40, 10, 0}}),
                         [](const auto &i) {
                             return lumidrift::case_names::case_name("sample " + std::to_string(i.param.sample),
                                                                     i.index);
                         });

// The sums are constant because truncation drops the same fraction in both directions. For 2048
// the quotient is 127, so the pair is 127 and 128. Floor division would take one more from the
// falling side, giving 254 whenever the division is not exact.
TEST(ControlLoopValues, OppositeLedsAddUpForEverySample) {
    for (uint16_t sample = 0; sample <= 4095; ++sample) {
        ASSERT_EQ(mapValue(sample, 0, 4095, 0, 255) + mapValue(sample, 0, 4095, 255, 0), 255) << "sample " << sample;
        ASSERT_EQ(mapValue(sample, 0, 4095, 10, 130) + mapValue(sample, 0, 4095, 130, 10), 140) << "sample " << sample;
    }
}

TEST(ControlLoopValues, CentreLedPlateausWhereTheTableSays) {
    for (uint16_t sample = 0; sample <= 4095; ++sample) {
        const uint16_t led2 = led2For(sample);
        ASSERT_GE(led2, 40) << "sample " << sample;
        ASSERT_LE(led2, 60) << "sample " << sample;
        // 102 * 20 / 2047 is still 0 and 103 gives 1, so the lower plateau ends at 102. On the way
        // down the full 20 is reached only at 4095, where the division is exact.
        const bool low = sample <= 102 || sample == 4095;
        // 2046 falls just short of the full 20 and gives 59. Past the centre the first step needs
        // 103 inputs: 2150 is 102 above 2048 and still gives 60, while 2151 gives 59.
        const bool high = sample >= 2047 && sample <= 2150;
        // Comparing the two conditions checks both directions: each listed sample gives 40 and no
        // other sample does.
        EXPECT_EQ(led2 == 40, low) << "sample " << sample;
        EXPECT_EQ(led2 == 60, high) << "sample " << sample;
        // From 3993 on the quotient is 19 (1945 * 20 / 2047), so 60 - 19 = 41 holds until the last
        // sample; 3992 still gives 42.
        if (sample >= 3993 && sample <= 4094) {
            EXPECT_EQ(led2, 41) << "sample " << sample;
        }
    }
}

}  // namespace
