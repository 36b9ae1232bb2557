#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "lumidrift/sim/core/exceptions.hpp"
#include "lumidrift/sim/core/scb_registers.hpp"
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// Pending, active and enabled state and priority of every exception of the core, shared by the NVIC
// and SCB register blocks and the CPU's exception entry and return. Exception numbers as in IPSR
// (exc::kHardFault, exc::irq(n), ...).
class ExceptionState {
public:
    static constexpr unsigned kIrqs = kIrqCount;
    static constexpr unsigned kCount = exc::kCount;
    static constexpr std::uint8_t kImplementedPriorityBits = 0xF0;  // 4 priority bits, low nibble reads 0
    static constexpr int kNoActive = 256;                           // execution priority in thread mode, unmasked

    void reset();

    static bool exists(unsigned n);  // a number this core implements
    bool pending(unsigned n) const { return n < kCount && pending_[n]; }
    bool active(unsigned n) const { return n < kCount && active_[n]; }
    bool enabled(unsigned n) const;  // IRQs: NVIC enable; faults: SHCSR enable; others always
    void set_pending(unsigned n, bool on);
    void set_active(unsigned n, bool on);
    void set_irq_enabled(unsigned irq, bool on);
    bool irq_enabled(unsigned irq) const { return irq < kIrqs && irq_enabled_[irq]; }

    // Priority byte as the registers hold it (configurable exceptions), or the fixed negative
    // priority of Reset (-3), NMI (-2) and HardFault (-1).
    int priority(unsigned n) const;
    void set_priority(unsigned n, std::uint8_t byte);  // keeps the implemented bits only
    unsigned prigroup() const { return prigroup_; }
    void set_prigroup(unsigned g) { prigroup_ = g & 7u; }
    // Group (pre-emption) part of a priority under the current PRIGROUP.
    int group_priority(int priority) const;

    // Fault enables of SHCSR: MemManage, BusFault, UsageFault.
    void set_fault_enabled(unsigned n, bool on);

    // External interrupt inputs: a level re-pends the interrupt while it stays asserted.
    void set_irq_level(unsigned irq, bool asserted);
    bool irq_level(unsigned irq) const { return irq < kIrqs && irq_level_[irq]; }

    // Priority the core runs at: the most urgent active exception's group priority, lowered by
    // PRIMASK (0), FAULTMASK (-1) and BASEPRI.
    int execution_priority(bool primask, bool faultmask, std::uint8_t basepri) const;
    // Same without the masks: the priority of active exceptions only.
    int active_priority() const;
    // Most urgent pending and enabled exception (lowest priority, then lowest number).
    std::optional<unsigned> highest_pending() const;
    // The exception that would be taken now, if any.
    std::optional<unsigned> deliverable(bool primask, bool faultmask, std::uint8_t basepri) const;
    unsigned active_count() const { return active_count_; }
    bool any_pending() const { return pending_count_ != 0; }
    bool any_irq_pending() const;

    // Exception number being handled (IPSR); the machine keeps it current.
    unsigned current() const { return current_; }
    void set_current(unsigned n) { current_ = n; }

    // The event register WFE tests: set by SEV, exception entry and return, the event input (the
    // EXTI's event lines) and, with SCR.SEVONPEND, any exception that becomes pending (enabled or
    // not). `take_event` is WFE's test: it clears the register and tells whether it was set.
    void set_event() { event_ = true; }
    bool event() const { return event_; }
    bool take_event() { return std::exchange(event_, false); }
    void set_send_event_on_pending(bool on) { send_event_on_pending_ = on; }

    // Called whenever pending/enabled/active/priority state changes (the core re-checks delivery).
    std::function<void()> on_change;

private:
    void changed() {
        if (on_change) on_change();
    }
    void mark_pending(unsigned n, bool on) {
        if (pending_[n] == on) return;
        pending_[n] = on;
        pending_count_ += on ? 1 : -1;
        if (on && send_event_on_pending_) event_ = true;
    }
    std::array<bool, kCount> pending_{};
    std::array<bool, kCount> active_{};
    int pending_count_ = 0;
    unsigned active_count_ = 0;
    std::array<bool, kIrqs> irq_enabled_{};
    std::array<bool, kIrqs> irq_level_{};
    std::array<std::uint8_t, kCount> priority_{};
    std::array<bool, 7> fault_enabled_{};
    unsigned prigroup_ = 0;
    unsigned current_ = 0;
    bool event_ = false;
    bool send_event_on_pending_ = false;

    LUMIDRIFT_SAVED_FIELDS_PLAIN(pending_, active_, pending_count_, active_count_, irq_enabled_, irq_level_, priority_,
                                 fault_enabled_, prigroup_, current_, event_, send_event_on_pending_)
};

// NVIC register block at 0xE000E100: enable, pending, active and priority registers of the 43
// external interrupts. It is also the interrupt input the peripherals drive.
class Nvic final : public RegisterPeripheral, public InterruptController {
public:
    static constexpr std::uint32_t kBase = 0xE000'E100;
    Nvic(PeripheralContext ctx, ExceptionState& state);

    void set_irq_level(unsigned irq, bool asserted) override;
    void pulse_irq(unsigned irq) override;
    void send_event() override;

protected:
    // The enable, pending and active words show the shared exception state.
    std::uint32_t on_peek(const RegisterSpec& decl, std::uint32_t stored) const override;
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    std::uint32_t current_value(const RegisterSpec& decl) const;
    ExceptionState& state_;
};

// System control block at 0xE000ED00: CPUID, ICSR, VTOR, AIRCR, SCR, CCR, SHPR1-3, SHCSR and the
// fault status and address registers.
class Scb final : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0xE000'ED00;

    Scb(PeripheralContext ctx, ExceptionState& state);

    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

    std::uint32_t vtor() const;
    bool stkalign() const;
    // SCR.SLEEPONEXIT: the core sleeps when it returns from the last exception to thread mode.
    bool sleep_on_exit() const;
    // SCR.SLEEPDEEP: a sleep is the chip's deep sleep.
    bool sleep_deep() const;
    // The fault status and address registers as stored (what a debugger reads; reads have no side effect).
    std::uint32_t cfsr() const;
    std::uint32_t hfsr() const;
    std::uint32_t mmfar() const;
    std::uint32_t bfar() const;
    // Raises fault status bits as the core does on a fault (and the fault address, if valid).
    void record_fault(std::uint32_t cfsr_bits, std::optional<std::uint32_t> mmfar = std::nullopt,
                      std::optional<std::uint32_t> bfar = std::nullopt);
    void record_hardfault(std::uint32_t hfsr_bits);
    // Raises DFSR bits as the core does when a debug event halts it.
    void record_debug_event(std::uint32_t dfsr_bits);

    // Called on AIRCR.SYSRESETREQ with the key: the machine resets the system.
    std::function<void()> on_system_reset;
    // Called with CCR's new value when it is written or reset (the core follows its trap bits).
    std::function<void(std::uint32_t)> on_ccr_change;

protected:
    // ICSR, AIRCR and SHCSR show the shared exception state.
    std::uint32_t on_peek(const RegisterSpec& decl, std::uint32_t stored) const override;
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    std::uint32_t current_value(const RegisterSpec& decl) const;
    void report_exception_state_write(std::uint32_t offset, std::uint32_t value, unsigned size) const;
    ExceptionState& state_;
};

// SysTick timer at 0xE000E010. The counter is computed from virtual time; the transitions to zero
// are scheduled events (COUNTFLAG, the SysTick exception with TICKINT), so nothing runs per cycle.
// It counts HCLK (CLKSOURCE = 1) or HCLK / 8 (CLKSOURCE = 0).
class SysTick final : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0xE000'E010;
    SysTick(PeripheralContext ctx, ExceptionState& state);

    bool read_is_stable(std::uint32_t offset) const override;
    // Current counter value at the scheduler's time.
    std::uint32_t current() const;

protected:
    // CTRL.COUNTFLAG and VAL, the counter at the scheduler's time.
    std::uint32_t on_peek(const RegisterSpec& decl, std::uint32_t stored) const override;
    std::uint32_t on_read(const RegisterSpec& decl, std::uint32_t value) override;
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    bool enabled() const;
    Picoseconds tick_ps() const;
    std::uint32_t reload() const;
    // Counts on from `value` at `tick` per count from now (0: reload at the next tick).
    void start_at(Picoseconds tick, std::uint32_t value);
    Picoseconds next_boundary() const;
    void arm();
    void on_zero();

    ExceptionState& state_;
    bool countflag_ = false;
    Picoseconds anchor_ = 0;          // a tick boundary
    std::uint32_t anchor_value_ = 0;  // counter value at `anchor_`
    Picoseconds tick_ = 0;            // counter clock period while enabled
    Picoseconds zero_at_ = 0;         // time of the next transition to 0
    std::optional<Scheduler::EventId> event_;

    LUMIDRIFT_SAVED_FIELDS(countflag_, anchor_, anchor_value_, tick_, zero_at_, event_)
};

}  // namespace lumidrift::sim
