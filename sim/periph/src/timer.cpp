#include "lumidrift/sim/periph/timer.hpp"

#include "timer_registers.hpp"

namespace lumidrift::sim {

using namespace tim;

namespace {
constexpr std::uint32_t kModulo = 0x10000;
}  // namespace

Timer::Timer(Instance instance, PeripheralContext ctx)
    : RegisterPeripheral(instance.name, instance.base, 0x400, registers(instance.advanced), ctx),
      instance_(std::move(instance)),
      outputs_{Output{this, 1}, Output{this, 2}, Output{this, 3}, Output{this, 4}},
      update_(ctx.scheduler),
      hz_(clock_of(ctx.clocks.get())) {
    ctx.clocks.subscribe([this](const Clocks&, const Clocks& after) { clock_changed(clock_of(after)); });
}

// --- counter arithmetic -----------------------------------------------------------------------

bool Timer::counting() const { return is(kCr1, kCen) && arr_ != 0 && hz_ != 0; }

std::uint64_t Timer::ticks_at(Picoseconds t) const {
    if (!counting() || t <= anchor_t_) return 0;
    return ps_to_cycles(t - anchor_t_, hz_, std::uint64_t{psc_} + 1);
}

Picoseconds Timer::tick_time(std::uint64_t ticks) const {
    return anchor_t_ + cycles_to_ps(ticks, hz_, std::uint64_t{psc_} + 1);
}

std::uint64_t Timer::first_overflow() const {
    // Above ARR (CNT written past it) the counter runs on to 0xFFFF before it wraps.
    return anchor_count_ <= arr_ ? arr_ + 1 - anchor_count_ : kModulo - anchor_count_;
}

std::uint32_t Timer::count_after(std::uint64_t ticks) const {
    const std::uint64_t first = first_overflow();
    if (ticks < first) return static_cast<std::uint32_t>(anchor_count_ + ticks);
    return static_cast<std::uint32_t>((ticks - first) % (std::uint64_t{arr_} + 1));
}

std::uint64_t Timer::overflows_in(std::uint64_t ticks) const {
    const std::uint64_t first = first_overflow();
    return ticks < first ? 0 : 1 + (ticks - first) / (std::uint64_t{arr_} + 1);
}

std::optional<std::uint64_t> Timer::ticks_to_count(std::uint32_t from, std::uint32_t target) const {
    const std::uint32_t top = from <= arr_ ? arr_ : kModulo - 1;
    if (target > from && target <= top) return target - from;
    if (target <= arr_) return std::uint64_t{top} + 1 - from + target;
    return std::nullopt;
}

std::uint16_t Timer::counter_at(Picoseconds t) const {
    return static_cast<std::uint16_t>(counting() ? count_after(ticks_at(t)) : anchor_count_);
}

std::optional<Picoseconds> Timer::next_update() const {
    if (!counting() || is(kCr1, kUdis)) return std::nullopt;
    return tick_time(first_overflow() + (repetitions_left_ - 1) * (std::uint64_t{arr_} + 1));
}

bool Timer::update_pending_by(Picoseconds t) const {
    if (!counting() || is(kCr1, kUdis)) return false;
    return overflows_in(ticks_at(t)) >= repetitions_left_;
}

// --- outputs ----------------------------------------------------------------------------------

unsigned Timer::oc_mode(unsigned channel) const {
    const unsigned i = channel - 1;
    const std::uint32_t ccmr = reg(ccmr_of(i));
    if (kCcs[i].get(ccmr) != 0) return 0;  // channel configured as input
    return kOcm[i].get(ccmr);
}

bool Timer::output_enabled(unsigned channel) const {
    if (!is(kCcer, kCce[channel - 1])) return false;
    return !instance_.advanced || is(kBdtr, kMoe);
}

bool Timer::reference(unsigned channel, std::uint32_t count) const {
    const std::uint32_t ccr = ccr_[channel - 1];
    switch (oc_mode(channel)) {
        case 4:
            return false;  // forced inactive
        case 5:
            return true;  // forced active
        case 6:
            return count < ccr;  // PWM mode 1
        case 7:
            return count >= ccr;  // PWM mode 2
        default:
            return false;  // frozen keeps the reset level of the reference
    }
}

bool Timer::output_level(unsigned channel, Picoseconds t) const {
    if (!output_enabled(channel)) return false;
    const bool polarity_low = is(kCcer, kCcp[channel - 1]);
    return reference(channel, counter_at(t)) != polarity_low;
}

std::optional<Picoseconds> Timer::next_output_change(unsigned channel, Picoseconds t) const {
    const unsigned mode = oc_mode(channel);
    if (!output_enabled(channel) || !counting() || (mode != 6 && mode != 7)) return std::nullopt;
    const std::uint32_t ccr = ccr_[channel - 1];
    const std::uint64_t m = ticks_at(t);
    const std::uint32_t c = count_after(m);
    // The reference flips when the counter reaches CCR and when it wraps below CCR again.
    const std::optional<std::uint64_t> d =
        c < ccr ? ticks_to_count(c, ccr) : (ccr == 0 ? std::nullopt : ticks_to_count(c, 0));
    if (!d) return std::nullopt;
    return tick_time(m + *d);
}

void Timer::output_changes(unsigned channel, Picoseconds from, Picoseconds until, std::vector<Picoseconds>& out) const {
    const unsigned mode = oc_mode(channel);
    if (!output_enabled(channel) || !counting() || (mode != 6 && mode != 7)) return;
    const std::uint32_t ccr = ccr_[channel - 1];
    // The same steps as next_output_change, from one change to the next in ticks: the counter
    // stands at CCR or at 0 after each. Most timer clocks give a whole number of picoseconds per tick.
    const std::uint64_t per_tick_num = kPsPerS * (std::uint64_t{psc_} + 1);
    const std::uint64_t per_tick = per_tick_num % hz_ == 0 ? per_tick_num / hz_ : 0;
    std::uint64_t m = ticks_at(from);
    std::uint32_t c = count_after(m);
    for (;;) {
        const bool below = c < ccr;
        const std::optional<std::uint64_t> d =
            below ? ticks_to_count(c, ccr) : (ccr == 0 ? std::nullopt : ticks_to_count(c, 0));
        if (!d) return;
        m += *d;
        const Picoseconds t = per_tick ? anchor_t_ + m * per_tick : tick_time(m);
        if (t >= until) return;
        out.push_back(t);
        c = below ? ccr : 0;
    }
}

// --- state changes ----------------------------------------------------------------------------

void Timer::advance(Picoseconds t) {
    if (!counting()) {
        if (t > anchor_t_) anchor_t_ = t;
        return;
    }
    const std::uint64_t m = ticks_at(t);
    if (m == 0) return;
    const std::uint64_t overflows = overflows_in(m);
    const std::uint32_t count = count_after(m);
    const Picoseconds at = tick_time(m);
    if (overflows && !is(kCr1, kUdis)) {
        if (overflows >= repetitions_left_) {
            const std::uint64_t period = std::uint64_t{reg(kRcr)} + 1;
            const std::uint64_t after_first = overflows - repetitions_left_;
            repetitions_left_ = period - after_first % period;
            rcr_written_ = false;
            regs().set_bits(kSr, kUif.mask());
            apply_preloads();
        } else {
            repetitions_left_ -= overflows;
        }
    }
    anchor_t_ = at;
    anchor_count_ = count;
}

void Timer::apply_preloads() {
    psc_ = reg(kPsc);
    arr_ = reg(kArr);
    for (unsigned ch = 0; ch < 4; ++ch) ccr_[ch] = static_cast<std::uint16_t>(reg(kCcr[ch]));
}

bool Timer::preload_pending() const {
    if (psc_ != reg(kPsc) || arr_ != reg(kArr) || rcr_written_) return true;
    for (unsigned ch = 0; ch < 4; ++ch)
        if (ccr_[ch] != reg(kCcr[ch])) return true;
    return false;
}

void Timer::fire_update(Picoseconds at) {
    if (hook_) hook_(at);
    advance(at);
    if (is(kCr1, kOpm)) regs().clear_bits(kCr1, kCen.mask());  // one-pulse mode stops at the update
    reschedule();
}

void Timer::reschedule() {
    update_.cancel();
    const bool opm = is(kCr1, kOpm);
    if (!(preload_pending() || opm)) return;
    if (const auto at = next_update()) update_.schedule_at(*at, [this, t = *at] { fire_update(t); });
}

void Timer::sync(Picoseconds now) {
    while (update_.pending() && update_.at() <= now) {
        const Picoseconds at = update_.at();
        update_.cancel();
        fire_update(at);
    }
    advance(now);
}

void Timer::clock_changed(std::uint32_t hz) {
    if (hz == hz_) return;
    const Picoseconds now = ctx_.scheduler.now();
    if (hook_) hook_(now);
    sync(now);
    hz_ = hz;
    anchor_t_ = now;
    reschedule();
}

void Timer::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (!clock_enabled()) return;  // the write is lost, as on the chip
    const Picoseconds now = ctx_.scheduler.now();
    if (hook_) hook_(now);
    sync(now);
    RegisterPeripheral::write(offset, value, size);
    reschedule();
}

void Timer::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t written) {
    const Picoseconds now = ctx_.scheduler.now();
    const std::uint32_t cr1 = reg(kCr1);
    const std::uint32_t at = decl.offset;
    if (at == kCr1.offset) {
        if (kArpe.get(e.before) && !kArpe.get(e.after)) arr_ = reg(kArr);
    } else if (at == kCnt.offset) {
        anchor_count_ = e.after & 0xFFFF;
        anchor_t_ = now;
    } else if (at == kArr.offset) {
        if (!kArpe.get(cr1)) arr_ = e.after;
    } else if (at == kRcr.offset) {
        rcr_written_ = true;
    } else if (at == kEgr.offset) {
        regs().set(decl, 0);  // event bits act once
        if (kUg.get(written)) {
            // UG re-initialises the counter and the prescaler and, unless UDIS, is an update event.
            anchor_count_ = 0;
            anchor_t_ = now;
            if (!kUdis.get(cr1)) {
                apply_preloads();
                repetitions_left_ = std::uint64_t{reg(kRcr)} + 1;
                rcr_written_ = false;
                if (!kUrs.get(cr1)) regs().set_bits(kSr, kUif.mask());
            }
        }
    } else if (at == kCcmr[0].offset || at == kCcmr[1].offset) {
        const unsigned first = at == kCcmr[0].offset ? 0 : 2;
        for (unsigned ch = first; ch < first + 2; ++ch) {
            if (!kOcpe[ch].get(e.after)) ccr_[ch] = static_cast<std::uint16_t>(reg(kCcr[ch]));
            const unsigned mode = kOcm[ch].get(e.after);
            if (mode != kOcm[ch].get(e.before) && mode >= 1 && mode <= 3)
                report(Diagnostic::Kind::NotModelled,
                       "CCMR: OC" + std::to_string(ch + 1) + "M = " + std::to_string(mode) +
                           " (active/inactive/toggle on match) is not modelled; the reference stays low");
        }
    } else if (at >= kCcr[0].offset && at <= kCcr[3].offset) {
        const unsigned ch = (at - kCcr[0].offset) / 4;
        if (!kOcpe[ch].get(reg(ccmr_of(ch)))) ccr_[ch] = static_cast<std::uint16_t>(e.after);
        if (compare_observer_) compare_observer_(ch + 1, static_cast<std::uint16_t>(e.after), now);
    }
}

std::uint32_t Timer::read(std::uint32_t offset, unsigned size) {
    // Flags raised by the counter since the last access are taken in before the value is read.
    if (clock_enabled() && (offset & ~3u) == kSr.offset) sync(ctx_.scheduler.now());
    return RegisterPeripheral::read(offset, size);
}

std::uint32_t Timer::on_peek(const RegisterSpec& decl, std::uint32_t stored) const {
    const Picoseconds now = ctx_.scheduler.now();
    if (decl.offset == kCnt.offset) return counter_at(now);
    if (decl.offset == kSr.offset && update_pending_by(now)) return stored | kUif.mask();
    return stored;
}

bool Timer::read_is_stable(std::uint32_t offset) const {
    const std::uint32_t at = offset & ~3u;
    if (at == kCnt.offset) return !counting();
    if (at == kSr.offset) return !counting() || is(kCr1, kUdis) || is(kSr, kUif);
    return true;
}

void Timer::on_reset() {
    update_.forget();
    hz_ = clock_of(ctx_.clocks.get());
    anchor_t_ = ctx_.scheduler.now();
    anchor_count_ = 0;
    psc_ = 0;
    arr_ = 0xFFFF;
    repetitions_left_ = 1;
    rcr_written_ = false;
    ccr_ = {};
}

}  // namespace lumidrift::sim
