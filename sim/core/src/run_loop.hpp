#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bus.hpp"
#include "cpu.hpp"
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

// Runs the core in slices between the points where it must act: pending exceptions, faults, SVC,
// WFI/WFE sleep, the run's limits and the debugger's stops. Inside a slice the executor runs
// stretches of instructions that all start before the next event or check; an instruction that
// needs a look before it (trace, breakpoints, a masked exception pending, ...) runs alone.
// Time is accounted in one place: the executor's cycles, as its timing model counts them
// (Machine::cost_model()), brought to the clock by retire_to.
class RunLoop {
public:
    RunLoop(Machine& machine, Cpu& cpu, Bus& bus, RunState& run, Scheduler& sched, ExceptionState& state,
            ExceptionEntry& entry, IdleLoopDetector& idle)
        : machine_(machine),
          cpu_(cpu),
          bus_(bus),
          run_(run),
          sched_(sched),
          state_(state),
          entry_(entry),
          idle_(idle) {}

    // CCR's value: DIV_0_TRP and UNALIGN_TRP.
    void set_traps(std::uint32_t ccr);

    // Takes the bus's accesses: time is brought up to the accessing instruction.
    void install_hooks();
    void set_diagnostics(Diagnostics* d) { diag_ = d; }
    RunResult run(const RunLimits& limits);
    // Machine::request_stop.
    void request_stop() {
        if (!running_) return;
        stop_requested_ = true;
        if (in_slice_) run_.request_stop(RunStop::Predicate);
    }

    // Called when the firmware requests a system reset (AIRCR.SYSRESETREQ), between slices.
    std::function<void()> on_system_reset;
    // Called with the address of a BKPT the core executes; says what becomes of it.
    std::function<BkptAction(std::uint32_t pc)> on_bkpt;
    // Who is told of a sleep while `sleep_deep` (SCR.SLEEPDEEP) holds, and of the wake-up from it.
    DeepSleepListener* deep_sleep_listener = nullptr;
    std::function<bool()> sleep_deep;
    // Set while `Machine::call` runs: a return to kCallReturn ends the run.
    bool call_active = false;
    // Debugger breakpoints as given (0x100 and 0x101 are two); PC stops at either.
    std::unordered_set<std::uint32_t> breakpoints;
    Machine::TraceHook trace;
    Subscribers<Picoseconds> time_hooks;

private:
    // How a slice ended besides a stop request.
    enum class SliceEnd { Stopped, Wfi, Wfe };
    SliceEnd run_slice();
    // The executor's run under way: its instructions retired so far, and the bus's access now.
    void on_access();
    void retire_to(std::uint64_t completed, std::uint64_t cycles);
    // The instruction the executor stopped on did not complete: the fault it takes.
    void take_exit_fault(const thumb::Step& step, std::uint32_t pc);
    bool slow_path(std::uint32_t addr);
    // Runs the scheduled events due by now.
    void run_due_events();
    void skip_idle(std::uint64_t len);
    void emit_trace(std::uint32_t addr, Picoseconds t);
    bool sleep(bool for_event);
    void notify_time();
    RunResult run_slices(const RunLimits& limits);
    RunResult result(RunStop r, std::string message = {}, std::uint32_t address = 0);
    RunResult lockup_result();
    // The exception the core would take now, if any, under its current masks.
    std::optional<unsigned> deliverable() const {
        const Cpu::Masks m = cpu_.masks();
        return state_.deliverable(m.primask, m.faultmask, m.basepri);
    }

    Machine& machine_;
    Cpu& cpu_;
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
    std::uint32_t traps_ = 0;                  // CCR trap bits
    Diagnostics* diag_ = nullptr;

    bool in_slice_ = false;         // inside run_slice()
    bool in_executor_ = false;      // inside the executor's run
    std::uint64_t retired_ = 0;     // of the executor's run under way, the instructions accounted for
    std::uint64_t cycle_mark_ = 0;  // the executor's cycle count accounted for
    bool running_ = false;          // inside run()
    bool stop_requested_ = false;   // request_stop() during this run
    bool svc_pending_ = false;
    std::uint32_t svc_return_ = 0;
};

}  // namespace lumidrift::sim
