#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lumidrift/sim/periph/irq.hpp"

namespace lumidrift::sim {

// A pin of the board: port letter 'A'..'D' and number 0..15.
struct BoardPin {
    char port;
    unsigned pin;
    bool operator==(const BoardPin&) const = default;
    std::string name() const { return std::string("P") + port + std::to_string(pin); }  // "PA6"
};

// The board's wiring, declared once: what sits on which pin and which block of the chip drives or
// reads it. Everything that names a board pin, an LED's timer channel, the button's line or the
// knob's ADC channel (the board, the pin stream, the tools, scenarios, the page) takes it from here.

enum class LedTimer : unsigned char { Tim1, Tim3 };
struct LedWiring {
    std::string_view label;  // "led0", as the VCD, scenarios and the page name it
    BoardPin pin;
    LedTimer timer;
    unsigned channel;  // 1-4
};
// The LEDs in LED order: LED2 and LED3 are TIM1 CH2 and CH1.
inline constexpr std::array<LedWiring, 5> kLeds = {{{"led0", {'A', 6}, LedTimer::Tim3, 1},
                                                    {"led1", {'A', 7}, LedTimer::Tim3, 2},
                                                    {"led2", {'A', 9}, LedTimer::Tim1, 2},
                                                    {"led3", {'A', 8}, LedTimer::Tim1, 1},
                                                    {"led4", {'A', 10}, LedTimer::Tim1, 3}}};
inline constexpr std::size_t kLedCount = kLeds.size();
// The LED on `channel` of `timer`, if any.
constexpr std::optional<std::size_t> led_on(LedTimer timer, unsigned channel) {
    for (std::size_t i = 0; i < kLedCount; ++i)
        if (kLeds[i].timer == timer && kLeds[i].channel == channel) return i;
    return std::nullopt;
}

struct SignalWiring {
    std::string_view label;
    BoardPin pin;
};
// The user LED, held low by our firmware.
inline constexpr SignalWiring kLd2{"ld2", {'A', 5}};

// The user button: pressing it pulls the pin low; released, an external pull-up holds it high. Its
// EXTI line shares an interrupt with lines 10-15.
struct ButtonWiring {
    std::string_view label;
    BoardPin pin;
    unsigned exti_line;
    unsigned irq;
};
inline constexpr ButtonWiring kButton{"b1", {'C', 13}, 13, irq::kExti15_10};

// The potentiometer: a voltage divider between 0 V and VDDA on an analog input.
struct KnobWiring {
    std::string_view label;
    BoardPin pin;
    unsigned adc_channel;
};
inline constexpr KnobWiring kKnob{"knob", {'A', 0}, 0};

// USART2 to the debugger's virtual serial port.
inline constexpr SignalWiring kSerialTx{"usart_tx", {'A', 2}};
inline constexpr SignalWiring kSerialRx{"usart_rx", {'A', 3}};
// The serial-wire debug pins.
inline constexpr std::array<SignalWiring, 2> kDebugWires = {{{"tms", {'A', 13}}, {"tck", {'A', 14}}}};

// The pins by the board's names for them, as above.
inline constexpr BoardPin kLd2Pin = kLd2.pin;
inline constexpr BoardPin kButtonPin = kButton.pin;
inline constexpr BoardPin kKnobPin = kKnob.pin;
inline constexpr std::array<BoardPin, kLedCount> kLedPins = {kLeds[0].pin, kLeds[1].pin, kLeds[2].pin, kLeds[3].pin,
                                                             kLeds[4].pin};
static_assert(kLedCount == 5, "kLedPins lists every LED");

// The board's label of a pin ("led0", "b1", "usart_tx", ...), if it has one.
constexpr std::optional<std::string_view> board_label(BoardPin p) {
    for (const LedWiring& l : kLeds)
        if (l.pin == p) return l.label;
    for (const SignalWiring& s : {kLd2, kSerialTx, kSerialRx, kDebugWires[0], kDebugWires[1]})
        if (s.pin == p) return s.label;
    if (p == kButton.pin) return kButton.label;
    return std::nullopt;
}

// A pin's name in dumps and waveforms: the board's label where it has one, "pa4" otherwise.
inline std::string board_pin_name(char port, unsigned pin) {
    if (const auto label = board_label({port, pin})) return std::string(*label);
    return std::string("p") + static_cast<char>(port - 'A' + 'a') + std::to_string(pin);
}

// The pins of the LEDs by name, in LED order ("PA6", ...).
inline std::array<std::string, kLedCount> led_pin_names() {
    std::array<std::string, kLedCount> out;
    for (std::size_t i = 0; i < kLedCount; ++i) out[i] = kLeds[i].pin.name();
    return out;
}

}  // namespace lumidrift::sim
