#include "lumidrift/sim/periph/timer.hpp"

#include <string>

#include "timer_counter.hpp"
#include "timer_registers.hpp"

namespace lumidrift::sim {

using namespace tim;

namespace {

// CMS: centre-aligned mode 1 raises output compare flags only counting down, mode 2 only up.
constexpr bool flags_up(CountMode m) { return m != CountMode::centre1; }
constexpr bool flags_down(CountMode m) { return m != CountMode::centre2; }

Timer::Trigger compare_trigger(unsigned index) { return static_cast<Timer::Trigger>(1 + index); }

}  // namespace

Timer::Timer(Instance instance, PeripheralContext ctx)
    : RegisterPeripheral(instance.name, instance.base, 0x400, tim::registers(instance.advanced), ctx),
      instance_(std::move(instance)),
      outputs_{Output{this, 0, false}, Output{this, 1, false}, Output{this, 2, false}, Output{this, 3, false},
               Output{this, 0, true},  Output{this, 1, true},  Output{this, 2, true}},
      event_(ctx.scheduler),
      hz_(clock_of(ctx.clocks.get())),
      filter_{EventSlot{ctx.scheduler}, EventSlot{ctx.scheduler}, EventSlot{ctx.scheduler}, EventSlot{ctx.scheduler}} {
    ctx.clocks.subscribe([this](const Clocks&, const Clocks& after) { clock_changed(clock_of(after)); });
}

Timer::~Timer() = default;

CounterWalk Timer::walk() const {
    static constexpr CountMode kModes[4] = {CountMode::up, CountMode::centre1, CountMode::centre2, CountMode::centre3};
    const std::uint32_t cr1 = reg(kCr1);
    CountMode mode = kModes[kCms.get(cr1)];
    if (mode == CountMode::up && kDir.get(cr1)) mode = CountMode::down;
    return CounterWalk(mode, arr_, anchor_count_, anchor_down_);
}

bool Timer::runs() const { return is(kCr1, kCen) && arr_ != 0; }

// In external clock mode 1 the counter ticks at TRGI's edges, which come as events; a closed gate stops it.
bool Timer::time_clocked() const { return kSms.get(reg(kSmcr)) != kSmsExternalClock && gate_open_; }

bool Timer::counting() const { return runs() && hz_ != 0 && time_clocked(); }

// Tick m after the anchor falls on timer clock cycle anchor_cycles_ + m * (PSC + 1), at the cycle's
// exact time rounded up to the next picosecond; a tick has come at t when its cycle has.
std::uint64_t Timer::ticks_at(Picoseconds t) const {
    if (!counting() || t <= anchor_t_) return 0;
    return (ps_to_cycles(t - origin_t_, hz_) - anchor_cycles_) / (std::uint64_t{psc_} + 1);
}

Picoseconds Timer::tick_time(std::uint64_t ticks) const {
    return origin_t_ + cycles_to_ps(anchor_cycles_ + ticks * (std::uint64_t{psc_} + 1), hz_);
}

void Timer::restart_at(Picoseconds t) {
    origin_t_ = t;
    anchor_cycles_ = 0;
    anchor_t_ = t;
}

std::uint16_t Timer::counter_at(Picoseconds t) const {
    return static_cast<std::uint16_t>(counting() ? walk().count(ticks_at(t)) : anchor_count_);
}

std::optional<std::uint64_t> Timer::next_update_tick(const CounterWalk& w) const {
    if (!runs() || is(kCr1, kUdis)) return std::nullopt;
    // After the first wrap the wraps are evenly spaced: every ARR + 1 ticks, or ARR centre-aligned.
    const std::uint64_t spacing = centre(w.mode()) ? arr_ : std::uint64_t{arr_} + 1;
    return w.next_wrap(0) + (repetitions_left_ - 1) * spacing;
}

std::optional<Picoseconds> Timer::next_update() const {
    if (!counting()) return std::nullopt;
    const auto m = next_update_tick(walk());
    return m ? std::optional<Picoseconds>{tick_time(*m)} : std::nullopt;
}

std::optional<std::uint64_t> Timer::next_flag_match(unsigned index, const CounterWalk& w) const {
    if (!runs() || !output_channel(index)) return std::nullopt;
    return w.next_match(0, ccr_[index], flags_up(w.mode()), flags_down(w.mode()));
}

std::optional<std::uint64_t> Timer::next_trigger(Trigger trigger, const CounterWalk& w) const {
    if (trigger != Trigger::trgo) return next_flag_match(static_cast<unsigned>(trigger) - 1, w);
    const std::uint32_t mms = kMms.get(reg(kCr2));
    if (mms == kMmsUpdate) return next_update_tick(w);
    if (mms == kMmsCompare) return next_flag_match(0, w);
    if (mms < kMmsOc1Ref || !runs()) return std::nullopt;  // reset and enable act on register writes
    // A rising edge of OCxREF.
    const unsigned index = mms - kMmsOc1Ref;
    std::uint64_t m = 0;
    for (int step = 0; step < 2; ++step) {
        const auto next = next_ref_change(index, m, w);
        if (!next) return std::nullopt;
        if (ref_level(index, *next, w)) return next;
        m = *next;
    }
    return std::nullopt;
}

// Status bits the counter raises in (anchor, anchor + m ticks], with the values now in force.
std::uint32_t Timer::flags_raised(std::uint64_t m, const CounterWalk& w) const {
    std::uint32_t sr = 0;
    if (!is(kCr1, kUdis) && w.wraps(m) >= repetitions_left_) sr |= kUif.mask();
    for (unsigned i = 0; i < 4; ++i)
        if (output_channel(i) && w.matches(m, ccr_[i], flags_up(w.mode()), flags_down(w.mode()))) sr |= kCcif[i].mask();
    return sr;
}

bool Timer::preload_pending_besides(unsigned channel) const {
    if (psc_ != reg(kPsc) || arr_ != reg(kArr) || rcr_written_) return true;
    for (unsigned i = 0; i < 4; ++i)
        if (i != channel && ccr_[i] != reg(kCcr[i])) return true;
    return false;
}

bool Timer::preload_pending() const { return preload_pending_besides(kNoChannel); }

std::uint64_t Timer::whole_ps_per_tick() const {
    const std::uint64_t num = kPsPerS * (std::uint64_t{psc_} + 1);
    return hz_ != 0 && num % hz_ == 0 ? num / hz_ : 0;
}

// An update event that changes more than the flags: the segment of time must end there.
bool Timer::update_changes_state() const {
    return preload_pending() || is(kCr1, kOpm) || (instance_.advanced && is(kBdtr, kAoe) && !is(kBdtr, kMoe));
}

void Timer::apply_preloads() {
    psc_ = reg(kPsc);
    arr_ = reg(kArr);
    for (unsigned i = 0; i < 4; ++i) ccr_[i] = static_cast<std::uint16_t>(reg(kCcr[i]));
}

// Accounts m ticks from the anchor with the values in force: flags, repetitions, references.
void Timer::segment(std::uint64_t m, const CounterWalk& w) {
    const std::uint32_t raised = flags_raised(m, w);
    const std::uint64_t wraps = w.wraps(m);
    if (wraps && !is(kCr1, kUdis)) {
        if (wraps >= repetitions_left_) {
            const std::uint64_t period = std::uint64_t{reg(kRcr)} + 1;
            repetitions_left_ = period - (wraps - repetitions_left_) % period;
            rcr_written_ = false;
        } else {
            repetitions_left_ -= wraps;
        }
    }
    // Only the modes that act on matches carry their level from one segment to the next.
    std::array<bool, 4> refs = ref_;
    for (unsigned i = 0; i < 4; ++i)
        if (holds_level(oc_mode(i))) refs[i] = ref_level(i, m, w);
    ref_ = refs;
    anchor_t_ = tick_time(m);
    anchor_cycles_ += m * (std::uint64_t{psc_} + 1);
    anchor_count_ = w.count(m);
    anchor_down_ = w.down(m);
    raise(raised);
}

// What an update event loads and switches, at the anchor.
void Timer::update_event() {
    apply_preloads();
    if (walk().mode() == CountMode::down) anchor_count_ = arr_;  // the underflow reloads the new ARR
    if (is(kCr1, kOpm)) regs().clear_bits(kCr1, kCen.mask());    // one-pulse mode stops at the update
    if (instance_.advanced && is(kBdtr, kAoe)) regs().set_bits(kBdtr, kMoe.mask());  // automatic output enable
}

void Timer::advance(Picoseconds t) {
    for (;;) {
        if (!counting()) {
            if (t > anchor_t_) restart_at(t);
            return;
        }
        const std::uint64_t m = ticks_at(t);
        if (m == 0) return;
        const CounterWalk w = walk();
        const auto u = next_update_tick(w);
        if (!u || *u > m || !update_changes_state()) {
            segment(m, w);
            return;
        }
        segment(*u, w);
        update_event();
    }
}

void Timer::raise(std::uint32_t sr_bits) {
    if (sr_bits) regs().set_bits(kSr, sr_bits);
    update_irq();
}

void Timer::update_irq() {
    const std::uint32_t on = reg(kSr) & reg(kDier);  // DIER's interrupt enables sit at their flags' positions
    const bool levels[4] = {(on & kUif.mask()) != 0, (on & mask_of(kCcif)) != 0,
                            (on & (kTif.mask() | kComif.mask())) != 0, (on & kBif.mask()) != 0};
    const unsigned lines[4] = {instance_.irq_up, instance_.irq_cc, instance_.irq_trg_com, instance_.irq_brk};
    // Sources that share an input (all of TIM3's) assert it together: bit i stands for the input of
    // source i when i is the first source on it.
    std::uint8_t asserted = 0;
    for (unsigned i = 0; i < 4; ++i) {
        unsigned first = 0;
        while (lines[first] != lines[i]) ++first;
        if (levels[i]) asserted |= static_cast<std::uint8_t>(1u << first);
    }
    const std::uint8_t changed = asserted ^ irq_asserted_;
    for (unsigned i = 0; i < 4; ++i)
        if (changed & (1u << i)) ctx_.irq.set_irq_level(lines[i], (asserted >> i) & 1u);
    irq_asserted_ = asserted;
}

std::uint32_t Timer::dma_enabled() const {
    const std::uint32_t dier = reg(kDier);
    std::uint32_t on = kUde.get(dier);
    for (unsigned i = 0; i < 4; ++i) on |= kCcde[i].get(dier) << (1 + i);
    for (unsigned k = 0; k < kDmaRequests; ++k)
        if (!dma_lines_[k]) on &= ~(1u << k);
    return on;
}

void Timer::request_dma(std::uint32_t requests) {
    for (unsigned k = 0; k < kDmaRequests; ++k)
        if ((requests >> k) & 1u) dma_lines_[k](true);
}

void Timer::pulse_trigger(Trigger trigger, Picoseconds at) {
    if (const auto& f = listeners_[static_cast<unsigned>(trigger)]) f(at);
    if (trigger == Trigger::trgo) notify_slaves(true, at);
}

void Timer::fire(Picoseconds at) {
    if (hook_) hook_(at);
    // Which listened triggers fall on this tick, from the state before it is accounted.
    std::array<bool, kTriggers> due{};
    if (counting()) {
        const CounterWalk w = walk();
        for (unsigned k = 0; k < kTriggers; ++k)
            if (wants(static_cast<Trigger>(k)))
                if (const auto m = next_trigger(static_cast<Trigger>(k), w)) due[k] = tick_time(*m) == at;
    }
    // The DMA requests that fall on this tick: the update event and the compare events.
    std::uint32_t dma_due = 0;
    if (const std::uint32_t enabled = dma_enabled(); enabled && counting()) {
        const CounterWalk w = walk();
        if (const auto m = next_update_tick(w); m && (enabled & 1u) && tick_time(*m) == at) dma_due |= 1u;
        for (unsigned i = 0; i < 4; ++i)
            if (const auto m = next_flag_match(i, w); m && (enabled & (2u << i)) && tick_time(*m) == at)
                dma_due |= 2u << i;
    }
    const bool trgo_before = !slaves_.empty() && trgo_level(at > 0 ? at - 1 : at);
    advance(at);
    for (unsigned k = 0; k < kTriggers; ++k)
        if (due[k]) pulse_trigger(static_cast<Trigger>(k), at);
    request_dma(dma_due);
    // A level on TRGO that falls (OCxREF) tells the gated slaves, too.
    if (!slaves_.empty() && !due[0] && trgo_before != trgo_level(at)) notify_slaves(false, at);
    reschedule();
    outputs_changed();
}

void Timer::reschedule() {
    event_.cancel();
    if (!counting()) return;
    const CounterWalk w = walk();
    const std::uint32_t sr = reg(kSr), dier = reg(kDier);
    std::optional<std::uint64_t> next;
    const auto consider = [&next](std::optional<std::uint64_t> m) {
        if (m && (!next || *m < *next)) next = m;
    };
    if (update_changes_state() || ((dier & kUie.mask()) && !(sr & kUif.mask()))) consider(next_update_tick(w));
    for (unsigned i = 0; i < 4; ++i) {
        const std::uint32_t bit = kCcif[i].mask();  // CCxIE sits at CCxIF's position
        if ((dier & bit) && !(sr & bit)) consider(next_flag_match(i, w));
    }
    for (unsigned k = 0; k < kTriggers; ++k)
        if (wants(static_cast<Trigger>(k))) consider(next_trigger(static_cast<Trigger>(k), w));
    if (const std::uint32_t mms = kMms.get(reg(kCr2)); !slaves_.empty() && mms >= kMmsOc1Ref)
        consider(next_ref_change(mms - kMmsOc1Ref, 0, w));
    if (const std::uint32_t enabled = dma_enabled()) {
        if (enabled & 1u) consider(next_update_tick(w));
        for (unsigned i = 0; i < 4; ++i)
            if (enabled & (2u << i)) consider(next_flag_match(i, w));
    }
    if (next) event_.schedule_at(tick_time(*next), [this, t = tick_time(*next)] { fire(t); });
}

void Timer::sync(Picoseconds now) {
    while (event_.pending() && event_.at() <= now) {
        const Picoseconds at = event_.at();
        event_.cancel();
        fire(at);
    }
    advance(now);
}

Picoseconds Timer::reload_period() const {
    return cycles_to_ps((std::uint64_t{active_reload()} + 1) * (std::uint64_t{active_prescaler()} + 1), hz_);
}

void Timer::clock_changed(std::uint32_t hz) {
    if (hz == hz_) return;
    const Picoseconds now = ctx_.scheduler.now();
    if (hook_) hook_(now);
    sync(now);
    hz_ = hz;
    restart_at(now);
    reschedule();
    outputs_changed();
}

void Timer::listen(Trigger trigger, std::function<void(Picoseconds)> f) {
    sync(ctx_.scheduler.now());
    listeners_[static_cast<unsigned>(trigger)] = std::move(f);
    reschedule();
}

std::uint32_t Timer::read(std::uint32_t offset, unsigned size) {
    // The master's events up to now first: they may tick or reset this counter.
    if (master_ && clock_enabled()) master_->sync(ctx_.scheduler.now());
    // Flags raised by the counter since the last access are taken in before the value is read.
    if (clock_enabled() && (offset & ~3u) == kSr.offset) sync(ctx_.scheduler.now());
    return RegisterPeripheral::read(offset, size);
}

// A CCRx write while the channel's preload is on (OCxPE) goes to the preload register only: the
// active value, which the outputs and the flags follow, changes at the next update event. When
// the write leaves unchanged whether that update loads anything, and no event of the timer is
// due by now, it changes nothing the counter's accounting depends on up to now, so the accounting
// can stay behind: brought up to date later, it reaches the same state, since tick times are
// counted from the origin whichever steps the accounting takes.
bool Timer::only_preload_changes(std::uint32_t offset, std::uint32_t value, unsigned size) const {
    const std::uint32_t at = offset & ~3u;
    if (at < kCcr[0].offset || at > kCcr[3].offset) return false;
    const unsigned i = (at - kCcr[0].offset) / 4;
    const RegisterSpec* decl = regs().find(at);
    if (!decl || !kOcpe[i].get(reg(ccmr_of(i)))) return false;
    if (event_.pending() && event_.at() <= ctx_.scheduler.now()) return false;
    const std::uint32_t after = effect_of_write(*decl, offset, value, size).after;
    const bool before_pending = regs().stored(*decl) != ccr_[i], after_pending = after != ccr_[i];
    if (before_pending != after_pending && !preload_pending_besides(i)) return false;
    return !reset_held();
}

void Timer::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (!clock_enabled()) return;  // the write is lost, as on the chip
    if (only_preload_changes(offset, value, size)) {
        RegisterPeripheral::write(offset, value, size);
        return;
    }
    const Picoseconds now = ctx_.scheduler.now();
    if (master_) master_->sync(now);
    if (hook_) hook_(now);
    sync(now);
    // A write may move OCxREF, which gated slaves follow when it is TRGO.
    const bool ref_trgo = !slaves_.empty() && kMms.get(reg(kCr2)) >= kMmsOc1Ref;
    const bool trgo_before = ref_trgo && trgo_level(now);
    // A new output compare mode starts from the reference as it stands: frozen and the modes that
    // act on matches keep that level.
    if ((offset & ~3u) == kCcmr[0].offset || (offset & ~3u) == kCcmr[1].offset) {
        const CounterWalk w = walk();
        for (unsigned i = 0; i < 4; ++i) ref_[i] = ref_level(i, 0, w);
    }
    RegisterPeripheral::write(offset, value, size);
    update_irq();
    reschedule();
    if (ref_trgo && kMms.get(reg(kCr2)) >= kMmsOc1Ref && trgo_level(now) != trgo_before)
        notify_slaves(!trgo_before, now);
    outputs_changed();
}

void Timer::generate(std::uint32_t egr, Picoseconds now) {
    const std::uint32_t cr1 = reg(kCr1);
    std::uint32_t raised = 0;
    if (kUg.get(egr)) {
        // UG re-initialises the counter and the prescaler and, unless UDIS, is an update event.
        restart_at(now);
        external_edges_ = 0;
        if (!kUdis.get(cr1)) {
            repetitions_left_ = std::uint64_t{reg(kRcr)} + 1;
            rcr_written_ = false;
            apply_preloads();
            if (instance_.advanced && is(kBdtr, kAoe)) regs().set_bits(kBdtr, kMoe.mask());
            if (!kUrs.get(cr1)) raised |= kUif.mask();
        }
        const bool down = !kCms.get(cr1) && kDir.get(cr1);
        anchor_count_ = down ? arr_ : 0;
        anchor_down_ = down;
        const std::uint32_t mms = kMms.get(reg(kCr2));
        if (mms == kMmsReset || (mms == kMmsUpdate && !kUdis.get(cr1))) pulse_trigger(Trigger::trgo, now);
    }
    for (unsigned i = 0; i < 4; ++i) {
        if (!kCcg[i].get(egr)) continue;
        raised |= kCcif[i].mask();
        pulse_trigger(compare_trigger(i), now);
        if (i == 0 && kMms.get(reg(kCr2)) == kMmsCompare) pulse_trigger(Trigger::trgo, now);
    }
    // UG (an update event unless UDIS) and CCxG ask for the DMA as the events they stand for do.
    std::uint32_t dma = 0;
    for (unsigned i = 0; i < 4; ++i) dma |= kCcg[i].get(egr) << (1 + i);
    if (kUg.get(egr) && !kUdis.get(cr1)) dma |= 1u;
    request_dma(dma & dma_enabled());
    if (kTg.get(egr)) raised |= kTif.mask();
    if (instance_.advanced) {
        if (kComg.get(egr)) raised |= kComif.mask();
        if (kBg.get(egr)) {
            // A break: the outputs go to their idle or off state at once.
            regs().clear_bits(kBdtr, kMoe.mask());
            raised |= kBif.mask();
        }
    }
    raise(raised);
}

void Timer::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t written) {
    const Picoseconds now = ctx_.scheduler.now();
    const std::uint32_t cr1 = reg(kCr1);
    const std::uint32_t at = decl.offset;
    if (at == kCr1.offset) {
        if (kArpe.get(e.before) && !kArpe.get(e.after)) arr_ = reg(kArr);
        // A write that stops the counter may change CMS with it: the new mode applies to a stopped counter.
        if (kCms.get(e.before) != kCms.get(e.after) && kCen.get(e.before) && kCen.get(e.after))
            report(Diagnostic::Kind::FirmwareError, kCr1, kCms,
                   "CR1.CMS changed while the counter runs (CEN = 1); the chip does not allow switching between "
                   "edge- and centre-aligned counting then: clear CEN first");
        if (!kCms.get(e.after)) {
            anchor_down_ = kDir.get(e.after);
        } else if (!kCms.get(e.before)) {
            anchor_down_ = false;  // centre-aligned counting starts upwards
        }
        if (kCen.get(e.after) && !kCen.get(e.before) && kMms.get(reg(kCr2)) == kMmsEnable)
            pulse_trigger(Trigger::trgo, now);
        if (!kCen.get(e.after) && kCen.get(e.before) && kMms.get(reg(kCr2)) == kMmsEnable) notify_slaves(false, now);
    } else if (at == kDier.offset) {
        // A CCxDE whose channel has no DMA request on this timer asks for nothing.
        const std::uint32_t rising = e.after & ~e.before;
        for (unsigned i = 0; i < 4; ++i)
            if (kCcde[i].get(rising) && !dma_lines_[1 + i])
                report(Diagnostic::Kind::FirmwareError, "DIER.CC" + std::to_string(i + 1) + "DE",
                       std::string(name()) + " has no DMA request for channel " + std::to_string(i + 1) +
                           " (the chip's request table gives it none): CC" + std::to_string(i + 1) +
                           "DE has no effect; use another channel or timer");
    } else if (at == kCnt.offset) {
        // The counter takes the value; the prescaler runs on, so the next tick comes where it
        // would have: the anchor is the last tick up to now.
        anchor_count_ = e.after & 0xFFFF;
    } else if (at == kArr.offset) {
        if (!kArpe.get(cr1)) arr_ = e.after;
    } else if (at == kRcr.offset) {
        rcr_written_ = true;
    } else if (at == kSmcr.offset) {
        check_slave_mode(e.after);
        sample_inputs();
        relink();
        gate_open_ = kSms.get(e.after) != kSmsGated || gate_level(now);
        if (kSms.get(e.before) != kSmsExternalClock) external_edges_ = 0;
    } else if (at == kEgr.offset) {
        regs().set(decl, 0);  // event bits act once
        generate(written, now);
    } else if (at == kCcmr[0].offset || at == kCcmr[1].offset) {
        const unsigned first = at == kCcmr[0].offset ? 0 : 2;
        std::uint32_t kept = e.after;
        for (unsigned i = first; i < first + 2; ++i) kept = check_capture_config(i, e.before, kept);
        regs().set(decl, kept);
        for (unsigned i = first; i < first + 2; ++i)
            if (!kOcpe[i].get(kept)) ccr_[i] = static_cast<std::uint16_t>(reg(kCcr[i]));
        sample_inputs();
        relink();
    } else if (at == kCcer.offset) {
        for (unsigned i = 0; i < 4; ++i)
            if (!kCce[i].get(e.after)) captures_[i] = 0;  // clearing CCxE resets the capture prescaler
    } else if (at >= kCcr[0].offset && at <= kCcr[3].offset) {
        const unsigned i = (at - kCcr[0].offset) / 4;
        if (!output_channel(i)) {
            regs().set(decl, e.before);
            report(Diagnostic::Kind::FirmwareError, std::string(decl.name),
                   std::string(decl.name) + " written while channel " + std::to_string(i + 1) +
                       " captures (CCxS != 0): the register is read-only then and keeps the captured value");
            return;
        }
        if (!kOcpe[i].get(reg(ccmr_of(i)))) ccr_[i] = static_cast<std::uint16_t>(e.after);
        if (compare_observer_) compare_observer_(i + 1, static_cast<std::uint16_t>(e.after), now);
    }
}

// Reading a captured value clears its flag.
std::uint32_t Timer::on_read(const RegisterSpec& decl, std::uint32_t value) {
    if (decl.offset >= kCcr[0].offset && decl.offset <= kCcr[3].offset) {
        const unsigned i = (decl.offset - kCcr[0].offset) / 4;
        if (!output_channel(i)) {
            regs().clear_bits(kSr, kCcif[i].mask());
            update_irq();
        }
    }
    return value;
}

std::uint32_t Timer::on_peek(const RegisterSpec& decl, std::uint32_t stored) const {
    const Picoseconds now = ctx_.scheduler.now();
    if (decl.offset == kCnt.offset) return counter_at(now);
    if (decl.offset == kSr.offset) {
        const std::uint64_t m = ticks_at(now);
        return m ? stored | flags_raised(m, walk()) : stored;
    }
    if (decl.offset == kCr1.offset && kCms.get(stored))  // DIR shows the direction centre-aligned
        return kDir.put(stored, counting() ? walk().down(ticks_at(now)) : anchor_down_);
    return stored;
}

bool Timer::read_is_stable(std::uint32_t offset) const {
    const std::uint32_t at = offset & ~3u;
    if (!counting()) return true;
    if (at == kCnt.offset) return false;
    if (at == kCr1.offset) return !kCms.get(reg(kCr1));
    if (at != kSr.offset) return true;
    // SR is stable once every flag the counter can still raise is set.
    const CounterWalk w = walk();
    const std::uint32_t sr = reg(kSr);
    if (!is(kCr1, kUdis) && !(sr & kUif.mask())) return false;
    for (unsigned i = 0; i < 4; ++i)
        if (!(sr & kCcif[i].mask()) && next_flag_match(i, w)) return false;
    return true;
}

void Timer::on_reset() {
    event_.forget();
    hz_ = clock_of(ctx_.clocks.get());
    restart_at(ctx_.scheduler.now());
    anchor_count_ = 0;
    anchor_down_ = false;
    psc_ = 0;
    arr_ = 0xFFFF;
    repetitions_left_ = 1;
    rcr_written_ = false;
    ccr_ = {};
    ref_ = {};
    for (EventSlot& f : filter_) f.forget();
    filtered_ = {};
    captures_ = {};
    gate_open_ = true;
    external_edges_ = 0;
    // SMCR is 0 again: this timer follows no master. The master is left as it is: at a reset of
    // the chip its events are gone already, and it resets too.
    if (master_) std::erase(master_->slaves_, this);
    master_ = nullptr;
    const unsigned lines[4] = {instance_.irq_up, instance_.irq_cc, instance_.irq_trg_com, instance_.irq_brk};
    for (unsigned i = 0; i < 4; ++i)
        if (irq_asserted_ & (1u << i)) ctx_.irq.set_irq_level(lines[i], false);
    irq_asserted_ = 0;
    outputs_changed();
}

}  // namespace lumidrift::sim
