#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumidrift/sim/board/board.hpp"

// The small value languages of scenario files: integers, comparisons, duties, frequencies and pin
// names. Plain functions over text; a failure gives nullopt and the caller says what was expected.
namespace lumidrift::sim::scenario {

// Board time for messages, in milliseconds and exact: "3.3155ms", "0ms".
std::string format_board_time(Picoseconds t);

// "42", "0x2A", "0b101010".
std::optional<std::int64_t> parse_integer(std::string_view text);

// An expected integer: "42" (equal), "== 42", "!= 0", "< 8", "<= 8", "> 0", ">= 100".
struct Comparison {
    enum class Op { Eq, Ne, Lt, Le, Gt, Ge } op = Op::Eq;
    std::int64_t value = 0;
    bool holds(std::int64_t seen) const;
    std::string text() const;  // "== 42"
};
std::optional<Comparison> parse_comparison(std::string_view text);

// A duty as a percentage ("24.6%") or as compare counts of the timer's period ("63").
struct Duty {
    bool percent = true;
    double value = 0;
    std::string text() const;  // "24.6%" or "63 counts"
};
std::optional<Duty> parse_duty(std::string_view text);

// "31.25kHz", "500Hz", "1MHz", or a plain number of Hz.
std::optional<double> parse_frequency(std::string_view text);
std::string format_frequency(double hz);

// A frequency tolerance: relative ("0.5%") or absolute ("10Hz").
struct Tolerance {
    bool relative = true;
    double value = 0.001;  // 0.1 %
    double allowed(double expected) const { return relative ? expected * value : value; }
};
std::optional<Tolerance> parse_tolerance(std::string_view text);

// Pin names: "PA0".."PD15", the LEDs "led0".."led4", "ld2", "b1", "usart_tx", "usart_rx".
struct NamedPin {
    BoardPin pin;
    int led = -1;
};
std::optional<NamedPin> parse_pin(std::string_view text);
inline constexpr std::string_view kPinNames = "led0..led4, ld2, b1, usart_tx, usart_rx or a port pin such as PA5";

// A digital level: 0/1, low/high, false/true.
std::optional<bool> parse_level(std::string_view text);

// Exception numbers by name: "HardFault", "SysTick", ..., "irq40" for external interrupt 40, or
// the plain exception number.
std::optional<unsigned> parse_exception(std::string_view text);
inline constexpr std::string_view kExceptionNames =
    "NMI, HardFault, MemManage, BusFault, UsageFault, SVCall, PendSV, SysTick, irqN or an exception number";

}  // namespace lumidrift::sim::scenario
