#pragma once
#include <cstdint>

namespace lumidrift::sim {

// Virtual time of the board, in picoseconds. 2^64 ps is about 213 days of board time.
using Picoseconds = std::uint64_t;

constexpr Picoseconds kPsPerNs = 1000;
constexpr Picoseconds kPsPerUs = 1000 * kPsPerNs;
constexpr Picoseconds kPsPerMs = 1000 * kPsPerUs;
constexpr Picoseconds kPsPerS = 1000 * kPsPerMs;

// Length of one period of a clock of `hz`, rounded to the nearest picosecond.
constexpr Picoseconds period_ps(std::uint32_t hz) { return hz == 0 ? 0 : (kPsPerS + hz / 2) / hz; }

}  // namespace lumidrift::sim
