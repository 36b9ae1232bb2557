#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "cpu_engine.hpp"
#include "fault.hpp"
#include "lumidrift/sim/scheduler.hpp"
#include "lumidrift/sim/time.hpp"

namespace lumidrift::sim {

inline constexpr Picoseconds kForever = std::numeric_limits<Picoseconds>::max();
constexpr Picoseconds add_sat(Picoseconds a, Picoseconds b) { return a > kForever - b ? kForever : a + b; }

// Return address of `Machine::call`: a fetch from here ends the call. Unmapped, below the
// EXC_RETURN range.
inline constexpr std::uint32_t kCallReturn = 0xDEAD'0000;

// Virtual time of the core. `now` is when the next instruction starts.
struct CoreClock {
    Picoseconds period = period_ps(8'000'000);  // one HCLK cycle
    Picoseconds now = 0;
    std::uint64_t cycles = 0;
    std::uint64_t insns = 0;         // instructions executed or accounted for by the idle fast path
    std::uint64_t idle_skipped = 0;  // of these, the ones the idle fast path accounted for

    void reset() {
        now = 0;
        cycles = insns = idle_skipped = 0;
    }
    // One instruction started: one cycle.
    void retire() {
        now += period;
        ++cycles;
        ++insns;
    }
    // Cycles that pass without instructions (exception entry, sleep).
    void stall(std::uint64_t n) {
        now += n * period;
        cycles += n;
    }
};

// Why the current slice of emulation stopped.
enum class StopWhy {
    None,
    Time,
    Address,
    Predicate,
    Breakpoint,
    Watchpoint,
    Budget,
    Deliver,
    Fault,
    CallReturn,
    Reset,
    Strict
};

// Reasons to take the slow path before an instruction (bits of RunState::slow).
enum SlowReason : std::uint32_t {
    kIrqCheck = 1,       // the exception state changed: check for a deliverable exception
    kMaskedPending = 2,  // an exception is pending but masked: look for CPS/MSR that unmask it
    kTrace = 4,          // a trace hook wants every instruction
    kBreakpoints = 8,    // debugger breakpoints are set
    kAddress = 16,       // the run stops at an address
    kPredicate = 32,     // the run stops when a predicate holds
    kBudget = 64,        // the run stops after a number of instructions
    kIdleRecord = 128,   // the idle detector records the addresses of one iteration
    kTraps = 256,        // CCR traps are on: check each instruction for a fault the engine does not raise
};

// What the blocks of the core share while it runs: time, the slice's stop request, the fault
// waiting to be taken and the instruction under way.
class RunState {
public:
    RunState(CpuEngine& engine, Scheduler& sched) : engine_(engine), sched_(sched) {}

    CoreClock clock;
    std::uint32_t slow = kIrqCheck;
    StopWhy why = StopWhy::None;
    bool stopping = false;
    std::optional<PendingFault> fault;
    std::uint32_t cur_pc = 0;   // the instruction executing
    std::uint32_t prev_pc = 0;  // the instruction before it; 0 when the last jump was no backward branch

    // Bounds of the current run.
    Picoseconds limit_time = kForever;
    Picoseconds next_event = kForever;
    Picoseconds check_time = kForever;  // min(limit_time, next_event): the hot path compares only this

    // A strict run stops at the first diagnostic that `stops_strict_run`: the message of it, taken
    // by the run loop when it stops.
    bool strict = false;
    std::optional<std::string> strict_stop;

    // Observations for the idle detector: a read or write with side effects, and scheduled events run.
    bool mmio_side_effect = false;
    std::uint64_t events_run = 0;

    // Asks the engine to stop before the next instruction. A fault wins over any other reason.
    void request_stop(StopWhy w) {
        if (why == StopWhy::None || w == StopWhy::Fault) why = w;
        if (!stopping) {
            stopping = true;
            engine_.stop();
        }
    }
    void raise(PendingFault f) {
        fault = std::move(f);
        request_stop(StopWhy::Fault);
    }
    void refresh_events() {
        next_event = sched_.next_event_time().value_or(kForever);
        check_time = std::min(limit_time, next_event);
    }

private:
    CpuEngine& engine_;
    Scheduler& sched_;
};

}  // namespace lumidrift::sim
