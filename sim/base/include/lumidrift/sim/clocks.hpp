#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "lumidrift/sim/saved_state.hpp"

namespace lumidrift::sim {

// Frequencies of the clock tree in Hz, as the RCC model derives them. Until a clock model is
// attached everything runs at the reset clock: the 8 MHz internal oscillator, no prescaling.
struct Clocks {
    std::uint32_t sysclk = 8'000'000;
    std::uint32_t hclk = 8'000'000;      // core, SysTick with CLKSOURCE = 1
    std::uint32_t pclk1 = 8'000'000;     // APB1 bus: TIM3 interface, USART2, PWR
    std::uint32_t pclk2 = 8'000'000;     // APB2 bus: GPIO, AFIO, EXTI, ADC1 interface, TIM1
    std::uint32_t tim_apb1 = 8'000'000;  // counter clock of the APB1 timers (TIM3)
    std::uint32_t tim_apb2 = 8'000'000;  // counter clock of the APB2 timers (TIM1)
    std::uint32_t adcclk = 4'000'000;    // PCLK2 / 2 at reset
    bool operator==(const Clocks&) const = default;
};

// Holds the current clock frequencies and tells subscribers when they change.
class ClockTree {
public:
    using Listener = std::function<void(const Clocks& before, const Clocks& after)>;

    const Clocks& get() const { return clocks_; }

    void set(const Clocks& c) {
        if (c == clocks_) return;
        const Clocks before = clocks_;
        clocks_ = c;
        for (auto& l : listeners_) l(before, clocks_);
    }

    void subscribe(Listener l) { listeners_.push_back(std::move(l)); }

private:
    Clocks clocks_{};
    std::vector<Listener> listeners_;

    // The clocks as they are; the listeners were told when they changed.
    LUMIDRIFT_SAVED_FIELDS_PLAIN(clocks_)
};

}  // namespace lumidrift::sim
