#pragma once
#include <limits>

#include "lumidrift/sim/time.hpp"

// Time arithmetic that stops at the end of time instead of wrapping: a press "at 213 days" with
// bounces stays at the last representable picosecond rather than coming back at 0.
namespace lumidrift::sim {

inline constexpr Picoseconds kTimeMax = std::numeric_limits<Picoseconds>::max();

constexpr Picoseconds saturating_add(Picoseconds a, Picoseconds b) { return a > kTimeMax - b ? kTimeMax : a + b; }
constexpr Picoseconds saturating_mul(Picoseconds a, Picoseconds b) {
    return a != 0 && b > kTimeMax / a ? kTimeMax : a * b;
}

}  // namespace lumidrift::sim
