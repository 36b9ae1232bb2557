#include <string>

#include "lumidrift/sim/core/core_blocks.hpp"

namespace lumidrift::sim {

namespace {

constexpr std::uint32_t kCtrl = 0x0;
constexpr std::uint32_t kLoad = 0x4;
constexpr std::uint32_t kVal = 0x8;
constexpr std::uint32_t kCountFlag = 1u << 16;
constexpr std::uint32_t kCounterMask = 0x00FF'FFFFu;

std::vector<RegisterSpec> systick_registers() {
    return {
        {"CTRL",
         kCtrl,
         0,
         Access::rw,
         {{"ENABLE", 0, 1, Access::rw},
          {"TICKINT", 1, 1, Access::rw},
          {"CLKSOURCE", 2, 1, Access::rw},
          {"COUNTFLAG", 16, 1, Access::ro}}},
        // Reload and current value are unknown after reset on the chip; 0 here, for repeatable runs.
        {"LOAD", kLoad, 0, Access::rw, {}, kCounterMask},
        {"VAL", kVal, 0, Access::rw, {}, kCounterMask},
        // TENMS = 9000: 10 ms of the HCLK / 8 reference at 72 MHz.
        {"CALIB", 0xC, 0x0000'2328u, Access::ro},
    };
}

}  // namespace

SysTick::SysTick(PeripheralContext ctx, ExceptionState& state)
    : RegisterPeripheral("SysTick", kBase, 0x10, systick_registers(), ctx), state_(state) {
    // A new HCLK changes the counter's rate from now on; the count so far stays.
    ctx_.clocks.subscribe([this](const Clocks& before, const Clocks& after) {
        if (before.hclk != after.hclk && enabled()) start_at(tick_ps(), current());
    });
}

Picoseconds SysTick::tick_ps() const {
    // Measured in core cycles so that ticks line up with instruction boundaries.
    const bool hclk = regs().stored("CTRL") & (1u << 2);
    return period_ps(ctx_.clocks.get().hclk) * (hclk ? 1 : 8);
}

// While enabled the counter holds `anchor_value_` at `anchor_` and counts down one per tick. It
// stays at 0 for one tick and then reloads from LOAD; each transition to 0 is a scheduled event.
std::uint32_t SysTick::current() const {
    if (!enabled() || tick_ == 0) return regs().stored("VAL") & kCounterMask;
    const Picoseconds now = ctx_.scheduler.now();
    if (now < anchor_) return 0;  // the tick at zero before the reload
    const std::uint64_t n = (now - anchor_) / tick_;
    return n <= anchor_value_ ? anchor_value_ - static_cast<std::uint32_t>(n) : 0;
}

void SysTick::start_at(Picoseconds tick, std::uint32_t value) {
    const Picoseconds now = ctx_.scheduler.now();
    tick_ = tick;
    if (tick_ == 0) {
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
    if (regs().stored("CTRL") & 2u) state_.set_pending(exc::kSysTick, true);
    anchor_ = zero_at_ + tick_;
    anchor_value_ = reload();
    arm();
}

std::uint32_t SysTick::on_read(const RegisterSpec& decl, std::uint32_t value) {
    switch (decl.offset) {
        case kCtrl: {
            const std::uint32_t v = (value & ~kCountFlag) | (countflag_ ? kCountFlag : 0);
            countflag_ = false;  // reading CTRL clears COUNTFLAG
            return v;
        }
        case kVal:
            return current();
        default:
            return value;
    }
}

void SysTick::on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t /*written*/) {
    switch (decl.offset) {
        case kCtrl: {
            const bool was_on = effect.before & 1u;
            const bool on = effect.after & 1u;
            if (!was_on && !on) return;
            // The count so far, at the old settings.
            regs().set(decl, effect.before);
            const std::uint32_t v = current();
            regs().set(decl, effect.after);
            if (!on) {
                regs().set("VAL", v);
                tick_ = 0;
                arm();
            } else if (!was_on || ((effect.before ^ effect.after) & 4u)) {
                start_at(tick_ps(), v);
            }
            return;
        }
        case kLoad:
            // The new reload is taken at the next reload; a counter stuck at 0 (reload 0) reloads at the next tick.
            if (enabled() && tick_ != 0 && anchor_value_ == 0 && !event_) {
                anchor_ = next_boundary();
                anchor_value_ = reload();
                arm();
            }
            return;
        case kVal:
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
        case kCtrl:
            return !countflag_;  // a set flag is cleared by the read
        case kVal:
            return !enabled() || tick_ == 0;
        default:
            return true;
    }
}

std::vector<std::pair<std::string, std::uint32_t>> SysTick::snapshot() const {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& s : regs().specs()) {
        std::uint32_t v = regs().stored(s);
        if (s.offset == kCtrl) v = (v & ~kCountFlag) | (countflag_ ? kCountFlag : 0);
        if (s.offset == kVal) v = current();
        out.emplace_back(std::string(s.name), v);
    }
    return out;
}

}  // namespace lumidrift::sim
