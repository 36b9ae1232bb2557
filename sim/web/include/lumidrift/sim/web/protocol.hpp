#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/expected.hpp"

// The page's protocol: JSON text messages over one WebSocket. Commands go from a page (or any
// other program) to the board; events come back. Each command is one object with a "cmd" member
// and an optional "id" that the answer repeats.
namespace lumidrift::sim::web {

// A message larger than this is refused and its connection closed: no command comes near it.
inline constexpr std::size_t kMaxCommandBytes = 4096;

// Speeds a page may ask for, board seconds per wall second; kSpeedMax means as fast as it goes.
inline constexpr double kSpeedMin = 0.01;
inline constexpr double kSpeedLimit = 1000.0;
inline constexpr double kSpeedMax = 0.0;

struct SetKnob {
    std::uint16_t sample;
};
struct Press {};
struct Release {};
struct Run {};
struct Pause {};
struct Step {
    enum class Unit { Pass, Millisecond };
    Unit unit = Unit::Pass;
    unsigned count = 1;
};
struct Speed {
    double factor;  // kSpeedMax or kSpeedMin..kSpeedLimit
};
struct Reset {};
struct InjectFault {
    Fault fault;
};
struct ShowRegisters {
    std::string block;
};
// Characters for USART2's RX line, back to back at the USART's frame time.
struct SendSerial {
    std::string text;  // UTF-8 as the page typed it, one frame per byte
};

// Flow control of one page's frames, kept by the server: at most `window` frames unanswered by
// "seen" are on their way (0: no limit, the default); frames beyond them wait, and the oldest
// waiting ones give way to newer. "seen" gets no answer.
inline constexpr unsigned kMaxFlowWindow = 64;
struct Flow {
    unsigned window;
};
struct Seen {};

using Command = std::variant<SetKnob, Press, Release, Run, Pause, Step, Speed, Reset, InjectFault, ShowRegisters,
                             SendSerial, Flow, Seen>;

// The answer names the command and its id on an error too, so they are kept beside it.
struct ParsedCommand {
    Expected<Command> command = Error{"no command"};  // or what is wrong with the message, for the sender
    std::string cmd;                                  // the "cmd" member as given ("" when missing)
    std::optional<std::string> id;  // the "id" member (a whole number) as sent, repeated in the answer
};

// Reads one message. Never throws: bad JSON, a missing or unknown "cmd", missing or out-of-range
// members all give an error that tells the sender what to send instead.
ParsedCommand parse_command(std::string_view text);

// The message that gives `command` again, for a command that changes what the board does (the
// knob, the button, a step, a reset, a fault, serial text); nullopt for those that only steer
// the pages (run, pause, speed, registers, flow, seen), which a replay does not need.
std::optional<std::string> board_command_text(const Command& command);

// {"ev":"error","cmd":...,"id":...,"message":...}
std::string error_event(const ParsedCommand& parsed);

}  // namespace lumidrift::sim::web
