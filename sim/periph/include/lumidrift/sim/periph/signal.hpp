#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "lumidrift/sim/time.hpp"

namespace lumidrift::sim {

// A level that repeats: high for `high` from each rise, low for the rest of each `period`, the
// rises `period` apart through `rise` (0 < high < period).
struct PeriodicWave {
    Picoseconds rise = 0;
    Picoseconds period = 0;
    Picoseconds high = 0;

    bool operator==(const PeriodicWave&) const = default;
    // Time since the latest rise at or before `t`.
    Picoseconds phase(Picoseconds t) const {
        return t >= rise ? (t - rise) % period : (period - (rise - t) % period) % period;
    }
    bool level(Picoseconds t) const { return phase(t) < high; }
    // The first change after `t`.
    Picoseconds next_change(Picoseconds t) const {
        const Picoseconds p = phase(t);
        return p < high ? t + (high - p) : t + (period - p);
    }
    // Appends the changes in (from, until), in order.
    void changes_between(Picoseconds from, Picoseconds until, std::vector<Picoseconds>& out) const {
        Picoseconds t = next_change(from);
        bool up = level(t);
        while (t < until) {
            out.push_back(t);
            t += up ? high : period - high;
            up = !up;
        }
    }
    // Time high within [a, b).
    Picoseconds high_time(Picoseconds a, Picoseconds b) const {
        if (b <= a) return 0;
        const Picoseconds whole = (b - a) / period, rest = (b - a) % period, p = phase(a);
        // The rest [p, p + rest) against the high windows [0, high) and [period, period + high).
        const Picoseconds end = p + rest;
        Picoseconds part = p < high ? std::min(end, high) - p : 0;
        if (end > period) part += std::min(end, period + high) - period;
        return whole * high + part;
    }
};

// A digital output that a model computes from its state on demand (a PWM channel, a serial
// transmitter), so that nothing has to run once per edge.
class DigitalSource {
public:
    virtual ~DigitalSource() = default;
    // Level at `t`, from the source's current state. Valid from the source's last change onwards.
    virtual bool level_at(Picoseconds t) const = 0;
    // First time after `t` at which the level differs from level_at(t), if the state stays as it is.
    virtual std::optional<Picoseconds> next_change_after(Picoseconds t) const = 0;
    // Appends the times in (from, until) at which the level flips, in order, as repeated calls of
    // next_change_after give them. Sources that can step from one change to the next without
    // starting over override it: a pin stream asks for every edge.
    virtual void changes_between(Picoseconds from, Picoseconds until, std::vector<Picoseconds>& out) const {
        for (auto t = next_change_after(from); t && *t < until; t = next_change_after(*t)) out.push_back(*t);
    }
    // The wave the level repeats from `from` on while the state stays as it is, where the source
    // can say so exactly: its changes are then the wave's edges, as changes_between gives them.
    virtual std::optional<PeriodicWave> wave_from(Picoseconds /*from*/) const { return std::nullopt; }
    // False while the source's output stage is off (a disabled timer channel): another block's
    // output on the same pin is then the one the pin carries.
    virtual bool driven() const { return true; }
};

// Told, at `at`, that a model's outputs are about to change; an observer of levels must take every
// level before `at` from the state as it still is.
using ChangeHook = std::function<void(Picoseconds at)>;
// Whole periods of a clock of `hz` (divided by `divider`) that fit into `span`.
constexpr std::uint64_t ps_to_cycles(Picoseconds span, std::uint64_t hz, std::uint64_t divider = 1) {
    const unsigned __int128 num = static_cast<unsigned __int128>(span) * hz;
    return static_cast<std::uint64_t>(num / (static_cast<unsigned __int128>(kPsPerS) * divider));
}

}  // namespace lumidrift::sim
