#pragma once
#include <array>
#include <optional>
#include <vector>

#include "lumidrift/sim/board/pin_stream.hpp"
#include "lumidrift/sim/board/wiring.hpp"
#include "lumidrift/sim/saved_state.hpp"

namespace lumidrift::sim {

// Duty of an LED pin over its last complete PWM period.
struct MeasuredDuty {
    Picoseconds period = 0;  // rising edge to rising edge; 0 while the pin does not toggle
    Picoseconds high = 0;
    bool level = false;  // current level (a pin that does not toggle is at 0 % or 100 %)
    double duty() const {
        return period ? static_cast<double>(high) / static_cast<double>(period) : (level ? 1.0 : 0.0);
    }

    LUMIDRIFT_SAVED_FIELDS_PLAIN(period, high, level)
};

// The LEDs' duty as measured at their pins from the pin stream: the meters follow it whenever it
// runs; the first look starts it, and from then on the meters keep it going.
class LedMeters {
public:
    LedMeters(PinStream& stream, Chip& chip, Machine& machine);

    // LED `led` (LED order) over its last complete period, as of now.
    MeasuredDuty duty(unsigned led);
    // Forgets the periods seen (after a reset of the board).
    void clear() { meters_ = {}; }
    // The periods seen (whether the meters keep the stream going is wiring, not state).
    void save_state(StateWriter& w) const { w(meters_); }
    void restore_state(StateReader& r) { r(meters_); }

private:
    struct Meter {
        std::optional<Picoseconds> rise, fall;
        MeasuredDuty last;

        LUMIDRIFT_SAVED_FIELDS_PLAIN(rise, fall, last)
    };
    void span(const PinSpan& s);
    static void edge(Meter& m, Picoseconds t, bool level);

    PinStream& stream_;
    Chip& chip_;
    Machine& machine_;
    Subscription listening_;
    Subscription holding_;
    std::array<Meter, kLedCount> meters_{};
    std::vector<Picoseconds> changes_;  // scratch for a stretch's last edges
};

}  // namespace lumidrift::sim
