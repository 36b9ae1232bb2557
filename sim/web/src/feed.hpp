#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "frame.hpp"
#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/board/console_log.hpp"
#include "lumidrift/sim/board/pass_recorder.hpp"
#include "lumidrift/sim/web/session.hpp"
#include "waveform_log.hpp"

// What the pages see of the board: it listens to the board's pins, knob, passes, diagnostics and
// console, keeps the session's clock across resets, and feeds the frame builder and the waveform
// log. Runs on the board's thread.
namespace lumidrift::sim::web {

class BoardFeed {
public:
    BoardFeed(Board& board, const BoardSession::Options& options);

    const PassRecorder& passes() const { return recorder_; }
    // Listens to the board from now on. `watched`: some page takes the strip's edges; `on_reset`
    // runs after the feed took a reset of the board.
    void attach(const std::atomic<bool>& watched, std::function<void()> on_reset);

    Picoseconds origin() const { return origin_; }  // session time of board time 0 since the last reset
    Picoseconds now() const { return origin_ + board_.machine().now(); }  // session time
    // Brings the pins up to now; returns now.
    Picoseconds settle();
    // Starts the frame again from now. Nobody kept the edges since the frame opened: a page that
    // comes then gets a frame from its own start, with the levels and the LEDs' duties from there.
    void open_frame();
    // The frame up to `to` (settled), with `state`.
    Frame close_frame(Picoseconds to, const nlohmann::json& state);
    // Some console text waits beyond what the last frame took.
    bool text_waiting() const { return console_.waiting(); }

    std::string hello(const nlohmann::json& state) const;
    std::string vcd();

private:
    nlohmann::json diagnostics_json();
    ConsoleText console_text();
    void pin_changed(Picoseconds t, BoardPin p, bool level);

    Board& board_;
    PassRecorder recorder_;
    ConsoleLog console_;  // what the firmware printed, taken by each frame
    std::vector<std::pair<std::string, std::string>> console_history_;  // channel, its latest text sent
    FrameBuilder frames_;
    WaveformLog waveform_;
    bool custom_pins_;
    const std::atomic<bool>* watched_ = nullptr;
    Picoseconds origin_ = 0;     // session time of board time 0 of the current reset
    Picoseconds time_base_ = 0;  // the board's time before its latest reset when the session began
    std::vector<PassRecord> new_passes_;
    std::deque<PassRecord> pass_history_;
    std::size_t diagnostics_sent_ = 0;
    std::vector<Subscription> attached_;  // to the board, gone before the rest
};

}  // namespace lumidrift::sim::web
