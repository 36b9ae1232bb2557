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
    for (auto [at, l] : edges) {
        segment(at);
        t = at;
        level = l;
    }
    segment(b);
    return high;
}

std::vector<Picoseconds> PinHistory::rises(Picoseconds a, Picoseconds b) const {
    std::vector<Picoseconds> out;
    for (auto [at, l] : edges)
        if (l && at >= a && at < b) out.push_back(at);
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
    // A stream that starts here tells the levels at now first: the same level, no edge. A change
    // at exactly now is delivered later and recorded then.
    listener_ = board_.on_pin_change([&s](Picoseconds t, char port, unsigned p, bool level) {
        if (s.pin.port == port && s.pin.pin == p && level != s.level) {
            s.history.edges.emplace_back(t, level);
            s.level = level;
        }
    });
}

PinHistory PinRecorder::stop() {
    listener_.reset();  // delivers the changes up to now first
    return std::move(state_->history);
}

}  // namespace lumidrift::sim::scenario
