#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumidrift/sim/saved_state.hpp"
#include "lumidrift/sim/user_text.hpp"

// What the board's inputs do over time, and the text forms users write them in. Plain functions
// over text, so that they can be tested and fuzzed without a board.
namespace lumidrift::sim {

inline constexpr std::uint16_t kKnobMax = 4095;  // full-scale sample of the 12-bit converter
inline constexpr double kKnobVolts = 3.3;        // supply of the potentiometer

// A sample that holds on PA0 from `time` on.
struct KnobPoint {
    Picoseconds time;
    std::uint16_t sample;
    bool operator==(const KnobPoint&) const = default;

    LUMIDRIFT_SAVED_FIELDS_PLAIN(time, sample)
};

// One press of B1: the contact closes at `press` and opens at `release`; each transition bounces
// `bounces` extra times before it settles (the release `release_bounces` times when given). A
// press whose release is kStillHeld stays closed until Board::release_button().
inline constexpr Picoseconds kStillHeld = kTimeMax;
struct ButtonPress {
    Picoseconds press;
    Picoseconds release;
    unsigned bounces = 0;
    std::optional<unsigned> release_bounces = std::nullopt;
    bool operator==(const ButtonPress&) const = default;

    LUMIDRIFT_SAVED_FIELDS_PLAIN(press, release, bounces, release_bounces)
};

// Numbers and times follow the rule of user_text.hpp.

// A sample 0-4095, or a voltage 0-3.3 with the suffix V ("1.65V").
Expected<std::uint16_t> parse_knob_value(std::string_view text);
std::uint16_t volts_to_sample(double volts);  // clamped to 0..3.3 V
double sample_to_volts(std::uint16_t sample);

// Knob schedule: one "TIME SAMPLE" pair a line, '#' starts a comment, blank lines are skipped, a
// UTF-8 byte-order mark at the start is ignored. Times must not go backwards. Errors name the
// line: "line 3: ...".
Expected<std::vector<KnobPoint>> parse_knob_schedule(std::string_view text);

// Button presses: items separated by commas or white space, each "PRESS-RELEASE" or "PRESS"
// (held for kDefaultHold), with an optional "/N" for N bounces per transition, e.g.
// "10ms-30ms,50ms/3". Presses must follow each other. Errors name the item: "item 2 (...): ...".
inline constexpr Picoseconds kDefaultHold = 50 * kPsPerMs;
inline constexpr unsigned kMaxBounces = 1000;  // per transition; more are cut to this
Expected<std::vector<ButtonPress>> parse_button_times(std::string_view text);

}  // namespace lumidrift::sim
