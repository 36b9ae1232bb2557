// The channels' reference signals and how TIM1's and TIM3's output stages drive the pins from them.
#include "lumidrift/sim/periph/timer.hpp"
#include "timer_counter.hpp"
#include "timer_registers.hpp"

namespace lumidrift::sim {

using namespace tim;

namespace {

// CCMRx.OCxM
enum OcMode : unsigned {
    kFrozen = 0,
    kActiveOnMatch = 1,
    kInactiveOnMatch = 2,
    kToggle = 3,
    kForceInactive = 4,
    kForceActive = 5,
    kPwm1 = 6,
    kPwm2 = 7,
};

}  // namespace

bool Timer::output_channel(unsigned index) const { return kCcs[index].get(reg(ccmr_of(index))) == 0; }

unsigned Timer::oc_mode(unsigned index) const {
    // A channel configured as input keeps its reference where it was.
    return output_channel(index) ? kOcm[index].get(reg(ccmr_of(index))) : kFrozen;
}

bool Timer::holds_level(unsigned mode) { return mode <= kToggle; }

bool Timer::ref_level(unsigned index, std::uint64_t m, const CounterWalk& w) const {
    const std::uint32_t ccr = ccr_[index];
    switch (oc_mode(index)) {
        case kActiveOnMatch:
            return ref_[index] || w.matches(m, ccr, true, true) != 0;
        case kInactiveOnMatch:
            return ref_[index] && w.matches(m, ccr, true, true) == 0;
        case kToggle:
            return ref_[index] != ((w.matches(m, ccr, true, true) & 1u) != 0);
        case kForceInactive:
            return false;
        case kForceActive:
            return true;
        case kPwm1:
            return w.pwm1(m, ccr);
        case kPwm2:
            return !w.pwm1(m, ccr);
        default:
            return ref_[index];  // frozen: the comparison has no effect
    }
}

std::optional<std::uint64_t> Timer::next_ref_change(unsigned index, std::uint64_t m, const CounterWalk& w) const {
    const std::uint32_t ccr = ccr_[index];
    switch (oc_mode(index)) {
        case kActiveOnMatch:
            if (ref_level(index, m, w)) return std::nullopt;
            return w.next_match(m, ccr, true, true);
        case kInactiveOnMatch:
            if (!ref_level(index, m, w)) return std::nullopt;
            return w.next_match(m, ccr, true, true);
        case kToggle:
            return w.next_match(m, ccr, true, true);
        case kPwm1:
        case kPwm2:
            return w.next_pwm_change(m, ccr);
        default:
            return std::nullopt;
    }
}

// The output control of the chip's reference manual: TIM3 gates each output with CCxE; TIM1 has
// the complementary outputs, the main output enable and the off and idle states.
Timer::Drive Timer::drive(unsigned index, bool complementary) const {
    constexpr Drive kNotDriven{false, false, false};
    if (!output_channel(index)) return kNotDriven;
    const std::uint32_t ccer = reg(kCcer);
    const bool e = kCce[index].get(ccer), p = kCcp[index].get(ccer);
    if (!instance_.advanced) return !complementary && e ? Drive{true, p} : kNotDriven;
    const bool has_n = index < kCcne.size();
    if (complementary && !has_n) return kNotDriven;
    const bool ne = has_n && kCcne[index].get(ccer), np = has_n && kCcnp[index].get(ccer);
    if (!e && !ne) return kNotDriven;
    const std::uint32_t bdtr = reg(kBdtr);
    if (!kMoe.get(bdtr)) {
        // Main output off: disabled, or (OSSI) driven at the idle levels OISx/OISxN.
        if (!kOssi.get(bdtr)) return kNotDriven;
        const std::uint32_t cr2 = reg(kCr2);
        return {false, complementary ? kOisn[index].get(cr2) != 0 : kOis[index].get(cr2) != 0};
    }
    // Main output on: an enabled output follows the reference, the complementary one inverted when
    // both are on; a disabled one is off, or (OSSR) driven at its inactive level.
    const bool ossr = kOssr.get(bdtr);
    if (!complementary) return e ? Drive{true, p} : (ossr ? Drive{false, p} : kNotDriven);
    return ne ? Drive{true, e ? !np : np} : (ossr ? Drive{false, np} : kNotDriven);
}

bool Timer::pin_level(unsigned index, bool complementary, Picoseconds t) const {
    const Drive d = drive(index, complementary);
    if (!d.follows) return d.level;
    return ref_level(index, ticks_at(t), walk()) != d.level;
}

std::optional<Picoseconds> Timer::next_pin_change(unsigned index, bool complementary, Picoseconds t) const {
    if (!counting() || !drive(index, complementary).follows) return std::nullopt;
    const auto m = next_ref_change(index, ticks_at(t), walk());
    return m ? std::optional<Picoseconds>{tick_time(*m)} : std::nullopt;
}

void Timer::pin_changes(unsigned index, bool complementary, Picoseconds from, Picoseconds until,
                        std::vector<Picoseconds>& out) const {
    if (!counting() || !drive(index, complementary).follows) return;
    // From one change to the next in ticks. Most timer clocks give a whole number of picoseconds per tick.
    const std::uint64_t per_tick = whole_ps_per_tick();
    const CounterWalk w = walk();
    std::uint64_t m = ticks_at(from);
    while (const auto next = next_ref_change(index, m, w)) {
        m = *next;
        const Picoseconds t = per_tick ? anchor_t_ + m * per_tick : tick_time(m);
        if (t >= until) return;
        out.push_back(t);
    }
}

std::optional<PeriodicWave> Timer::pin_wave(unsigned index, bool complementary, Picoseconds from) const {
    if (!counting()) return std::nullopt;
    const Drive d = drive(index, complementary);
    const unsigned mode = oc_mode(index);
    if (!d.follows || (mode != kPwm1 && mode != kPwm2)) return std::nullopt;
    const std::uint64_t per_tick = whole_ps_per_tick();
    const CounterWalk w = walk();
    const std::uint64_t m = ticks_at(from);
    if (!per_tick || !w.past_wrap(m)) return std::nullopt;
    // Past the wrap a PWM reference changes twice a period (or never), at the same positions.
    const auto c1 = next_ref_change(index, m, w);
    if (!c1) return std::nullopt;
    const auto c2 = next_ref_change(index, *c1, w);
    if (!c2) return std::nullopt;
    const Picoseconds period = static_cast<Picoseconds>(w.period()) * per_tick;
    const Picoseconds t1 = anchor_t_ + *c1 * per_tick, t2 = anchor_t_ + *c2 * per_tick;
    if (ref_level(index, *c1, w) != d.level) return PeriodicWave{t1, period, t2 - t1};
    return PeriodicWave{t2, period, t1 + period - t2};
}

}  // namespace lumidrift::sim
