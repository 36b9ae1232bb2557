#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/board/pass_recorder.hpp"
#include "lumidrift/sim/debug/gdb_server.hpp"
#include "lumidrift/sim/debug/live_view.hpp"
#include "lumidrift/sim/debug/plot.hpp"
#include "lumidrift/sim/debug/vcd.hpp"

// The debugging and viewing tools put onto a running Board: what the command line offers as
// --gdb, --vcd, --plot and the live demo.
namespace lumidrift::sim::debug {

// What the firmware printed on each of its channels (serial, semihosting, itm:N, rtt:N), kept for
// `monitor console` and the page's terminal: the text since the last look, the last kKeep bytes of
// each channel; what was cut off to keep to that is counted.
class ConsoleLog {
public:
    static constexpr std::size_t kKeep = 64 * 1024;
    // Listens to USART2 TX, the ITM's ports, and semihosting and RTT where they are served.
    explicit ConsoleLog(Board& board);
    // Each channel's new text under its name, or a line saying there is none.
    std::string take();

    struct Printed {
        std::string channel;
        std::string text;
        std::size_t dropped = 0;  // bytes printed before `text` that were no longer kept
    };
    // Up to `max_bytes` of each channel's oldest text not yet taken (never splitting a UTF-8
    // sequence unless one is longer than that); the rest waits for the next call. Channels with
    // nothing new are left out.
    std::vector<Printed> take_each(std::size_t max_bytes);
    // Some channel has text not taken yet.
    bool waiting() const;

private:
    struct Channel {
        std::string name;
        std::string text;  // since the last look
        std::size_t dropped = 0;
    };
    struct State {
        std::vector<Channel> channels;
        void add(const std::string& channel, std::string_view bytes);
    };
    std::unique_ptr<State> state_ = std::make_unique<State>();
    std::vector<Subscription> subscriptions_;  // to the board's outputs, gone before the state
};

// The board as a debugger sees it: the core's registers, memory, breakpoints and runs, plus the
// board's own `monitor` commands before the core's:
//   knob [VALUE]         show the knob, or set it (a sample 0-4095 or a voltage such as 1.65V)
//   button [HOLD]        press B1 now and release it after HOLD (default 50ms)
//   leds                 the compare value each LED's pass stored last and the duty measured at each pin
//   diag                 the diagnostics so far, each with its count
//   console              what the firmware printed on each channel since the last look
//   help                 these and the core's commands (time, regs BLOCK, ...)
class BoardDebugTarget : public DebugTarget {
public:
    // Switches the board's pin stream on, so `leds` can measure duties from the start.
    explicit BoardDebugTarget(Board& board)
        : board_(board), core_(board.machine()), passes_(board, PassRecorder::Keep::Latest), console_(board) {
        board.led_duty(0);
    }

    std::uint32_t read_reg(Reg r) override { return core_.read_reg(r); }
    void write_reg(Reg r, std::uint32_t v) override { core_.write_reg(r, v); }
    bool read_memory(std::uint32_t a, std::span<std::uint8_t> out) override { return core_.read_memory(a, out); }
    bool write_memory(std::uint32_t a, std::span<const std::uint8_t> in) override { return core_.write_memory(a, in); }
    Stop step() override { return core_.step(); }
    Stop run(std::uint64_t n) override { return core_.run(n); }
    bool add_breakpoint(std::uint32_t a) override { return core_.add_breakpoint(a); }
    bool remove_breakpoint(std::uint32_t a) override { return core_.remove_breakpoint(a); }
    bool add_watchpoint(std::uint32_t a, std::uint32_t len, WatchKind k) override {
        return core_.add_watchpoint(a, len, k);
    }
    bool remove_watchpoint(std::uint32_t a, std::uint32_t len, WatchKind k) override {
        return core_.remove_watchpoint(a, len, k);
    }
    void reset() override {
        before_reset_ = {core_.now(), summary(core_.diagnostics())};
        board_.reset();
    }
    void set_debugger_attached(bool on) override { core_.set_debugger_attached(on); }
    std::string monitor(std::string_view command) override;
    // The board as the last reset found it.
    struct BeforeReset {
        Picoseconds time = 0;
        std::string diagnostics;  // their summary; "" when there were none
    };
    const BeforeReset& before_reset() const { return before_reset_; }

private:
    Board& board_;
    Machine& core_;
    PassRecorder passes_;  // for `leds`: the latest pass only
    ConsoleLog console_;
    BeforeReset before_reset_;
};

// The board's memory map for GDB: flash (and its alias at 0), system memory (boot loader, device
// signature, option bytes), SRAM, the peripheral and system areas.
std::string board_memory_map();

// --gdb PORT: serves GDB clients on the board's core, one after another, before the first
// instruction runs, until one detaches or kills the target. Listening notices go to `log`.
// Throws std::runtime_error when the port cannot be opened.
// A kill resets the board, which sets its time back and forgets the diagnostics of the session:
// `before_kill`, when given, gets both as they were just before.
SessionEnd serve_gdb(Board& board, GdbServerOptions options, std::ostream* log = nullptr,
                     BoardDebugTarget::BeforeReset* before_kill = nullptr);

// --vcd FILE: records the board's pins (`pins`, by their labels; --vcd-pins) and the knob (volts)
// from now on, as the board runs. Call finish() (or destroy it) after the run to close the file.
// A power-on reset sets the board's clock back to 0; the waveform goes on across it, its time
// counting on from the reset (the board time before it added), so one file shows the whole session.
class VcdRecorder {
public:
    // Throws std::runtime_error ("cannot write FILE: reason") when the file cannot be opened.
    VcdRecorder(Board& board, const std::string& path, const std::vector<VcdPin>& pins = default_vcd_pins());
    ~VcdRecorder();
    // Closes the dump; returns "" or what went wrong ("cannot write FILE: reason"). A failed write
    // stops the recording at once; the run goes on.
    std::string finish();
    // A write has failed (or the recording stopped for another reason).
    bool failed() const;

private:
    struct State;
    std::unique_ptr<State> state_;
    Board& board_;
    std::vector<Subscription> subscriptions_;  // to the pin stream, gone before the state
};

// The control passes with a sample and all five compare values, as plot points.
std::vector<SweepPoint> sweep_points(const std::vector<PassRecord>& passes);

// Knob schedule that walks from `from` to `to` in steps of `step` samples, each held for `hold`,
// starting at `start` (board time), ending on `to` exactly.
std::vector<KnobPoint> sweep_schedule(std::uint16_t from, std::uint16_t to, Picoseconds start, Picoseconds hold,
                                      unsigned step = 1);

// --plot FILE.svg: sweeps the knob 0..4095 on the loaded board (every `step`-th sample held for
// 3 ms, long enough for one control pass to see it), and writes the five brightness curves.
// Returns false with `error` set when the run or the file fails; `why` (if given) tells which.
enum class PlotFailure { None, RunStopped, NothingDrawn, CannotWrite };
bool write_sweep_plot(Board& board, const std::string& path, std::string& error, unsigned step = 4,
                      PlotFailure* why = nullptr);

// `make run`: the demo on a loaded board.
struct DemoOptions {
    std::optional<std::uint16_t> fixed_knob;  // hold the knob here instead of sweeping
    Picoseconds sweep = 3 * kPsPerS;          // board time for one sweep 0 -> 4095
    Picoseconds settle = 100 * kPsPerMs;      // board time before the sweep starts (bring-up)
    Picoseconds hold_end = 200 * kPsPerMs;    // board time at the end of the sweep, so it shows the far end
    bool paced = true;                        // follow the wall clock; false: as fast as it runs
    double speed = 1.0;                       // with `paced`: board seconds per wall second
    unsigned fps = 25;                        // frames per wall second (board time per frame when unpaced)
    bool ansi = false;                        // redraw in place (a terminal); else plain lines
};

struct DemoResult {
    RunResult last_run;
    LiveSummary summary;  // over every control pass of the run
    double wall_seconds = 0;
};

// Runs the board for settle + sweep + hold_end, showing a frame after each slice and the summary at the
// end. Never throws for a firmware that misbehaves: the frames show what the pins did.
DemoResult run_demo(Board& board, const DemoOptions& options, std::ostream& out);

}  // namespace lumidrift::sim::debug
