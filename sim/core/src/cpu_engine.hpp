#pragma once
#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <span>

#include "lumidrift/sim/debug_target.hpp"

namespace lumidrift::sim {

// Interrupt numbers the engine hands to its UC_HOOK_INTR hook on this core.
namespace engine_intr {
inline constexpr std::uint32_t kUndefinedInstruction = 1;
inline constexpr std::uint32_t kSvc = 2;            // PC is past the SVC
inline constexpr std::uint32_t kPrefetchAbort = 3;  // fetch from an execute-never region
inline constexpr std::uint32_t kBkpt = 7;
inline constexpr std::uint32_t kExceptionExit = 8;   // branch to an EXC_RETURN value in handler mode
inline constexpr std::uint32_t kNoCoprocessor = 17;  // a coprocessor instruction (the M3 has none)
inline constexpr std::uint32_t kInvalidState = 18;   // execution with EPSR.T clear
}  // namespace engine_intr

inline constexpr std::uint32_t kXpsrThumb = 1u << 24;       // xPSR.T (EPSR): Thumb state
inline constexpr std::uint32_t kXpsrItMask = 0x0600'FC00u;  // IT[1:0] in bits 26:25, IT[7:2] in bits 15:10

// The engine's number of a core register.
constexpr int uc_reg_of(DebugTarget::Reg r) {
    using R = DebugTarget::Reg;
    switch (r) {
        case R::SP:
            return UC_ARM_REG_SP;
        case R::LR:
            return UC_ARM_REG_LR;
        case R::PC:
            return UC_ARM_REG_PC;
        case R::XPSR:
            return UC_ARM_REG_XPSR;
        case R::MSP:
            return UC_ARM_REG_MSP;
        case R::PSP:
            return UC_ARM_REG_PSP;
        case R::PRIMASK:
            return UC_ARM_REG_PRIMASK;
        case R::BASEPRI:
            return UC_ARM_REG_BASEPRI;
        case R::FAULTMASK:
            return UC_ARM_REG_FAULTMASK;
        case R::CONTROL:
            return UC_ARM_REG_CONTROL;
        default:
            return UC_ARM_REG_R0 + static_cast<int>(r);
    }
}

// The CPU engine: Unicorn opened as a Cortex-M3, its registers, memory maps, hooks and the
// translation cache. It knows nothing of exceptions or time; the core blocks drive it.
class CpuEngine {
public:
    CpuEngine();  // throws std::runtime_error if the engine cannot be opened as a Cortex-M3
    ~CpuEngine();
    CpuEngine(const CpuEngine&) = delete;
    CpuEngine& operator=(const CpuEngine&) = delete;

    std::uint32_t read(int reg) const {
        std::uint32_t v = 0;
        uc_reg_read(uc_, reg, &v);
        return v;
    }
    void write(int reg, std::uint32_t v) { uc_reg_write(uc_, reg, &v); }
    // Several registers in one call of the engine.
    void read_batch(std::span<const int> regs, std::span<std::uint32_t> out) const;
    void write_batch(std::span<const int> regs, std::span<const std::uint32_t> values);

    // xPSR with the handler-mode flags refreshed: an IPSR write alone does not update them, and a
    // later exception return would fault; an APSR write after it does.
    void write_xpsr(std::uint32_t xpsr) {
        write(UC_ARM_REG_XPSR, xpsr);
        write(UC_ARM_REG_APSR_NZCV, xpsr);
    }
    // PRIMASK, FAULTMASK and BASEPRI in one call.
    struct Masks {
        bool primask;
        bool faultmask;
        std::uint8_t basepri;
    };
    Masks masks() const {
        static constexpr int kRegs[] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI};
        std::uint32_t v[3] = {};
        read_batch(kRegs, v);
        return {(v[0] & 1u) != 0, (v[1] & 1u) != 0, static_cast<std::uint8_t>(v[2])};
    }
    std::uint32_t pc() const { return read(UC_ARM_REG_PC) & ~1u; }
    void set_pc(std::uint32_t address) { write(UC_ARM_REG_PC, address | 1u); }

    void map_ram(std::uint32_t base, std::uint32_t size, std::uint32_t prot, void* host, const char* what);
    void map_mmio(std::uint32_t base, std::uint32_t size, uc_cb_mmio_read_t read, uc_cb_mmio_write_t write, void* user);
    uc_engine* handle() const { return uc_; }
    uc_hook add_hook(int type, void* callback, void* user, std::uint64_t begin, std::uint64_t end, const char* what);
    void remove_hook(uc_hook hook) { uc_hook_del(uc_, hook); }
    // Drops translated code of [begin, end) after its bytes changed.
    void flush(std::uint64_t begin, std::uint64_t end) { uc_ctl_remove_cache(uc_, begin, end); }

    // Runs from `pc` until a hook stops it, an error or a WFI ends it.
    uc_err start(std::uint32_t pc);

    // Clears the local exclusive monitor (ClearExclusiveLocal), so that the next STREX fails. The
    // engine has no register for it: a CLREX runs from a stub page, PC and xPSR kept as they were.
    // Hooks see its instructions while `internal_run()` is true and must leave them alone.
    void clear_exclusive_monitor();
    bool internal_run() const { return internal_run_; }
    // The stub's page, in the external RAM region, where this chip has nothing (the System region
    // above 0xE0000000, emptier still, is execute-never in the engine). Code that branches there
    // must fault as on any empty address: the core's code hook does that.
    static constexpr std::uint32_t kMonitorStub = 0x6000'0000u;
    static constexpr std::uint32_t kMonitorStubSize = 0x1000u;
    static constexpr bool in_monitor_stub(std::uint32_t addr) { return addr - kMonitorStub < kMonitorStubSize; }
    void stop() { uc_emu_stop(uc_); }

    // Throws std::runtime_error naming `what` if `e` is an error.
    static void check(uc_err e, const char* what);

private:
    uc_engine* uc_ = nullptr;
    bool internal_run_ = false;
    bool stub_mapped_ = false;
    alignas(4096) std::array<std::uint8_t, kMonitorStubSize> stub_{};
};

}  // namespace lumidrift::sim
