#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "lumidrift/sim/board/stimulus.hpp"

// What comes into the board from outside, one value per call that gives it: the record of a run
// is the list of them with the board time of each.
namespace lumidrift::sim {

enum class Fault;

namespace input {
struct Knob {  // Board::set_knob
    std::uint16_t sample;
    bool operator==(const Knob&) const = default;
};
struct KnobSchedule {  // Board::set_knob_schedule
    std::vector<KnobPoint> points;
    bool operator==(const KnobSchedule&) const = default;
};
struct Press {  // Board::add_button_press
    ButtonPress press;
    bool operator==(const Press&) const = default;
};
struct Release {  // Board::release_button
    Picoseconds at;
    unsigned bounces;
    bool operator==(const Release&) const = default;
};
struct SerialChar {  // Board::send_serial
    std::uint16_t data;
    Picoseconds at;
    unsigned usart;
    bool operator==(const SerialChar&) const = default;
};
struct SerialText {  // Board::send_serial_text
    std::string text;
    Picoseconds at;
    unsigned usart;
    bool operator==(const SerialText&) const = default;
};
struct Inject {  // Board::inject
    Fault fault;
    bool operator==(const Inject&) const = default;
};
struct Reset {  // Board::reset
    bool operator==(const Reset&) const = default;
};
}  // namespace input

using BoardInput = std::variant<input::Knob, input::KnobSchedule, input::Press, input::Release, input::SerialChar,
                                input::SerialText, input::Inject, input::Reset>;

}  // namespace lumidrift::sim
