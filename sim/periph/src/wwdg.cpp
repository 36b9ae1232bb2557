#include "lumidrift/sim/periph/wwdg.hpp"

#include <string>

#include "lumidrift/sim/hex.hpp"
#include "wwdg_registers.hpp"

namespace lumidrift::sim {

using namespace wwdg;

namespace {

constexpr std::uint32_t kCounterValues = kT.max() + 1;         // the 7-bit counter wraps from 0 to 0x7F
constexpr std::uint32_t kResetPoint = Wwdg::kEarlyWakeup - 1;  // T6 clears: the reset

// Counts from `from` down to `to`, a whole turn when they are equal.
std::uint32_t counts_between(std::uint32_t from, std::uint32_t to) {
    const std::uint32_t d = (from - to) % kCounterValues;
    return d == 0 ? kCounterValues : d;
}

}  // namespace

Wwdg::Wwdg(PeripheralContext ctx)
    : RegisterPeripheral("WWDG", kBase, kBlockSize, wwdg::registers(), ctx), next_(ctx.scheduler) {
    period_ = period_of_now();
    ctx.clocks.subscribe([this](const Clocks&, const Clocks&) {
        catch_up();
        period_ = period_of_now();
        schedule();
    });
}

void Wwdg::set_frozen(bool on) {
    catch_up();
    frozen_ = on;
    period_ = period_of_now();
    schedule();
}

Picoseconds Wwdg::period_of_now() const {
    if (frozen_) return 0;
    return cycles_to_ps(std::uint64_t{kPrescaler} << regs().get(kCfr, kWdgtb), ctx_.clocks.get().pclk1);
}

bool Wwdg::active() const { return regs().get(kCr, kWdga) != 0; }

std::uint32_t Wwdg::counter() const {
    if (!counting_ || period_ == 0) return count_;
    const std::uint64_t n = (ctx_.scheduler.now() - anchor_) / period_;
    return static_cast<std::uint32_t>((count_ + kCounterValues - n % kCounterValues) % kCounterValues);
}

void Wwdg::catch_up() {
    if (!counting_ || period_ == 0) {
        anchor_ = ctx_.scheduler.now();
        return;
    }
    const std::uint64_t n = (ctx_.scheduler.now() - anchor_) / period_;
    count_ = counter();
    anchor_ += n * period_;
}

void Wwdg::schedule() {
    next_.cancel();
    if (!counting_ || period_ == 0) return;
    // Next the counter reaches 0x40 (EWIF) or, with the watchdog on, passes it (the reset).
    std::uint32_t target = kEarlyWakeup;
    if (active() && count_ == kEarlyWakeup) target = kResetPoint;
    next_.schedule_at(anchor_ + counts_between(count_, target) * period_, [this, target] { reached(target); });
}

void Wwdg::reached(std::uint32_t value) {
    catch_up();
    if (value == kResetPoint) {
        reset_chip(
            "the counter passed 0x40 without a refresh (T6 cleared): the chip resets, with WWDGRSTF set in "
            "RCC_CSR");
        return;
    }
    regs().set_bits(kSr, kEwif.mask());
    update_irq();
    schedule();
}

void Wwdg::reset_chip(const std::string& why) {
    next_.cancel();
    counting_ = false;  // the reset that follows starts the block afresh
    report(Diagnostic::Kind::Info, why);
    if (on_reset_request_) on_reset_request_();
}

void Wwdg::update_irq() {
    const bool level = regs().get(kCfr, kEwi) && regs().get(kSr, kEwif);
    if (level != irq_) ctx_.irq.set_irq_level(kIrq, level);
    irq_ = level;
}

void Wwdg::clock_changed() {
    if (counting_ == clock_enabled()) return;
    catch_up();
    counting_ = clock_enabled();
    anchor_ = ctx_.scheduler.now();
    schedule();
}

std::uint32_t Wwdg::on_peek(const RegisterSpec& decl, std::uint32_t stored) const {
    return decl.offset == kCr.offset ? kT.put(stored, counter()) : stored;
}

bool Wwdg::read_is_stable(std::uint32_t offset) const { return (offset & ~3u) != kCr.offset || !counting_; }

void Wwdg::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t) {
    if (decl.offset == kCr.offset) {
        catch_up();
        const std::uint32_t now = count_;
        const bool was_active = kWdga.get(e.before) != 0;
        regs().set(kCr, e.after | (e.before & kWdga.mask()));  // only a reset clears WDGA
        count_ = kT.get(e.after);
        const std::uint32_t window = regs().get(kCfr, kW);
        if (active() && !(count_ & kT6)) {
            reset_chip("CR written with WDGA set and T6 clear (" + hex32(e.after) +
                       "): the chip resets at once, with WWDGRSTF set in RCC_CSR");
            return;
        }
        if (was_active && now > window) {
            reset_chip("CR refreshed while the counter (" + hex32(now) + ") was above the window W (" + hex32(window) +
                       "): the chip resets, with WWDGRSTF set in RCC_CSR; refresh only once the counter is at or "
                       "below W");
            return;
        }
        schedule();
    } else if (decl.offset == kCfr.offset) {
        catch_up();
        regs().set(kCfr, e.after | (e.before & kEwi.mask()));  // only a reset clears EWI
        period_ = period_of_now();
        schedule();
        update_irq();
    } else if (decl.offset == kSr.offset) {
        update_irq();
    }
}

void Wwdg::on_reset() {
    next_.forget();
    count_ = kT.get(kCr.reset);
    counting_ = clock_enabled();
    anchor_ = ctx_.scheduler.now();
    period_ = period_of_now();
    if (irq_) ctx_.irq.set_irq_level(kIrq, false);
    irq_ = false;
    schedule();
}

}  // namespace lumidrift::sim
