#include "lumidrift/sim/core/debug_blocks.hpp"

#include <cstdio>
#include <string>

#include "lumidrift/sim/hex.hpp"

namespace lumidrift::sim {

namespace {

using A = Access;

// DWT
constexpr Field kCyccntena{"CYCCNTENA", 0, 1, A::rw};
constexpr Reg kDwtCtrl{"CTRL", 0x00, Dwt::kCtrlReset};
constexpr Reg kDwtCyccnt{"CYCCNT", 0x04};

// CoreDebug
constexpr Field kCDebugen{"C_DEBUGEN", 0, 1, A::ro};
constexpr Field kSRetireSt{"S_RETIRE_ST", 24, 1, A::ro};
constexpr Field kSResetSt{"S_RESET_ST", 25, 1, A::ro};
constexpr Reg kDhcsr{"DHCSR", 0x00};
constexpr Reg kDemcr{"DEMCR", 0x0C};

// STIR
constexpr Field kIntid{"INTID", 0, 9, A::wo};
constexpr Reg kStir{"STIR", 0x00};

constexpr std::uint32_t kPage = 0x1000;  // the core's debug and trace blocks span 4 KB each

bool declared(const RegisterFile& regs, std::uint32_t offset) { return regs.find(offset & ~3u) != nullptr; }

std::vector<RegisterSpec> dwt_registers() {
    return {
        {kDwtCtrl,
         {kCyccntena,
          {"POSTPRESET", 1, 4, A::rw, not_modelled},
          {"POSTINIT", 5, 4, A::rw, not_modelled},
          {"CYCTAP", 9, 1, A::rw, not_modelled},
          {"SYNCTAP", 10, 2, A::rw, not_modelled},
          {"PCSAMPLENA", 12, 1, A::rw, not_modelled},
          {"EXCTRCENA", 16, 1, A::rw, not_modelled},
          {"CPIEVTENA", 17, 1, A::rw, not_modelled},
          {"EXCEVTENA", 18, 1, A::rw, not_modelled},
          {"SLEEPEVTENA", 19, 1, A::rw, not_modelled},
          {"LSUEVTENA", 20, 1, A::rw, not_modelled},
          {"FOLDEVTENA", 21, 1, A::rw, not_modelled},
          {"CYCEVTENA", 22, 1, A::rw, not_modelled},
          {"NOPRFCNT", 24, 1, A::ro},
          {"NOCYCCNT", 25, 1, A::ro},
          {"NOEXTTRIG", 26, 1, A::ro},
          {"NOTRCPKT", 27, 1, A::ro},
          Dwt::kNumcomp}},
        {kDwtCyccnt},
    };
}

std::vector<RegisterSpec> core_debug_registers() {
    return {
        // Software cannot set C_DEBUGEN (a debugger's probe does), and without it the other
        // control bits have no effect: every software write leaves DHCSR as it is.
        {kDhcsr,
         {kCDebugen,
          {"C_HALT", 1, 1, A::ro},
          {"C_STEP", 2, 1, A::ro},
          {"C_MASKINTS", 3, 1, A::ro},
          {"C_SNAPSTALL", 5, 1, A::ro},
          {"S_REGRDY", 16, 1, A::ro},
          {"S_HALT", 17, 1, A::ro},
          {"S_SLEEP", 18, 1, A::ro},
          {"S_LOCKUP", 19, 1, A::ro},
          kSRetireSt,
          kSResetSt}},
        {kDemcr,
         {{"VC_CORERESET", 0, 1, A::rw},
          {"VC_MMERR", 4, 1, A::rw},
          {"VC_NOCPERR", 5, 1, A::rw},
          {"VC_CHKERR", 6, 1, A::rw},
          {"VC_STATERR", 7, 1, A::rw},
          {"VC_BUSERR", 8, 1, A::rw},
          {"VC_INTERR", 9, 1, A::rw},
          {"VC_HARDERR", 10, 1, A::rw},
          {"MON_EN", 16, 1, A::rw, not_modelled},
          {"MON_PEND", 17, 1, A::rw, not_modelled},
          {"MON_STEP", 18, 1, A::rw, not_modelled},
          {"MON_REQ", 19, 1, A::rw, not_modelled},
          CoreDebug::kTrcenaField}},
    };
}

std::vector<RegisterSpec> dbgmcu_registers() {
    return {
        {"IDCODE", 0x00, Dbgmcu::kIdcode, Access::ro},
        {"CR",
         0x04,
         0,
         Access::rw,
         {{"DBG_SLEEP", 0, 1, Access::rw},
          {"DBG_STOP", 1, 1, Access::rw},
          {"DBG_STANDBY", 2, 1, Access::rw, not_modelled},
          {"TRACE_IOEN", 5, 1, Access::rw, not_modelled},
          {"TRACE_MODE", 6, 2, Access::rw, not_modelled},
          {"DBG_IWDG_STOP", 8, 1, Access::rw},
          {"DBG_WWDG_STOP", 9, 1, Access::rw},
          {"DBG_TIM1_STOP", 10, 1, Access::rw},
          {"DBG_TIM2_STOP", 11, 1, Access::rw},
          {"DBG_TIM3_STOP", 12, 1, Access::rw},
          {"DBG_TIM4_STOP", 13, 1, Access::rw},
          {"DBG_CAN1_STOP", 14, 1, Access::rw, not_modelled},
          {"DBG_I2C1_SMBUS_TIMEOUT", 15, 1, Access::rw, not_modelled},
          {"DBG_I2C2_SMBUS_TIMEOUT", 16, 1, Access::rw, not_modelled}}},
    };
}

std::vector<RegisterSpec> scs_control_registers() {
    return {
        {"ICTR", 0x04, ScsControl::kIntLinesNum, Access::ro},
        {"ACTLR",
         0x08,
         0,
         Access::rw,
         {{"DISMCYCINT", 0, 1, Access::rw, not_modelled},
          {"DISDEFWBUF", 1, 1, Access::rw, not_modelled},
          {"DISFOLD", 2, 1, Access::rw, not_modelled}}},
    };
}

}  // namespace

// --- DWT -------------------------------------------------------------------------------------------

Dwt::Dwt(PeripheralContext ctx, CycleSource cycles)
    : RegisterPeripheral("DWT", kBase, kPage, dwt_registers(), ctx),
      cycles_(std::move(cycles)),
      rest_({"DWT", kBase, kPage, "profiling counters, PC sampling and comparators of the"}, ctx) {}

std::uint32_t Dwt::cyccnt() const {
    return counting_ ? anchor_value_ + static_cast<std::uint32_t>(cycles_() - anchor_cycles_) : anchor_value_;
}

void Dwt::update() {
    const bool now = trace_enabled_ && (regs().get(kDwtCtrl, kCyccntena));
    if (now == counting_) return;
    anchor_value_ = cyccnt();
    anchor_cycles_ = cycles_();
    counting_ = now;
}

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
    if ((offset & ~3u) == kDwtCyccnt.offset) regs().set(kDwtCyccnt, cyccnt());  // a part-word write keeps the rest
    RegisterPeripheral::write(offset, value, size);
}

bool Dwt::read_is_stable(std::uint32_t offset) const { return (offset & ~3u) != kDwtCyccnt.offset || !counting_; }

std::uint32_t Dwt::on_peek(const RegisterSpec& decl, std::uint32_t stored) const {
    return decl.offset == kDwtCyccnt.offset ? cyccnt() : stored;
}

void Dwt::on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t) {
    if (decl.offset == kDwtCyccnt.offset) {
        anchor_value_ = effect.after;
        anchor_cycles_ = cycles_();
        return;
    }
    update();
}

void Dwt::on_reset() {
    trace_enabled_ = counting_ = false;
    anchor_value_ = 0;
    anchor_cycles_ = cycles_();
}

// --- CoreDebug -------------------------------------------------------------------------------------

CoreDebug::CoreDebug(PeripheralContext ctx, Dwt& dwt)
    : RegisterPeripheral("CoreDebug", kBase, 0x10, core_debug_registers(), ctx),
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

bool CoreDebug::read_is_stable(std::uint32_t offset) const { return (offset & ~3u) != kDhcsr.offset || !reset_seen_; }

std::uint32_t CoreDebug::on_peek(const RegisterSpec& decl, std::uint32_t stored) const {
    // Instructions have always retired since the firmware's last read: the read itself is one.
    if (decl.offset == kDhcsr.offset)
        return kCDebugen.value(debugger_) | kSRetireSt.mask() | kSResetSt.value(reset_seen_);
    return stored;
}

std::uint32_t CoreDebug::on_read(const RegisterSpec& decl, std::uint32_t value) {
    if (decl.offset == kDhcsr.offset) reset_seen_ = false;
    return value;
}

void CoreDebug::on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t) {
    if (decl.offset == kDemcr.offset) dwt_.set_trace_enabled(kTrcenaField.get(effect.after));
}

void CoreDebug::on_reset() { reset_seen_ = true; }

bool CoreDebug::trace_enabled() const { return kTrcenaField.get(regs().stored(kDemcr)) != 0; }

// --- DBGMCU, SCS control words, STIR, MPU ------------------------------------------------------------

Dbgmcu::Dbgmcu(PeripheralContext ctx) : RegisterPeripheral("DBGMCU", kBase, 0x400, dbgmcu_registers(), ctx) {}

ScsControl::ScsControl(PeripheralContext ctx) : RegisterPeripheral("SCS", kBase, 0x10, scs_control_registers(), ctx) {}

Stir::Stir(PeripheralContext ctx, ExceptionState& state)
    : RegisterPeripheral("STIR", kBase, 0x100, {{kStir, {kIntid}}}, ctx),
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
    const std::uint32_t irq = kIntid.get(written);
    if (irq < kIrqCount) {
        state_.set_pending(exc::irq(irq), true);
        return;
    }
    report(Diagnostic::Kind::FirmwareError, "STIR",
           "STIR written with INTID " + std::to_string(irq) + ": this device has interrupts 0-" +
               std::to_string(kIrqCount - 1) + " only, so nothing is pended");
}

void AbsentMpu::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    static constexpr const char* kNames[] = {"TYPE", "CTRL", "RNR", "RBAR", "RASR"};
    const std::uint32_t word = (offset & ~3u) / 4;
    if (value == 0) return;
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
