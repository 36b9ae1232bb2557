#pragma once
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "lumidrift/sim/periph/chip.hpp"

namespace lumidrift::sim::test {

// NVIC stand-in: remembers each input's level and every change, and counts the events sent to the core.
struct FakeIrq : InterruptController {
    std::map<unsigned, bool> level;
    std::vector<std::pair<unsigned, bool>> changes;
    std::map<unsigned, int> pulses;
    int events = 0;
    void set_irq_level(unsigned irq, bool asserted) override {
        level[irq] = asserted;
        changes.emplace_back(irq, asserted);
    }
    void pulse_irq(unsigned irq) override { ++pulses[irq]; }
    void send_event() override { ++events; }
    bool high(unsigned irq) const {
        auto it = level.find(irq);
        return it != level.end() && it->second;
    }
};

// The chip's models on a scheduler and clock tree of their own, without a CPU.
struct ChipModels {
    ChipModels() = default;
    explicit ChipModels(Chip::Options options) : chip(ctx, options) {}

    Scheduler sched;
    ClockTree clocks;
    FakeIrq irq;
    Diagnostics diag;
    PeripheralContext ctx{sched, clocks, irq, diag};
    Chip chip{ctx};
    std::vector<std::unique_ptr<Peripheral>> blocks = chip.take_blocks();

    // Runs every event up to `t`, each at its own time, and leaves the clock at `t`.
    void run_to(Picoseconds t) {
        while (auto next = sched.next_event_time()) {
            if (*next > t) break;
            sched.set_now(*next);
            sched.run_due();
        }
        sched.set_now(t);
    }
};

struct ChipFixture : ::testing::Test, ChipModels {
    void run_for(Picoseconds d) { run_to(sched.now() + d); }

    static std::uint32_t off(const Peripheral& p, std::uint32_t addr) { return addr - p.base(); }
    void w(RegisterPeripheral& p, std::uint32_t offset, std::uint32_t v) { p.write(offset, v, 4); }
    std::uint32_t r(RegisterPeripheral& p, std::uint32_t offset) { return p.read(offset, 4); }

    void enable_all_clocks() {
        w(chip.rcc, 0x18, 0x0000'4A3D);  // AFIO, GPIOA-D, ADC1, TIM1, USART1
        w(chip.rcc, 0x1C, 0x1006'0002);  // TIM3, USART2, USART3, PWR
    }
    // The bring-up's clock tree: PLL from HSI/2 x2, SYSCLK 8 MHz, APB1 /2, ADC /2.
    void configure_clocks() {
        w(chip.rcc, 0x00, r(chip.rcc, 0x00) | (1u << 24));
        run_for(300 * kPsPerUs);
        w(chip.rcc, 0x04, 0x0000'0402);
        run_for(10 * kPsPerUs);
    }
};

// Edges of a source between two times: (time, new level).
inline std::vector<std::pair<Picoseconds, bool>> edges(const DigitalSource& s, Picoseconds from, Picoseconds to) {
    std::vector<std::pair<Picoseconds, bool>> out;
    Picoseconds t = from;
    while (auto next = s.next_change_after(t)) {
        if (*next >= to) break;
        t = *next;
        out.emplace_back(t, s.level_at(t));
    }
    return out;
}

}  // namespace lumidrift::sim::test
