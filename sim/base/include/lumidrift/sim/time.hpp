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

// Exact time of `count` periods of a clock of `hz`, rounded up to the next picosecond: the
// period of most clocks is no whole number of picoseconds, and a sum of rounded periods drifts.
constexpr Picoseconds cycles_to_ps(std::uint64_t count, std::uint64_t hz, std::uint64_t divider = 1) {
    if (hz == 0) return 0;
    const unsigned __int128 num = static_cast<unsigned __int128>(count) * kPsPerS * divider;
    return static_cast<Picoseconds>((num + hz - 1) / hz);
}

// Board times written with their unit: 10_ms, 250_us, 1_s.
namespace time_literals {
constexpr Picoseconds operator""_ps(unsigned long long n) { return n; }
constexpr Picoseconds operator""_ns(unsigned long long n) { return n * kPsPerNs; }
constexpr Picoseconds operator""_us(unsigned long long n) { return n * kPsPerUs; }
constexpr Picoseconds operator""_ms(unsigned long long n) { return n * kPsPerMs; }
constexpr Picoseconds operator""_s(unsigned long long n) { return n * kPsPerS; }
}  // namespace time_literals

}  // namespace lumidrift::sim
