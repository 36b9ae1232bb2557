#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bus.hpp"
#include "cpu.hpp"
#include "fault.hpp"
#include "idle_skip.hpp"
#include "lumidrift/sim/core/core_blocks.hpp"
#include "lumidrift/sim/core/exceptions.hpp"
#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/saved_state.hpp"
#include "run_state.hpp"

namespace lumidrift::sim {

// Taking and returning from exceptions as the ARMv7-M pseudocode does it (ExceptionEntry =
// PushStack + ExceptionTaken, ExceptionReturn, TakeReset), with fault escalation and lockup.
// The executor takes no exception by itself; these steps write the frame, the registers and the
// exception state.
class ExceptionEntry {
public:
    // Cost of taking an exception, on top of the instruction it interrupts.
    static constexpr std::uint64_t kEntryCycles = thumb::timing::Cycles::kEntry;

    ExceptionEntry(Cpu& cpu, Bus& bus, RunState& run, ExceptionState& state, Scheduler& sched, Diagnostics& diag,
                   IdleLoopDetector& idle)
        : cpu_(cpu), bus_(bus), run_(run), state_(state), sched_(sched), diag_(diag), idle_(idle) {}
    void set_scb(Scb& scb) { scb_ = &scb; }

    // TakeReset: registers to their reset values, SP and PC from the vector table at VTOR.
    void take_reset();

    // ExceptionEntry of exception `n` returning to `return_address`. False if the core locked up.
    bool exception_entry(unsigned n, std::uint32_t return_address);
    // Takes a fault as the core escalates it. False on lockup.
    bool take_fault(const PendingFault& f);
    // Synchronous exception request of an instruction (SVC): taken now, or escalated to HardFault.
    bool take_synchronous(unsigned n, std::uint32_t return_address);
    // ExceptionReturn with the EXC_RETURN value branched to. An invalid return raises INVPC.
    void exception_return(std::uint32_t exc_return);

    int execution_priority() const;

    bool locked() const { return locked_; }
    // The cycles an entry takes now: a tail-chain's right after a return the chip's timing
    // chains it to, else a whole entry's.
    std::uint64_t entry_cycles() const;
    std::uint32_t lockup_pc() const { return lockup_pc_; }
    const std::string& lockup_message() const { return lockup_message_; }
    void clear_lockup() {
        locked_ = false;
        lockup_message_.clear();
    }

    const std::vector<ExceptionEntryRecord>& log() const { return log_; }
    std::uint64_t count(unsigned n) const { return n < exc::kCount ? counts_[n] : 0; }
    void clear_log() {
        log_.clear();
        counts_.fill(0);
    }

private:
    // PushStack: the 8-word frame on the current stack, SP to it, LR to EXC_RETURN. Returns the
    // exception to take: `n`, or HardFault after a stacking error; nullopt if the core locked up.
    std::optional<unsigned> push_stack(unsigned n, std::uint32_t return_address, std::uint32_t xpsr);
    // ExceptionTaken: IPSR, the exception active, PC from the vector. False if the vector cannot be read.
    bool exception_taken(unsigned n, std::uint32_t xpsr);
    // ExceptionTaken on the frame on the stack, HardFault (VECTTBL) if the vector cannot be read.
    // False on lockup.
    bool taken_on_frame(unsigned n, std::uint32_t xpsr, std::uint32_t return_address);
    // Enters `n` for the fault `f`: with a new frame, or on the one there (see PendingFault::on_frame_lr).
    bool enter_for_fault(unsigned n, const PendingFault& f);
    void lockup(std::uint32_t pc, const std::string& what);
    // The "fault taken" diagnostic of entering `taken` for `f`, with the fault status decoded.
    void report_fault(unsigned taken, const PendingFault& f, const std::string& escalation);
    // An invalid return: the fault is taken before anything runs, from a harmless PC.
    void return_fault(PendingFault f);

    Cpu& cpu_;
    Bus& bus_;
    RunState& run_;
    ExceptionState& state_;
    Scheduler& sched_;
    Diagnostics& diag_;
    IdleLoopDetector& idle_;
    Scb* scb_ = nullptr;

    bool locked_ = false;
    std::string lockup_message_;
    std::uint32_t lockup_pc_ = 0;

    std::vector<ExceptionEntryRecord> log_;
    std::array<std::uint64_t, exc::kCount> counts_{};
    bool tail_chain_ = false;  // the last return left an exception to take at once

    LUMIDRIFT_SAVED_FIELDS_PLAIN(locked_, lockup_message_, lockup_pc_, log_, counts_, tail_chain_)
};

}  // namespace lumidrift::sim
