#pragma once
// The counter of a TIM1/TIM3-style timer as arithmetic over ticks: where it stands after m ticks
// from a known state, when it over- or underflows, when it reaches a compare value, and the PWM
// reference level. Nothing here knows about time or registers.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace lumidrift::sim::tim {

enum class CountMode : std::uint8_t { up, down, centre1, centre2, centre3 };

constexpr bool centre(CountMode m) { return m != CountMode::up && m != CountMode::down; }

// One run of the counter from a known value and direction with a fixed reload value.
//
// Positions: after the counter's wrap (the over- or underflow event) it cycles through `period()`
// positions q = 0, 1, ...: up-counting shows q, down-counting ARR - q, centre-aligned 0 .. ARR
// (counting up) then ARR - 1 .. 1 (counting down). A counter written above ARR first runs on to
// its wrap: up-counting through 0xFFFF to 0, down-counting down to 0; those ticks are the
// positions before 0.
class CounterWalk {
public:
    static constexpr std::uint32_t kTop = 0xFFFF;

    CounterWalk(CountMode mode, std::uint32_t arr, std::uint32_t count, bool down)
        : mode_(mode), arr_(arr), count0_(count), down0_(centre(mode) ? down : mode == CountMode::down) {
        const std::int64_t a = arr_;
        period_ = centre(mode_) ? std::max<std::int64_t>(2 * a, 1) : a + 1;
        if (count0_ > arr_) {
            // Runs on to the wrap; the wrap itself is position 0.
            const std::int64_t c = count0_;
            start_ = down0_ ? (mode_ == CountMode::down ? -(c + 1) : -c) : -(std::int64_t{kTop} + 1 - c);
        } else if (mode_ == CountMode::up) {
            start_ = count0_;
        } else if (mode_ == CountMode::down) {
            start_ = a - count0_;
        } else {
            start_ = down0_ ? (2 * a - count0_) % period_ : count0_;
        }
    }

    CountMode mode() const { return mode_; }
    std::int64_t period() const { return period_; }
    // The counter has wrapped once by tick m: from there on it repeats every period() ticks.
    bool past_wrap(std::uint64_t m) const { return pos(m) >= 0; }

    // Counter value and direction (as DIR reads: 1 while counting down) after m ticks.
    std::uint32_t count(std::uint64_t m) const {
        const std::int64_t q = pos(m);
        if (q < 0) return down0_ ? count0_ - static_cast<std::uint32_t>(m) : count0_ + static_cast<std::uint32_t>(m);
        const std::int64_t r = q % period_;
        if (mode_ == CountMode::up) return static_cast<std::uint32_t>(r);
        if (mode_ == CountMode::down) return static_cast<std::uint32_t>(arr_ - r);
        return static_cast<std::uint32_t>(r <= arr_ ? r : period_ - r);
    }
    bool down(std::uint64_t m) const {
        const std::int64_t q = pos(m);
        if (q < 0) return down0_;
        if (!centre(mode_)) return mode_ == CountMode::down;
        return q % period_ >= arr_;
    }

    // Over- and underflows in (0, m]; the first one after tick m.
    std::uint64_t wraps(std::uint64_t m) const {
        std::uint64_t n = hits(m, 0);
        if (centre(mode_)) n += hits(m, arr_);
        return n;
    }
    std::uint64_t next_wrap(std::uint64_t m) const {
        std::uint64_t n = next_hit(m, 0);
        if (centre(mode_)) n = std::min(n, next_hit(m, arr_));
        return n;
    }

    // Ticks in (0, m] at which the counter arrives at `v`, counting up (`up`) and/or down.
    std::uint64_t matches(std::uint64_t m, std::uint32_t v, bool up, bool dn) const {
        std::uint64_t n = 0;
        const auto pre = pre_match(v);
        if (pre && *pre <= m && (down0_ ? dn : up)) ++n;
        for (const Arrival& a : arrivals(v))
            if (a.down ? dn : up) n += hits(m, a.residue);
        return n;
    }
    std::optional<std::uint64_t> next_match(std::uint64_t m, std::uint32_t v, bool up, bool dn) const {
        std::optional<std::uint64_t> best;
        const auto pre = pre_match(v);
        if (pre && *pre > m && (down0_ ? dn : up)) best = *pre;
        for (const Arrival& a : arrivals(v)) {
            if (!(a.down ? dn : up) || a.residue < 0) continue;
            const std::uint64_t n = next_hit(m, a.residue);
            if (!best || n < *best) best = n;
        }
        return best;
    }

    // PWM mode 1 reference after m ticks: active while the counter is below CCR counting up, and
    // while it is at or below CCR counting down. PWM mode 2 is its complement.
    bool pwm1(std::uint64_t m, std::uint32_t ccr) const {
        const std::uint32_t c = count(m);
        return down(m) ? c <= ccr : c < ccr;
    }
    // The first tick after m at which the PWM mode 1 reference changes.
    std::optional<std::uint64_t> next_pwm_change(std::uint64_t m, std::uint32_t ccr) const {
        const std::int64_t q = pos(m);
        if (q < 0) {
            // Running on to the wrap: one crossing of CCR at most, then the wrap itself.
            const auto pre = pre_match(ccr);
            if (pre && *pre > m) return *pre;
            const std::uint64_t wrap = static_cast<std::uint64_t>(-start_);
            if (pwm1(wrap, ccr) != pwm1(m, ccr)) return wrap;
            return next_pwm_change(wrap, ccr);
        }
        // The active positions form one interval [s, s + len) modulo the period.
        const std::int64_t a = arr_, v = ccr;
        std::int64_t s = 0, len = 0;
        if (mode_ == CountMode::up) {
            len = std::min(v, period_);
        } else if (mode_ == CountMode::down) {
            s = v >= a ? 0 : a - v;
            len = v >= a ? period_ : v + 1;
        } else {
            s = v >= a ? 0 : 2 * a - v;
            len = v >= a ? period_ : 2 * v;
        }
        if (len == 0 || len == period_) return std::nullopt;
        return std::min(next_hit(m, s), next_hit(m, (s + len) % period_));
    }

private:
    struct Arrival {
        std::int64_t residue;  // position modulo the period; -1: none
        bool down;
    };
    std::int64_t pos(std::uint64_t m) const { return start_ + static_cast<std::int64_t>(m); }

    // Positions at which the counter shows `v` after the wrap, with the direction it arrived in.
    std::array<Arrival, 2> arrivals(std::uint32_t v) const {
        std::array<Arrival, 2> out{{{-1, false}, {-1, false}}};
        if (v > arr_) return out;
        const std::int64_t a = arr_;
        if (mode_ == CountMode::up) {
            out[0] = {v, false};
        } else if (mode_ == CountMode::down) {
            out[0] = {a - v, true};
        } else if (v == 0) {
            out[0] = {0, true};
        } else if (v == arr_) {
            out[0] = {a, false};
        } else {
            out[0] = {v, false};
            out[1] = {2 * a - v, true};
        }
        return out;
    }
    // The tick at which a counter running on to its wrap passes `v`, if it does.
    std::optional<std::uint64_t> pre_match(std::uint32_t v) const {
        if (start_ >= 0) return std::nullopt;
        const std::uint64_t wrap = static_cast<std::uint64_t>(-start_);
        std::uint64_t m = 0;
        if (down0_) {
            if (v >= count0_) return std::nullopt;
            m = count0_ - v;
        } else {
            if (v <= count0_) return std::nullopt;
            m = v - count0_;
        }
        return m < wrap ? std::optional<std::uint64_t>{m} : std::nullopt;
    }
    // Positions q in [0, x] with q = r modulo the period.
    std::int64_t upto(std::int64_t x, std::int64_t r) const { return x < r ? 0 : (x - r) / period_ + 1; }
    // Ticks in (0, m] at a position congruent to r.
    std::uint64_t hits(std::uint64_t m, std::int64_t r) const {
        if (r < 0) return 0;
        return static_cast<std::uint64_t>(upto(pos(m), r) - upto(start_, r));
    }
    // The first tick after m at a position congruent to r.
    std::uint64_t next_hit(std::uint64_t m, std::int64_t r) const {
        const std::int64_t q = pos(m);
        std::int64_t target = r;
        if (q >= 0) {
            target = q + ((r - q % period_) % period_ + period_) % period_;
            if (target == q) target += period_;
        }
        return static_cast<std::uint64_t>(target - start_);
    }

    CountMode mode_;
    std::uint32_t arr_;
    std::uint32_t count0_;
    bool down0_;
    std::int64_t period_ = 1;
    std::int64_t start_ = 0;  // position at tick 0
};

}  // namespace lumidrift::sim::tim
