#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "thumb/executor.hpp"

namespace lumidrift::sim {

// A fault detected while executing, taken before the next instruction. The named constructors
// say which exception the fault belongs to and which status bit records it; `take_fault`
// escalates it to HardFault where the core would.
struct PendingFault {
    unsigned exception = 0;  // the exception that handles it, if enabled and allowed to pre-empt
    std::uint32_t cfsr = 0;  // fault status bits recorded in CFSR
    std::uint32_t hfsr = 0;  // HFSR bits of a fault that goes straight to HardFault
    std::optional<std::uint32_t> mmfar;
    std::optional<std::uint32_t> bfar;
    std::uint32_t return_address = 0;  // stacked PC: the instruction that faulted
    std::string what;                  // the cause, for diagnostics and lockup messages
    // Taken on the frame already on the stack, without stacking, with this value in LR: the fault of
    // an invalid exception return (the returning exception's frame stays where it was).
    std::optional<std::uint32_t> on_frame_lr;

    // UsageFault: `cfsr_bit` is the masks of scb::kUndefinstr, kInvstate, kInvpc, kUnaligned, ...
    static PendingFault UsageFault(std::uint32_t cfsr_bit, std::uint32_t pc, std::string what);
    // BusFault of a data access at `address` (PRECISERR, BFAR valid).
    static PendingFault PreciseBusFault(std::uint32_t address, std::uint32_t pc, std::string what);
    // BusFault of an instruction fetch (IBUSERR).
    static PendingFault InstructionBusFault(std::uint32_t pc, std::string what);
    // UsageFault of an invalid exception return (INVPC) by the instruction at `pc`: taken on the
    // frame still on the stack, LR the EXC_RETURN value with bits 31:28 set.
    static PendingFault InvalidReturn(std::uint32_t exc_return, std::uint32_t pc, std::string what);
    // BusFault while unstacking an exception return (UNSTKERR).
    static PendingFault UnstackingBusFault(std::uint32_t exc_return, std::string what);
    // MemManage of a fetch from an execute-never region (IACCVIOL).
    static PendingFault ExecuteNever(std::uint32_t pc);
    // HardFault from a debug event with no debugger halting the core (BKPT).
    static PendingFault DebugEvent(std::uint32_t pc, std::string what);
};

// What is at an address no block or memory answers, for fault messages: "0x30000000, a reserved
// address where nothing of the chip is", or why a bit-band alias faults.
std::string nothing_at(std::uint32_t address);

// The set bits of CFSR and HFSR by name, e.g. "INVSTATE, FORCED"; "none" when both are 0.
std::string fault_status_names(std::uint32_t cfsr, std::uint32_t hfsr);
// Name of a fault exception (not a fault injected into the board): "HardFault", "MemManage", "BusFault", "UsageFault".
std::string fault_exception_name(unsigned exception);

// Regions where the default memory map forbids instruction fetches (peripheral, device, system).
constexpr bool execute_never(std::uint32_t addr) {
    return (addr >= 0x4000'0000 && addr < 0x6000'0000) || addr >= 0xA000'0000;
}

// The fault of an instruction the executor did not complete, as the core takes it: `pc` is the
// instruction's address, `first` its first halfword.
PendingFault fault_from_executor(const thumb::Step& step, std::uint32_t pc, std::uint16_t first);

}  // namespace lumidrift::sim
