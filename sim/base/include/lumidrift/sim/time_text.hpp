#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "lumidrift/sim/time.hpp"

// Times as people write them on command lines and in stimulus files.
namespace lumidrift::sim {

// "1500ns", "2.5ms", "1s": a number (decimals allowed) and one of the units ps, ns, us, ms, s.
// Exact or nothing: a value finer than a picosecond or beyond 2^64 ps gives nullopt.
std::optional<Picoseconds> parse_time(std::string_view text);
std::string format_time(Picoseconds t);  // shortest exact form with a unit, e.g. "2ms", "1500ns"
// For messages a person reads: the largest unit the time reaches and at most three decimals,
// rounded to the nearest, e.g. "12.5 ms", "1.024 s", "333.333 us", "0 s".
std::string readable_time(Picoseconds t);
// Nanoseconds, exact, without a unit, as JSON outputs give times: "1250" or "1250.125".
std::string ns_text(Picoseconds t);

// `s` without leading and trailing blanks, tabs and carriage returns (files written on any system).
std::string_view trim_blanks(std::string_view s);

}  // namespace lumidrift::sim
