#pragma once
#include <cstdint>

#include "lumidrift/sim/debug_target.hpp"
#include "thumb/executor.hpp"
#include "thumb/state.hpp"

namespace lumidrift::sim {

inline constexpr std::uint32_t kXpsrThumb = thumb::kPsrT;   // xPSR.T (EPSR): Thumb state
inline constexpr std::uint32_t kXpsrItMask = 0x0600'FC00u;  // IT[1:0] in bits 26:25, IT[7:2] in bits 15:10

// The core's registers by the debugger's numbers (DebugTarget::Reg).
namespace creg {
using R = DebugTarget::Reg;
inline constexpr unsigned R0 = 0, R12 = 12, SP = static_cast<unsigned>(R::SP), LR = static_cast<unsigned>(R::LR),
                          PC = static_cast<unsigned>(R::PC), XPSR = static_cast<unsigned>(R::XPSR),
                          MSP = static_cast<unsigned>(R::MSP), PSP = static_cast<unsigned>(R::PSP),
                          PRIMASK = static_cast<unsigned>(R::PRIMASK), BASEPRI = static_cast<unsigned>(R::BASEPRI),
                          FAULTMASK = static_cast<unsigned>(R::FAULTMASK), CONTROL = static_cast<unsigned>(R::CONTROL);
}  // namespace creg

// The CPU: its architectural state and the executor that runs instructions on it over the bus.
class Cpu {
public:
    // The implemented bits of BASEPRI on this chip: four priority bits, 7:4.
    static constexpr std::uint8_t kBasepriBits = 0xF0;

    explicit Cpu(thumb::Memory& memory) : exec(state, memory) { exec.basepri_bits = kBasepriBits; }
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    thumb::CpuState state;
    thumb::Executor exec;

    std::uint32_t read(unsigned reg) const {
        switch (reg) {
            case creg::XPSR:
                return state.xpsr();
            case creg::MSP:
                return state.msp();
            case creg::PSP:
                return state.psp();
            case creg::PRIMASK:
                return state.primask ? 1u : 0u;
            case creg::BASEPRI:
                return state.basepri;
            case creg::FAULTMASK:
                return state.faultmask ? 1u : 0u;
            case creg::CONTROL:
                return state.control;
            default:
                return reg < 16 ? state.r[reg] : 0;
        }
    }
    void write(unsigned reg, std::uint32_t v) {
        switch (reg) {
            case creg::XPSR:
                write_xpsr(v);
                return;
            case creg::MSP:
                state.set_msp(v);
                return;
            case creg::PSP:
                state.set_psp(v);
                return;
            case creg::PRIMASK:
                state.primask = v & 1u;
                return;
            case creg::BASEPRI:
                state.basepri = static_cast<std::uint8_t>(v & exec.basepri_bits);
                return;
            case creg::FAULTMASK:
                state.faultmask = v & 1u;
                return;
            case creg::CONTROL:
                state.set_control(v);
                return;
            case creg::SP:
                state.r[creg::SP] = v & ~3u;
                return;
            case creg::PC:
                set_pc(v);
                return;
            default:
                if (reg < 16) state.r[reg] = v;
                return;
        }
    }
    // The whole xPSR: flags, EPSR and the exception number (the stack pointer in use follows it).
    void write_xpsr(std::uint32_t xpsr) {
        state.set_xpsr_flags(xpsr);
        state.set_ipsr(xpsr & thumb::kPsrIpsrMask);
    }
    std::uint32_t pc() const { return state.r[thumb::kPc]; }
    void set_pc(std::uint32_t address) { state.r[thumb::kPc] = address & ~1u; }

    struct Masks {
        bool primask;
        bool faultmask;
        std::uint8_t basepri;
    };
    Masks masks() const { return {state.primask, state.faultmask, state.basepri}; }
};

}  // namespace lumidrift::sim
