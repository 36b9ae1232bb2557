#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "lumidrift/sim/core/core_blocks.hpp"
#include "lumidrift/sim/peripheral.hpp"
#include "lumidrift/sim/placeholder.hpp"

// The core's debug and system blocks besides NVIC, SCB and SysTick: the DWT cycle counter,
// CoreDebug (DHCSR, DEMCR), DBGMCU, the rest of the system control space (ICTR, ACTLR, STIR), the
// absent MPU, and placeholders for the trace blocks the simulator does not model.
namespace lumidrift::sim {

// Data watchpoint and trace unit at 0xE0001000. CYCCNT counts the core's cycles exactly (every
// cycle the simulator accounts, idle-skipped and sleeping ones included) while DWT_CTRL.CYCCNTENA
// and DEMCR.TRCENA are both set. The profiling counters, PC sampling and comparators are not
// modelled: they answer as a placeholder.
class Dwt final : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0xE000'1000;
    using CycleSource = std::function<std::uint64_t()>;

    Dwt(PeripheralContext ctx, CycleSource cycles);

    // DEMCR.TRCENA changed (CoreDebug tells).
    void set_trace_enabled(bool on);
    std::uint32_t cyccnt() const;
    bool counting() const { return counting_; }

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool read_is_stable(std::uint32_t offset) const override;

protected:
    std::uint32_t on_peek(const RegisterSpec& decl, std::uint32_t stored) const override;
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    void update();  // counting follows CYCCNTENA and TRCENA; the count carries over

    CycleSource cycles_;
    PlaceholderBlock rest_;  // the registers not modelled
    bool trace_enabled_ = false;
    bool counting_ = false;
    std::uint32_t anchor_value_ = 0;   // CYCCNT at `anchor_cycles_`
    std::uint64_t anchor_cycles_ = 0;  // the core's cycle count then

    LUMIDRIFT_SAVED_FIELDS(trace_enabled_, counting_, anchor_value_, anchor_cycles_)
};

// CoreDebug at 0xE000EDF0: DHCSR (C_DEBUGEN reads 1 while a debugger is attached, which enables
// halting debug: a BKPT then halts the core for it; S_RESET_ST and S_RETIRE_ST as the core sets
// them; the debugger's own halt and step bits are not modelled), DEMCR (TRCENA gates the DWT; vector catch has no
// effect without a halting debugger; the debug monitor fields are not modelled), DCRSR/DCRDR (debugger transfer
// registers, not modelled).
class CoreDebug final : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0xE000'EDF0;

    CoreDebug(PeripheralContext ctx, Dwt& dwt);
    // A debugger attached (its probe set C_DEBUGEN) or gone. Resets keep it: the probe stays.
    void set_debugger_attached(bool on) { debugger_ = on; }
    bool halting_debug() const { return debugger_; }  // DHCSR.C_DEBUGEN
    bool trace_enabled() const;                       // DEMCR.TRCENA
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool read_is_stable(std::uint32_t offset) const override;

protected:
    std::uint32_t on_peek(const RegisterSpec& decl, std::uint32_t stored) const override;
    std::uint32_t on_read(const RegisterSpec& decl, std::uint32_t value) override;
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    Dwt& dwt_;
    PlaceholderBlock rest_;
    bool reset_seen_ = true;  // S_RESET_ST: a reset since DHCSR was last read
    bool debugger_ = false;   // C_DEBUGEN

    LUMIDRIFT_SAVED_FIELDS(reset_seen_, debugger_)
};

// DBGMCU at 0xE0042000: IDCODE (DEV_ID 0x410, medium density; REV_ID 0x2003) and CR. The chip
// reads CR for its debug freeze (DBG_IWDG_STOP, DBG_WWDG_STOP, DBG_TIMx_STOP while the debugger
// halts the core) and for Stop mode (DBG_STOP); DBG_SLEEP changes nothing the simulator shows (the
// clocks run on in Sleep mode either way); DBG_STANDBY, the CAN and SMBus freezes and the trace
// fields are stored and not modelled.
class Dbgmcu final : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0xE004'2000;
    explicit Dbgmcu(PeripheralContext ctx);
};

// System control space words at 0xE000E000: ICTR (INTLINESNUM 1: 33-64 interrupt lines) and
// ACTLR (its disable bits are stored and not modelled).
class ScsControl final : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0xE000'E000;
    explicit ScsControl(PeripheralContext ctx);
};

// STIR at 0xE000EF00: a write pends external interrupt INTID. The rest of the page (the SCS
// identification registers) answers as a placeholder.
class Stir final : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0xE000'EF00;
    Stir(PeripheralContext ctx, ExceptionState& state);
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

protected:
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;

private:
    ExceptionState& state_;
    PlaceholderBlock rest_;
};

// The MPU's registers at 0xE000ED90. This device has no MPU: MPU_TYPE reads 0 (no regions), every
// register reads 0 and ignores writes as on the chip; a write that tries to configure it is
// reported as a firmware error.
class AbsentMpu final : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0xE000'ED90;
    explicit AbsentMpu(PeripheralContext ctx) : ctx_(ctx) {}
    std::string_view name() const override { return "MPU"; }
    std::uint32_t base() const override { return kBase; }
    std::uint32_t size() const override { return 0x60; }
    std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
    std::optional<std::uint32_t> peek_offset(std::uint32_t) const override { return 0; }
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    void reset() override {}
    std::span<const RegisterSpec> registers() const override;  // MPU_TYPE
    // Nothing changes in it.
    void save_state(StateWriter&) const override {}
    void restore_state(StateReader&) override {}

private:
    PeripheralContext ctx_;
};

// Placeholders of the core's debug blocks the simulator does not model: FPB and the ROM table.
std::vector<PlaceholderBlock::Layout> unmodelled_core_blocks();

}  // namespace lumidrift::sim
