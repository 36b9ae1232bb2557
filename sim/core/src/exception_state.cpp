#include <algorithm>

#include "lumidrift/sim/core/core_blocks.hpp"

namespace lumidrift::sim {

void ExceptionState::reset() {
    pending_.fill(false);
    active_.fill(false);
    irq_enabled_.fill(false);
    irq_level_.fill(false);
    priority_.fill(0);
    fault_enabled_.fill(false);
    prigroup_ = 0;
    current_ = 0;
    pending_count_ = 0;
    active_count_ = 0;
    event_ = false;
    send_event_on_pending_ = false;
    changed();
}

bool ExceptionState::exists(unsigned n) { return n < kCount && !exc::is_reserved(n); }

bool ExceptionState::enabled(unsigned n) const {
    if (!exists(n)) return false;
    if (exc::is_irq(n)) return irq_enabled_[exc::irq_of(n)];
    if (exc::is_configurable_fault(n)) return fault_enabled_[n];
    return true;
}

void ExceptionState::set_pending(unsigned n, bool on) {
    if (!exists(n) || pending_[n] == on) return;
    mark_pending(n, on);
    changed();
}

void ExceptionState::set_active(unsigned n, bool on) {
    // Ignoring a repeated value keeps active_count_ exact; exception_return relies on it to tell
    // the last active exception from a nested one.
    if (!exists(n) || active_[n] == on) return;
    active_[n] = on;
    active_count_ += on ? 1 : -1;
    // A level-sensitive input that is still asserted pends its interrupt again once it is no longer active.
    if (!on && exc::is_irq(n) && irq_level_[exc::irq_of(n)]) mark_pending(n, true);
    changed();
}

void ExceptionState::set_irq_enabled(unsigned irq, bool on) {
    if (irq >= kIrqs || irq_enabled_[irq] == on) return;
    irq_enabled_[irq] = on;
    changed();
}

int ExceptionState::priority(unsigned n) const {
    switch (n) {
        case exc::kReset:
            return -3;
        case exc::kNmi:
            return -2;
        case exc::kHardFault:
            return -1;
        default:
            return n < kCount ? priority_[n] : kNoActive;
    }
}

void ExceptionState::set_priority(unsigned n, std::uint8_t byte) {
    if (n < exc::kMemManage || n >= kCount) return;  // Reset, NMI and HardFault have fixed priorities
    const std::uint8_t v = byte & kImplementedPriorityBits;
    if (priority_[n] == v) return;
    priority_[n] = v;
    changed();
}

int ExceptionState::group_priority(int priority) const {
    if (priority < 0) return priority;
    // Drops the subpriority bits. With PRIGROUP 5 the mask is 0xC0, so 0x40 and 0x60 both become
    // 0x40 and cannot pre-empt each other; with 7 the mask is 0 and all configurable priorities
    // are equal.
    const unsigned group_mask = (0xFFu << (prigroup_ + 1)) & 0xFFu;
    return static_cast<int>(static_cast<unsigned>(priority) & group_mask);
}

void ExceptionState::set_fault_enabled(unsigned n, bool on) {
    if (!exc::is_configurable_fault(n)) return;
    fault_enabled_[n] = on;
    changed();
}

void ExceptionState::set_irq_level(unsigned irq, bool asserted) {
    if (irq >= kIrqs) return;
    const bool rising = asserted && !irq_level_[irq];
    irq_level_[irq] = asserted;
    // Only the rising edge pends. Dropping the line does not withdraw a pending interrupt, and a
    // line held high pends again through set_active.
    if (rising) mark_pending(exc::irq(irq), true);
    changed();
}

int ExceptionState::active_priority() const {
    int p = kNoActive;
    if (active_count_ == 0) return p;
    for (unsigned n = exc::kReset; n < kCount; ++n)
        if (active_[n]) p = std::min(p, group_priority(priority(n)));
    return p;
}

int ExceptionState::execution_priority(bool primask, bool faultmask, std::uint8_t basepri) const {
    int p = active_priority();
    const std::uint8_t bp = basepri & kImplementedPriorityBits;
    // A BASEPRI of 0 means no masking, not priority 0. The masks can only make the priority more
    // urgent, never less.
    if (bp != 0) p = std::min(p, group_priority(bp));
    if (primask) p = std::min(p, 0);
    if (faultmask) p = std::min(p, -1);
    return p;
}

std::optional<unsigned> ExceptionState::highest_pending() const {
    std::optional<unsigned> best;
    if (pending_count_ == 0) return best;
    // The search ends at the last pending one (mostly SysTick, one of the first).
    int left = pending_count_;
    for (unsigned n = exc::kReset; n < kCount && left > 0; ++n) {
        if (!pending_[n]) continue;
        --left;
        if (!enabled(n)) continue;
        if (!best || priority(n) < priority(*best)) best = n;
    }
    return best;
}

std::optional<unsigned> ExceptionState::deliverable(bool primask, bool faultmask, std::uint8_t basepri) const {
    const auto n = highest_pending();
    if (!n) return std::nullopt;
    // Pre-emption needs a strictly more urgent group priority than the one the core runs at.
    if (group_priority(priority(*n)) < execution_priority(primask, faultmask, basepri)) return n;
    return std::nullopt;
}

bool ExceptionState::any_irq_pending() const {
    // Disabled interrupts count here as well, unlike in highest_pending.
    return std::any_of(pending_.begin() + exc::kIrq0, pending_.end(), [](bool b) { return b; });
}

}  // namespace lumidrift::sim
