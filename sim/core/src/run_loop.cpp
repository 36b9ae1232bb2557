#include "run_loop.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "lumidrift/sim/core/thumb.hpp"
#include "lumidrift/sim/hex.hpp"
#include "traps.hpp"

namespace lumidrift::sim {

bool RunLoop::trapped(std::uint32_t addr) {
    auto reg = [this, addr](unsigned n) {
        if (n == 15) return addr + 4;
        return engine_.read(n == 13 ? UC_ARM_REG_SP : n == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + static_cast<int>(n));
    };
    auto f = instruction_trap(addr, bus_.halfword_at(addr), bus_.halfword_at(addr + 2), traps_,
                              engine_.read(UC_ARM_REG_XPSR), reg);
    if (!f) return false;
    run_.fault = std::move(*f);
    run_.why = StopWhy::Fault;
    return true;
}

void RunLoop::set_traps(std::uint32_t ccr) {
    traps_ = ccr & (kCcrDiv0Trp | kCcrUnalignTrp);
    if (traps_)
        run_.slow |= kTraps;
    else
        run_.slow &= ~kTraps;
}

void RunLoop::install_hooks() {
    code_hook_ =
        engine_.add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(&RunLoop::code_cb), this, 1, 0, "add code hook");
    engine_.add_hook(UC_HOOK_INTR, reinterpret_cast<void*>(&RunLoop::intr_cb), this, 1, 0, "add intr hook");
    run_.on_side_access = [this](std::uint32_t addr, bool write) { on_side_access(addr, write); };
    run_.on_side_write_done = [this] { on_side_write_done(); };
    bus_.on_code_change = [this](std::uint32_t from, std::uint32_t to) { map_.forget(from, to); };
}

// --- per instruction -------------------------------------------------------------------------------

// The engine calls these from its C frames: what a hook, a model or a scheduled event throws stops
// the run with its message instead of unwinding through them.
void RunLoop::code_cb(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    auto* loop = static_cast<RunLoop*>(user);
    try {
        loop->on_code(static_cast<std::uint32_t>(address));
    } catch (const std::exception& e) {
        loop->fail_in_callback(e.what());
    } catch (...) {
        loop->fail_in_callback("an unknown error");
    }
}

void RunLoop::intr_cb(uc_engine*, std::uint32_t intno, void* user) {
    auto* loop = static_cast<RunLoop*>(user);
    if (loop->engine_.internal_run()) {
        loop->engine_.stop();  // CpuEngine finds that its instruction did not complete
        return;
    }
    try {
        loop->on_intr(intno);
    } catch (const std::exception& e) {
        loop->fail_in_callback(e.what());
    } catch (...) {
        loop->fail_in_callback("an unknown error");
    }
}

void RunLoop::block_cb(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
    auto* loop = static_cast<RunLoop*>(user);
    if (loop->engine_.internal_run()) return;
    try {
        loop->on_block(static_cast<std::uint32_t>(address), size);
    } catch (const std::exception& e) {
        loop->fail_in_callback(e.what());
    } catch (...) {
        loop->fail_in_callback("an unknown error");
    }
}

void RunLoop::fail_in_callback(const std::string& what) {
    run_.fail(what);
    declined_valid_ = false;
}

void RunLoop::decline(std::uint32_t addr) {
    blk_active_ = false;  // the rest of the block does not run
    declined_valid_ = true;
    declined_pc_ = addr;
    run_.stopping = true;
    engine_.stop();
}

void RunLoop::account(std::uint32_t addr) {
    run_.cur_pc = addr;
    run_.prev_pc = addr;
    run_.clock.retire();
}

void RunLoop::on_code(std::uint32_t engine_addr) {
    std::uint32_t addr = engine_addr;
    if (alias_run_) {
        addr = engine_addr - kFlashAlias + kFlashBase;
        hooked_pc_ = addr;
        announced_ = true;
    } else if (mode_ == Mode::Blocks) {
        if (blk_active_) catch_up(addr);
        hooked_pc_ = addr;
        announced_ = map_.side(addr);
    } else if (!BlockMap::in_flash(addr)) {
        // The engine's own stub (in block mode no code hook covers it): not the code's instruction.
        if (engine_.internal_run()) return;
        barred_ = true;
        if (CpuEngine::in_monitor_stub(addr)) {
            // Nothing of the chip is there: what the engine would say of an unmapped page.
            run_.raise(fault_from_engine_error(UC_ERR_FETCH_UNMAPPED, addr, addr, 0, 0));
            decline(addr);
            return;
        }
        note_first_run(addr);
        if (bus_.code_from_sram(addr)) run_.request_stop(StopWhy::Reconfigure);  // declined below
    } else if (map_.see(addr)) {
        last_new_ = run_.clock.now;
        note_first_run(addr);
    }
    ++run_.hooked;
    if (run_.stopping) {
        // Inside an IT block a stop request is dropped: the declined instruction ran after all.
        if (declined_valid_) account(declined_pc_);
        decline(addr);
        return;
    }
    if (idle_.enabled && addr <= run_.prev_pc)
        if (const auto len = idle_.arrive(addr)) skip_idle(*len);
    sched_.set_now(run_.clock.now);
    if (bus_.aligned_only(addr) && !(run_.slow & kTraps) && trapped(addr)) {
        decline(addr);
        return;
    }
    if ((run_.slow || run_.clock.now >= run_.check_time) && slow_path(addr)) {
        decline(addr);
        return;
    }
    // Back to flash before this instruction, with what is due before it done (a slice that ended
    // with an event due would let the board read outputs ahead of it).
    if (alias_run_ && leaves_alias(addr)) {
        stop_before(addr);
        declined_at_block_ = false;
        resume_pc_ = addr;
        return;
    }
    if (blk_active_) {
        if (crosses(addr)) {
            step_through(addr);
            return;
        }
        account(addr);
        blk_pc_ = map_.next(addr);
        return;
    }
    account(addr);
    if (alias_run_) {
        // Back to flash once what is left of the block starts before the next check.
        std::uint64_t k = 0;
        for (std::uint32_t a = map_.next(addr); a <= alias_last_; a = map_.next(a)) ++k;
        leave_next_ = k == 0 || add_sat(run_.clock.now, (k - 1) * run_.clock.period) < run_.check_time;
    }
}

void RunLoop::note_first_run(std::uint32_t addr) {
    const std::uint16_t first = bus_.halfword_at(addr), second = bus_.halfword_at(addr + 2);
    if (!run_.exclusives && thumb::is_load_exclusive(first, second)) run_.exclusives = true;
    if (thumb::sev_size(first, second)) run_.slow |= kEvents;
}

// A SEV about to run sets the event register. Should the instruction be declined after all, it runs
// next or an exception entry comes first, which sets the register too: nothing sees the difference.
void RunLoop::note_sev(std::uint32_t addr) {
    if (thumb::sev_size(bus_.halfword_at(addr), bus_.halfword_at(addr + 2))) state_.set_event();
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
            run_.why = StopWhy::Deliver;
            return true;
        }
        if (state_.any_pending() && state_.deliverable(false, false, 0)) run_.slow |= kMaskedPending;
    }
    if (now >= run_.limit_time) {
        run_.why = StopWhy::Time;
        return true;
    }
    const bool resumed = skip_first_ && *skip_first_ == addr;
    skip_first_.reset();
    if ((run_.slow & kBudget) && run_.clock.insns >= budget_end_) {
        run_.why = StopWhy::Budget;
        return true;
    }
    if ((run_.slow & kAddress) && stop_address_ && *stop_address_ == addr && !resumed) {
        run_.why = StopWhy::Address;
        return true;
    }
    if ((run_.slow & kBreakpoints) && !resumed && (breakpoints.contains(addr) || breakpoints.contains(addr | 1u))) {
        run_.why = StopWhy::Breakpoint;
        return true;
    }
    if ((run_.slow & kPredicate) && predicate_ && (*predicate_)(machine_)) {
        run_.why = StopWhy::Predicate;
        return true;
    }
    if ((run_.slow & kTraps) && !resumed && trapped(addr)) return true;
    if (run_.slow & kEvents) note_sev(addr);
    if (run_.slow & kIdleRecord) idle_.record(addr);
    if (run_.slow & kTrace) emit_trace(addr, now);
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
    const Picoseconds span = len * clock.period;
    const Picoseconds bound = std::min(run_.limit_time, run_.next_event);
    if (bound == kForever && !(run_.slow & kBudget)) return;  // nothing to wake the core: run it plainly
    if (clock.now >= bound || span == 0) return;
    std::uint64_t k = (bound - clock.now) / span;
    if (run_.slow & kBudget) k = std::min(k, budget_end_ > clock.insns ? (budget_end_ - clock.insns) / len : 0);
    if (k == 0) return;
    if (run_.slow & kTrace) {
        Picoseconds t = clock.now;
        for (std::uint64_t i = 0; i < k; ++i)
            for (std::uint32_t pc : idle_.iteration()) {
                emit_trace(pc, t);
                t += clock.period;
            }
    }
    clock.now += k * span;
    clock.cycles += k * len;
    clock.insns += k * len;
    clock.idle_skipped += k * len;
    idle_.skipped();
}

// --- engine interrupts -----------------------------------------------------------------------------

void RunLoop::on_intr(std::uint32_t intno) {
    const std::uint32_t pc = engine_.read(UC_ARM_REG_PC);
    if (blk_active_) {
        // The instruction that raised it ends its block; it ran (a return's PC is the EXC_RETURN).
        if (intno != engine_intr::kExceptionExit && (pc & ~1u) >= blk_pc_ && (pc & ~1u) < blk_end_)
            end_block_at(pc & ~1u);
        else
            finish_block();
    }
    switch (intno) {
        case engine_intr::kExceptionExit:
            if (run_.recording) run_.close_segment(pc & ~1u);
            entry_.exception_return(pc | 1u);
            if (run_.recording) run_.open_segment();
            return;
        case engine_intr::kSvc:
            svc_return_ = pc;
            run_.request_stop(StopWhy::Fault);
            svc_pending_ = true;
            return;
        case engine_intr::kBkpt: {
            constexpr std::uint32_t kBkptSize = 2;
            const BkptAction action = on_bkpt ? on_bkpt(pc & ~1u) : BkptAction::Escalate;
            if (action == BkptAction::Escalate) break;
            // Halted on it, it runs again when the core is resumed there; served, the core goes on after it.
            resume_pc_ = (pc & ~1u) + (action == BkptAction::Halt ? 0 : kBkptSize);
            run_.request_stop(action == BkptAction::Halt     ? StopWhy::Breakpoint
                              : action == BkptAction::Resume ? StopWhy::Served
                                                             : StopWhy::Exited);
            return;
        }
        case engine_intr::kPrefetchAbort:
            if (call_active && pc == kCallReturn) {
                run_.request_stop(StopWhy::CallReturn);
                return;
            }
            break;
        default:
            break;
    }
    run_.raise(fault_from_engine_interrupt(intno, pc));
}

// --- the run ---------------------------------------------------------------------------------------

RunResult RunLoop::result(RunStop r, std::string message, std::uint32_t address) {
    const std::uint32_t pc = entry_.locked() ? entry_.lockup_pc() : engine_.pc();
    return RunResult{r, run_.clock.now, pc, address, std::move(message)};
}

RunResult RunLoop::lockup_result() {
    run_.strict_stop.reset();  // the lockup itself ends the run
    return result(RunStop::Lockup, entry_.lockup_message(), entry_.lockup_pc());
}

void RunLoop::notify_time() {
    for (auto& h : time_hooks) h(run_.clock.now);
}

// Sleeps (WFI, WFE: `for_event`) until an exception would wake the core, an event ends a WFE, or
// the run's time limit.
bool RunLoop::sleep(bool for_event) {
    CoreClock& clock = run_.clock;
    run_.asleep = true;
    run_.waits_for_event = for_event;
    run_.why = StopWhy::None;  // what stopped the engine is dealt with; a block's reset request may follow
    for (;;) {
        const CpuEngine::Masks m = engine_.masks();
        if (state_.deliverable(for_event && m.primask, m.faultmask, m.basepri) || (for_event && state_.take_event())) {
            run_.asleep = false;
            if (DeepSleepListener* d = std::exchange(run_.deep_sleep, nullptr)) d->deep_sleep_left();
            return true;
        }
        // Nothing wakes the core at once: it goes to sleep, into the chip's deep sleep with SLEEPDEEP.
        if (!run_.deep_sleep && deep_sleep && (run_.deep_sleep = deep_sleep())) {
            sched_.set_now(clock.now);
            run_.deep_sleep->deep_sleep_entered();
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
        if (run_.why == StopWhy::Reset) {  // a block reset the chip (a watchdog): the core wakes in reset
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
    run_.slow &= kIrqCheck | kMaskedPending | kTraps | kEvents;
    run_.slow |= kIrqCheck;
    if (trace) run_.slow |= kTrace;
    if (!breakpoints.empty()) run_.slow |= kBreakpoints;
    if (stop_address_) run_.slow |= kAddress;
    if (predicate_) run_.slow |= kPredicate;
    if (lim.instructions) run_.slow |= kBudget;
    skip_first_ = engine_.pc();
    const std::uint64_t exc_target = lim.exceptions ? entry_.count(lim.exceptions->first) + lim.exceptions->second : 0;
    sched_.set_now(clock.now);

    if (run_.thumb_clear && !run_.fault)
        run_.fault = PendingFault::UsageFault(Scb::kInvstate, engine_.pc(), "execution with EPSR.T = 0");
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
            if (!entry_.exception_entry(*n, engine_.pc())) return lockup_result();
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
        if (run_.monitor_clear_due) {
            run_.monitor_clear_due = false;
            engine_.clear_exclusive_monitor();
        }
        run_.slow |= kIrqCheck;
        run_.refresh_events();
        run_.stopping = false;
        declined_valid_ = false;
        declined_at_block_ = false;
        resume_pc_.reset();
        run_.stop_after_access = false;
        run_.why = StopWhy::None;
        bus_.clear_unmapped_address();
        bus_.prepare_slice();
        choose_mode();
        std::uint32_t start = engine_.pc();
        if (alias_start_ && *alias_start_ == start && mode_ == Mode::Blocks) {
            start = start - kFlashBase + kFlashAlias;
            alias_run_ = true;
            alias_last_ = 0;
            leave_next_ = false;
        }
        alias_start_.reset();
        run_.prev_pc = 0;  // resuming is not a backward jump
        ++run_.engine_starts;
        if (run_.recording) run_.open_segment();
        in_engine_ = true;
        const uc_err err = engine_.start(start);
        in_engine_ = false;
        settle_block(err, engine_.pc());
        if (declined_at_block_) engine_.set_pc(declined_pc_);
        if (resume_pc_) engine_.set_pc(*resume_pc_);
        // Stopped right after an access: on from the next instruction (inside an IT block the
        // engine's IT state is that of the accessing instruction, so it is done again there).
        if (err == UC_ERR_OK && run_.stop_after_access && !declined_valid_ && !resume_pc_ &&
            run_.why != StopWhy::Fault && !(engine_.read(UC_ARM_REG_XPSR) & kXpsrItMask))
            engine_.set_pc(run_.cur_pc + thumb::size(bus_.halfword_at(run_.cur_pc)));
        if (alias_run_) {
            alias_run_ = false;
            const std::uint32_t at = engine_.pc();
            if (at - kFlashAlias < kFlashSize) engine_.set_pc(at - kFlashAlias + kFlashBase);
        }
        const std::uint32_t pc = engine_.pc();
        if (run_.why == StopWhy::Error) {
            notify_time();
            std::string message = std::move(run_.error);
            run_.error.clear();
            return result(RunStop::Error, std::move(message));
        }
        if (declined_valid_ && pc != declined_pc_ && err == UC_ERR_OK) account(declined_pc_);
        if (run_.recording) run_.close_segment(pc);
        sched_.set_now(clock.now);
        notify_time();
        if (err != UC_ERR_OK && !run_.fault) {
            if (err == UC_ERR_FETCH_UNMAPPED && call_active && pc == kCallReturn)
                return result(RunStop::AddressReached);
            // WFE ends emulation as an invalid instruction with PC past it (an undefined
            // instruction leaves PC on itself). With the event register set it clears it and goes
            // on; otherwise it sleeps until an event or an exception.
            const std::uint32_t at = run_.cur_pc;
            const bool wfe = err == UC_ERR_INSN_INVALID && at != pc &&
                             thumb::wfe_size(bus_.halfword_at(at), bus_.halfword_at(at + 2)) != 0;
            if (wfe) {
                // The WFE is done: an engine error at the next instruction (an undefined one in
                // the same IT block, erased flash) is that instruction's own fault.
                run_.cur_pc = pc;
                if (state_.take_event()) continue;
                if (!sleep(true)) return result(RunStop::Asleep, "the core sleeps (WFE) with nothing to wake it");
                continue;
            }
            if (!(engine_.read(UC_ARM_REG_XPSR) & kXpsrThumb)) {
                // A BX or POP to an even address left the Thumb state; the core faults on the next instruction.
                run_.fault = PendingFault::UsageFault(
                    Scb::kInvstate, pc, "instruction executed with EPSR.T clear (a branch to an even address)");
                continue;
            }
            run_.fault = fault_from_engine_error(err, pc, run_.cur_pc, bus_.unmapped_address(), bus_.halfword_at(pc));
            continue;
        }
        switch (run_.why) {
            case StopWhy::Time:
                return result(RunStop::TimeReached);
            case StopWhy::Address:
                return result(RunStop::AddressReached);
            case StopWhy::Predicate:
                return result(RunStop::Predicate);
            case StopWhy::Breakpoint:
                return result(RunStop::Breakpoint, {}, pc);
            case StopWhy::Watchpoint:
                return result(RunStop::Watchpoint, {}, bus_.watch_hit());
            case StopWhy::Budget:
                return result(RunStop::InstructionBudget);
            case StopWhy::Reset:
                on_system_reset();
                continue;
            case StopWhy::SleepOnExit:
                if (!sleep(false)) return result(RunStop::Asleep, "the core sleeps on exit with nothing to wake it");
                continue;
            case StopWhy::Deliver:
            case StopWhy::Fault:
            case StopWhy::Strict:
            case StopWhy::Reconfigure:
            case StopWhy::Monitor:
                continue;
            case StopWhy::CallReturn:
                return result(RunStop::AddressReached);
            case StopWhy::Served:
                continue;
            case StopWhy::Exited:
                return result(RunStop::Exited);
            case StopWhy::Error:
                break;
            case StopWhy::None:
                break;
        }
        // Emulation ended by itself: WFI leaves PC past it.
        const bool wfi = thumb::wfi_size(bus_.halfword_at(pc - 2), 0) == 2 ||
                         thumb::wfi_size(bus_.halfword_at(pc - 4), bus_.halfword_at(pc - 2)) == 4;
        if (wfi) {
            if (!sleep(false)) return result(RunStop::Asleep, "the core sleeps (WFI) with nothing to wake it");
            continue;
        }
        return result(RunStop::Error, "emulation stopped at " + hex32(pc) + " for no known reason");
    }
}

}  // namespace lumidrift::sim
