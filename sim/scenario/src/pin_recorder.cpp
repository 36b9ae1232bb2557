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
    if (!state_) {
        state_ = std::make_shared<State>();
        board_.on_pin_change([s = state_](Picoseconds t, char port, unsigned p, bool level) {
            const unsigned i = index(port, p);
            if (s->recording && s->pin.port == port && s->pin.pin == p && level != s->level[i])
                s->history.edges.emplace_back(t, level);
            s->level[i] = level;
        });
    }
    // Every change before now is in; one at exactly now is delivered later and recorded then.
    board_.flush();
    State& s = *state_;
    s.recording = true;
    s.pin = pin;
    s.history = {};
    s.history.from = board_.machine().now();
    s.history.level_at_from = s.level[index(pin.port, pin.pin)];
}

PinHistory PinRecorder::stop() {
    board_.flush();
    state_->recording = false;
    return std::move(state_->history);
}

}  // namespace lumidrift::sim::scenario
