#pragma once
#include <memory>
#include <string>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/vcd.hpp"

namespace lumidrift::sim::debug {

// --vcd FILE: records the board's pins (`pins`, by their labels; --vcd-pins) and the knob (volts)
// from now on, as the board runs. Call finish() (or destroy it) after the run to close the file.
// A power-on reset sets the board's clock back to 0; the waveform goes on across it, its time
// counting on from the reset (the board time before it added), so one file shows the whole session.
class VcdRecorder {
public:
    // Throws std::runtime_error ("cannot write FILE: reason") when the file cannot be opened.
    VcdRecorder(Board& board, const std::string& path, const std::vector<VcdPin>& pins = default_vcd_pins());
    ~VcdRecorder();
    // Closes the dump; fails with what went wrong ("cannot write FILE: reason"). A failed write
    // stops the recording at once; the run goes on.
    Expected<> finish();
    // A write has failed (or the recording stopped for another reason).
    bool failed() const;

private:
    struct State;
    std::unique_ptr<State> state_;
    Board& board_;
    std::vector<Subscription> subscriptions_;  // to the pin stream, gone before the state
};

}  // namespace lumidrift::sim::debug
