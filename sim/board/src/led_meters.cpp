#include "lumidrift/sim/board/led_meters.hpp"

#include <algorithm>

namespace lumidrift::sim {

LedMeters::LedMeters(PinStream& stream, Chip& chip, Machine& machine)
    : stream_(stream),
      chip_(chip),
      machine_(machine),
      listening_(stream.on_pin_span_while_streaming([this](const PinSpan& s) { span(s); })) {}

void LedMeters::span(const PinSpan& s) {
    const auto led = std::find(kLedPins.begin(), kLedPins.end(), BoardPin{s.port, s.pin});
    if (led == kLedPins.end()) return;
    Meter& m = meters_[static_cast<std::size_t>(led - kLedPins.begin())];
    if (!s.wave) return edge(m, s.from, s.level);
    // The last rise, the fall before it and the period before that are all a meter keeps: the
    // last three periods' edges give them as every edge of the stretch would.
    const PeriodicWave& w = *s.wave;
    const Picoseconds window = 3 * w.period;
    changes_.clear();
    w.changes_between(s.until - s.from > window ? s.until - window : s.from, s.until, changes_);
    for (const Picoseconds t : changes_) edge(m, t, w.level(t));
}

void LedMeters::edge(Meter& m, Picoseconds t, bool level) {
    if (level) {
        if (m.rise) {
            m.last.period = t - *m.rise;
            m.last.high = (m.fall && *m.fall > *m.rise) ? *m.fall - *m.rise : m.last.period;
        }
        m.rise = t;
    } else {
        m.fall = t;
    }
}

MeasuredDuty LedMeters::duty(unsigned led) {
    if (!holding_.active()) holding_ = stream_.hold();
    stream_.flush();
    const Meter& m = meters_.at(led);
    MeasuredDuty d = m.last;
    const BoardPin p = kLedPins[led];
    d.level = chip_.port(p.port).level(p.pin);
    const Picoseconds now = machine_.now();
    // A pin that has stopped toggling is at 0 % or 100 %, whatever its last period was.
    if (!m.rise || now - *m.rise > 2 * d.period) d.period = d.high = 0;
    return d;
}

}  // namespace lumidrift::sim
