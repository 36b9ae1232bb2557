#pragma once
#include <array>
#include <memory>
#include <vector>

#include "lumidrift/sim/board/board.hpp"

namespace lumidrift::sim::scenario {

// The levels of one pin over a span of board time, from the board's pin stream.
struct PinHistory {
    Picoseconds from = 0;
    bool level_at_from = false;
    std::vector<std::pair<Picoseconds, bool>> edges;  // in (from, ...), time order

    // Time the pin is high within [a, b).
    Picoseconds high_time(Picoseconds a, Picoseconds b) const;
    // Rising edges within [a, b).
    std::vector<Picoseconds> rises(Picoseconds a, Picoseconds b) const;
};

// Follows the pins through the board's pin stream, which it switches on when first needed (a
// board without a duty or frequency check never pays for the stream). Records one pin's edges
// while asked to.
class PinRecorder {
public:
    explicit PinRecorder(Board& board) : board_(board) {}

    // Starts recording `pin` from now.
    void start(BoardPin pin);
    // Stops and returns what was recorded up to now.
    PinHistory stop();

private:
    struct State {
        std::array<bool, 64> level{};
        bool recording = false;
        BoardPin pin{'A', 0};
        PinHistory history;
    };
    static unsigned index(char port, unsigned pin) { return static_cast<unsigned>(port - 'A') * 16 + pin; }

    Board& board_;
    std::shared_ptr<State> state_;
};

}  // namespace lumidrift::sim::scenario
