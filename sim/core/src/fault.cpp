#include "fault.hpp"

#include <cstdio>

#include "lumidrift/sim/core/core_blocks.hpp"
#include "lumidrift/sim/core/exceptions.hpp"
#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/hex.hpp"

namespace lumidrift::sim {

std::string fault_status_names(std::uint32_t cfsr, std::uint32_t hfsr) {
    std::string out;
    auto add = [&](std::uint32_t reg, const auto& fields) {
        for (const FieldSpec& f : fields)
            if (f.get(reg)) out += (out.empty() ? "" : ", ") + std::string(f.name);
    };
    add(cfsr, scb::kCfsrFields);
    add(hfsr, scb::kHfsrFields);
    return out.empty() ? "none" : out;
}

std::string fault_exception_name(unsigned exception) {
    switch (exception) {
        case exc::kHardFault:
            return "HardFault";
        case exc::kMemManage:
            return "MemManage";
        case exc::kBusFault:
            return "BusFault";
        case exc::kUsageFault:
            return "UsageFault";
        default:
            return "exception " + std::to_string(exception);
    }
}

PendingFault PendingFault::UsageFault(std::uint32_t cfsr_bit, std::uint32_t pc, std::string what) {
    return PendingFault{exc::kUsageFault, cfsr_bit, 0, {}, {}, pc, std::move(what), {}};
}

PendingFault PendingFault::PreciseBusFault(std::uint32_t address, std::uint32_t pc, std::string what) {
    return PendingFault{exc::kBusFault, scb::kPreciserr.mask(), 0, {}, address, pc, std::move(what), {}};
}

PendingFault PendingFault::InstructionBusFault(std::uint32_t pc, std::string what) {
    return PendingFault{exc::kBusFault, scb::kIbuserr.mask(), 0, {}, {}, pc, std::move(what), {}};
}

PendingFault PendingFault::InvalidReturn(std::uint32_t exc_return, std::uint32_t pc, std::string what) {
    constexpr std::uint32_t kExcReturnTop = 0xF000'0000u;
    return PendingFault{exc::kUsageFault, scb::kInvpc.mask(),        0, {}, {}, pc,
                        std::move(what),  exc_return | kExcReturnTop};
}

PendingFault PendingFault::UnstackingBusFault(std::uint32_t exc_return, std::string what) {
    return PendingFault{exc::kBusFault, scb::kUnstkerr.mask(), 0, {}, {}, exc_return, std::move(what), {}};
}

PendingFault PendingFault::ExecuteNever(std::uint32_t pc) {
    return PendingFault{exc::kMemManage,
                        scb::kIaccviol.mask(),
                        0,
                        {},
                        {},
                        pc,
                        "instruction fetch from the execute-never address " + hex32(pc),
                        {}};
}

PendingFault PendingFault::DebugEvent(std::uint32_t pc, std::string what) {
    return PendingFault{exc::kHardFault, 0, scb::kDebugevt.mask(), {}, {}, pc, std::move(what), {}};
}

// What is at an address no block or memory answers: the part of the SRAM bit-band alias beyond the
// chip's 20 KB stands for no memory; everything else there is reserved.
std::string nothing_at(std::uint32_t a) {
    if (a >= 0x2200'0000 && a < 0x2400'0000)
        return hex32(a) +
               ", in the SRAM bit-band alias but past the alias of this chip's 20 KB of SRAM (which "
               "ends at 0x220A0000): no memory is there";
    return hex32(a) + ", a reserved address where nothing of the chip is";
}

PendingFault fault_from_executor(const thumb::Step& step, std::uint32_t pc, std::uint16_t first) {
    using thumb::FaultKind;
    switch (step.fault) {
        case FaultKind::DataBus:
            return PendingFault::PreciseBusFault(step.address, pc, "read of " + nothing_at(step.address));
        case FaultKind::InstructionBus:
            return PendingFault::InstructionBusFault(pc, "instruction fetch from unmapped address " + hex32(pc));
        case FaultKind::ExecuteNever:
            return PendingFault::ExecuteNever(pc);
        case FaultKind::Unaligned:
            return PendingFault::UsageFault(scb::kUnaligned.mask(), pc, "unaligned access");
        case FaultKind::Divbyzero:
            return PendingFault::UsageFault(scb::kDivbyzero.mask(), pc, "division by zero with CCR.DIV_0_TRP set");
        case FaultKind::Nocp:
            return PendingFault::UsageFault(scb::kNocp.mask(), pc,
                                            "coprocessor instruction: this core has no coprocessor");
        case FaultKind::Invstate:
            return PendingFault::UsageFault(scb::kInvstate.mask(), pc,
                                            "instruction executed with EPSR.T clear (a branch to an even address)");
        case FaultKind::Undefinstr:
            break;
    }
    return PendingFault::UsageFault(scb::kUndefinstr.mask(), pc,
                                    "undefined instruction " + hex32(first) + " at " + hex32(pc));
}

}  // namespace lumidrift::sim
