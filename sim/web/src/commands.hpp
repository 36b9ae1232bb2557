#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/board/pass_recorder.hpp"
#include "lumidrift/sim/web/protocol.hpp"

// The pages' commands applied to the board, and the state they leave: running or paused, the
// speed, B1, why the board stopped, the text on its way to USART2's RX. Runs on the board's thread.
namespace lumidrift::sim::web {

class BoardControl {
public:
    struct Hooks {
        std::function<Picoseconds()> now;     // session time, which the answers carry
        std::function<bool()> between_steps;  // before each unit of a step; false: give up, the session stops
    };
    BoardControl(Board& board, const PassRecorder& passes, double speed, bool running, Hooks hooks);

    // Applies one command; returns the answer for its sender ("ack", "error" or "registers").
    std::string apply(const ParsedCommand& p);
    // Runs `d` of board time and notes a stop of the board's own.
    void run(Picoseconds d);
    // The board's reset, whoever made it: the text still on its way to RX goes.
    void board_reset();

    bool going() const { return running_ && stopped_.empty(); }
    bool running() const { return running_; }
    bool stopped() const { return !stopped_.empty(); }  // by itself, until a reset
    double speed() const { return speed_; }
    // The board ran since the last call.
    bool take_ran() { return std::exchange(ran_, false); }
    // The "state" member of frames and the hello.
    nlohmann::json state_json(Picoseconds origin, double achieved) const;

private:
    std::string step(const Step& s);
    void stop_because(const RunResult& r);
    void set_button(bool pressed);
    std::string send_serial(const std::string& text);
    void post_serial(Picoseconds at);
    nlohmann::json registers_json(const std::string& name) const;

    Board& board_;
    const PassRecorder& passes_;
    Hooks hooks_;
    double speed_;
    bool running_;
    bool button_held_ = false;
    bool ran_ = false;
    std::string stopped_;  // why the board stopped by itself ("" while it can run)
    // Commands applied so far, in the state and each answer: a frame built before a command but sent
    // after its answer (frames wait for the page, answers do not) can carry the same board time.
    std::uint64_t commands_ = 0;
    // Text from the pages on its way to USART2's RX, one character a frame time after the other,
    // whichever page sent it. A reset drops what has not gone yet: typed text is not replayed as
    // the board's scripted stimuli are.
    std::deque<std::uint8_t> serial_waiting_;
    Picoseconds serial_next_ = 0;     // board time the line takes its next character from
    bool serial_posted_ = false;      // a character's event is in the scheduler
    std::uint64_t serial_round_ = 0;  // counts resets: an event from before one does nothing
};

}  // namespace lumidrift::sim::web
