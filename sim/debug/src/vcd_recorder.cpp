#include "lumidrift/sim/debug/vcd_recorder.hpp"

#include <algorithm>
#include <stdexcept>

#include "lumidrift/sim/files.hpp"
#include "lumidrift/sim/saturate.hpp"

namespace lumidrift::sim::debug {

struct VcdRecorder::State {
    OutputFile file;
    std::unique_ptr<BoardVcd> vcd;
    Picoseconds last = 0;
    bool open = true;
    std::string error;  // why the recording stopped early
    explicit State(const std::string& path) : file(path) {}

    // Called from the board's stream, inside a run: nothing may escape from here.
    template <class F>
    void record(Picoseconds t, F&& write) {
        if (!open || !error.empty()) return;
        try {
            write(t);
            last = std::max(last, t);
        } catch (const std::exception& e) {
            error = "the waveform " + file.path() + " stopped at " + readable_time(t) + ": " + e.what();
        }
        if (file.failed() && error.empty()) error = file.error();
    }
};

VcdRecorder::VcdRecorder(Board& board, const std::string& path, const std::vector<VcdPin>& pins)
    : state_(std::make_unique<State>(path)), board_(board) {
    if (state_->file.failed()) throw std::runtime_error(state_->file.error());
    state_->vcd = std::make_unique<BoardVcd>(state_->file.stream(), pins, board_pin_name);
    State* s = state_.get();
    Board* b = &board;
    subscriptions_.push_back(board.on_pin_change([s, b](Picoseconds t, char port, unsigned pin, bool level) {
        s->record(saturating_add(b->time_before_reset(), t),
                  [&](Picoseconds at) { s->vcd->pin(at, port, pin, level); });
    }));
    subscriptions_.push_back(board.on_knob_change([s, b](Picoseconds t, std::uint16_t, double volts) {
        s->record(saturating_add(b->time_before_reset(), t), [&](Picoseconds at) { s->vcd->knob(at, volts); });
    }));
}

// A caller that wants to hear of a failed write calls finish() itself before.
VcdRecorder::~VcdRecorder() { static_cast<void>(finish()); }

bool VcdRecorder::failed() const { return !state_->error.empty() || state_->file.failed(); }

Expected<> VcdRecorder::finish() {
    State& s = *state_;
    if (s.open) {
        board_.flush();
        const Picoseconds end = std::max(s.last, saturating_add(board_.time_before_reset(), board_.machine().now()));
        s.record(end, [&](Picoseconds at) { s.vcd->finish(at); });
        s.open = false;
        s.file.close();
        subscriptions_.clear();  // the pins cost nothing more for this recording
    }
    if (!s.error.empty()) return expected_from(s.error);
    return expected_from(s.file.error());
}

}  // namespace lumidrift::sim::debug
