#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/board/console_log.hpp"
#include "lumidrift/sim/board/pass_recorder.hpp"
#include "lumidrift/sim/debug/gdb_server.hpp"
#include "lumidrift/sim/debug/history.hpp"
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
//   goto TIME            put the board at board time TIME inside the history
//   history              what the history keeps
//   last-write ADDR      board time and PC of the last store to ADDR
//   help                 these and the core's commands (time, regs BLOCK, ...)
class BoardDebugTarget : public DebugTarget {
public:
    // Switches the board's pin stream on, so `leds` can measure duties from the start.
    explicit BoardDebugTarget(Board& board, HistoryOptions history = {});
    BoardDebugTarget(const BoardDebugTarget&) = delete;
    BoardDebugTarget& operator=(const BoardDebugTarget&) = delete;

    std::uint32_t read_reg(Reg r) override { return core_.read_reg(r); }
    void write_reg(Reg r, std::uint32_t v) override;
    bool read_memory(std::uint32_t a, std::span<std::uint8_t> out) override { return core_.read_memory(a, out); }
    bool write_memory(std::uint32_t a, std::span<const std::uint8_t> in) override;
    Stop step() override { return forward(1); }
    Stop run(std::uint64_t n) override { return forward(n); }
    bool add_breakpoint(std::uint32_t a) override;
    bool remove_breakpoint(std::uint32_t a) override;
    bool add_watchpoint(std::uint32_t a, std::uint32_t len, WatchKind k) override;
    bool remove_watchpoint(std::uint32_t a, std::uint32_t len, WatchKind k) override;
    void reset() override;

    // History: every run is recorded (snapshots now and then, the inputs given through this
    // target with their positions), so going back re-executes from the nearest snapshot.
    bool can_reverse() const override { return true; }
    Stop reverse_step() override;
    Stop reverse_run() override;
    const History& history() const { return history_; }
    Position here() const { return {core_.instructions(), core_.now()}; }
    // Puts the board at `instructions` inside the history (the nearest boundary at or before it);
    // false when the history does not reach back that far.
    bool go_to(std::uint64_t instructions);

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
    std::string goto_time(std::string_view arg);
    std::string history_text();
    std::string last_write(std::string_view arg);

    // An input from outside: applied now and kept in the history at this position (a later
    // timeline the history held from here on is gone).
    void input(std::function<void()> apply);
    Stop forward(std::uint64_t n);
    void apply_due_inputs();
    void snapshot_if_due();
    void restore(const History::Snapshot& s);
    // Runs without breakpoints to `target` exactly, applying inputs; false when the board cannot
    // get there (it sleeps for good, locked up, exited) or overshot (inside an IT block).
    bool replay_to(std::uint64_t target);
    // Puts the board at the instruction boundary just before `instructions` and returns it.
    std::uint64_t boundary_before(std::uint64_t instructions);
    struct Hit {
        std::uint64_t at;  // breakpoint: before the instruction; watchpoint: after the write
        Stop stop;
    };
    // The latest breakpoint or watchpoint hit in [from, to) (a write whose instruction starts there).
    std::optional<Hit> last_hit(std::uint64_t to);
    void arm_core(bool on);  // the debugger's breakpoints and watchpoints on the core, or off

    struct Watch {
        std::uint32_t addr, len;
        WatchKind kind;
        bool operator==(const Watch&) const = default;
    };

    Board& board_;
    Machine& core_;
    PassRecorder passes_;  // for `leds`: the latest pass only
    ConsoleLog console_;
    MonitorCommands commands_;  // the board's, then the core's
    BeforeReset before_reset_;
    History history_;
    std::uint64_t cursor_ = 0;  // the next input to apply
    Position end_;              // the newest position of the current timeline
    std::set<std::uint32_t> breakpoints_;
    std::vector<Watch> watches_;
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
                     BoardDebugTarget::BeforeReset* before_kill = nullptr, HistoryOptions history = {});

}  // namespace lumidrift::sim::debug
