#pragma once
#include <cstdint>
#include <functional>

#include "lumidrift/sim/periph/event_slot.hpp"
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// ADC1: power-up, software-started single conversions of the first channel of the regular
// sequence, conversion time from the sampling time and the ADC clock, data register and flags.
// Scan, continuous, injected, watchdog, DMA and dual modes are not modelled.
class Adc : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x4001'2400;
    static constexpr unsigned kIrq = 18;  // ADC1_2
    static constexpr Picoseconds kStabilisation = 1 * kPsPerUs;
    static constexpr std::uint32_t kMaxClockHz = 14'000'000;

    explicit Adc(PeripheralContext ctx);

    // 12-bit code the converter finds on `channel` at time `t` (sampling ends then).
    using AnalogInput = std::function<std::uint16_t(unsigned channel, Picoseconds t)>;
    void set_analog_input(AnalogInput input) { input_ = std::move(input); }

    // Fault injection.
    void set_never_powers_up(bool on) { never_powers_up_ = on; }
    void set_never_ends(bool on) { never_ends_ = on; }

    // Observers: a conversion started (SWSTART taken) / ended (DR written).
    void on_conversion_start(std::function<void(Picoseconds)> f) { start_observer_ = std::move(f); }
    void on_conversion_end(std::function<void(Picoseconds, std::uint16_t)> f) { end_observer_ = std::move(f); }

    bool powered(Picoseconds t) const { return powered_ && t >= ready_at_; }
    bool converting() const { return converting_; }
    // Duration of one conversion of `channel` at the current ADC clock.
    Picoseconds conversion_time(unsigned channel) const;

    bool read_is_stable(std::uint32_t offset) const override;

protected:
    std::uint32_t on_read(const RegisterSpec& decl, std::uint32_t value) override;
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    void request_start();
    void start(Picoseconds at);
    void finish(Picoseconds at, unsigned channel, Picoseconds sample_at);
    void update_irq();
    unsigned sample_half_cycles(unsigned channel) const;

    AnalogInput input_;
    std::function<void(Picoseconds)> start_observer_;
    std::function<void(Picoseconds, std::uint16_t)> end_observer_;
    EventSlot conversion_;
    EventSlot deferred_start_;
    EventSlot calibration_;
    bool never_powers_up_ = false;
    bool never_ends_ = false;
    bool powered_ = false;
    Picoseconds ready_at_ = 0;
    bool converting_ = false;
    bool irq_ = false;
};

}  // namespace lumidrift::sim
