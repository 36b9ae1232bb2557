#include "idle_skip.hpp"

#include <algorithm>

#include "lumidrift/sim/core/thumb.hpp"

namespace lumidrift::sim {

// Registers compared between iterations of an idle loop: r0-r12, SP, LR and xPSR. The masks and the
// banked stack pointers change only by CPS or MSR: an iteration without one leaves them as they
// were, and one with one is not taken for idle.
void IdleLoopDetector::read_regs(Regs& out) {
    static_assert(kRegCount == 16);
    const thumb::CpuState& s = cpu_.state;
    for (unsigned r = 0; r < thumb::kPc; ++r) out[r] = s.r[r];
    out[thumb::kPc] = cpu_.read(creg::XPSR);
}

void IdleLoopDetector::give_up() {
    phase_ = Phase::Counting;
    run_.slow &= ~kIdleRecord;
    next_try_ = arrivals_ + backoff_;
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
}

std::uint64_t IdleLoopDetector::arrive(std::uint32_t addr) {
    const std::uint64_t insns = run_.clock.insns;
    if (!have_candidate_ || addr != cand_) {
        // Another loop head. Switch to it as soon as it repeats before the candidate comes round
        // again: the code has moved on to another loop (the firmware's tick wait after its ADC
        // poll). A target seen once between two arrivals at the candidate is a jump inside the
        // candidate's own body (a return from a call placed above it) and must not displace it.
        // A candidate that has not come round for longer than a loop body may be is dropped too.
        const bool repeats = addr == other_;
        other_ = addr;
        if (!have_candidate_ || repeats || insns - cand_last_ > kMaxIteration) {
            have_candidate_ = true;
            cand_ = addr;
            cand_last_ = insns;
            arrivals_ = 0;
            phase_ = Phase::Counting;
            compare_ram_ = addr == ram_loop_;
            run_.slow &= ~kIdleRecord;
            next_try_ = kFirstTry;
            backoff_ = kFirstTry;
        }
        return kNotIdle;
    }
    other_.reset();
    const std::uint64_t len = insns - cand_last_;
    cand_last_ = insns;
    ++arrivals_;
    if (len == 0 || len > kMaxIteration) {
        phase_ = Phase::Counting;
        run_.slow &= ~kIdleRecord;
        return kNotIdle;
    }
    if (phase_ == Phase::Counting) {
        if (arrivals_ < next_try_) return kNotIdle;
        read_regs(regs_);
        if (compare_ram_) ram_ = bus_.sram();
        run_.mmio_side_effect = false;
        events_mark_ = run_.events_run;
        pcs_.clear();
        phase_ = Phase::Recording;
        run_.slow |= kIdleRecord;
        return kNotIdle;
    }
    run_.slow &= ~kIdleRecord;
    // One iteration since the snapshot: did it leave every input of the loop as it found it?
    Regs now_regs;
    read_regs(now_regs);
    if (now_regs != regs_ || run_.mmio_side_effect || run_.events_run != events_mark_ || run_.fault ||
        pcs_.size() != len || (run_.slow & (kIrqCheck | kMaskedPending))) {
        give_up();
        return kNotIdle;
    }
    // A loop that stores is idle only if RAM is as it was (a push and pop of the same words): look
    // again, this time comparing RAM. Without stores an iteration leaves RAM as it found it, which
    // spares comparing 20 KB each time.
    bool stores = false;
    for (const std::uint32_t pc : pcs_) {
        const std::uint16_t first = bus_.halfword_at(pc);
        if (thumb::may_change_masks(first)) {  // the registers left out of the comparison may change
            give_up();
            return kNotIdle;
        }
        stores = stores || thumb::may_store(first);
    }
    if (stores) {
        if (!compare_ram_) {
            compare_ram_ = true;
            ram_loop_ = cand_;
            phase_ = Phase::Counting;
            next_try_ = arrivals_ + 1;
            return kNotIdle;
        }
        if (ram_ != bus_.sram()) {
            give_up();
            return kNotIdle;
        }
    }
    // Look again soon: after the next event the loop may be idle again.
    phase_ = Phase::Counting;
    next_try_ = arrivals_ + 1;
    backoff_ = kFirstTry;
    return len;
}

}  // namespace lumidrift::sim
