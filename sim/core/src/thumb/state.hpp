#pragma once
#include <array>
#include <cstdint>

namespace lumidrift::sim::thumb {

inline constexpr unsigned kSp = 13, kLr = 14, kPc = 15;

// xPSR fields.
inline constexpr std::uint32_t kPsrN = 1u << 31, kPsrZ = 1u << 30, kPsrC = 1u << 29, kPsrV = 1u << 28, kPsrQ = 1u << 27,
                               kPsrT = 1u << 24;
inline constexpr std::uint32_t kPsrIpsrMask = 0x1FFu;
inline constexpr std::uint32_t kControlNpriv = 1u, kControlSpsel = 2u;

// ConditionPassed(): whether condition `cond` (0-15, AL and 1111 always) holds for the flags.
constexpr bool condition_holds(unsigned cond, bool n, bool z, bool c, bool v) {
    bool r = true;
    switch ((cond >> 1) & 7u) {
        case 0:
            r = z;
            break;
        case 1:
            r = c;
            break;
        case 2:
            r = n;
            break;
        case 3:
            r = v;
            break;
        case 4:
            r = c && !z;
            break;
        case 5:
            r = n == v;
            break;
        case 6:
            r = n == v && !z;
            break;
        default:
            return true;
    }
    return (cond & 1u) ? !r : r;
}

// The architectural state of an ARMv7-M core without floating point. `r[13]` is the stack pointer
// in use; `banked_sp` is the other one (PSP while MSP is in use and the other way round).
struct CpuState {
    std::array<std::uint32_t, 16> r{};  // r[15]: the address of the next instruction
    bool n = false, z = false, c = false, v = false, q = false;
    bool t = true;           // EPSR.T
    std::uint8_t it = 0;     // ITSTATE[7:0]
    std::uint32_t ipsr = 0;  // exception number, 0 in thread mode
    std::uint32_t banked_sp = 0;
    bool primask = false, faultmask = false;
    std::uint8_t basepri = 0;
    std::uint32_t control = 0;    // nPRIV and SPSEL
    bool exclusive_open = false;  // the local exclusive monitor is in the Exclusive Access state
    std::uint32_t exclusive_address = 0;

    bool handler_mode() const { return ipsr != 0; }
    bool privileged() const { return handler_mode() || !(control & kControlNpriv); }
    bool on_process_stack() const { return !handler_mode() && (control & kControlSpsel); }
    std::uint32_t msp() const { return on_process_stack() ? banked_sp : r[kSp]; }
    std::uint32_t psp() const { return on_process_stack() ? r[kSp] : banked_sp; }
    void set_msp(std::uint32_t v) { (on_process_stack() ? banked_sp : r[kSp]) = v & ~3u; }
    void set_psp(std::uint32_t v) { (on_process_stack() ? r[kSp] : banked_sp) = v & ~3u; }
    // CONTROL as written (SPSEL is ignored in handler mode): the stack pointers change places
    // when the one in use changes.
    void set_control(std::uint32_t value) {
        const bool was = on_process_stack();
        control = handler_mode() ? (value & kControlNpriv) | (control & kControlSpsel)
                                 : value & (kControlNpriv | kControlSpsel);
        if (was != on_process_stack()) std::swap(r[kSp], banked_sp);
    }
    // Mode change by exception entry or return: the stack pointer follows SPSEL and the mode.
    void set_ipsr(std::uint32_t exception) {
        const bool was = on_process_stack();
        ipsr = exception & kPsrIpsrMask;
        if (was != on_process_stack()) std::swap(r[kSp], banked_sp);
    }

    std::uint32_t apsr() const {
        return (n ? kPsrN : 0) | (z ? kPsrZ : 0) | (c ? kPsrC : 0) | (v ? kPsrV : 0) | (q ? kPsrQ : 0);
    }
    std::uint32_t epsr() const {
        return (t ? kPsrT : 0) | (static_cast<std::uint32_t>(it & 3u) << 25) |
               (static_cast<std::uint32_t>(it >> 2) << 10);
    }
    std::uint32_t xpsr() const { return apsr() | epsr() | ipsr; }
    void set_apsr(std::uint32_t v) {
        n = v & kPsrN;
        z = v & kPsrZ;
        c = v & kPsrC;
        this->v = v & kPsrV;
        q = v & kPsrQ;
    }
    // The whole xPSR, as exception return writes it (IPSR by set_ipsr separately).
    void set_xpsr_flags(std::uint32_t v) {
        set_apsr(v);
        t = v & kPsrT;
        it = static_cast<std::uint8_t>(((v >> 25) & 3u) | (((v >> 10) & 0x3Fu) << 2));
    }
    bool in_it_block() const { return (it & 0xFu) != 0; }
    bool last_in_it_block() const { return (it & 0xFu) == 0x8u; }
};

}  // namespace lumidrift::sim::thumb
