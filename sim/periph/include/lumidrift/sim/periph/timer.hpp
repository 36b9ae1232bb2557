#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumidrift/sim/periph/event_slot.hpp"
#include "lumidrift/sim/periph/irq.hpp"
#include "lumidrift/sim/periph/signal.hpp"
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

namespace tim {
class CounterWalk;
}

// TIM1 (advanced-control) and TIM2-TIM4 (general-purpose): the counter at the timer clock through PSC,
// ARR and the repetition counter, counting up, down or centre-aligned; update events (wrap, UG) and
// the preload of PSC, ARR and CCRx; output compare modes (frozen, active/inactive/toggle on match,
// forced, PWM 1/2) with polarity; the update, compare and event-generated flags with their
// interrupts; TIM1's complementary outputs, main output enable and idle states; the trigger output
// (TRGO) and the compare events as triggers for other blocks; input capture from the channels'
// pins (direct and crossed inputs, filter, prescaler, overcapture) and the slave mode controller
// (reset, gated, trigger and external clock mode 1) on another timer's TRGO or on TI1/TI2, which
// together give PWM input mode.
//
// The counter is computed from time, not stepped per tick. A scheduled event is posted only when
// something must happen at a tick: a preloaded value to load, one-pulse mode to stop, an enabled
// interrupt whose flag is clear, a listener of a trigger output.
class Timer : public RegisterPeripheral {
public:
    struct Instance {
        std::string name;
        std::uint32_t base;
        bool advanced;  // repetition counter, complementary outputs, break/dead-time register
        bool on_apb2;   // counter clock: the APB2 timer clock (else APB1's)
        // NVIC inputs: update, capture/compare, trigger and commutation, break. TIM3 has one for all.
        unsigned irq_up, irq_cc, irq_trg_com, irq_brk;
    };
    static constexpr unsigned kTim1BrkIrq = irq::kTim1Brk, kTim1UpIrq = irq::kTim1Up, kTim1TrgComIrq = irq::kTim1TrgCom,
                              kTim1CcIrq = irq::kTim1Cc, kTim2Irq = irq::kTim2, kTim3Irq = irq::kTim3,
                              kTim4Irq = irq::kTim4;
    static Instance tim1() {
        return {"TIM1", 0x4001'2C00, true, true, kTim1UpIrq, kTim1CcIrq, kTim1TrgComIrq, kTim1BrkIrq};
    }
    static Instance tim2() { return {"TIM2", 0x4000'0000, false, false, kTim2Irq, kTim2Irq, kTim2Irq, kTim2Irq}; }
    static Instance tim3() { return {"TIM3", 0x4000'0400, false, false, kTim3Irq, kTim3Irq, kTim3Irq, kTim3Irq}; }
    static Instance tim4() { return {"TIM4", 0x4000'0800, false, false, kTim4Irq, kTim4Irq, kTim4Irq, kTim4Irq}; }

    // Signals other blocks can be triggered by: the trigger output and the compare events of
    // channels 1-4 (a match in output compare mode, or CCxG).
    enum class Trigger : std::uint8_t { trgo, cc1, cc2, cc3, cc4 };
    static constexpr unsigned kTriggers = 5;

    Timer(Instance instance, PeripheralContext ctx);
    ~Timer() override;

    const Instance& instance() const { return instance_; }
    // Output of channel 1-4 (OCx) and TIM1's complementary outputs of channels 1-3 (OCxN), before
    // the pin's GPIO configuration. An output the timer does not drive reads low.
    const DigitalSource& output(unsigned channel) const { return outputs_[channel - 1]; }
    const DigitalSource& complementary(unsigned channel) const { return outputs_[3 + channel]; }
    bool output_level(unsigned channel, Picoseconds t) const { return pin_level(channel - 1, false, t); }
    bool complementary_level(unsigned channel, Picoseconds t) const { return pin_level(channel - 1, true, t); }

    bool counting() const;
    std::uint16_t counter_at(Picoseconds t) const;
    // Active (shadow) values, which the outputs follow.
    std::uint16_t active_compare(unsigned channel) const { return ccr_[channel - 1]; }
    std::uint16_t active_reload() const { return static_cast<std::uint16_t>(arr_); }
    std::uint16_t active_prescaler() const { return static_cast<std::uint16_t>(psc_); }
    // ARR + 1 counter ticks at the active prescaler and timer clock (an edge-aligned PWM period);
    // 0 while the timer has no clock.
    Picoseconds reload_period() const;
    // Time of the next update event if the counter keeps running as it is.
    std::optional<Picoseconds> next_update() const;

    // The DMA requests of the update event and of the compare events of channels 1-4, with UDE and
    // CCxDE in DIER; a channel without a line has no DMA request on this timer.
    enum class DmaRequest : std::uint8_t { update, cc1, cc2, cc3, cc4 };
    static constexpr unsigned kDmaRequests = 5;
    void set_dma_request(DmaRequest which, std::function<void(bool)> line) {
        dma_lines_[static_cast<unsigned>(which)] = std::move(line);
    }

    // Calls `f` at each rising edge of the trigger (an empty function stops listening).
    void listen(Trigger trigger, std::function<void(Picoseconds)> f);

    // The timer whose TRGO internal trigger input ITR0-3 carries (nullptr: a timer this chip has not).
    void connect_itr(unsigned itr, Timer* master) { itr_[itr] = master; }
    // The level at the pin of channel 1-4's input (TIx), for the state the input starts from.
    void set_input_source(std::function<bool(unsigned channel)> f) { input_source_ = std::move(f); }
    // The pin of channel 1-4's input changed to `level` at `t` (now).
    void input_changed(unsigned channel, bool level, Picoseconds t);
    // Channels (bit 0 = channel 1) whose input pin a capture or the slave mode controller uses.
    std::uint8_t inputs_used() const;
    // TRGO as a level (the counter enable, OCxREF); pulses (UG, update, compare) read low.
    bool trgo_level(Picoseconds t) const;

    // DBGMCU_CR.DBG_TIMx_STOP while the debugger halts the core: the counter stands still, as
    // without a clock, until the core runs again.
    void set_frozen(bool on) {
        frozen_ = on;
        clock_changed(clock_of(ctx_.clocks.get()));
    }
    void set_change_hook(ChangeHook hook) { hook_ = std::move(hook); }
    // Told after the outputs' state changed (a register write, an update event, a clock change, a
    // reset): their coming edges may have moved. Replaces the handler set before.
    void set_outputs_changed_handler(std::function<void()> f) { outputs_observer_ = std::move(f); }
    // Told of every store to CCR1-4 (channel, value written, time). Replaces the handler set before.
    void set_compare_write_handler(std::function<void(unsigned, std::uint16_t, Picoseconds)> f) {
        compare_observer_ = std::move(f);
    }

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool read_is_stable(std::uint32_t offset) const override;

protected:
    std::uint32_t on_peek(const RegisterSpec& decl, std::uint32_t stored) const override;
    std::uint32_t on_read(const RegisterSpec& decl, std::uint32_t value) override;
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    class Output : public DigitalSource {
    public:
        Output(const Timer* timer, unsigned index, bool complementary)
            : timer_(timer), index_(index), complementary_(complementary) {}
        bool level_at(Picoseconds t) const override { return timer_->pin_level(index_, complementary_, t); }
        std::optional<Picoseconds> next_change_after(Picoseconds t) const override {
            return timer_->next_pin_change(index_, complementary_, t);
        }
        void changes_between(Picoseconds from, Picoseconds until, std::vector<Picoseconds>& out) const override {
            timer_->pin_changes(index_, complementary_, from, until, out);
        }
        std::optional<PeriodicWave> wave_from(Picoseconds from) const override {
            return timer_->pin_wave(index_, complementary_, from);
        }
        bool driven() const override { return timer_->drive(index_, complementary_).driven; }

    private:
        const Timer* timer_;
        unsigned index_;
        bool complementary_;
    };

    // How a pin follows the channel's reference: at a fixed level, or as the reference (inverted).
    struct Drive {
        bool follows;
        bool level;          // the fixed level, or the inversion applied to the reference
        bool driven = true;  // false: the output is off (the pin reads low)
    };

    // Outputs (timer_outputs.cpp).
    Drive drive(unsigned index, bool complementary) const;
    bool pin_level(unsigned index, bool complementary, Picoseconds t) const;
    std::optional<Picoseconds> next_pin_change(unsigned index, bool complementary, Picoseconds t) const;
    void pin_changes(unsigned index, bool complementary, Picoseconds from, Picoseconds until,
                     std::vector<Picoseconds>& out) const;
    // A PWM output past the counter's wrap with a whole number of picoseconds per tick.
    std::optional<PeriodicWave> pin_wave(unsigned index, bool complementary, Picoseconds from) const;
    unsigned oc_mode(unsigned index) const;
    static bool holds_level(unsigned mode);  // frozen, active/inactive/toggle on match
    bool output_channel(unsigned index) const;
    bool ref_level(unsigned index, std::uint64_t m, const tim::CounterWalk& w) const;
    std::optional<std::uint64_t> next_ref_change(unsigned index, std::uint64_t m, const tim::CounterWalk& w) const;

    // Input capture and the slave mode controller (timer_inputs.cpp).
    unsigned input_of(unsigned index) const;  // TIx (0-3) a capture channel takes, 4 for TRC, 5: none
    std::uint64_t filter_cycles(unsigned input) const;
    void filtered_edge(unsigned input, bool level, Picoseconds t);
    void capture(unsigned index, Picoseconds t);
    void trigger_in(bool level, bool rising, Picoseconds t);  // TRGI
    void master_changed(const Timer* master, bool rising, Picoseconds t);
    void notify_slaves(bool rising, Picoseconds t);
    Timer* selected_master() const;
    void relink();  // follows SMCR's choice of master
    void external_tick(Picoseconds t);
    void check_slave_mode(std::uint32_t smcr);
    std::uint32_t check_capture_config(unsigned index, std::uint32_t before, std::uint32_t after);
    void sample_inputs();  // TIxF of the inputs in use from the pins, where no filtered edge is pending
    bool gate_level(Picoseconds t) const;
    bool wants(Trigger trigger) const;

    // Counter and events (timer.cpp).
    bool runs() const;  // enabled, with a period: counts when clocked
    bool time_clocked() const;
    tim::CounterWalk walk() const;
    std::uint64_t ticks_at(Picoseconds t) const;
    Picoseconds tick_time(std::uint64_t ticks) const;
    void restart_at(Picoseconds t);  // a new origin: the prescaler starts over at t
    std::optional<std::uint64_t> next_update_tick(const tim::CounterWalk& w) const;
    std::optional<std::uint64_t> next_flag_match(unsigned index, const tim::CounterWalk& w) const;
    std::optional<std::uint64_t> next_trigger(Trigger trigger, const tim::CounterWalk& w) const;
    std::uint32_t flags_raised(std::uint64_t m, const tim::CounterWalk& w) const;
    bool update_changes_state() const;
    void segment(std::uint64_t m, const tim::CounterWalk& w);
    void update_event();
    void sync(Picoseconds now);
    void advance(Picoseconds t);
    void fire(Picoseconds at);
    void apply_preloads();
    bool preload_pending() const;
    static constexpr unsigned kNoChannel = 4;
    bool preload_pending_besides(unsigned channel) const;  // leaving channel 0-3's CCR out
    std::uint64_t whole_ps_per_tick() const;               // 0 where a tick is no whole number of ps
    bool only_preload_changes(std::uint32_t offset, std::uint32_t value, unsigned size) const;
    void reschedule();
    void update_irq();
    void outputs_changed() const {
        if (outputs_observer_) outputs_observer_();
    }
    void raise(std::uint32_t sr_bits);
    void pulse_trigger(Trigger trigger, Picoseconds at);
    void generate(std::uint32_t egr, Picoseconds now);
    void clock_changed(std::uint32_t hz);
    std::uint32_t clock_of(const Clocks& c) const { return frozen_ ? 0 : instance_.on_apb2 ? c.tim_apb2 : c.tim_apb1; }

    std::uint32_t reg(const RegisterDecl& r) const { return regs().stored(r); }
    // A one-bit field of a register TIM3 may not have (BDTR reads 0 there).
    template <class R>
    bool is(const Reg<R>& r, const Field<R>& f) const {
        return f.get(regs().stored(r)) != 0;
    }

    Instance instance_;
    std::array<Output, 7> outputs_;  // OC1-4, OC1N-3N
    EventSlot event_;
    ChangeHook hook_;
    std::function<void()> outputs_observer_;
    std::function<void(unsigned, std::uint16_t, Picoseconds)> compare_observer_;
    std::array<std::function<void(Picoseconds)>, kTriggers> listeners_;
    std::array<std::function<void(bool)>, kDmaRequests> dma_lines_;
    // The DMA requests enabled in DIER now, by bit of DmaRequest.
    std::uint32_t dma_enabled() const;
    void request_dma(std::uint32_t requests);

    bool frozen_ = false;  // DBGMCU's freeze while the debugger halts the core (before hz_, which reads it)
    std::uint32_t hz_ = 0;
    // Tick times are counted in cycles of the timer clock from an origin (the clock's last change,
    // the counter's start, UG) and rounded once, so that they never drift with the number of
    // accesses where a cycle is no whole number of picoseconds.
    Picoseconds origin_t_ = 0;
    std::uint64_t anchor_cycles_ = 0;  // timer clock cycles from origin_t_ to anchor_t_
    Picoseconds anchor_t_ = 0;         // time of the last tick accounted for
    std::uint32_t anchor_count_ = 0;   // counter value at anchor_t_
    bool anchor_down_ = false;         // counting down at anchor_t_
    std::uint32_t psc_ = 0;
    std::uint32_t arr_ = 0xFFFF;
    std::uint64_t repetitions_left_ = 1;  // over- and underflows until the next update event
    bool rcr_written_ = false;
    std::array<std::uint16_t, 4> ccr_{};
    std::array<bool, 4> ref_{};  // OCxREF at anchor_t_
    std::uint8_t irq_asserted_ = 0;

    std::array<Timer*, 4> itr_{};
    Timer* master_ = nullptr;     // the timer whose TRGO the slave mode controller follows now
    std::vector<Timer*> slaves_;  // timers following this one's TRGO
    std::function<bool(unsigned)> input_source_;
    std::array<EventSlot, 4> filter_;         // a filtered input's pending edge
    std::array<bool, 4> filtered_{};          // TIxF
    std::array<std::uint8_t, 4> captures_{};  // input edges towards the capture prescaler's next capture
    bool gate_open_ = true;                   // gated mode's TRGI
    std::uint32_t external_edges_ = 0;        // external clock edges towards the prescaler's next tick

    LUMIDRIFT_SAVED_FIELDS(event_, listeners_, hz_, origin_t_, anchor_cycles_, anchor_t_, anchor_count_, anchor_down_,
                           psc_, arr_, repetitions_left_, rcr_written_, ccr_, ref_, irq_asserted_, master_, slaves_,
                           filter_, filtered_, captures_, gate_open_, external_edges_, frozen_)
};

}  // namespace lumidrift::sim
