#pragma once
#include <cstdint>
#include <functional>

#include "lumidrift/sim/periph/event_slot.hpp"
#include "lumidrift/sim/periph/irq.hpp"
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// The window watchdog: a 7-bit down-counter T[6:0] clocked by PCLK1 / 4096 / 2^WDGTB while the
// block's clock runs, free-running whether or not the watchdog is on. WDGA, once set, is cleared
// only by a reset; from then on the chip resets when T6 clears (the counter passes from 0x40 to
// 0x3F), when CR is written with T6 clear, or when CR is written while the counter is still above
// the window W. EWIF rises as the counter reaches 0x40; with EWI set (which only a reset clears)
// it raises the WWDG interrupt. The counter is computed from time, one scheduled event for the
// next time it reaches 0x40 or passes it.
class Wwdg : public RegisterPeripheral {
public:
    // DBGMCU_CR.DBG_WWDG_STOP while the debugger halts the core: the counter stands still.
    void set_frozen(bool on);

    static constexpr std::uint32_t kBase = 0x4000'2C00;
    static constexpr unsigned kIrq = irq::kWwdg;
    static constexpr std::uint32_t kPrescaler = 4096;  // PCLK1 cycles of one count with WDGTB = 0
    static constexpr std::uint32_t kEarlyWakeup = 0x40;

    explicit Wwdg(PeripheralContext ctx);

    // The one handler called when the watchdog resets the chip (the chip wires it to the system reset).
    void set_reset_handler(std::function<void()> handler) { on_reset_request_ = std::move(handler); }
    // Told when the block's clock enable bit may have changed: the counter runs only while it is set.
    void clock_changed();

    std::uint32_t counter() const;  // T[6:0] now
    Picoseconds count_period() const { return period_; }
    bool active() const;  // WDGA

    bool read_is_stable(std::uint32_t offset) const override;

protected:
    std::uint32_t on_peek(const RegisterSpec& decl, std::uint32_t stored) const override;
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    void catch_up();  // folds the counts since the last anchor into count_
    void schedule();
    void reached(std::uint32_t value);
    void update_irq();
    void reset_chip(const std::string& why);
    Picoseconds period_of_now() const;

    bool counting_ = false;
    std::uint32_t count_ = 0x7F;  // T at anchor_
    Picoseconds anchor_ = 0;      // a count boundary
    Picoseconds period_ = 0;
    bool irq_ = false;
    bool frozen_ = false;
    std::function<void()> on_reset_request_;
    EventSlot next_;

    LUMIDRIFT_SAVED_FIELDS(counting_, count_, anchor_, period_, irq_, frozen_, next_)
};

}  // namespace lumidrift::sim
