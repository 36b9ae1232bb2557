#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bus.hpp"
#include "cpu_engine.hpp"
#include "exception_entry.hpp"
#include "idle_skip.hpp"
#include "lumidrift/sim/core/machine.hpp"
#include "run_state.hpp"

namespace lumidrift::sim {

// What ends a run, besides lockup and errors.
struct RunLimits {
    Picoseconds duration = kForever;
    std::optional<std::uint32_t> address;
    const std::function<bool(Machine&)>* predicate = nullptr;
    std::optional<std::pair<unsigned, std::uint64_t>> exceptions;  // number, count to reach
    std::optional<std::uint64_t> instructions;
};

// Runs the engine in slices between the points where the core must act: pending exceptions,
// faults, SVC, WFI/WFE sleep, the run's limits and the debugger's stops. A code hook counts time
// per instruction; its slow path runs only when something asked for it or time reached the next
// event.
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
    RunResult run(const RunLimits& limits);

    // Called when the firmware requests a system reset (AIRCR.SYSRESETREQ), between slices.
    std::function<void()> on_system_reset;
    // Set while `Machine::call` runs: a return to kCallReturn ends the run.
    bool call_active = false;
    // Debugger breakpoints as given (0x100 and 0x101 are two); PC stops at either.
    std::unordered_set<std::uint32_t> breakpoints;
    Machine::TraceHook trace;
    std::vector<Machine::TimeHook> time_hooks;

private:
    static void code_cb(uc_engine*, std::uint64_t address, std::uint32_t, void* user);
    static void intr_cb(uc_engine*, std::uint32_t intno, void* user);

    void on_code(std::uint32_t addr);
    void on_intr(std::uint32_t intno);
    bool slow_path(std::uint32_t addr);
    // The instruction at `addr` faults before it runs (a CCR trap, an unaligned LDM/STM): the
    // fault is pending and the slice must stop.
    bool trapped(std::uint32_t addr);
    void account(std::uint32_t addr);
    void decline(std::uint32_t addr);
    void skip_idle(std::uint64_t len);
    void emit_trace(std::uint32_t addr, Picoseconds t);
    bool sleep();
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
    bool svc_pending_ = false;
    std::uint32_t svc_return_ = 0;
};

}  // namespace lumidrift::sim
