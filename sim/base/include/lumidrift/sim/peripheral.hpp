#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumidrift/sim/clocks.hpp"
#include "lumidrift/sim/diagnostics.hpp"
#include "lumidrift/sim/registers.hpp"
#include "lumidrift/sim/saved_state.hpp"
#include "lumidrift/sim/scheduler.hpp"

namespace lumidrift::sim {

// Interrupt inputs of the NVIC as peripherals drive them. A level stays asserted until the
// peripheral drops it (EXTI pending and unmasked); a pulse only sets the pending bit. The core's
// event input takes the pulses of the EXTI's event lines: it sets the event register, which wakes
// a WFE.
class InterruptController {
public:
    virtual ~InterruptController() = default;
    virtual void set_irq_level(unsigned irq, bool asserted) = 0;
    virtual void pulse_irq(unsigned irq) = 0;
    virtual void send_event() = 0;
};

// What every model gets from the machine it is plugged into.
struct PeripheralContext {
    Scheduler& scheduler;
    ClockTree& clocks;
    InterruptController& irq;
    Diagnostics& diagnostics;
};

// What started a reset. A power-on reset (the board's supply, the reset button) clears everything;
// a system reset (the core's SYSRESETREQ, or a watchdog that expired) resets the blocks too, but a
// few bits survive it (the RCC's reset-cause flags, which also say which of them it was).
enum class ResetKind : std::uint8_t { PowerOn, System, IndependentWatchdog, WindowWatchdog };

// One memory-mapped block behind the bus. Offsets are relative to `base()`; `size` is the access
// width in bytes (1, 2 or 4), and the bus only calls with a size the block `accepts`.
class Peripheral {
public:
    virtual ~Peripheral() = default;

    virtual std::string_view name() const = 0;  // block name as the register map gives it: "RCC", "TIM1", ...
    virtual std::uint32_t base() const = 0;
    virtual std::uint32_t size() const = 0;  // bytes of address space the block answers
    virtual bool accepts(unsigned access_size) const {
        return access_size == 4 || access_size == 2 || access_size == 1;
    }

    virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
    virtual void reset() = 0;
    // Reset with its cause; a block that treats both kinds alike keeps this default.
    virtual void reset_as(ResetKind /*kind*/) { reset(); }

    // The block's declared registers, in the register map's order (none for a block without).
    virtual std::span<const RegisterSpec> registers() const { return {}; }
    // The word a side-effect-free look at `offset` shows (dumps, the debugger's memory view, one
    // call a word); empty where the block has no register.
    virtual std::optional<std::uint32_t> peek_offset(std::uint32_t /*offset*/) const { return std::nullopt; }
    // Every declared register and the value peek_offset shows for it (for dumps, tests, GDB).
    std::vector<std::pair<std::string, std::uint32_t>> snapshot() const;

    // True when a read at `offset` returns the same value, with no side effect, until the next
    // scheduled event. The core's idle fast path only skips loops whose reads are all stable.
    virtual bool read_is_stable(std::uint32_t /*offset*/) const { return true; }

    // Why the block answered its last bus write with an error response, once (the bus raises the
    // bus fault then); empty for a write the block took.
    virtual std::optional<std::string> take_write_error() { return std::nullopt; }

    // Everything the block holds that a later access or event depends on, as saved state (see
    // saved_state.hpp); restoring it onto the same block continues as if it had never stopped.
    virtual void save_state(StateWriter& w) const = 0;
    virtual void restore_state(StateReader& r) = 0;
};

// One bit of a register another block stores (the RCC's enable and reset bits), read in place:
// a gate made of it costs a load on each access instead of a call. No word: no bit.
struct RegisterBit {
    const std::uint32_t* word = nullptr;
    std::uint32_t mask = 0;

    bool set() const { return (*word & mask) != 0; }
};

// A peripheral made of declared registers. Reads and writes go through the access kinds;
// subclasses react in the hooks. An RCC-gated block reads 0 and ignores writes while its clock is
// off. A write to an undeclared offset is reported as a firmware error.
class RegisterPeripheral : public Peripheral {
public:
    RegisterPeripheral(std::string name, std::uint32_t base, std::uint32_t size, std::vector<RegisterSpec> specs,
                       PeripheralContext ctx);

    std::string_view name() const override { return name_; }
    std::uint32_t base() const override { return base_; }
    std::uint32_t size() const override { return size_; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    void reset() override;
    std::span<const RegisterSpec> registers() const override { return regs_.specs(); }
    // The stored value as on_peek completes it; blocks describe computed values in on_peek.
    std::optional<std::uint32_t> peek_offset(std::uint32_t offset) const override;
    // The register's current value as the block shows it, without side effects: the stored value
    // (write-only bits included) as on_peek completes it. Bus reads take their value from here too.
    std::uint32_t peek(const RegisterDecl& r) const;

    // Clock gate, wired by the board to the block's RCC enable bit. Ungated blocks keep the default.
    void set_clock_gate(std::function<bool()> enabled) {
        clock_bit_ = {};
        clock_enabled_ = std::move(enabled);
    }
    void set_clock_gate(RegisterBit enable) {
        clock_bit_ = enable;
        clock_enabled_ = nullptr;
    }
    bool clock_enabled() const {
        if (clock_bit_.word) return clock_bit_.set();
        return !clock_enabled_ || clock_enabled_();
    }
    // Reset hold, wired by the board to the block's RCC reset bit: while it is set the block keeps
    // its reset values and writes are lost (and reported).
    void set_reset_hold(std::function<bool()> held) {
        reset_bit_ = {};
        reset_held_ = std::move(held);
    }
    void set_reset_hold(RegisterBit held) {
        reset_bit_ = held;
        reset_held_ = nullptr;
    }
    bool reset_held() const {
        if (reset_bit_.word) return reset_bit_.set();
        return reset_held_ && reset_held_();
    }

    RegisterFile& regs() { return regs_; }
    const RegisterFile& regs() const { return regs_; }

    std::optional<std::string> take_write_error() override { return std::exchange(write_error_, std::nullopt); }

    // The register file's values, then the block's own fields (save_fields).
    void save_state(StateWriter& w) const final;
    void restore_state(StateReader& r) final;

protected:
    // What the block keeps beside its registers: counters, shift registers, pending events, flags.
    // A block with such fields lists them once with LUMIDRIFT_SAVED_FIELDS at the end of its class.
    virtual void save_fields(StateWriter& /*w*/) const {}
    virtual void restore_fields(StateReader& /*r*/) {}

    // The one place a block computes a value that is not simply stored (a counter from time, input
    // pins): used by bus reads, snapshots and the debugger alike. Must not change any state.
    virtual std::uint32_t on_peek(const RegisterSpec& /*decl*/, std::uint32_t stored) const { return stored; }
    // Called with the value the access kinds give (from on_peek); returns what the bus sees. The
    // place for side effects of reading, such as clearing a flag.
    virtual std::uint32_t on_read(const RegisterSpec& /*decl*/, std::uint32_t value) { return value; }
    // Called after the stored value has been updated by a write of `written`.
    virtual void on_write(const RegisterSpec& /*decl*/, const WriteEffect& /*effect*/, std::uint32_t /*written*/) {}
    virtual void on_reset() {}

    // What a bus write of `value` (`size` bytes at `offset`, which falls in `decl`) does to the
    // stored value, without doing it.
    WriteEffect effect_of_write(const RegisterSpec& decl, std::uint32_t offset, std::uint32_t value,
                                unsigned size) const;

    void report(Diagnostic::Kind kind, std::string message) const;
    void report(Diagnostic::Kind kind, std::string reg, std::string message) const;  // about register `reg`
    // About field `f` of register `r`, named REG.FIELD from their declarations.
    template <class R>
    void report(Diagnostic::Kind kind, const Reg<R>& r, const Field<R>& f, std::string message) const {
        report(kind, std::string(r.name) + "." + std::string(f.name), std::move(message));
    }
    // The write in progress gets the chip's error response: the bus faults with `why`.
    void answer_with_bus_error(std::string why) { write_error_ = std::move(why); }

    PeripheralContext ctx_;

private:
    std::string name_;
    std::uint32_t base_;
    std::uint32_t size_;
    RegisterFile regs_;
    RegisterBit clock_bit_;
    RegisterBit reset_bit_;
    std::function<bool()> clock_enabled_;
    std::function<bool()> reset_held_;
    std::optional<std::string> write_error_;
};

}  // namespace lumidrift::sim
