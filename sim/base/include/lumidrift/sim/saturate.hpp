#pragma once
#include <limits>

#include "lumidrift/sim/time.hpp"

// Time arithmetic that stops at the end of time instead of wrapping: a press "at 213 days" with
// bounces stays at the last representable picosecond rather than coming back at 0.
namespace lumidrift::sim {

inline constexpr Picoseconds kTimeMax = std::numeric_limits<Picoseconds>::max();

// The latest board time a run, a stimulus or a debugger command may name: 100 days, well inside
// the 213 days the clock can count, so that what the models schedule after it still fits.
inline constexpr Picoseconds kMaxBoardTime = 100ull * 24 * 3600 * kPsPerS;
inline constexpr const char* kMaxBoardTimeText = "8640000s (100 days)";

constexpr Picoseconds saturating_add(Picoseconds a, Picoseconds b) { return a > kTimeMax - b ? kTimeMax : a + b; }
constexpr Picoseconds saturating_mul(Picoseconds a, Picoseconds b) {
    return a != 0 && b > kTimeMax / a ? kTimeMax : a * b;
}

}  // namespace lumidrift::sim
