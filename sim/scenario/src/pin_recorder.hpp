#pragma once
#include <memory>
#include <optional>
#include <vector>

#include "lumidrift/sim/board/board.hpp"

namespace lumidrift::sim::scenario {

// The levels of one pin over a span of board time, from the board's pin stream.
struct PinHistory {
    Picoseconds from = 0;
    bool level_at_from = false;
    std::vector<PinSpan> pieces;  // its changes and the stretches it repeated a wave, in (from, ...)

    // Time the pin is high within [a, b).
    Picoseconds high_time(Picoseconds a, Picoseconds b) const;
    // Rising edges within [a, b).
    std::vector<Picoseconds> rises(Picoseconds a, Picoseconds b) const;
};

// Records one pin's levels from the board's pin stream while asked to: its changes, and a PWM
// output's stretches as periods and duties. It listens only between start() and stop(), so a
// board whose other checks never look at the pins does not run the stream but for the measuring
// windows, and a PWM pin's edges are computed only if another listener needs them.
class PinRecorder {
public:
    explicit PinRecorder(Board& board) : board_(board) {}
    PinRecorder(const PinRecorder&) = delete;
    PinRecorder& operator=(const PinRecorder&) = delete;

    // Starts recording `pin` from now (ending a recording still under way).
    void start(BoardPin pin);
    // Stops and returns what was recorded up to now.
    PinHistory stop();

private:
    struct State {
        BoardPin pin{'A', 0};
        bool level = false;  // the latest level recorded
        PinHistory history;
    };

    Board& board_;
    std::unique_ptr<State> state_ = std::make_unique<State>();
    Subscription listener_;
};

}  // namespace lumidrift::sim::scenario
