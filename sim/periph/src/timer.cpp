#include "lumidrift/sim/periph/timer.hpp"

#include "bits.hpp"

namespace lumidrift::sim {

using detail::bit;
using detail::field;

namespace {

constexpr std::uint32_t kCr1 = 0x00, kSr = 0x10, kEgr = 0x14, kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24,
                        kPsc = 0x28, kArr = 0x2C, kRcr = 0x30, kCcr1 = 0x34, kBdtr = 0x44;
constexpr std::uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kArpe = 1u << 7;
constexpr std::uint32_t kUif = 1u << 0, kUg = 1u << 0, kMoe = 1u << 15;
constexpr std::uint32_t kModulo = 0x10000;

std::vector<Field> ccmr_fields(unsigned first) {
    static constexpr std::string_view kNames[4][5] = {
        {"CC1S", "OC1FE", "OC1PE", "OC1M", "OC1CE"},
        {"CC2S", "OC2FE", "OC2PE", "OC2M", "OC2CE"},
        {"CC3S", "OC3FE", "OC3PE", "OC3M", "OC3CE"},
        {"CC4S", "OC4FE", "OC4PE", "OC4M", "OC4CE"},
    };
    std::vector<Field> f;
    for (unsigned i = 0; i < 2; ++i) {
        const auto& n = kNames[first + i];
        const unsigned b = 8 * i;
        f.push_back({n[0], b + 0, 2, Access::rw, false});
        f.push_back({n[1], b + 2, 1, Access::rw, false});
        f.push_back({n[2], b + 3, 1, Access::rw});
        f.push_back({n[3], b + 4, 3, Access::rw});
        f.push_back({n[4], b + 7, 1, Access::rw, false});
    }
    return f;
}

std::vector<RegisterSpec> specs(bool adv) {
    using A = Access;
    std::vector<RegisterSpec> s;
    s.push_back({"CR1",
                 kCr1,
                 0,
                 A::rw,
                 {{"CEN", 0, 1, A::rw},
                  {"UDIS", 1, 1, A::rw},
                  {"URS", 2, 1, A::rw},
                  {"OPM", 3, 1, A::rw},
                  {"DIR", 4, 1, A::rw, false},
                  {"CMS", 5, 2, A::rw, false},
                  {"ARPE", 7, 1, A::rw},
                  {"CKD", 8, 2, A::rw, false}}});
    RegisterSpec cr2{"CR2",
                     0x04,
                     0,
                     A::rw,
                     {{"CCDS", 3, 1, A::rw, false}, {"MMS", 4, 3, A::rw, false}, {"TI1S", 7, 1, A::rw, false}}};
    if (adv) {
        cr2.fields.push_back({"CCPC", 0, 1, A::rw, false});
        cr2.fields.push_back({"CCUS", 2, 1, A::rw, false});
        cr2.fields.push_back({"OIS", 8, 7, A::rw, false});
    }
    s.push_back(cr2);
    s.push_back({"SMCR",
                 0x08,
                 0,
                 A::rw,
                 {{"SMS", 0, 3, A::rw, false},
                  {"TS", 4, 3, A::rw, false},
                  {"MSM", 7, 1, A::rw, false},
                  {"ETF", 8, 4, A::rw, false},
                  {"ETPS", 12, 2, A::rw, false},
                  {"ECE", 14, 1, A::rw, false},
                  {"ETP", 15, 1, A::rw, false}}});
    RegisterSpec dier{"DIER",
                      0x0C,
                      0,
                      A::rw,
                      {{"UIE", 0, 1, A::rw, false},
                       {"CCIE", 1, 4, A::rw, false},
                       {"TIE", 6, 1, A::rw, false},
                       {"UDE", 8, 1, A::rw, false},
                       {"CCDE", 9, 4, A::rw, false},
                       {"TDE", 14, 1, A::rw, false}}};
    RegisterSpec sr{"SR",
                    kSr,
                    0,
                    A::rw,
                    {{"UIF", 0, 1, A::rc_w0},
                     {"CCIF", 1, 4, A::rc_w0, false},
                     {"TIF", 6, 1, A::rc_w0, false},
                     {"CCOF", 9, 4, A::rc_w0, false}}};
    RegisterSpec egr{
        "EGR", kEgr, 0, A::rw, {{"UG", 0, 1, A::wo}, {"CCG", 1, 4, A::wo, false}, {"TG", 6, 1, A::wo, false}}};
    RegisterSpec ccer{"CCER", kCcer, 0, A::rw, {}};
    for (unsigned ch = 0; ch < 4; ++ch) {
        static constexpr std::string_view kE[4] = {"CC1E", "CC2E", "CC3E", "CC4E"};
        static constexpr std::string_view kP[4] = {"CC1P", "CC2P", "CC3P", "CC4P"};
        static constexpr std::string_view kNe[3] = {"CC1NE", "CC2NE", "CC3NE"};
        static constexpr std::string_view kNp[3] = {"CC1NP", "CC2NP", "CC3NP"};
        ccer.fields.push_back({kE[ch], 4 * ch, 1, A::rw});
        ccer.fields.push_back({kP[ch], 4 * ch + 1, 1, A::rw});
        if (adv && ch < 3) {
            ccer.fields.push_back({kNe[ch], 4 * ch + 2, 1, A::rw, false});
            ccer.fields.push_back({kNp[ch], 4 * ch + 3, 1, A::rw, false});
        }
    }
    if (adv) {
        dier.fields.push_back({"COMIE", 5, 1, A::rw, false});
        dier.fields.push_back({"BIE", 7, 1, A::rw, false});
        dier.fields.push_back({"COMDE", 13, 1, A::rw, false});
        sr.fields.push_back({"COMIF", 5, 1, A::rc_w0, false});
        sr.fields.push_back({"BIF", 7, 1, A::rc_w0, false});
        egr.fields.push_back({"COMG", 5, 1, A::wo, false});
        egr.fields.push_back({"BG", 7, 1, A::wo, false});
    }
    s.push_back(dier);
    s.push_back(sr);
    s.push_back(egr);
    s.push_back({"CCMR1", kCcmr1, 0, A::rw, ccmr_fields(0)});
    s.push_back({"CCMR2", kCcmr2, 0, A::rw, ccmr_fields(2)});
    s.push_back(ccer);
    s.push_back({"CNT", kCnt, 0, A::rw, {}, 0xFFFF});
    s.push_back({"PSC", kPsc, 0, A::rw, {}, 0xFFFF});
    s.push_back({"ARR", kArr, 0xFFFF, A::rw, {}, 0xFFFF});
    if (adv) s.push_back({"RCR", kRcr, 0, A::rw, {}, 0xFF});
    s.push_back({"CCR1", kCcr1, 0, A::rw, {}, 0xFFFF});
    s.push_back({"CCR2", kCcr1 + 4, 0, A::rw, {}, 0xFFFF});
    s.push_back({"CCR3", kCcr1 + 8, 0, A::rw, {}, 0xFFFF});
    s.push_back({"CCR4", kCcr1 + 12, 0, A::rw, {}, 0xFFFF});
    if (adv)
        s.push_back({"BDTR",
                     kBdtr,
                     0,
                     A::rw,
                     {{"DTG", 0, 8, A::rw, false},
                      {"LOCK", 8, 2, A::rw, false},
                      {"OSSI", 10, 1, A::rw, false},
                      {"OSSR", 11, 1, A::rw, false},
                      {"BKE", 12, 1, A::rw, false},
                      {"BKP", 13, 1, A::rw},  // no effect while the break input is off (BKE)
                      {"AOE", 14, 1, A::rw, false},
                      {"MOE", 15, 1, A::rw}}});
    s.push_back({"DCR", 0x48, 0, A::rw, {{"DBA", 0, 5, A::rw, false}, {"DBL", 8, 5, A::rw, false}}});
    s.push_back({"DMAR", 0x4C, 0, A::rw, {{"DMAB", 0, 16, A::rw, false}}});
    return s;
}

}  // namespace

Timer::Timer(Instance instance, PeripheralContext ctx)
    : RegisterPeripheral(instance.name, instance.base, 0x400, specs(instance.advanced), ctx),
      instance_(std::move(instance)),
      outputs_{Output{this, 1}, Output{this, 2}, Output{this, 3}, Output{this, 4}},
      update_(ctx.scheduler),
      hz_(clock_of(ctx.clocks.get())) {
    cr1_ = regs().find(kCr1);
    sr_ = regs().find(kSr);
    ccmr1_ = regs().find(kCcmr1);
    ccmr2_ = regs().find(kCcmr2);
    ccer_ = regs().find(kCcer);
    psc_reg_ = regs().find(kPsc);
    arr_reg_ = regs().find(kArr);
    rcr_reg_ = regs().find(kRcr);  // TIM1 only
    bdtr_ = regs().find(kBdtr);    // TIM1 only
    for (unsigned ch = 0; ch < 4; ++ch) ccr_reg_[ch] = regs().find(kCcr1 + 4 * ch);
    ctx.clocks.subscribe([this](const Clocks&, const Clocks& after) { clock_changed(clock_of(after)); });
}

// --- counter arithmetic -----------------------------------------------------------------------

bool Timer::counting() const { return (reg(cr1_) & kCen) && arr_ != 0 && hz_ != 0; }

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
    if (!counting() || (reg(cr1_) & kUdis)) return std::nullopt;
    return tick_time(first_overflow() + (repetitions_left_ - 1) * (std::uint64_t{arr_} + 1));
}

bool Timer::update_pending_by(Picoseconds t) const {
    if (!counting() || (reg(cr1_) & kUdis)) return false;
    return overflows_in(ticks_at(t)) >= repetitions_left_;
}

// --- outputs ----------------------------------------------------------------------------------

unsigned Timer::oc_mode(unsigned channel) const {
    const std::uint32_t ccmr = reg(channel <= 2 ? ccmr1_ : ccmr2_);
    const unsigned b = 8 * ((channel - 1) % 2);
    if (field(ccmr, b, 2) != 0) return 0;  // channel configured as input
    return field(ccmr, b + 4, 3);
}

bool Timer::output_enabled(unsigned channel) const {
    if (!bit(reg(ccer_), 4 * (channel - 1))) return false;
    return !instance_.advanced || (reg(bdtr_) & kMoe);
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
    const bool polarity_low = bit(reg(ccer_), 4 * (channel - 1) + 1);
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
    if (overflows && !(reg(cr1_) & kUdis)) {
        if (overflows >= repetitions_left_) {
            const std::uint64_t period = std::uint64_t{reg(rcr_reg_)} + 1;
            const std::uint64_t after_first = overflows - repetitions_left_;
            repetitions_left_ = period - after_first % period;
            rcr_written_ = false;
            regs().set_bits("SR", kUif);
            apply_preloads();
        } else {
            repetitions_left_ -= overflows;
        }
    }
    anchor_t_ = at;
    anchor_count_ = count;
}

void Timer::apply_preloads() {
    psc_ = reg(psc_reg_);
    arr_ = reg(arr_reg_);
    for (unsigned ch = 0; ch < 4; ++ch) ccr_[ch] = static_cast<std::uint16_t>(reg(ccr_reg_[ch]));
}

bool Timer::preload_pending() const {
    if (psc_ != reg(psc_reg_) || arr_ != reg(arr_reg_) || rcr_written_) return true;
    for (unsigned ch = 0; ch < 4; ++ch)
        if (ccr_[ch] != reg(ccr_reg_[ch])) return true;
    return false;
}

void Timer::fire_update(Picoseconds at) {
    if (hook_) hook_(at);
    advance(at);
    if (reg(cr1_) & kOpm) regs().clear_bits("CR1", kCen);  // one-pulse mode stops at the update
    reschedule();
}

void Timer::reschedule() {
    update_.cancel();
    const bool opm = reg(cr1_) & kOpm;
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
    const std::uint32_t cr1 = reg(cr1_);
    switch (decl.offset) {
        case kCr1:
            if ((e.before & kArpe) && !(e.after & kArpe)) arr_ = reg(arr_reg_);
            break;
        case kCnt:
            anchor_count_ = e.after & 0xFFFF;
            anchor_t_ = now;
            break;
        case kArr:
            if (!(cr1 & kArpe)) arr_ = e.after;
            break;
        case kRcr:
            rcr_written_ = true;
            break;
        case kEgr:
            regs().set(decl, 0);  // event bits act once
            if (written & kUg) {
                // UG re-initialises the counter and the prescaler and, unless UDIS, is an update event.
                anchor_count_ = 0;
                anchor_t_ = now;
                if (!(cr1 & kUdis)) {
                    apply_preloads();
                    repetitions_left_ = std::uint64_t{reg(rcr_reg_)} + 1;
                    rcr_written_ = false;
                    if (!(cr1 & kUrs)) regs().set_bits("SR", kUif);
                }
            }
            break;
        case kCcmr1:
        case kCcmr2: {
            const unsigned first = decl.offset == kCcmr1 ? 1 : 3;
            for (unsigned i = 0; i < 2; ++i) {
                const unsigned ch = first + i, b = 8 * i;
                if (!bit(e.after, b + 3)) ccr_[ch - 1] = static_cast<std::uint16_t>(reg(ccr_reg_[ch - 1]));
                const unsigned mode = field(e.after, b + 4, 3);
                if (mode != field(e.before, b + 4, 3) && mode >= 1 && mode <= 3)
                    report(Diagnostic::Kind::NotModelled,
                           "CCMR: OC" + std::to_string(ch) + "M = " + std::to_string(mode) +
                               " (active/inactive/toggle on match) is not modelled; the reference stays low");
            }
            break;
        }
        default:
            if (decl.offset >= kCcr1 && decl.offset < kCcr1 + 16) {
                const unsigned ch = (decl.offset - kCcr1) / 4 + 1;
                const std::uint32_t ccmr = reg(ch <= 2 ? ccmr1_ : ccmr2_);
                if (!bit(ccmr, 8 * ((ch - 1) % 2) + 3)) ccr_[ch - 1] = static_cast<std::uint16_t>(e.after);
                if (compare_observer_) compare_observer_(ch, static_cast<std::uint16_t>(e.after), now);
            }
            break;
    }
}

std::uint32_t Timer::on_read(const RegisterSpec& decl, std::uint32_t value) {
    const Picoseconds now = ctx_.scheduler.now();
    if (decl.offset == kCnt) return counter_at(now);
    if (decl.offset == kSr) {
        sync(now);
        return read_value(decl, regs().stored(decl));
    }
    return value;
}

bool Timer::read_is_stable(std::uint32_t offset) const {
    const std::uint32_t at = offset & ~3u;
    if (at == kCnt) return !counting();
    if (at == kSr) return !counting() || (reg(cr1_) & kUdis) || (reg(sr_) & kUif);
    return true;
}

std::vector<std::pair<std::string, std::uint32_t>> Timer::snapshot() const {
    auto out = RegisterPeripheral::snapshot();
    const Picoseconds now = ctx_.scheduler.now();
    for (auto& [name, value] : out) {
        if (name == "CNT") value = counter_at(now);
        if (name == "SR" && update_pending_by(now)) value |= kUif;
    }
    return out;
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
