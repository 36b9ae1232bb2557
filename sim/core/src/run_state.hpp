#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "cpu.hpp"
#include "fault.hpp"
#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/saved_state.hpp"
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
    // Whole cycles past the end of a run that the instruction under way (or an exception's entry
    // or return) still takes: the next run starts with them, so that a run ends at its limit
    // and time goes on as if it had not been split.
    std::uint64_t owed = 0;

    void reset() {
        now = 0;
        cycles = insns = idle_skipped = owed = 0;
    }
    // The time past `limit` becomes owed.
    void settle(Picoseconds limit) {
        if (now <= limit || period == 0) return;
        const std::uint64_t k = (now - limit) / period;
        now -= k * period;
        cycles -= k;
        owed += k;
    }
    // What is owed passes, up to `limit`.
    void pay(Picoseconds limit) {
        if (owed == 0 || now >= limit || period == 0) return;
        const std::uint64_t room = (limit - now + period - 1) / period;
        const std::uint64_t k = owed < room ? owed : room;
        now = add_sat(now, span(k));
        cycles += k;
        owed -= k;
    }
    // One instruction started: one cycle. Time stops at the end of what it can count rather
    // than wrap, so every run with a limit ends.
    void retire() {
        now = add_sat(now, period);
        ++cycles;
        ++insns;
    }
    // `n` instructions started, one after the other, taking `c` cycles.
    void retire(std::uint64_t n, std::uint64_t c) {
        now = add_sat(now, span(c));
        cycles += c;
        insns += n;
    }
    // The time of `n` cycles, kForever when it does not fit.
    Picoseconds span(std::uint64_t n) const {
        Picoseconds t = 0;
        return __builtin_mul_overflow(n, period, &t) ? kForever : t;
    }
    // Cycles that pass without instructions (exception entry, sleep).
    void stall(std::uint64_t n) {
        now = add_sat(now, span(n));
        cycles += n;
    }
};

// What the run loop deals with itself when a slice stops for it, and then goes on.
enum class LoopEvent {
    Deliver,      // an exception is deliverable (or a fault waits to be taken)
    Fault,        // a fault or an SVC waits to be taken
    CallReturn,   // the function of `Machine::call` returned
    Reset,        // a block reset the chip
    SleepOnExit,  // returned to thread mode with SCR.SLEEPONEXIT set: sleep as on WFI
    Served,       // a BKPT was served (semihosting): on after it
};

// Why the current slice of emulation stopped: nothing yet, a stop of the run (RunStop::Error: a
// model or a hook failed during an access, RunState::error says how; RunStop::Exited: the
// firmware exited through semihosting), or an event of the loop.
using SliceStop = std::variant<std::monostate, RunStop, LoopEvent>;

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
};
// The slow path's bits that follow the debugger's set-up (trace hook, breakpoints), not the run: a
// saved state holds them clear, so it is the same bytes whatever was set up when it was taken, and a
// restore leaves them as they are.
inline constexpr std::uint32_t kSetUpSlowBits = kTrace | kBreakpoints;

// What the blocks of the core share while it runs: time, the slice's stop request, the fault
// waiting to be taken and the instruction under way.
class RunState {
public:
    RunState(Cpu& cpu, Scheduler& sched) : cpu_(cpu), sched_(sched) {}

    CoreClock clock;
    std::uint32_t slow = kIrqCheck;
    SliceStop why;
    bool stopping = false;
    std::optional<PendingFault> fault;
    std::string error;  // with RunStop::Error
    // EPSR.T is 0 (a reset vector or a debugger's xPSR without the Thumb bit): the next
    // instruction takes an INVSTATE UsageFault, and xPSR reads and stacks T = 0 until then.
    bool thumb_clear = false;
    std::uint32_t cur_pc = 0;   // the instruction executing
    std::uint32_t prev_pc = 0;  // the instruction before it; 0 when the last jump was no backward branch

    // Bounds of the current run.
    Picoseconds limit_time = kForever;
    Picoseconds next_event = kForever;
    Picoseconds check_time = kForever;  // min(limit_time, next_event): the hot path compares only this

    // The core sleeps (WFI, WFE, SLEEPONEXIT) until an exception wakes it; a run that ends while it
    // sleeps leaves it asleep, and the next run sleeps on.
    bool asleep = false;
    // The sleep is a WFE's: an event ends it too, and only an exception that would be taken (with
    // PRIMASK) wakes it; WFI and sleep-on-exit wake for one that PRIMASK alone holds back.
    bool waits_for_event = false;
    // The sleep is a deep sleep: the chip was told of it, and is told of the wake-up.
    bool deep_asleep = false;

    // A strict run stops at the first diagnostic that `stops_strict_run`: the message of it, taken
    // by the run loop when it stops.
    bool strict = false;
    std::optional<std::string> strict_stop;

    // Observations for the idle detector: a read or write with side effects, and scheduled events run.
    bool mmio_side_effect = false;
    std::uint64_t events_run = 0;

    // The firmware's access to the bus outside flash and SRAM is under way: the run loop brings
    // time up to the accessing instruction (retired, as when it started).
    std::function<void()> on_access;
    void access() {
        if (on_access) on_access();
        before_access_.check_time = check_time;
        before_access_.slow = slow;
        before_access_.period = clock.period;
    }
    // The access is done. The executor's run goes on after it only when the access changed nothing
    // the run loop looks at between runs: no exception state changed (kIrqCheck), no event came
    // before the run's bound, the clock kept its period; a stop it asked for ends the run anyway.
    void access_done() {
        if (slow != before_access_.slow || check_time < before_access_.check_time ||
            clock.period != before_access_.period)
            cpu_.exec.stop_after_current();
    }

    // Work counted for Machine::statistics().
    std::uint64_t engine_starts = 0;
    std::uint64_t exceptions = 0;
    std::uint64_t mmio_accesses = 0;

    // Machine::record_engine: the open segment starts from the registers now; closing it counts
    // what the engine executed since.
    Machine::EngineRecording* recording = nullptr;
    void open_segment() {
        auto& seg = recording->segments.emplace_back();
        for (unsigned r = 0; r < seg.regs.size(); ++r) seg.regs[r] = cpu_.read(r);
        seg.sram_writes_end = recording->sram_writes.size();
        segment_start_ = clock.insns - clock.idle_skipped;
    }
    void close_segment(std::uint32_t end_pc) {
        if (recording->segments.empty()) return;
        auto& seg = recording->segments.back();
        seg.instructions = clock.insns - clock.idle_skipped - segment_start_;
        seg.end_pc = end_pc;
    }

    // Asks the core to stop before the next instruction. A fault wins over any other reason.
    void request_stop(SliceStop w) {
        if (std::holds_alternative<std::monostate>(why) || w == SliceStop{LoopEvent::Fault}) why = w;
        stopping = true;
        cpu_.exec.stop_after_current();
    }
    // What escaped from a callback inside the engine becomes a stop with its message.
    void fail(std::string message) {
        if (error.empty()) error = std::move(message);
        request_stop(RunStop::Error);
        why = RunStop::Error;
    }
    void raise(PendingFault f) {
        fault = std::move(f);
        request_stop(LoopEvent::Fault);
    }
    void refresh_events() {
        next_event = sched_.next_event_time().value_or(kForever);
        check_time = std::min(limit_time, next_event);
    }

private:
    Cpu& cpu_;
    Scheduler& sched_;
    // The two times apart: copied as one wide load, they would wait for the two stores that wrote
    // them (check_time is written with next_event just before).
    struct BeforeAccess {
        Picoseconds check_time;
        std::uint32_t slow;
        Picoseconds period;
    };
    BeforeAccess before_access_{};
    std::uint64_t segment_start_ = 0;

    // Between runs: what the next run goes on from (the run's own bounds and stop are set per run).
    // The fields of a state, `run_slow` in the place of `slow`.
    template <class Self, class Io, class Slow>
    static void fields(Self& s, Io& io, Slow& run_slow) {
        io(s.clock, run_slow, s.thumb_clear, s.cur_pc, s.prev_pc, s.asleep, s.waits_for_event, s.deep_asleep,
           s.strict_stop, s.mmio_side_effect, s.events_run, s.engine_starts, s.exceptions, s.mmio_accesses);
    }

public:
    void save_state(StateWriter& w) const {
        const std::uint32_t run_slow = slow & ~kSetUpSlowBits;
        fields(*this, w, run_slow);
    }
    void restore_state(StateReader& r) {
        std::uint32_t run_slow = 0;
        fields(*this, r, run_slow);
        slow = (run_slow & ~kSetUpSlowBits) | (slow & kSetUpSlowBits);
    }
};

}  // namespace lumidrift::sim
