#include "run_loop.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "lumidrift/sim/core/thumb.hpp"
#include "lumidrift/sim/hex.hpp"
#include "traps.hpp"

namespace lumidrift::sim {

namespace {
// Most instructions the executor runs without a look from the run loop: a stop requested from
// outside (Machine::request_stop) is taken within this many.
constexpr std::uint64_t kMaxStretch = 1u << 20;
// Instructions that need a look before each of them.
constexpr std::uint32_t kEachInstruction = kMaskedPending | kTrace | kBreakpoints | kAddress | kPredicate;
constexpr std::uint32_t kBkptSize = 2;
}  // namespace

void RunLoop::set_traps(std::uint32_t ccr) {
    traps_ = ccr & (kCcrDiv0Trp | kCcrUnalignTrp);
    cpu_.exec.unalign_trp = (traps_ & kCcrUnalignTrp) != 0;
    cpu_.exec.div0_trp = (traps_ & kCcrDiv0Trp) != 0;
}

void RunLoop::install_hooks() {
    run_.on_access = [this] { on_access(); };
}

// --- per instruction -------------------------------------------------------------------------------

// The one place the core's time advances for the instructions it ran: the executor's cycles as
// its timing model counts them.
void RunLoop::retire_to(std::uint64_t completed, std::uint64_t cycles) {
    const std::uint64_t n = completed > retired_ ? completed - retired_ : 0;
    const std::uint64_t c = cycles > cycle_mark_ ? cycles - cycle_mark_ : 0;
    if (n == 0 && c == 0) return;
    run_.clock.retire(n, c);
    run_.clock.settle(run_.limit_time);
    retired_ += n;
    cycle_mark_ += c;
}

// An instruction retires when it starts: during its access the core's time is that after it, and
// the scheduler's that of its start. Where the access changed what the run loop looks at (an
// event, a pending exception, a stop) the executor's run ends after the instruction
// (RunState::access_done), so that the run loop sees it at once.
void RunLoop::on_access() {
    if (!in_executor_) return;
    thumb::Executor& ex = cpu_.exec;
    const std::uint64_t done = ex.completed();
    if (retired_ <= done) {
        retire_to(done, ex.start_cycles());
        sched_.set_now(run_.clock.now);
        retire_to(done + 1, ex.cycles());
    }
    run_.cur_pc = ex.current_pc();
}

void RunLoop::take_exit_fault(const thumb::Step& step, std::uint32_t pc) {
    using thumb::FaultKind;
    if (run_.fault) {  // the bus raised it, with what it knows of the access
        run_.request_stop(LoopEvent::Fault);
        return;
    }
    const bool fetch = step.fault == FaultKind::ExecuteNever || step.fault == FaultKind::InstructionBus;
    if (fetch && call_active && pc == kCallReturn) {
        run_.request_stop(LoopEvent::CallReturn);
        return;
    }
    if (step.fault == FaultKind::Unaligned || step.fault == FaultKind::Divbyzero) {
        const thumb::CpuState& s = cpu_.state;
        auto reg = [&s, pc](unsigned n) { return n == thumb::kPc ? pc + 4 : s.r[n]; };
        if (auto f = instruction_trap(pc, bus_.halfword_at(pc), bus_.halfword_at(pc + 2), traps_, s.xpsr(), reg)) {
            run_.raise(std::move(*f));
            return;
        }
    }
    run_.raise(fault_from_executor(step, pc, bus_.halfword_at(pc)));
}

// Runs instructions until the slice must end: a stop was asked for, or an instruction ended it.
RunLoop::SliceEnd RunLoop::run_slice() {
    using thumb::Exit;
    using thumb::FaultKind;
    thumb::Executor& ex = cpu_.exec;
    CoreClock& clock = run_.clock;
    ex.stop_on_backward = idle_.enabled;
    for (;;) {
        if (run_.stopping) return SliceEnd::Stopped;
        // What the executor passes over (the untaken instructions of an IT block) is not looked at.
        cycle_mark_ = ex.cycles();
        if (cpu_.state.it & 0xFu) ex.skip_untaken();
        const std::uint32_t addr = cpu_.pc();
        if (idle_.enabled && addr <= run_.prev_pc)
            if (const std::uint64_t len = idle_.arrive(addr); len != IdleLoopDetector::kNotIdle) skip_idle(len);
        sched_.set_now(clock.now);
        if ((run_.slow || clock.now >= run_.check_time) && slow_path(addr)) {
            run_.stopping = true;
            return SliceEnd::Stopped;
        }
        // The instructions that start before the next check, or one that needs a look before it.
        std::uint64_t n = 1;
        ex.cycle_budget = std::numeric_limits<std::uint64_t>::max();
        if (!(run_.slow & kEachInstruction) && clock.now < run_.check_time) {
            n = kMaxStretch;
            if (run_.check_time != kForever && clock.period != 0) {
                // Cycles before the check, less those of the untaken instructions passed over.
                const std::uint64_t cycles = (run_.check_time - clock.now + clock.period - 1) / clock.period;
                const std::uint64_t passed = ex.cycles() - cycle_mark_;
                n = std::min(n, cycles);
                ex.cycle_budget = cycles > passed ? cycles - passed : 0;
            }
            if (run_.slow & kBudget) n = std::min(n, budget_end_ > clock.insns ? budget_end_ - clock.insns : 1);
        }
        retired_ = 0;
        in_executor_ = true;
        std::uint64_t done = 0;
        const thumb::Step step = (run_.slow & kIdleRecord)
                                     ? ex.run(n, done, idle_.recording(), IdleLoopDetector::kMaxIteration + 1)
                                     : ex.run(n, done);
        in_executor_ = false;
        // An instruction the bus refused, or one that is undefined, started and takes its time; one
        // that faults before it starts (an unaligned address, a fetch, EPSR.T) does not.
        const bool started =
            step.exit == Exit::Fault &&
            (step.fault == FaultKind::Undefinstr || step.fault == FaultKind::Nocp || step.fault == FaultKind::DataBus);
        const bool ran = step.exit != Exit::Fault || started;
        retire_to(done + (started ? 1 : 0), ran ? ex.cycles() : ex.start_cycles());
        run_.cur_pc = run_.prev_pc = ex.current_pc();
        switch (step.exit) {
            case Exit::None:
            case Exit::Backward:
                break;
            case Exit::Sev:
                state_.set_event();
                break;
            case Exit::Fault:
                take_exit_fault(step, ex.current_pc());
                return SliceEnd::Stopped;
            case Exit::Svc:
                svc_return_ = cpu_.pc();
                svc_pending_ = true;
                run_.request_stop(LoopEvent::Fault);
                return SliceEnd::Stopped;
            case Exit::Bkpt: {
                const std::uint32_t pc = cpu_.pc();
                const BkptAction action = on_bkpt ? on_bkpt(pc) : BkptAction::Escalate;
                if (action == BkptAction::Escalate) {
                    run_.raise(PendingFault::DebugEvent(pc, "BKPT instruction"));
                    return SliceEnd::Stopped;
                }
                // Halted on it, it runs again when the core is resumed there; served, the core goes on after it.
                cpu_.set_pc(pc + (action == BkptAction::Halt ? 0 : kBkptSize));
                run_.request_stop(action == BkptAction::Halt     ? SliceStop{RunStop::Breakpoint}
                                  : action == BkptAction::Resume ? SliceStop{LoopEvent::Served}
                                                                 : SliceStop{RunStop::Exited});
                return SliceEnd::Stopped;
            }
            case Exit::Wfi:
                return SliceEnd::Wfi;
            case Exit::Wfe:
                return SliceEnd::Wfe;
            case Exit::ExceptionReturn:
                if (run_.recording) run_.close_segment(step.address & ~1u);
                entry_.exception_return(step.address | 1u);
                if (run_.recording) run_.open_segment();
                break;
        }
    }
}

void RunLoop::run_due_events() {
    if (run_.clock.now < run_.next_event) return;
    sched_.set_now(run_.clock.now);
    const std::size_t before = sched_.pending();
    sched_.run_due();
    run_.events_run += 1 + before;  // any change of the count tells the idle path an event ran
    run_.refresh_events();
}

// True if the run must stop before the instruction at `addr`.
bool RunLoop::slow_path(std::uint32_t addr) {
    const Picoseconds now = run_.clock.now;
    run_due_events();
    if (run_.stopping) return true;  // an event asked for a stop: before this instruction
    if ((run_.slow & kMaskedPending) && thumb::may_change_masks(bus_.halfword_at(run_.prev_pc))) run_.slow |= kIrqCheck;
    if (run_.slow & kIrqCheck) {
        run_.slow &= ~(kIrqCheck | kMaskedPending);
        if (run_.fault || (state_.any_pending() && deliverable())) {
            run_.why = LoopEvent::Deliver;
            return true;
        }
        if (state_.any_pending() && state_.deliverable(false, false, 0)) run_.slow |= kMaskedPending;
    }
    if (now >= run_.limit_time) {
        run_.why = RunStop::TimeReached;
        return true;
    }
    const bool resumed = skip_first_ && *skip_first_ == addr;
    skip_first_.reset();
    if ((run_.slow & kBudget) && run_.clock.insns >= budget_end_) {
        run_.why = RunStop::InstructionBudget;
        return true;
    }
    if ((run_.slow & kAddress) && stop_address_ && *stop_address_ == addr && !resumed) {
        run_.why = RunStop::AddressReached;
        return true;
    }
    if ((run_.slow & kBreakpoints) && !resumed && (breakpoints.contains(addr) || breakpoints.contains(addr | 1u))) {
        run_.why = RunStop::Breakpoint;
        return true;
    }
    if ((run_.slow & kPredicate) && predicate_ && (*predicate_)(machine_)) {
        run_.why = RunStop::Predicate;
        return true;
    }
    if (run_.slow & kTrace) {
        if (run_.slow & kIdleRecord) idle_.note_start(run_.clock.cycles);
        emit_trace(addr, now);
    }
    return false;
}

void RunLoop::emit_trace(std::uint32_t addr, Picoseconds t) {
    const unsigned size = thumb::size(bus_.halfword_at(addr));
    const std::uint8_t* p = bus_.host(addr, size);
    if (p)
        trace(addr, std::span<const std::uint8_t>(p, size), t);
    else
        trace(addr, {}, t);
}

// Jumps over whole iterations of `len` instructions that all start before the next event, the
// run's time limit and its instruction budget. The state after them equals the state now.
void RunLoop::skip_idle(std::uint64_t len) {
    CoreClock& clock = run_.clock;
    const std::uint64_t cycles = idle_.iteration_cycles();
    const std::vector<std::uint64_t>& starts = idle_.starts();
    // A trace shows each instruction's own time: without it for each, the iterations run.
    if ((run_.slow & kTrace) && starts.size() != len) return;
    const Picoseconds span = cycles * clock.period;
    const Picoseconds bound = std::min(run_.limit_time, run_.next_event);
    if (bound == kForever && !(run_.slow & kBudget)) return;  // nothing to wake the core: run it plainly
    if (clock.now >= bound || span == 0) return;
    std::uint64_t k = (bound - clock.now) / span;
    if (run_.slow & kBudget) k = std::min(k, budget_end_ > clock.insns ? (budget_end_ - clock.insns) / len : 0);
    if (k == 0) return;
    if (run_.slow & kTrace) {
        const std::vector<std::uint32_t>& pcs = idle_.iteration();
        Picoseconds t = clock.now;
        for (std::uint64_t i = 0; i < k; ++i, t += span)
            for (std::size_t j = 0; j < pcs.size(); ++j) emit_trace(pcs[j], t + (starts[j] - starts[0]) * clock.period);
    }
    clock.now += k * span;
    clock.cycles += k * cycles;
    clock.insns += k * len;
    clock.idle_skipped += k * len;
    idle_.skipped();
}

// --- the run ---------------------------------------------------------------------------------------

RunResult RunLoop::result(RunStop r, std::string message, std::uint32_t address) {
    const std::uint32_t pc = entry_.locked() ? entry_.lockup_pc() : cpu_.pc();
    return RunResult{r, run_.clock.now, pc, address, std::move(message)};
}

RunResult RunLoop::lockup_result() {
    run_.strict_stop.reset();  // the lockup itself ends the run
    return result(RunStop::Lockup, entry_.lockup_message(), entry_.lockup_pc());
}

void RunLoop::notify_time() { time_hooks(run_.clock.now); }

// Sleeps (WFI, WFE: `for_event`) until an exception would wake the core, an event ends a WFE, or
// the run's time limit.
bool RunLoop::sleep(bool for_event) {
    CoreClock& clock = run_.clock;
    run_.asleep = true;
    run_.waits_for_event = for_event;
    run_.why = std::monostate{};  // what stopped the engine is dealt with; a block's reset request may follow
    for (;;) {
        const Cpu::Masks m = cpu_.masks();
        if (state_.deliverable(for_event && m.primask, m.faultmask, m.basepri) || (for_event && state_.take_event())) {
            run_.asleep = false;
            if (std::exchange(run_.deep_asleep, false) && deep_sleep_listener) deep_sleep_listener->deep_sleep_left();
            return true;
        }
        // Nothing wakes the core at once: it goes to sleep, into the chip's deep sleep with SLEEPDEEP.
        if (!run_.deep_asleep && deep_sleep_listener && sleep_deep && sleep_deep()) {
            run_.deep_asleep = true;
            sched_.set_now(clock.now);
            deep_sleep_listener->deep_sleep_entered();
        }
        run_.refresh_events();  // events posted between runs (a stimulus, a debugger's write) count too
        const Picoseconds wake = std::min(run_.limit_time, run_.next_event);
        if (wake == kForever) return false;
        if (wake > clock.now) {
            const Picoseconds gap = wake - clock.now;  // whole cycles, rounded up, without overflow
            clock.stall(gap / clock.period + (gap % clock.period != 0));
        }
        sched_.set_now(clock.now);
        if (clock.now >= run_.limit_time) return true;
        sched_.run_due();
        ++run_.events_run;
        run_.refresh_events();
        if (run_.why == SliceStop{LoopEvent::Reset}) {  // a block reset the chip (a watchdog): the core wakes in reset
            on_system_reset();
            return true;
        }
        if (stop_requested_) return true;  // the run loop ends the run, the core still asleep
    }
}

RunResult RunLoop::run(const RunLimits& lim) {
    running_ = true;
    stop_requested_ = false;
    struct Done {
        bool& running;
        ~Done() { running = false; }
    } done{running_};
    try {
        return run_slices(lim);
    } catch (const std::exception& e) {
        return result(RunStop::Error, e.what());
    }
}

RunResult RunLoop::run_slices(const RunLimits& lim) {
    if (entry_.locked()) return lockup_result();
    CoreClock& clock = run_.clock;
    run_.limit_time = add_sat(clock.now, lim.duration);
    stop_address_ = lim.address;
    predicate_ = lim.predicate;
    budget_end_ = lim.instructions ? clock.insns + *lim.instructions : std::numeric_limits<std::uint64_t>::max();
    run_.slow &= kIrqCheck | kMaskedPending;
    run_.slow |= kIrqCheck;
    if (trace) run_.slow |= kTrace;
    if (!breakpoints.empty()) run_.slow |= kBreakpoints;
    if (stop_address_) run_.slow |= kAddress;
    if (predicate_) run_.slow |= kPredicate;
    if (lim.instructions) run_.slow |= kBudget;
    skip_first_ = cpu_.pc();
    clock.pay(run_.limit_time);  // what the last run's last instruction still took
    const std::uint64_t exc_target = lim.exceptions ? entry_.count(lim.exceptions->first) + lim.exceptions->second : 0;
    sched_.set_now(clock.now);

    if (run_.thumb_clear && !run_.fault)
        run_.fault = PendingFault::UsageFault(scb::kInvstate.mask(), cpu_.pc(), "execution with EPSR.T = 0");
    for (;;) {
        // A strict run ends at the first diagnostic; the core state stays as it was then, so a
        // later run goes on from there (a fault still pending is taken first).
        if (run_.strict_stop) {
            std::string message = std::move(*run_.strict_stop);
            run_.strict_stop.reset();
            notify_time();
            return result(RunStop::Strict, std::move(message));
        }
        if (stop_requested_) {  // asked for between slices (an event while the core slept)
            notify_time();
            return result(RunStop::Predicate);
        }
        // The limit is checked before anything takes time: an exception entry due now belongs to
        // the next run.
        clock.settle(run_.limit_time);
        if (clock.now >= run_.limit_time) {
            notify_time();
            return result(RunStop::TimeReached);
        }
        // Between slices: faults, SVC, pending exceptions.
        if (svc_pending_) {
            svc_pending_ = false;
            if (!entry_.take_synchronous(exc::kSvCall, svc_return_)) return lockup_result();
        }
        if (run_.fault) {
            const PendingFault f = *run_.fault;
            run_.fault.reset();
            if (!entry_.take_fault(f)) return lockup_result();
            if (run_.strict_stop) continue;
        }
        while (state_.any_pending()) {
            const auto n = deliverable();
            if (!n) break;
            if (!entry_.exception_entry(*n, cpu_.pc())) return lockup_result();
            if (run_.fault) break;
        }
        if (run_.fault) continue;
        if (run_.asleep) {
            // Still asleep from an earlier run: the same state, the same answer as then.
            if (!sleep(run_.waits_for_event)) return result(RunStop::Asleep, "the core sleeps with nothing to wake it");
            if (run_.asleep) {
                notify_time();
                return result(stop_requested_ ? RunStop::Predicate : RunStop::TimeReached);
            }
            continue;  // woken: take the exception
        }
        if (lim.exceptions && entry_.count(lim.exceptions->first) >= exc_target) {
            notify_time();
            return result(RunStop::ExceptionCount);
        }
        run_.slow |= kIrqCheck;
        run_.refresh_events();
        run_.stopping = false;
        run_.why = std::monostate{};
        run_.prev_pc = 0;  // resuming is not a backward jump
        ++run_.engine_starts;
        if (run_.recording) run_.open_segment();
        in_slice_ = true;
        const SliceEnd end = run_slice();
        in_slice_ = false;
        const std::uint32_t pc = cpu_.pc();
        if (run_.why == SliceStop{RunStop::Error}) {
            notify_time();
            std::string message = std::move(run_.error);
            run_.error.clear();
            return result(RunStop::Error, std::move(message));
        }
        if (run_.recording) run_.close_segment(pc);
        sched_.set_now(clock.now);
        notify_time();
        if (end == SliceEnd::Wfe) {
            // With the event register set WFE clears it and goes on; otherwise it sleeps until an
            // event or an exception.
            if (state_.take_event()) continue;
            if (!sleep(true)) return result(RunStop::Asleep, "the core sleeps (WFE) with nothing to wake it");
            continue;
        }
        if (const auto* stop = std::get_if<RunStop>(&run_.why)) {
            switch (*stop) {
                case RunStop::TimeReached:
                case RunStop::AddressReached:
                case RunStop::Predicate:
                case RunStop::InstructionBudget:
                case RunStop::Exited:
                    return result(*stop);
                case RunStop::Breakpoint:
                    return result(RunStop::Breakpoint, {}, pc);
                case RunStop::Watchpoint:
                    return result(RunStop::Watchpoint, {}, bus_.watch_hit());
                case RunStop::Strict:  // its message is taken at the top of the loop
                    continue;
                case RunStop::ExceptionCount:
                case RunStop::Lockup:
                case RunStop::NoImage:
                case RunStop::Error:
                case RunStop::Asleep:
                    break;
            }
        } else if (const auto* event = std::get_if<LoopEvent>(&run_.why)) {
            switch (*event) {
                case LoopEvent::Reset:
                    on_system_reset();
                    continue;
                case LoopEvent::SleepOnExit:
                    if (!sleep(false))
                        return result(RunStop::Asleep, "the core sleeps on exit with nothing to wake it");
                    continue;
                case LoopEvent::Deliver:
                case LoopEvent::Fault:
                case LoopEvent::Served:
                    continue;
                case LoopEvent::CallReturn:
                    return result(RunStop::AddressReached);
            }
        }
        if (end == SliceEnd::Wfi) {
            if (!sleep(false)) return result(RunStop::Asleep, "the core sleeps (WFI) with nothing to wake it");
            continue;
        }
        return result(RunStop::Error, "the core stopped at " + hex32(pc) + " for no known reason");
    }
}

}  // namespace lumidrift::sim
