#include "pin_recorder.hpp"

#include <algorithm>

namespace lumidrift::sim::scenario {

Picoseconds PinHistory::high_time(Picoseconds a, Picoseconds b) const {
    Picoseconds high = 0;
    bool level = level_at_from;
    Picoseconds t = from;
    auto segment = [&](Picoseconds until) {
        const Picoseconds lo = std::max(t, a), hi = std::min(until, b);
        if (level && hi > lo) high += hi - lo;
    };
    for (const PinSpan& p : pieces) {
        segment(p.from);
        if (p.wave) {
            const Picoseconds lo = std::max(p.from, a), hi = std::min(p.until, b);
            if (hi > lo) high += p.wave->high_time(lo, hi);
        }
        t = p.until;
        level = p.level;
    }
    segment(b);
    return high;
}

std::vector<Picoseconds> PinHistory::rises(Picoseconds a, Picoseconds b) const {
    std::vector<Picoseconds> out, changes;
    for (const PinSpan& p : pieces) {
        if (!p.wave) {
            if (p.level && p.from >= a && p.from < b) out.push_back(p.from);
            continue;
        }
        changes.clear();
        p.wave->changes_between(p.from, p.until, changes);
        for (const Picoseconds t : changes)
            if (t >= a && t < b && p.wave->level(t)) out.push_back(t);
    }
    return out;
}

void PinRecorder::start(BoardPin pin) {
    if (listener_.active()) stop();
    // Every change before now has reached the other listeners; the level now is the pin's own.
    board_.flush();
    State& s = *state_;
    s.pin = pin;
    s.history = {};
    s.history.from = board_.machine().now();
    s.history.level_at_from = s.level = board_.pin(pin);
    // A stream that starts here tells the levels at now first: the same level, no change. A
    // change at exactly now is delivered later and recorded then.
    listener_ = board_.pin_stream().on_pin_span(pin, [&s](const PinSpan& p) {
        if (s.pin.port != p.port || s.pin.pin != p.pin || (!p.wave && p.level == s.level)) return;
        s.history.pieces.push_back(p);
        s.level = p.level;
    });
}

PinHistory PinRecorder::stop() {
    listener_.reset();  // delivers the changes up to now first
    return std::move(state_->history);
}

}  // namespace lumidrift::sim::scenario
