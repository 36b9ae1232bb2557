#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lumidrift/sim/time.hpp"

// Value change dumps (IEEE 1364 VCD) as GTKWave and sigrok read them: one scope, wires of any
// width and real variables, times in nanoseconds.
namespace lumidrift::sim::debug {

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

// Names of the board's pins in dumps: the label where the board has one, "pa4" otherwise.
// `port` is 'A'..'D', `pin` 0..15.
std::string board_pin_name(char port, unsigned pin);

// The board's signals in one dump: PA1..PA15 and PC13 as wires, the knob on PA0 as a real (volts).
class BoardVcd {
public:
    // Where a dump that holds only a later stretch opens, and the levels there.
    struct Opening {
        Picoseconds time = 0;
        std::string comment;           // added to the header
        std::array<bool, 16> porta{};  // PA0 unused: the knob
        bool pc13 = false;
        double knob_volts = 0.0;
    };

    explicit BoardVcd(std::ostream& out) : BoardVcd(out, Opening{}) {}
    BoardVcd(std::ostream& out, const Opening& opening);

    // Pin level change, as the board reports them; pins not in the dump are ignored.
    void pin(Picoseconds time, char port, unsigned pin, bool level);
    void knob(Picoseconds time, double volts);
    void finish(Picoseconds time) { vcd_.finish(time); }
    VcdWriter& writer() { return vcd_; }

private:
    VcdWriter vcd_;
    std::optional<VcdWriter::SignalId> porta_[16];
    std::optional<VcdWriter::SignalId> pc13_;
    VcdWriter::SignalId knob_;
};

}  // namespace lumidrift::sim::debug
