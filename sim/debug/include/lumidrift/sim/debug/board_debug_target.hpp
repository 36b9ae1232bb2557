#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/board/console_log.hpp"
#include "lumidrift/sim/board/pass_recorder.hpp"
#include "lumidrift/sim/debug/gdb_server.hpp"
#include "lumidrift/sim/monitor_commands.hpp"

// The board under a debugger: --gdb and the board's monitor commands.
namespace lumidrift::sim::debug {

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
    explicit BoardDebugTarget(Board& board);
    BoardDebugTarget(const BoardDebugTarget&) = delete;
    BoardDebugTarget& operator=(const BoardDebugTarget&) = delete;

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
    std::string knob(std::string_view arg);
    std::string button(std::string_view arg);
    std::string serial(std::string_view arg);
    std::string leds();

    Board& board_;
    Machine& core_;
    PassRecorder passes_;  // for `leds`: the latest pass only
    ConsoleLog console_;
    MonitorCommands commands_;  // the board's, then the core's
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

}  // namespace lumidrift::sim::debug
