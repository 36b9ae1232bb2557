#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "lumidrift/sim/periph/event_slot.hpp"
#include "lumidrift/sim/periph/signal.hpp"
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// TIM1 (advanced-control) and TIM3 (general-purpose) as far as PWM output goes: an up-counter at the
// timer clock through PSC, ARR and the repetition counter, update events (overflow, UG), the
// preload of PSC, ARR and CCRx, output compare modes PWM 1/2 and forced levels with polarity,
// CCxE and TIM1's MOE gating the outputs. The counter is computed from time, not stepped per tick;
// only an update that loads a preloaded value is a scheduled event.
class Timer : public RegisterPeripheral {
public:
    struct Instance {
        std::string name;
        std::uint32_t base;
        bool advanced;  // repetition counter, break/dead-time register, main output enable
        bool on_apb2;   // counter clock: the APB2 timer clock (else APB1's)
    };
    static Instance tim1() { return {"TIM1", 0x4001'2C00, true, true}; }
    static Instance tim3() { return {"TIM3", 0x4000'0400, false, false}; }

    Timer(Instance instance, PeripheralContext ctx);

    const Instance& instance() const { return instance_; }
    // Output of channel 1-4 (OCx), before the pin's GPIO configuration.
    const DigitalSource& output(unsigned channel) const { return outputs_[channel - 1]; }
    bool output_level(unsigned channel, Picoseconds t) const;

    bool counting() const;
    std::uint16_t counter_at(Picoseconds t) const;
    // Active (shadow) values, which the outputs follow.
    std::uint16_t active_compare(unsigned channel) const { return ccr_[channel - 1]; }
    std::uint16_t active_reload() const { return static_cast<std::uint16_t>(arr_); }
    std::uint16_t active_prescaler() const { return static_cast<std::uint16_t>(psc_); }
    // Time of the next update event if the counter keeps running as it is.
    std::optional<Picoseconds> next_update() const;

    void set_change_hook(ChangeHook hook) { hook_ = std::move(hook); }
    // Told of every store to CCR1-4 (channel, value written, time).
    void on_compare_write(std::function<void(unsigned, std::uint16_t, Picoseconds)> f) {
        compare_observer_ = std::move(f);
    }

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool read_is_stable(std::uint32_t offset) const override;

protected:
    std::uint32_t on_peek(const RegisterSpec& decl, std::uint32_t stored) const override;
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    class Output : public DigitalSource {
    public:
        Output(const Timer* timer, unsigned channel) : timer_(timer), channel_(channel) {}
        bool level_at(Picoseconds t) const override { return timer_->output_level(channel_, t); }
        std::optional<Picoseconds> next_change_after(Picoseconds t) const override {
            return timer_->next_output_change(channel_, t);
        }
        void changes_between(Picoseconds from, Picoseconds until, std::vector<Picoseconds>& out) const override {
            timer_->output_changes(channel_, from, until, out);
        }

    private:
        const Timer* timer_;
        unsigned channel_;
    };

    std::optional<Picoseconds> next_output_change(unsigned channel, Picoseconds t) const;
    void output_changes(unsigned channel, Picoseconds from, Picoseconds until, std::vector<Picoseconds>& out) const;
    bool reference(unsigned channel, std::uint32_t count) const;
    bool output_enabled(unsigned channel) const;
    unsigned oc_mode(unsigned channel) const;

    std::uint64_t ticks_at(Picoseconds t) const;
    Picoseconds tick_time(std::uint64_t ticks) const;
    std::uint64_t first_overflow() const;
    std::uint32_t count_after(std::uint64_t ticks) const;
    std::uint64_t overflows_in(std::uint64_t ticks) const;
    std::optional<std::uint64_t> ticks_to_count(std::uint32_t from, std::uint32_t target) const;
    bool update_pending_by(Picoseconds t) const;

    void sync(Picoseconds now);
    void advance(Picoseconds t);
    void fire_update(Picoseconds at);
    void apply_preloads();
    bool preload_pending() const;
    void reschedule();
    void clock_changed(std::uint32_t hz);
    std::uint32_t clock_of(const Clocks& c) const { return instance_.on_apb2 ? c.tim_apb2 : c.tim_apb1; }

    std::uint32_t reg(const Reg& r) const { return regs().stored(r); }
    bool is(const Reg& r, const Field& f) const { return f.get(regs().stored(r)) != 0; }

    Instance instance_;
    std::array<Output, 4> outputs_;
    EventSlot update_;
    ChangeHook hook_;
    std::function<void(unsigned, std::uint16_t, Picoseconds)> compare_observer_;

    std::uint32_t hz_ = 0;
    Picoseconds anchor_t_ = 0;        // time of the last tick accounted for
    std::uint32_t anchor_count_ = 0;  // counter value at anchor_t_
    std::uint32_t psc_ = 0;
    std::uint32_t arr_ = 0xFFFF;
    std::uint64_t repetitions_left_ = 1;  // overflows until the next update event
    bool rcr_written_ = false;
    std::array<std::uint16_t, 4> ccr_{};
};

}  // namespace lumidrift::sim
