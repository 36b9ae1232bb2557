#include <string>

#include "lumidrift/sim/core/core_blocks.hpp"
#include "lumidrift/sim/core/systick_registers.hpp"

namespace lumidrift::sim {

using namespace systick;

SysTick::SysTick(PeripheralContext ctx, ExceptionState& state)
    : RegisterPeripheral("SysTick", kBase, 0x10, systick::registers(), ctx), state_(state) {
    // A new HCLK changes the counter's rate from now on; the count so far stays.
    ctx_.clocks.subscribe([this](const Clocks& before, const Clocks& after) {
        if (before.hclk != after.hclk && enabled()) start_at(tick_ps(), current());
    });
}

bool SysTick::enabled() const { return regs().get(kCtrl, kEnable); }

std::uint32_t SysTick::reload() const { return regs().stored(kLoad) & kCounterMask; }

Picoseconds SysTick::tick_ps() const {
    // Measured in core cycles so that ticks line up with instruction boundaries.
    const bool hclk = regs().get(kCtrl, kClksource);
    return period_ps(ctx_.clocks.get().hclk) * (hclk ? 1 : 8);
}

// While enabled the counter holds `anchor_value_` at `anchor_` and counts down one per tick. It
// stays at 0 for one tick and then reloads from LOAD; each transition to 0 is a scheduled event.
std::uint32_t SysTick::current() const {
    if (!enabled() || tick_ == 0) return regs().stored(kVal) & kCounterMask;
    const Picoseconds now = ctx_.scheduler.now();
    if (now < anchor_) return 0;  // the tick at zero before the reload
    const std::uint64_t n = (now - anchor_) / tick_;
    return n <= anchor_value_ ? anchor_value_ - static_cast<std::uint32_t>(n) : 0;
}

void SysTick::start_at(Picoseconds tick, std::uint32_t value) {
    const Picoseconds now = ctx_.scheduler.now();
    tick_ = tick;
    if (tick_ == 0) {
        regs().set(kVal, value);  // no clock (Stop mode): the counter holds its value
        arm();
        return;
    }
    if (value != 0) {
        anchor_ = now;
        anchor_value_ = value;
    } else {
        // The next tick reloads.
        anchor_ = now + tick_;
        anchor_value_ = reload();
    }
    arm();
}

Picoseconds SysTick::next_boundary() const {
    const Picoseconds now = ctx_.scheduler.now();
    if (now < anchor_ || tick_ == 0) return anchor_;
    return anchor_ + ((now - anchor_) / tick_ + 1) * tick_;
}

void SysTick::arm() {
    if (event_) ctx_.scheduler.cancel(*event_);
    event_.reset();
    if (!enabled() || tick_ == 0 || anchor_value_ == 0) return;  // a reload of 0 never fires
    zero_at_ = anchor_ + std::uint64_t{anchor_value_} * tick_;
    event_ = ctx_.scheduler.schedule_at(zero_at_, [this] { on_zero(); });
}

void SysTick::on_zero() {
    event_.reset();
    countflag_ = true;
    if (regs().get(kCtrl, kTickint)) state_.set_pending(exc::kSysTick, true);
    anchor_ = zero_at_ + tick_;
    anchor_value_ = reload();
    arm();
}

std::uint32_t SysTick::on_peek(const RegisterSpec& decl, std::uint32_t stored) const {
    switch (decl.offset) {
        case kCtrl.offset:
            return kCountflag.put(stored, countflag_);
        case kVal.offset:
            return current();
        default:
            return stored;
    }
}

std::uint32_t SysTick::on_read(const RegisterSpec& decl, std::uint32_t value) {
    if (decl.offset == kCtrl.offset) countflag_ = false;  // reading CTRL clears COUNTFLAG
    return value;
}

void SysTick::on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t /*written*/) {
    switch (decl.offset) {
        case kCtrl.offset: {
            const bool was_on = kEnable.get(effect.before);
            const bool on = kEnable.get(effect.after);
            if (!was_on && !on) return;
            // The count so far, at the old settings.
            regs().set(decl, effect.before);
            const std::uint32_t v = current();
            regs().set(decl, effect.after);
            if (!on) {
                regs().set(kVal, v);
                tick_ = 0;
                arm();
            } else if (!was_on || ((effect.before ^ effect.after) & kClksource.mask())) {
                start_at(tick_ps(), v);
            }
            return;
        }
        case kLoad.offset:
            // The new reload is taken at the next reload; a counter stuck at 0 (reload 0) reloads at the next tick.
            if (enabled() && tick_ != 0 && anchor_value_ == 0 && !event_) {
                anchor_ = next_boundary();
                anchor_value_ = reload();
                arm();
            }
            return;
        case kVal.offset:
            // Any write clears the counter and COUNTFLAG; the next tick reloads.
            regs().set(decl, 0);
            countflag_ = false;
            if (enabled() && tick_ != 0) {
                anchor_ = next_boundary();
                anchor_value_ = reload();
                arm();
            }
            return;
        default:
            return;
    }
}

void SysTick::on_reset() {
    if (event_) ctx_.scheduler.cancel(*event_);
    event_.reset();
    countflag_ = false;
    anchor_ = 0;
    anchor_value_ = 0;
    tick_ = 0;
}

bool SysTick::read_is_stable(std::uint32_t offset) const {
    switch (offset & ~3u) {
        case kCtrl.offset:
            return !countflag_;  // a set flag is cleared by the read
        case kVal.offset:
            return !enabled() || tick_ == 0;
        default:
            return true;
    }
}

}  // namespace lumidrift::sim
