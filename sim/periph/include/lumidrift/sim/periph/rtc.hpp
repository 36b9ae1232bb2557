#pragma once
#include <cstdint>
#include <functional>

#include "lumidrift/sim/periph/event_slot.hpp"
#include "lumidrift/sim/periph/irq.hpp"
#include "lumidrift/sim/periph/signal.hpp"
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// The real-time clock, in the backup domain: RTCCLK (from the RCC) through the 20-bit prescaler
// PRL gives the second ticks that advance the 32-bit counter CNT; SECF rises at each tick, ALRF
// when CNT reaches ALR, OWF when it wraps. PRL, CNT and ALR are written in configuration mode only
// (CNF set); clearing CNF makes the write, RTOFF low for three RTCCLK cycles meanwhile. RSF,
// cleared by software, rises again at the next RTCCLK edge. The counter, prescaler and alarm keep
// running over a system reset, which clears CRH and CRL only; a power-on reset or the backup
// domain's reset clears everything. The RTC interrupt (IRQ 3) comes from the flags CRH enables;
// ALRF also drives EXTI line 17. Every write needs the backup domain writable (PWR_CR.DBP).
// The calibration output and the tamper pin are not modelled.
class Rtc : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x4000'2800;
    static constexpr unsigned kIrq = irq::kRtc;
    static constexpr unsigned kAlarmExtiLine = 17;
    static constexpr unsigned kWriteRtcclkCycles = 3;

    explicit Rtc(PeripheralContext ctx);

    void set_write_guard(std::function<bool()> writable) { writable_ = std::move(writable); }
    // The level of the alarm flag as EXTI line 17 sees it. Replaces the handler set before.
    void set_alarm_level_handler(std::function<void(bool)> f) { alarm_observer_ = std::move(f); }
    // RTCCLK now, in Hz (0: stopped).
    void set_clock(std::uint32_t hz);
    // BDRST: back to the reset state of the backup domain.
    void backup_reset();

    std::uint32_t counter() const;
    std::uint32_t divider() const;
    std::uint32_t clock_hz() const { return hz_; }

    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    void reset_as(ResetKind kind) override;
    bool read_is_stable(std::uint32_t offset) const override;

protected:
    std::uint32_t on_peek(const RegisterSpec& decl, std::uint32_t stored) const override;
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    // The counter and prescaler at a time, and the flags its ticks raised since the anchor.
    struct State {
        std::uint32_t cnt, div;
        bool second, alarm, overflow;
    };
    State state_at(Picoseconds t) const;
    void catch_up();
    void schedule();
    Picoseconds tick_time(std::uint64_t n) const;  // the n-th tick (1 = next) from the anchor
    void update_outputs();
    void system_reset();

    std::uint32_t hz_ = 0;
    Picoseconds anchor_ = 0;     // where RTCCLK started at its frequency: its edges count from here
    std::uint64_t counted_ = 0;  // RTCCLK cycles since the anchor that cnt_ and div_ include
    std::uint32_t cnt_ = 0, div_ = 0, prl_ = 0, alr_ = 0;  // as the counter runs with them
    bool irq_ = false, alarm_level_ = false;
    std::function<bool()> writable_;
    std::function<void(bool)> alarm_observer_;
    EventSlot next_;
    EventSlot write_done_;  // RTOFF back to 1
    EventSlot synced_;      // RSF back to 1

    LUMIDRIFT_SAVED_FIELDS(hz_, anchor_, counted_, cnt_, div_, prl_, alr_, irq_, alarm_level_, next_, write_done_,
                           synced_)
};

}  // namespace lumidrift::sim
