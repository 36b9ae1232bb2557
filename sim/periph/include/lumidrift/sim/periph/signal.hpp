#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "lumidrift/sim/time.hpp"

namespace lumidrift::sim {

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
