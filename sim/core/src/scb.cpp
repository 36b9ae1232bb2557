#include <string>

#include "lumidrift/sim/core/core_blocks.hpp"

namespace lumidrift::sim {

namespace {

constexpr std::uint32_t kIcsr = 0x04;
constexpr std::uint32_t kAircr = 0x0C;
constexpr std::uint32_t kCcr = 0x14;
constexpr std::uint32_t kShpr1 = 0x18;
constexpr std::uint32_t kShpr3 = 0x20;
constexpr std::uint32_t kShcsr = 0x24;
constexpr std::uint32_t kMmfar = 0x34;
constexpr std::uint32_t kBfar = 0x38;

constexpr std::uint32_t kVectKeyWrite = 0x05FA;
constexpr std::uint32_t kVectKeyRead = 0xFA05;

// Active and pended flags of SHCSR: bit and exception number.
struct ShcsrFlag {
    unsigned bit;
    unsigned exception;
    bool pending;
};
constexpr ShcsrFlag kShcsrFlags[] = {
    {0, exc::kMemManage, false}, {1, exc::kBusFault, false},     {3, exc::kUsageFault, false},
    {7, exc::kSvCall, false},    {8, exc::kDebugMonitor, false}, {10, exc::kPendSv, false},
    {11, exc::kSysTick, false},  {12, exc::kUsageFault, true},   {13, exc::kMemManage, true},
    {14, exc::kBusFault, true},  {15, exc::kSvCall, true}};

std::vector<RegisterSpec> scb_registers() {
    return {
        {"CPUID", 0x00, Scb::kCpuid, Access::ro},
        {"ICSR",
         kIcsr,
         0,
         Access::rw,
         {{"VECTACTIVE", 0, 9, Access::ro},
          {"RETTOBASE", 11, 1, Access::ro},
          {"VECTPENDING", 12, 10, Access::ro},
          {"ISRPENDING", 22, 1, Access::ro},
          {"PENDSTCLR", 25, 1, Access::wo},
          {"PENDSTSET", 26, 1, Access::rw},
          {"PENDSVCLR", 27, 1, Access::wo},
          {"PENDSVSET", 28, 1, Access::rw},
          {"NMIPENDSET", 31, 1, Access::rw}}},
        {"VTOR", 0x08, 0, Access::rw, {{"TBLOFF", 7, 23, Access::rw}}},
        {"AIRCR",
         kAircr,
         kVectKeyRead << 16,
         Access::rw,
         {{"VECTRESET", 0, 1, Access::wo},
          {"VECTCLRACTIVE", 1, 1, Access::wo},
          {"SYSRESETREQ", 2, 1, Access::wo},
          {"PRIGROUP", 8, 3, Access::rw},
          {"ENDIANNESS", 15, 1, Access::ro},
          {"VECTKEY", 16, 16, Access::rw}}},
        {"SCR",
         0x10,
         0,
         Access::rw,
         {{"SLEEPONEXIT", 1, 1, Access::rw},
          {"SLEEPDEEP", 2, 1, Access::rw, false},
          {"SEVONPEND", 4, 1, Access::rw, false}}},
        {"CCR",
         kCcr,
         0,
         Access::rw,
         {{"NONBASETHRDENA", 0, 1, Access::rw, false},
          {"USERSETMPEND", 1, 1, Access::rw, false},
          {"UNALIGN_TRP", 3, 1, Access::rw},
          {"DIV_0_TRP", 4, 1, Access::rw},
          {"BFHFNMIGN", 8, 1, Access::rw, false},
          {"STKALIGN", 9, 1, Access::rw}}},
        // Priority bytes of exceptions 4-15, bits 7:4 of each implemented.
        {"SHPR1", kShpr1, 0, Access::rw, {}, 0x00F0'F0F0u},
        {"SHPR2", 0x1C, 0, Access::rw, {}, 0xF000'0000u},
        {"SHPR3", kShpr3, 0, Access::rw, {}, 0xF0F0'00F0u},
        {"SHCSR",
         kShcsr,
         0,
         Access::rw,
         {{"MEMFAULTACT", 0, 1, Access::ro},
          {"BUSFAULTACT", 1, 1, Access::ro},
          {"USGFAULTACT", 3, 1, Access::ro},
          {"SVCALLACT", 7, 1, Access::ro},
          {"MONITORACT", 8, 1, Access::ro},
          {"PENDSVACT", 10, 1, Access::ro},
          {"SYSTICKACT", 11, 1, Access::ro},
          {"USGFAULTPENDED", 12, 1, Access::ro},
          {"MEMFAULTPENDED", 13, 1, Access::ro},
          {"BUSFAULTPENDED", 14, 1, Access::ro},
          {"SVCALLPENDED", 15, 1, Access::ro},
          {"MEMFAULTENA", 16, 1, Access::rw},
          {"BUSFAULTENA", 17, 1, Access::rw},
          {"USGFAULTENA", 18, 1, Access::rw}}},
        {"CFSR", 0x28, 0, Access::rc_w1, {}, 0x030F'9F9Bu},
        {"HFSR", 0x2C, 0, Access::rc_w1, {}, 0xC000'0002u},
        {"DFSR", 0x30, 0, Access::rc_w1, {}, 0x0000'001Fu},
        {"MMFAR", kMmfar, 0, Access::rw},
        {"BFAR", kBfar, 0, Access::rw},
    };
}

}  // namespace

Scb::Scb(PeripheralContext ctx, ExceptionState& state)
    : RegisterPeripheral("SCB", kBase, 0x90, scb_registers(), ctx), state_(state) {}

std::uint32_t Scb::current_value(const RegisterSpec& decl) const {
    const std::uint32_t stored = regs().stored(decl);
    switch (decl.offset) {
        case kIcsr: {
            std::uint32_t v = state_.current() & 0x1FFu;
            if (state_.current() != exc::kThread && state_.active_count() == 1) v |= 1u << 11;
            if (auto p = state_.highest_pending()) v |= (*p & 0x3FFu) << 12;
            if (state_.any_irq_pending()) v |= 1u << 22;
            if (state_.pending(exc::kSysTick)) v |= 1u << 26;
            if (state_.pending(exc::kPendSv)) v |= 1u << 28;
            if (state_.pending(exc::kNmi)) v |= 1u << 31;
            return v;
        }
        case kAircr:
            return (kVectKeyRead << 16) | (state_.prigroup() << 8);
        case kShcsr: {
            std::uint32_t v = stored & 0x0007'0000u;
            for (const auto& f : kShcsrFlags)
                if (f.pending ? state_.pending(f.exception) : state_.active(f.exception)) v |= 1u << f.bit;
            return v;
        }
        default:
            return read_value(decl, stored);
    }
}

std::uint32_t Scb::on_read(const RegisterSpec& decl, std::uint32_t /*value*/) { return current_value(decl); }

void Scb::on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) {
    switch (decl.offset) {
        case kIcsr:
            if (written & (1u << 31)) state_.set_pending(exc::kNmi, true);
            if (written & (1u << 28))
                state_.set_pending(exc::kPendSv, true);
            else if (written & (1u << 27))
                state_.set_pending(exc::kPendSv, false);
            if (written & (1u << 26))
                state_.set_pending(exc::kSysTick, true);
            else if (written & (1u << 25))
                state_.set_pending(exc::kSysTick, false);
            regs().set(decl, 0);
            return;
        case kAircr:
            regs().set(decl, decl.reset);
            if ((written >> 16) != kVectKeyWrite) {
                report(Diagnostic::Kind::FirmwareError,
                       "AIRCR write without the key 0x05FA in bits 31:16 was ignored; write the key with every change");
                return;
            }
            state_.set_prigroup((written >> 8) & 7u);
            if (written & (1u << 1))
                for (unsigned n = exc::kReset; n < exc::kCount; ++n) state_.set_active(n, false);
            if ((written & (1u << 2)) && on_system_reset) on_system_reset();
            return;
        case kCcr:
            if (on_ccr_change) on_ccr_change(effect.after);
            return;
        case kShcsr:
            state_.set_fault_enabled(exc::kMemManage, effect.after & (1u << 16));
            state_.set_fault_enabled(exc::kBusFault, effect.after & (1u << 17));
            state_.set_fault_enabled(exc::kUsageFault, effect.after & (1u << 18));
            regs().set(decl, effect.after & 0x0007'0000u);
            return;
        default:
            break;
    }
    if (decl.offset >= kShpr1 && decl.offset <= kShpr3) {
        const unsigned first = exc::kMemManage + (decl.offset - kShpr1);  // SHPR1 byte 0 is MemManage
        for (unsigned b = 0; b < 4; ++b)
            state_.set_priority(first + b, static_cast<std::uint8_t>(effect.after >> (8 * b)));
    }
}

void Scb::on_reset() {
    if (on_ccr_change) on_ccr_change(regs().stored("CCR"));
}

void Scb::record_fault(std::uint32_t cfsr_bits, std::optional<std::uint32_t> mmfar, std::optional<std::uint32_t> bfar) {
    std::uint32_t bits = cfsr_bits;
    if (mmfar) {
        regs().set("MMFAR", *mmfar);
        bits |= kMmarvalid;
    }
    if (bfar) {
        regs().set("BFAR", *bfar);
        bits |= kBfarvalid;
    }
    regs().set_bits("CFSR", bits);
}

void Scb::record_hardfault(std::uint32_t hfsr_bits) { regs().set_bits("HFSR", hfsr_bits); }

std::vector<std::pair<std::string, std::uint32_t>> Scb::snapshot() const {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& s : regs().specs()) out.emplace_back(std::string(s.name), current_value(s));
    return out;
}

}  // namespace lumidrift::sim
