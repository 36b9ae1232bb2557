#include "exception_entry.hpp"

#include <cstdio>
#include <iterator>
#include <span>

#include "lumidrift/sim/hex.hpp"

namespace lumidrift::sim {

namespace {

constexpr std::size_t kExceptionLogMax = 100'000;
constexpr std::uint32_t kFrameBytes = 0x20;               // R0-R3, R12, LR, return address, xPSR
constexpr std::uint32_t kFrameAlignBit = 1u << 9;         // stacked xPSR: the frame was padded to 8 bytes
constexpr std::uint32_t kApsrFlags = 0xF800'0000u;        // N, Z, C, V, Q: kept on entry
constexpr std::uint32_t kIpsrMask = 0x1FFu;               // exception number in xPSR
constexpr std::uint32_t kExcReturnPrefix = 0x0FFF'FFF0u;  // bits 27:4 of every EXC_RETURN value
constexpr std::uint32_t kControlSpsel = 1u << 1;          // CONTROL.SPSEL: thread mode uses PSP
constexpr std::uint32_t kResetXpsr = kXpsrThumb;
constexpr std::uint32_t kResetLr = 0xFFFF'FFFF;

}  // namespace

int ExceptionEntry::execution_priority() const {
    const Cpu::Masks m = cpu_.masks();
    return state_.execution_priority(m.primask, m.faultmask, m.basepri);
}

// Only records and reports the lockup; it does not stop the engine. Callers pass the failure on as
// false or nullopt, and locked() stays true until clear_lockup(), as take_reset leaves it alone.
void ExceptionEntry::lockup(std::uint32_t pc, const std::string& what) {
    locked_ = true;
    lockup_pc_ = pc;
    const int prio = execution_priority();
    // Below 0 the core was already in HardFault or NMI (or FAULTMASK raised it); otherwise the
    // lockup came from taking HardFault itself.
    const std::string where =
        prio < 0 ? " while the core ran at priority " + std::to_string(prio) + " (HardFault, NMI or FAULTMASK)"
        : state_.current() == exc::kThread ? " while the core took HardFault from thread mode"
                                           : " while the core took HardFault from priority " + std::to_string(prio);
    lockup_message_ = what + " at " + hex32(pc) + where + ": lockup";
    Diagnostic d{Diagnostic::Kind::Lockup, run_.clock.now, "CPU",
                 lockup_message_ + "; the chip stops executing until a reset (or a debugger halts it)"};
    d.pc = pc;
    diag_.report(std::move(d));
}

void ExceptionEntry::take_reset() {
    thumb::CpuState& s = cpu_.state;
    for (unsigned r = creg::R0; r <= creg::R12; ++r) s.r[r] = 0;
    s.r[thumb::kLr] = kResetLr;
    cpu_.write_xpsr(kResetXpsr);   // thread mode
    cpu_.write(creg::CONTROL, 0);  // privileged, on MSP (PSP keeps its value)
    s.primask = s.faultmask = false;
    s.basepri = 0;
    s.exclusive_open = false;  // ClearExclusiveLocal
    const std::uint32_t vtor = scb_->vtor();
    const std::uint32_t sp = bus_.host_u32(vtor).value_or(0);
    const std::uint32_t pc = bus_.host_u32(vtor + 4).value_or(0);
    s.r[thumb::kSp] = sp & ~3u;
    cpu_.set_pc(pc);
    run_.prev_pc = run_.cur_pc = pc & ~1u;
    // EPSR.T comes from bit 0 of the reset vector: without it the first instruction faults.
    run_.thumb_clear = !(pc & 1u);
}

std::optional<unsigned> ExceptionEntry::push_stack(unsigned n, std::uint32_t return_address, std::uint32_t xpsr) {
    const thumb::CpuState& s = cpu_.state;
    const bool handler = state_.current() != exc::kThread;
    const std::uint32_t control = s.control;
    const bool on_psp = !handler && (control & kControlSpsel);
    const std::uint32_t sp = s.r[thumb::kSp];
    const bool forcealign = scb_->stkalign();
    const std::uint32_t frameptralign = forcealign ? (sp >> 2) & 1u : 0u;
    const std::uint32_t frame = (sp - kFrameBytes) & (forcealign ? ~4u : ~0u);
    if (run_.thumb_clear) {
        xpsr &= ~kXpsrThumb;  // stacked as it is; the handler runs with T from its vector
        run_.thumb_clear = false;
    }
    const std::array<std::uint32_t, 8> words = {s.r[0],
                                                s.r[1],
                                                s.r[2],
                                                s.r[3],
                                                s.r[12],
                                                s.r[thumb::kLr],
                                                return_address & ~1u,
                                                (xpsr & ~kFrameAlignBit) | (frameptralign ? kFrameAlignBit : 0u)};
    bool stacked = true;
    for (unsigned i = 0; i < words.size(); ++i) {
        stacked = bus_.write_stack_word(frame + 4 * i, words[i]) && stacked;
        if (run_.recording) run_.recording->sram_writes.emplace_back(frame + 4 * i, words[i]);
    }
    if (!stacked) {
        if (n == exc::kHardFault || execution_priority() < 0) {
            lockup(return_address, "stacking error (SP " + hex32(sp) + " outside SRAM) on exception entry");
            return std::nullopt;
        }
        // A derived fault: HardFault is taken without stacking again.
        scb_->record_fault(scb::kStkerr.mask());
        scb_->record_hardfault(scb::kForced.mask());
        n = exc::kHardFault;
    }
    const std::uint32_t exc_return =
        handler ? exc::kExcReturnHandler : (on_psp ? exc::kExcReturnThreadPsp : exc::kExcReturnThreadMsp);
    cpu_.write(creg::SP, frame);
    if (on_psp) cpu_.write(creg::CONTROL, control & ~kControlSpsel);  // the handler runs on MSP
    cpu_.write(creg::LR, exc_return);
    return n;
}

std::uint64_t ExceptionEntry::entry_cycles() const {
    if (cpu_.exec.timing_mode() != thumb::timing::Mode::Chip) return kEntryCycles;
    return tail_chain_ ? thumb::timing::Cycles::kTailChain : thumb::timing::Cycles::kEntry;
}

bool ExceptionEntry::exception_taken(unsigned n, std::uint32_t xpsr) {
    const auto vector = bus_.host_u32(scb_->vtor() + 4 * n);
    if (!vector) return false;
    state_.set_pending(n, false);
    state_.set_active(n, true);
    state_.set_current(n);
    cpu_.write_xpsr((xpsr & kApsrFlags) | kXpsrThumb | n);
    cpu_.set_pc(*vector);
    cpu_.state.exclusive_open = false;  // ClearExclusiveLocal
    state_.set_event();                 // SetEventRegister
    if (log_.size() < kExceptionLogMax) log_.push_back({n, run_.clock.now, run_.clock.cycles});
    ++counts_[n];
    ++run_.exceptions;
    run_.clock.stall(entry_cycles());
    tail_chain_ = false;
    cpu_.exec.pipeline_flushed();
    sched_.set_now(run_.clock.now);
    idle_.forget();
    run_.cur_pc = *vector & ~1u;
    run_.prev_pc = 0;  // entering a handler is not a backward jump
    if (!(*vector & 1u)) {
        // A handler address without the Thumb bit faults on its first instruction.
        run_.fault = PendingFault::UsageFault(scb::kInvstate.mask(), *vector & ~1u,
                                              "vector " + std::to_string(n) + " without the Thumb bit");
    }
    return true;
}

bool ExceptionEntry::exception_entry(unsigned n, std::uint32_t return_address) {
    const std::uint32_t xpsr = cpu_.read(creg::XPSR);
    const auto taken = push_stack(n, return_address, xpsr);
    if (!taken) return false;
    return taken_on_frame(*taken, xpsr, return_address);
}

bool ExceptionEntry::taken_on_frame(unsigned n, std::uint32_t xpsr, std::uint32_t return_address) {
    if (exception_taken(n, xpsr)) return true;
    // The vector could not be read. The frame is pushed already: HardFault is taken on it, without
    // stacking again; only the taken step is repeated.
    if (n != exc::kHardFault) {
        scb_->record_hardfault(scb::kVecttbl.mask());
        n = exc::kHardFault;
        if (exception_taken(n, xpsr)) return true;
    }
    lockup(return_address, "vector table read at " + hex32(scb_->vtor() + 4 * n) + " failed");
    return false;
}

void ExceptionEntry::report_fault(unsigned taken, const PendingFault& f, const std::string& escalation) {
    const std::uint32_t cfsr = scb_->cfsr();
    const std::uint32_t hfsr = scb_->hfsr();
    std::string m = fault_exception_name(taken) + " taken for the instruction at " + hex32(f.return_address) + ": " +
                    f.what + ". CFSR " + hex32(cfsr) + ", HFSR " + hex32(hfsr) + " (" + fault_status_names(cfsr, hfsr) +
                    ")";
    if (cfsr & scb::kBfarvalid.mask()) m += ", BFAR " + hex32(scb_->bfar());
    if (cfsr & scb::kMmarvalid.mask()) m += ", MMFAR " + hex32(scb_->mmfar());
    if (!escalation.empty()) m += "; " + escalation;
    Diagnostic d{Diagnostic::Kind::FaultTaken, run_.clock.now, "CPU", std::move(m)};
    d.pc = f.return_address;
    diag_.report(std::move(d));
}

bool ExceptionEntry::take_fault(const PendingFault& f) {
    const int prio = execution_priority();
    scb_->record_fault(f.cfsr, f.mmfar, f.bfar);
    if (prio < 0) {
        lockup(f.return_address, f.what);
        return false;
    }
    if (f.exception != exc::kHardFault && state_.enabled(f.exception) &&
        state_.group_priority(state_.priority(f.exception)) < prio) {
        report_fault(f.exception, f, {});
        return enter_for_fault(f.exception, f);
    }
    scb_->record_hardfault(f.exception == exc::kHardFault ? f.hfsr : (f.hfsr | scb::kForced.mask()));
    report_fault(exc::kHardFault, f,
                 f.exception == exc::kHardFault
                     ? std::string()
                     : "escalated from " + fault_exception_name(f.exception) +
                           (state_.enabled(f.exception) ? ", whose priority does not pre-empt the running code"
                                                        : ", which is not enabled in SHCSR"));
    return enter_for_fault(exc::kHardFault, f);
}

bool ExceptionEntry::enter_for_fault(unsigned n, const PendingFault& f) {
    if (!f.on_frame_lr) return exception_entry(n, f.return_address);
    cpu_.write(creg::LR, *f.on_frame_lr);
    return taken_on_frame(n, cpu_.read(creg::XPSR), f.return_address);
}

bool ExceptionEntry::take_synchronous(unsigned n, std::uint32_t return_address) {
    const int prio = execution_priority();
    if (state_.group_priority(state_.priority(n)) < prio) return exception_entry(n, return_address);
    if (prio < 0) {
        lockup(return_address, "SVC at a priority that cannot take it");
        return false;
    }
    scb_->record_hardfault(scb::kForced.mask());
    report_fault(exc::kHardFault,
                 PendingFault{exc::kHardFault, 0, scb::kForced.mask(), {}, {}, return_address, "SVC", {}},
                 "escalated: SVCall's priority does not pre-empt the running code");
    return exception_entry(exc::kHardFault, return_address);
}

void ExceptionEntry::return_fault(PendingFault f) {
    // Leave the core at a harmless address; the fault is taken before anything runs.
    cpu_.set_pc(run_.cur_pc);
    run_.raise(std::move(f));
}

void ExceptionEntry::exception_return(std::uint32_t exc_return) {
    const unsigned n = state_.current();
    // The returning exception is no longer active; UsageFault is taken on the frame as it is (the
    // core's SP stays), escalated by the priority the core runs at without that exception.
    auto invalid = [&](const std::string& why_text) {
        state_.set_active(n, false);
        return_fault(PendingFault::InvalidReturn(exc_return, run_.cur_pc,
                                                 "invalid exception return " + hex32(exc_return) + ": " + why_text));
    };
    if ((exc_return & kExcReturnPrefix) != kExcReturnPrefix) return invalid("not an EXC_RETURN value");
    if (n == exc::kThread || !state_.active(n)) return invalid("the exception in IPSR is not active");
    const unsigned nested = state_.active_count();
    bool to_thread = false, use_psp = false;
    switch (exc_return | kExcReturnPrefix | 0xF000'0000u) {
        case exc::kExcReturnHandler:
            if (nested == 1) return invalid("return to handler mode with no other active exception");
            break;
        case exc::kExcReturnThreadMsp:
            to_thread = true;
            break;
        case exc::kExcReturnThreadPsp:
            to_thread = use_psp = true;
            break;
        default:
            return invalid("bits 3:0 select no return mode");
    }
    if (to_thread && nested != 1) return invalid("return to thread mode with other exceptions active");
    const std::uint32_t frame = use_psp ? cpu_.read(creg::PSP) : cpu_.read(creg::MSP);
    std::array<std::uint32_t, 8> w{};
    for (unsigned i = 0; i < w.size(); ++i) {
        const auto v = bus_.read_stack_word(frame + 4 * i);
        if (!v) {
            return_fault(PendingFault::UnstackingBusFault(
                exc_return, "unstacking error: frame at " + hex32(frame) + " outside memory"));
            return;
        }
        w[i] = *v;
    }
    const std::uint32_t xpsr = w[7];
    const unsigned ipsr = xpsr & kIpsrMask;
    if (to_thread != (ipsr == exc::kThread)) return invalid("the stacked IPSR does not match the return mode");
    state_.set_active(n, false);
    state_.set_current(ipsr);
    state_.set_event();  // SetEventRegister
    const std::uint32_t align = (xpsr & kFrameAlignBit) && scb_->stkalign() ? 4u : 0u;
    const std::uint32_t sp = (frame + kFrameBytes) | align;
    thumb::CpuState& s = cpu_.state;
    for (unsigned i = 0; i < 4; ++i) s.r[i] = w[i];
    s.r[12] = w[4];
    s.r[thumb::kLr] = w[5];
    cpu_.write(use_psp ? creg::PSP : creg::MSP, sp);
    cpu_.write_xpsr(xpsr & ~kFrameAlignBit);
    if (use_psp) cpu_.write(creg::CONTROL, s.control | kControlSpsel);
    cpu_.set_pc(w[6]);
    if (!(xpsr & kXpsrThumb))
        run_.raise(
            PendingFault::UsageFault(scb::kInvstate.mask(), w[6] & ~1u, "return to a frame with the Thumb bit clear"));
    idle_.forget();
    cpu_.exec.pipeline_flushed();
    if (cpu_.exec.timing_mode() == thumb::timing::Mode::Chip) {
        // An exception the return lets in chains to it: the frame stays, the entry is short.
        const Cpu::Masks m = cpu_.masks();
        tail_chain_ = state_.any_pending() && state_.deliverable(m.primask, m.faultmask, m.basepri);
        if (!tail_chain_) run_.clock.stall(thumb::timing::Cycles::kReturn);
        sched_.set_now(run_.clock.now);
    }
    run_.prev_pc = 0;        // returning is not a backward jump
    run_.slow |= kIrqCheck;  // a lower execution priority may let a pending exception in
    if (to_thread && scb_->sleep_on_exit()) run_.request_stop(LoopEvent::SleepOnExit);
    s.exclusive_open = false;  // ClearExclusiveLocal
}

}  // namespace lumidrift::sim
