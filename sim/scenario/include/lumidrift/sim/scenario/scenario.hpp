#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/expected.hpp"
#include "lumidrift/sim/scenario/values.hpp"

// A scenario: what to do to the board and what to expect of it, step by step, as a user writes it
// in a YAML file. Parsing checks everything that can be checked without the chip; check_registers()
// (runner.hpp) the names of registers and fields against it; the runner checks symbols of the image
// when it gets there.
namespace lumidrift::sim::scenario {

// Where something was written: file, 1-based line and column.
struct SourcePos {
    std::string file;
    unsigned line = 0;
    unsigned column = 0;
    std::string text() const;  // "file:line:column"
    std::string where() const { return file + ":" + std::to_string(line); }
};

// A pin by port and number, as a scenario names it: "PA5", "led0" ... "led4", "ld2", "b1".
struct PinRef {
    BoardPin pin;
    std::string label;  // as written
    int led = -1;       // LED index when the pin is one of the five LEDs
};

// --- steps ------------------------------------------------------------------------------------

struct Delay {
    Picoseconds time = 0;
};
struct SetKnob {
    std::uint16_t sample = 0;
};
struct Button {
    enum class Action { Press, Release, Click } action = Action::Click;
    unsigned bounces = 0;
    Picoseconds hold = kDefaultHold;  // click only
};
struct WaitPin {
    PinRef pin;
    bool value = false;
    std::optional<Picoseconds> timeout;
};
struct ExpectPin {
    PinRef pin;
    bool value = false;
};
struct WaitSerial {
    std::string text;
    std::optional<Picoseconds> timeout;
};
struct WriteSerial {
    std::string text;
};
// A transaction of the board's I2C master on I2C1's pins (PB6, PB7) with the chip's controller as
// the slave: the bytes written, then (behind a repeated START) `read` bytes, which must be
// `expect` when given.
struct I2cTransfer {
    std::uint8_t address = 0;
    std::vector<std::uint8_t> write;
    unsigned read = 0;
    std::optional<std::vector<std::uint8_t>> expect;
    std::optional<Picoseconds> timeout;
};
// One of the firmware's output channels: "serial" (USART2 TX), "semihosting" (its console),
// "itm:N" (stimulus port N), "rtt:N" (up buffer N). Naming semihosting or rtt serves it on the board.
struct OutputChannel {
    enum class Kind { Serial, Semihosting, Itm, Rtt } kind = Kind::Serial;
    unsigned index = 0;
    std::string label;  // as written
    bool operator<(const OutputChannel& o) const { return kind != o.kind ? kind < o.kind : index < o.index; }
};
// Waits until `text` appears in the channel's output after what earlier output steps matched.
struct WaitOutput {
    OutputChannel channel;
    std::string text;
    std::optional<Picoseconds> timeout;
};
// The channel's output since what earlier output steps matched holds `text` now.
struct ExpectOutput {
    OutputChannel channel;
    std::string text;
};
struct ExpectDuty {
    PinRef pin;
    Duty value;
    std::optional<Duty> tolerance;      // same unit as `value`; default in runner
    std::optional<Picoseconds> window;  // default: one PWM period from the next update
};
struct ExpectFrequency {
    PinRef pin;
    double hz = 0;
    Tolerance tolerance;
    Picoseconds window = kPsPerMs;
};
struct WaitPass {
    unsigned count = 1;
    std::optional<Picoseconds> timeout;
};
// One term of an expect-pass check: a value of the last pass ("led0", "sample") or a sum or
// difference of two ("led0 + led4").
struct PassTerm {
    std::string text;  // as written
    int a = 0;         // 0-4 LED, 5 the sample
    int b = -1;        // second operand or -1
    int sign = 1;      // +1 or -1
    Comparison expected;
};
inline constexpr int kPassSample = 5;
struct ExpectPass {
    std::vector<PassTerm> terms;
};
struct ExpectRegister {
    SourcePos pos;                  // of the name, for a name the chip does not have
    std::string block, reg, field;  // field empty: the whole register
    std::uint32_t mask = 0xFFFF'FFFFu;
    Comparison expected;
};
struct ExpectMemory {
    std::string symbol;  // empty: `address` is given
    std::uint32_t address = 0;
    unsigned size = 4;  // 1, 2 or 4 bytes, little-endian
    bool size_given = false;
    std::uint32_t offset = 0;
    Comparison expected;
};
struct WaitSymbol {
    std::string symbol;
    std::optional<Picoseconds> timeout;
};
struct ExpectDiagnostics {
    bool none = true;  // expect-no-diagnostics; else expect-diagnostic
    std::optional<Diagnostic::Kind> kind;
    std::string block;     // empty: any
    std::string contains;  // empty: any
};
struct ExpectFault {
    std::optional<unsigned> exception;  // the handler that must be active; any fault when unset
};
struct ExpectLockup {};
struct ExpectExceptionCount {
    unsigned exception = 0;
    std::string label;
    Comparison expected;
};
struct InjectFault {
    Fault fault{};
};
struct Snapshot {
    std::string file;
};

using Action =
    std::variant<Delay, SetKnob, Button, WaitPin, ExpectPin, WaitSerial, WriteSerial, I2cTransfer, WaitOutput,
                 ExpectOutput, ExpectDuty, ExpectFrequency, WaitPass, ExpectPass, ExpectRegister, ExpectMemory,
                 WaitSymbol, ExpectDiagnostics, ExpectFault, ExpectLockup, ExpectExceptionCount, InjectFault, Snapshot>;

struct Step {
    std::string keyword;               // the action key as written: "expect-duty"
    SourcePos pos;                     // of the step's list item (where its group starts)
    SourcePos action_pos;              // of its action key: where a failure points
    std::optional<std::string> group;  // `name:` on the step starts a group of that name
    Action action;
};

struct Scenario {
    std::string name;
    std::string description;
    std::string file;
    Picoseconds timeout = 0;  // board time for the whole scenario
    std::uint16_t knob = 0;   // at power-on
    std::vector<Fault> faults;
    Picoseconds bounce_interval = 200 * kPsPerUs;
    std::vector<Step> steps;
};

inline constexpr int kVersion = 1;

// Parses the text of a scenario file; `file` is the name errors start with. An error reads
// "file:line:column: what is wrong; what was expected".
Expected<Scenario> parse_scenario(std::string_view text, const std::string& file);
// Reads and parses a file: a regular file of at most kMaxTextBytes.
Expected<Scenario> load_scenario(const std::string& path);

}  // namespace lumidrift::sim::scenario
