#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "access_probe.hpp"
#include "block_map.hpp"
#include "bus.hpp"
#include "cpu_engine.hpp"
#include "exception_entry.hpp"
#include "idle_skip.hpp"
#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/diagnostics.hpp"
#include "run_state.hpp"

namespace lumidrift::sim {

// What the core does with a BKPT it executes.
enum class BkptAction {
    Escalate,  // no debugger takes it: HardFault
    Halt,      // halting debug takes it: the run stops on it, as at a breakpoint
    Resume,    // served (a semihosting call): the core goes on after it
    End,       // served, and the run ends after it (the firmware exited)
};

// What ends a run, besides lockup and errors.
struct RunLimits {
    Picoseconds duration = kForever;
    std::optional<std::uint32_t> address;
    const std::function<bool(Machine&)>* predicate = nullptr;
    std::optional<std::pair<unsigned, std::uint64_t>> exceptions;  // number, count to reach
    std::optional<std::uint64_t> instructions;
};

// Runs the engine in slices between the points where the core must act: pending exceptions,
// faults, SVC, WFI/WFE sleep, the run's limits and the debugger's stops.
//
// Time is counted in one of two ways, with the same result. Instruction at a time: a code hook
// runs before every instruction; its slow path only when something asked for it or time reached
// the next event. A block at a time, once the code has settled (no new instruction ran for a
// while): a block hook accounts for a translated block as a whole, and the code hook runs only
// for the instructions the core must act on (see BlockMap); a block an event or the run's end
// falls into has all its instructions hooked from then on.
class RunLoop {
public:
    RunLoop(Machine& machine, CpuEngine& engine, Bus& bus, RunState& run, Scheduler& sched, ExceptionState& state,
            ExceptionEntry& entry, IdleLoopDetector& idle)
        : machine_(machine),
          engine_(engine),
          bus_(bus),
          run_(run),
          sched_(sched),
          state_(state),
          entry_(entry),
          idle_(idle) {}

    // CCR's value: with DIV_0_TRP or UNALIGN_TRP set, each instruction is checked before it runs.
    void set_traps(std::uint32_t ccr);

    // Installs the code and interrupt hooks in the engine.
    void install_hooks();
    // Where the run loop reports what it could not do exactly.
    void set_diagnostics(Diagnostics* d) { diag_ = d; }
    // Whether settled code may run a block at a time (MachineOptions::fast_blocks).
    bool fast_blocks = true;
    RunResult run(const RunLimits& limits);
    // Machine::request_stop.
    void request_stop() {
        if (!running_) return;
        stop_requested_ = true;
        if (in_engine_) run_.request_stop(StopWhy::Predicate);
    }

    // Called when the firmware requests a system reset (AIRCR.SYSRESETREQ), between slices.
    std::function<void()> on_system_reset;
    // Called with the address of a BKPT the core executes; says what becomes of it.
    std::function<BkptAction(std::uint32_t pc)> on_bkpt;
    // Who is told of a sleep with SCR.SLEEPDEEP set (nullptr: no one, or SLEEPDEEP clear).
    std::function<DeepSleepListener*()> deep_sleep;
    // Set while `Machine::call` runs: a return to kCallReturn ends the run.
    bool call_active = false;
    // Debugger breakpoints as given (0x100 and 0x101 are two); PC stops at either.
    std::unordered_set<std::uint32_t> breakpoints;
    Machine::TraceHook trace;
    std::vector<Machine::TimeHook> time_hooks;

private:
    static void code_cb(uc_engine*, std::uint64_t address, std::uint32_t, void* user);
    static void intr_cb(uc_engine*, std::uint32_t intno, void* user);
    static void block_cb(uc_engine*, std::uint64_t address, std::uint32_t size, void* user);

    // --- a block at a time ---
    enum class Mode { Instructions, Blocks };
    void on_block(std::uint32_t addr, std::uint32_t size);
    // Accounts the instructions of the block under way before `addr`, or all that are left.
    void catch_up(std::uint32_t addr);
    void finish_block();
    // The instruction at `addr` runs and is accounted (the rest of the block does not run).
    void end_block_at(std::uint32_t addr);
    // The engine stopped or faulted inside a block: accounts what ran.
    void settle_block(uc_err err, std::uint32_t pc);
    // The instructions of the block from `addr` on would start at or after the next check time,
    // and not all of them are hooked.
    bool crosses(std::uint32_t addr) const;
    // Stops before `addr` of a block an event or the run's end falls into, to run the rest of it
    // from the boot alias an instruction at a time (or, for a block that cannot, with all of its
    // instructions hooked from now on).
    void step_through(std::uint32_t addr);
    // From the boot alias: leave it before `addr` (flash address)?
    bool leaves_alias(std::uint32_t addr) const;
    void on_side_access(std::uint32_t addr, bool write);
    void on_side_write_done();
    void locate_access(std::uint32_t addr, bool write);
    void report_inexact(std::uint32_t at, const std::string& what);
    void stop_before(std::uint32_t addr);  // stops before `addr` to change how code runs
    void account_run(std::uint64_t n, std::uint32_t last);
    bool blocks_allowed() const;
    void choose_mode();
    void enter_blocks();
    void leave_blocks();
    void install_block_hooks();
    void remove_block_hooks();

    void on_code(std::uint32_t addr);
    void on_intr(std::uint32_t intno);
    bool slow_path(std::uint32_t addr);
    // Runs the scheduled events due by now.
    void run_due_events();
    // The instruction at `addr` runs for the first time: an LDREX* marks the code as using
    // exclusives, a SEV has each instruction checked for one from now on (kEvents).
    void note_first_run(std::uint32_t addr);
    // With SEVs in the code (kEvents): the instruction at `addr` is about to run; a SEV sets the
    // event register, which the engine does not model.
    void note_sev(std::uint32_t addr);
    // The instruction at `addr` faults before it runs (a CCR trap, an unaligned LDM/STM): the
    // fault is pending and the slice must stop.
    bool trapped(std::uint32_t addr);
    void account(std::uint32_t addr);
    void decline(std::uint32_t addr);
    void skip_idle(std::uint64_t len);
    void emit_trace(std::uint32_t addr, Picoseconds t);
    bool sleep(bool for_event);
    void notify_time();
    RunResult run_slices(const RunLimits& limits);
    void fail_in_callback(const std::string& what);
    RunResult result(RunStop r, std::string message = {}, std::uint32_t address = 0);
    RunResult lockup_result();
    // The exception the core would take now, if any, under its current masks.
    std::optional<unsigned> deliverable() const {
        const CpuEngine::Masks m = engine_.masks();
        return state_.deliverable(m.primask, m.faultmask, m.basepri);
    }

    Machine& machine_;
    CpuEngine& engine_;
    Bus& bus_;
    RunState& run_;
    Scheduler& sched_;
    ExceptionState& state_;
    ExceptionEntry& entry_;
    IdleLoopDetector& idle_;

    std::uint64_t budget_end_ = 0;
    std::optional<std::uint32_t> stop_address_;
    const std::function<bool(Machine&)>* predicate_ = nullptr;
    std::optional<std::uint32_t> skip_first_;  // PC the run resumed at: its breakpoint/address does not stop it
    bool declined_valid_ = false;              // the engine was asked to stop before `declined_pc_`
    std::uint32_t declined_pc_ = 0;
    std::uint32_t traps_ = 0;  // CCR trap bits
    Diagnostics* diag_ = nullptr;

    Mode mode_ = Mode::Instructions;
    BlockMap map_{bus_.flash()};
    AccessProbe probe_{bus_.flash()};
    uc_hook code_hook_ = 0;
    uc_hook block_hook_ = 0;
    uc_hook alias_hook_ = 0;
    std::vector<uc_hook> range_hooks_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;  // what range_hooks_ cover
    bool in_engine_ = false;                                       // inside engine_.start()
    bool running_ = false;                                         // inside run()
    bool stop_requested_ = false;                                  // request_stop() during this run
    bool blk_active_ = false;                                      // a block runs without a hook on each instruction
    std::uint32_t blk_start_ = 0;                                  // its first instruction
    std::uint32_t blk_pc_ = 0;                                     // its first instruction not yet accounted for
    std::uint32_t blk_end_ = 0;                                    // the address past it
    std::uint32_t blk_count_ = 0;                                  // instructions in it
    std::uint32_t blk_last_ = 0;                                   // its last instruction
    std::uint32_t blk_uncovered_ = 0;         // of them without a code hook (they run whenever it does)
    std::uint32_t blk_last_uncovered_ = 0;    // the last of those
    bool announced_ = false;                  // the hooked instruction under way is one that touches peripherals
    std::optional<std::uint32_t> hooked_pc_;  // the last instruction of the block under way the code hook saw
    std::optional<std::uint32_t> located_;    // an access found by the probe in the block under way
    std::optional<std::uint32_t> side_pc_;    // the instruction of the last peripheral access in it
    bool declined_at_block_ = false;          // the slice stopped before a block, from its hook
    bool side_unhooked_ = false;              // the instruction of that access has no hook after it
    std::optional<std::uint32_t> resume_pc_;  // the engine stopped right after that instruction
    // Stepping through from the boot alias: the code hook sees every instruction there, the flash
    // address's translations stay as they are. Only the core's time is concerned; the firmware
    // never sees an alias address (the run leaves the alias before the branch that ends the block).
    std::optional<std::uint32_t> alias_start_;  // the next slice starts from the alias of this address
    bool alias_run_ = false;                    // this slice runs from the alias
    std::uint32_t alias_last_ = 0;              // the last instruction of its block (flash address)
    bool leave_next_ = false;                   // the event is behind: back to flash at the next one
    bool relearn_ = false;                      // new code: back to an instruction at a time
    bool barred_ = false;                       // code ran outside flash: an instruction at a time from now on
    Picoseconds last_new_ = 0;                  // when an instruction ran for the first time
    Picoseconds settle_ = 10 * kPsPerMs;        // how long code must stay settled before a block at a time
    Picoseconds entered_ = 0;                   // when blocks began
    bool svc_pending_ = false;
    std::uint32_t svc_return_ = 0;
};

}  // namespace lumidrift::sim
