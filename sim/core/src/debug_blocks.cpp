#include "lumidrift/sim/core/debug_blocks.hpp"

#include <cstdio>
#include <string>

#include "lumidrift/sim/core/core_debug_registers.hpp"
#include "lumidrift/sim/core/dbgmcu_registers.hpp"
#include "lumidrift/sim/core/dwt_registers.hpp"
#include "lumidrift/sim/core/mpu_registers.hpp"
#include "lumidrift/sim/core/scs_control_registers.hpp"
#include "lumidrift/sim/core/stir_registers.hpp"
#include "lumidrift/sim/hex.hpp"

namespace lumidrift::sim {

namespace {

constexpr std::uint32_t kPage = 0x1000;  // the core's debug and trace blocks span 4 KB each

// Rounds down to the word, so a byte access at 0x05 finds the register at 0x04 and does not fall
// through to the placeholder.
bool declared(const RegisterFile& regs, std::uint32_t offset) { return regs.find(offset & ~3u) != nullptr; }

}  // namespace

// --- DWT -------------------------------------------------------------------------------------------

Dwt::Dwt(PeripheralContext ctx, CycleSource cycles)
    : RegisterPeripheral("DWT", kBase, kPage, dwt::registers(), ctx),
      cycles_(std::move(cycles)),
      rest_({"DWT", kBase, kPage, "profiling counters, PC sampling and comparators of the"}, ctx) {}

// The cast keeps the low 32 bits of the elapsed cycles and the sum wraps as the hardware counter
// does: an anchor of 0xFFFFFFF0 reads 0x10 after 0x20 cycles. While stopped, the anchor value is
// the count itself.
std::uint32_t Dwt::cyccnt() const {
    return counting_ ? anchor_value_ + static_cast<std::uint32_t>(cycles_() - anchor_cycles_) : anchor_value_;
}

void Dwt::update() {
    const bool now = trace_enabled_ && (regs().get(dwt::kCtrl, dwt::kCyccntena));
    if (now == counting_) return;
    anchor_value_ = cyccnt();
    anchor_cycles_ = cycles_();
    counting_ = now;
}

// Called for each DEMCR write, also when TRCENA keeps its value; update() then does nothing.
void Dwt::set_trace_enabled(bool on) {
    trace_enabled_ = on;
    update();
}

std::uint32_t Dwt::read(std::uint32_t offset, unsigned size) {
    if (!declared(regs(), offset)) return rest_.read(offset, size);
    return RegisterPeripheral::read(offset, size);
}

void Dwt::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (!declared(regs(), offset)) return rest_.write(offset, value, size);
    if ((offset & ~3u) == dwt::kCyccnt.offset) regs().set(dwt::kCyccnt, cyccnt());  // a part-word write keeps the rest
    RegisterPeripheral::write(offset, value, size);
}

bool Dwt::read_is_stable(std::uint32_t offset) const { return (offset & ~3u) != dwt::kCyccnt.offset || !counting_; }

std::uint32_t Dwt::on_peek(const RegisterSpec& decl, std::uint32_t stored) const {
    return decl.offset == dwt::kCyccnt.offset ? cyccnt() : stored;
}

void Dwt::on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t) {
    if (decl.offset == dwt::kCyccnt.offset) {
        anchor_value_ = effect.after;
        anchor_cycles_ = cycles_();
        return;
    }
    update();
}

// Clears both flags directly. Going through update() would first carry the old count into the
// anchor, and the count has to restart at 0.
void Dwt::on_reset() {
    trace_enabled_ = counting_ = false;
    anchor_value_ = 0;
    anchor_cycles_ = cycles_();
}

// --- CoreDebug -------------------------------------------------------------------------------------

CoreDebug::CoreDebug(PeripheralContext ctx, Dwt& dwt)
    : RegisterPeripheral("CoreDebug", kBase, 0x10, core_debug::registers(), ctx),
      dwt_(dwt),
      rest_({"CoreDebug", kBase, 0x10, "debugger transfer registers (DCRSR, DCRDR) of"}, ctx) {}

std::uint32_t CoreDebug::read(std::uint32_t offset, unsigned size) {
    if (!declared(regs(), offset)) return rest_.read(offset, size);
    return RegisterPeripheral::read(offset, size);
}

void CoreDebug::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (!declared(regs(), offset)) return rest_.write(offset, value, size);
    RegisterPeripheral::write(offset, value, size);
}

bool CoreDebug::read_is_stable(std::uint32_t offset) const {
    return (offset & ~3u) != core_debug::kDhcsr.offset || !reset_seen_;
}

std::uint32_t CoreDebug::on_peek(const RegisterSpec& decl, std::uint32_t stored) const {
    // Instructions have always retired since the firmware's last read: the read itself is one.
    if (decl.offset == core_debug::kDhcsr.offset)
        return core_debug::kCDebugen.value(debugger_) | core_debug::kSRetireSt.mask() |
               core_debug::kSResetSt.value(reset_seen_);
    return stored;
}

std::uint32_t CoreDebug::on_read(const RegisterSpec& decl, std::uint32_t value) {
    if (decl.offset == core_debug::kDhcsr.offset) reset_seen_ = false;
    return value;
}

void CoreDebug::on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t) {
    if (decl.offset == core_debug::kDemcr.offset) dwt_.set_trace_enabled(core_debug::kTrcena.get(effect.after));
}

// Does not tell the Dwt that tracing is off; Dwt::on_reset drops its own copy of the enable.
void CoreDebug::on_reset() { reset_seen_ = true; }

bool CoreDebug::trace_enabled() const { return core_debug::kTrcena.get(regs().stored(core_debug::kDemcr)) != 0; }

// --- DBGMCU, SCS control words, STIR, MPU ------------------------------------------------------------

Dbgmcu::Dbgmcu(PeripheralContext ctx) : RegisterPeripheral("DBGMCU", kBase, 0x400, dbgmcu::registers(), ctx) {}

ScsControl::ScsControl(PeripheralContext ctx) : RegisterPeripheral("SCS", kBase, 0x10, scs_control::registers(), ctx) {}

Stir::Stir(PeripheralContext ctx, ExceptionState& state)
    : RegisterPeripheral("STIR", kBase, 0x100, stir::registers(), ctx),
      state_(state),
      rest_({"STIR", kBase, 0x100, "identification registers of the system control space next to"}, ctx) {}

std::uint32_t Stir::read(std::uint32_t offset, unsigned size) {
    if (!declared(regs(), offset)) return rest_.read(offset, size);
    return RegisterPeripheral::read(offset, size);
}

void Stir::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (!declared(regs(), offset)) return rest_.write(offset, value, size);
    RegisterPeripheral::write(offset, value, size);
}

void Stir::on_write(const RegisterSpec&, const WriteEffect&, std::uint32_t written) {
    const std::uint32_t irq = stir::kIntid.get(written);
    if (irq < kIrqCount) {
        state_.set_pending(exc::irq(irq), true);
        return;
    }
    report(Diagnostic::Kind::FirmwareError, "STIR",
           "STIR written with INTID " + std::to_string(irq) + ": this device has interrupts 0-" +
               std::to_string(kIrqCount - 1) + " only, so nothing is pended");
}

std::span<const RegisterSpec> AbsentMpu::registers() const {
    static const std::vector<RegisterSpec> kType = mpu::registers();
    return kType;
}

// The value is never stored. A write of 0 configures nothing and passes without a report, so code
// that merely clears MPU registers causes no noise.
void AbsentMpu::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    static constexpr const char* kNames[] = {"TYPE", "CTRL", "RNR", "RBAR", "RASR"};
    const std::uint32_t word = (offset & ~3u) / 4;
    if (value == 0) return;
    // Offset 0x10 is word 4, RASR; from 0x14 on the words are the alias pairs, which have no entry
    // in kNames.
    const std::string reg = word < 5 ? kNames[word] : "RBAR/RASR alias";
    ctx_.diagnostics.report({Diagnostic::Kind::FirmwareError, ctx_.scheduler.now(), "MPU",
                             "write of " + hex32(value) + " to MPU_" + reg + " at " + hex32(kBase + offset) +
                                 ": this device has no MPU (MPU_TYPE reads 0), so the chip ignores it and no "
                                 "region protects anything; check MPU_TYPE.DREGION before configuring regions",
                             "MPU_" + reg});
}

std::vector<PlaceholderBlock::Layout> unmodelled_core_blocks() {
    return {
        {"FPB", 0xE000'2000, kPage, "flash patch and breakpoint unit", {}, "so no breakpoint or patch is set"},
        {"ROM_TABLE", 0xE00F'F000, kPage, "debug ROM table"},
    };
}

}  // namespace lumidrift::sim
