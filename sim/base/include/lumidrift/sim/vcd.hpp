#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lumidrift/sim/expected.hpp"
#include "lumidrift/sim/time.hpp"

// Value change dumps (IEEE 1364 VCD) as GTKWave and sigrok read them: one scope, wires of any
// width and real variables, times in nanoseconds.
namespace lumidrift::sim {

class VcdWriter {
public:
    using SignalId = std::size_t;

    // `scope` names the module the signals sit in.
    explicit VcdWriter(std::ostream& out, std::string scope = "board");

    // Declares a signal; only before `begin`. Names are VCD identifiers: no white space.
    // Throws std::invalid_argument for a bad name, a duplicate or a width outside 1..64.
    SignalId add_wire(std::string_view name, unsigned width = 1, std::uint64_t initial = 0);
    SignalId add_real(std::string_view name, double initial = 0.0);

    // Writes the header and the initial values at `start` (0: from the beginning). A dump that
    // opens later says so in `comment`: viewers show nothing before its first time.
    void begin(std::string_view comment = {}, Picoseconds start = 0);

    // Records a change at `time` (rounded down to the nanosecond). A change to the current
    // value writes nothing. Times must not go backwards (std::invalid_argument).
    void change(Picoseconds time, SignalId id, std::uint64_t value);
    void change_real(Picoseconds time, SignalId id, double value);

    // Closes the dump with a last timestamp, so viewers show the stretch after the last change.
    void finish(Picoseconds time);

    std::size_t changes() const { return changes_; }
    std::optional<SignalId> find(std::string_view name) const;

private:
    struct Signal {
        std::string name;
        std::string code;
        unsigned width;  // 0: real
        std::uint64_t value;
        double real;
    };
    SignalId declare(std::string_view name, unsigned width, std::uint64_t initial, double real);
    void stamp(Picoseconds time);
    void write_value(const Signal& s);

    std::ostream& out_;
    std::string scope_;
    std::vector<Signal> signals_;
    bool begun_ = false;
    std::uint64_t last_ns_ = 0;
    bool stamped_ = false;
    std::size_t changes_ = 0;
};

// A pin of the chip's ports: `port` 'A'..'D', `pin` 0..15.
struct VcdPin {
    char port;
    unsigned pin;
    bool operator==(const VcdPin&) const = default;
};

// The pins a dump holds unless told otherwise: PA1..PA15 (the LEDs, LD2, USART2, SWD) and PC13 (B1).
std::vector<VcdPin> default_vcd_pins();

// "PA6,PB4,PC13", "pa1-pa15,pb4": pins one by one or as ranges within a port, in any order; each
// pin once. Pins the STM32F103RB's 64-pin package lacks (PD3..PD15) are refused. Returns the pins
// in port and pin order, or fails saying what to write instead.
Expected<std::vector<VcdPin>> parse_vcd_pins(std::string_view text);

// The board's signals in one dump: the given pins as wires (by their board labels), the knob on
// PA0 as a real (volts).
class BoardVcd {
public:
    // Each pin's wire is named by `name` (the board's label of the pin, say).
    using PinNamer = std::function<std::string(char port, unsigned pin)>;
    // Where a dump that holds only a later stretch opens, and the levels there.
    struct Opening {
        Picoseconds time = 0;
        std::string comment;                          // added to the header
        std::array<std::array<bool, 16>, 4> level{};  // by port ('A'..'D') and pin
        double knob_volts = 0.0;
    };

    BoardVcd(std::ostream& out, const std::vector<VcdPin>& pins, const PinNamer& name)
        : BoardVcd(out, pins, name, Opening{}) {}
    BoardVcd(std::ostream& out, const std::vector<VcdPin>& pins, const PinNamer& name, const Opening& opening);

    // Pin level change, as the board reports them; pins not in the dump are ignored.
    void pin(Picoseconds time, char port, unsigned pin, bool level);
    void knob(Picoseconds time, double volts);
    void finish(Picoseconds time) { vcd_.finish(time); }
    VcdWriter& writer() { return vcd_; }

private:
    static constexpr unsigned kPorts = 4, kPinsPerPort = 16;
    VcdWriter vcd_;
    std::optional<VcdWriter::SignalId> pins_[kPorts][kPinsPerPort];
    VcdWriter::SignalId knob_;
};

}  // namespace lumidrift::sim
