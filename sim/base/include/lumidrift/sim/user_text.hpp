#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "lumidrift/sim/expected.hpp"
#include "lumidrift/sim/saturate.hpp"
#include "lumidrift/sim/time_text.hpp"

// One rule for every number and time a user writes, on the command line, in a file or in a
// debugger command: blanks around it do not count, a number is plain decimal digits with at most
// one point (no sign, exponent, hex or "inf"), and a time has its unit and lies within
// kMaxBoardTime. Messages quote what was written, cut to a readable length.
namespace lumidrift::sim {

// `text` in single quotes, cut to 40 characters (and its length given) when it is longer.
std::string quoted_text(std::string_view text);

// A plain decimal number such as "0.25" or "4"; nullopt for anything else.
std::optional<double> parse_decimal(std::string_view text);

// A whole number such as "3333"; nullopt for anything else or above `max`.
std::optional<unsigned long long> parse_whole(std::string_view text, unsigned long long max);

// A time for the board: "10ms", at most kMaxBoardTime.
Expected<Picoseconds> parse_board_time(std::string_view text);

}  // namespace lumidrift::sim
