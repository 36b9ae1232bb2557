#pragma once
// Registers of the NVIC (0xE000E100), each declared once: the enable, pending and active bits of
// the external interrupts, a bit an interrupt in two words, and their priority bytes, four a word.
#include <array>
#include <cstdint>
#include <vector>

#include "lumidrift/sim/core/exceptions.hpp"
#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::nvic {

using A = Access;

// Bits of the second word of a per-interrupt bit register: interrupts 32..42.
inline constexpr std::uint32_t kWord1Mask = (1u << (kIrqCount - 32)) - 1u;

// ISER, ICER, ISPR, ICPR (set or clear on writing 1) and IABR (read only).
struct IrqBits;
using IrqWords = std::array<Reg<IrqBits>, 2>;
inline constexpr IrqWords kIser = {{{"ISER0", 0x000}, {"ISER1", 0x004, 0, A::rw, kWord1Mask}}};
inline constexpr IrqWords kIcer = {{{"ICER0", 0x080}, {"ICER1", 0x084, 0, A::rw, kWord1Mask}}};
inline constexpr IrqWords kIspr = {{{"ISPR0", 0x100}, {"ISPR1", 0x104, 0, A::rw, kWord1Mask}}};
inline constexpr IrqWords kIcpr = {{{"ICPR0", 0x180}, {"ICPR1", 0x184, 0, A::rw, kWord1Mask}}};
inline constexpr IrqWords kIabr = {{{"IABR0", 0x200, 0, A::ro}, {"IABR1", 0x204, 0, A::ro, kWord1Mask}}};

// IPR0-10: four priority bytes a word, bits 7:4 of each implemented; the last word holds IRQs 40-42.
struct Ipr;
inline constexpr std::uint32_t kPriorityBits = 0xF0F0'F0F0u;
inline constexpr std::array<Reg<Ipr>, 11> kIpr = {{{"IPR0", 0x300, 0, A::rw, kPriorityBits},
                                                   {"IPR1", 0x304, 0, A::rw, kPriorityBits},
                                                   {"IPR2", 0x308, 0, A::rw, kPriorityBits},
                                                   {"IPR3", 0x30C, 0, A::rw, kPriorityBits},
                                                   {"IPR4", 0x310, 0, A::rw, kPriorityBits},
                                                   {"IPR5", 0x314, 0, A::rw, kPriorityBits},
                                                   {"IPR6", 0x318, 0, A::rw, kPriorityBits},
                                                   {"IPR7", 0x31C, 0, A::rw, kPriorityBits},
                                                   {"IPR8", 0x320, 0, A::rw, kPriorityBits},
                                                   {"IPR9", 0x324, 0, A::rw, kPriorityBits},
                                                   {"IPR10", 0x328, 0, A::rw, 0x00F0'F0F0u}}};
static_assert(4 * kIpr.size() >= kIrqCount, "a priority byte for every interrupt");

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() {
    std::vector<RegisterSpec> r;
    for (const IrqWords* words : {&kIser, &kIcer, &kIspr, &kIcpr, &kIabr})
        r.insert(r.end(), words->begin(), words->end());
    r.insert(r.end(), kIpr.begin(), kIpr.end());
    return r;
}

}  // namespace lumidrift::sim::nvic
