#include <string>

#include "lumidrift/sim/core/core_blocks.hpp"
#include "lumidrift/sim/core/nvic_registers.hpp"

namespace lumidrift::sim {

namespace {

constexpr unsigned kIrqs = ExceptionState::kIrqs;

// Kinds of registers of the block; the offset within a group picks the word or byte.
enum Group : unsigned { kIser, kIcer, kIspr, kIcpr, kIabr, kIpr };

constexpr std::uint32_t kGroupOffset[] = {nvic::kIser[0].offset, nvic::kIcer[0].offset, nvic::kIspr[0].offset,
                                          nvic::kIcpr[0].offset, nvic::kIabr[0].offset, nvic::kIpr[0].offset};

// Searches from the highest group down: offset 0x184 is below 0x300 and 0x200 but not 0x180, so it
// belongs to kIcpr.
unsigned group_of(const RegisterSpec& decl) {
    for (unsigned g = kIpr; g > 0; --g)
        if (decl.offset >= kGroupOffset[g]) return g;
    return kIser;
}

}  // namespace

Nvic::Nvic(PeripheralContext ctx, ExceptionState& state)
    : RegisterPeripheral("NVIC", kBase, 0x400, nvic::registers(), ctx), state_(state) {}

void Nvic::set_irq_level(unsigned irq, bool asserted) { state_.set_irq_level(irq, asserted); }

void Nvic::send_event() { state_.set_event(); }

void Nvic::pulse_irq(unsigned irq) {
    // Latches the interrupt as pending without touching its input level, so a later ICPR write can
    // clear it for good. Numbers outside the range are ignored.
    if (irq < kIrqs) state_.set_pending(exc::irq(irq), true);
}

std::uint32_t Nvic::current_value(const RegisterSpec& decl) const {
    const unsigned g = group_of(decl);
    if (g == kIpr) return regs().stored(decl);
    // Number of the interrupt at bit 0: for ISPR1 at 0x104, 4 / 4 * 32 = 32, so bit 3 stands for
    // interrupt 35.
    const unsigned first = (decl.offset - kGroupOffset[g]) / 4 * 32;
    std::uint32_t v = 0;
    for (unsigned b = 0; b < 32 && first + b < kIrqs; ++b) {
        const unsigned irq = first + b;
        bool on = false;
        switch (g) {
            case kIser:
            case kIcer:
                on = state_.irq_enabled(irq);
                break;
            case kIspr:
            case kIcpr:
                on = state_.pending(exc::irq(irq));
                break;
            case kIabr:
                on = state_.active(exc::irq(irq));
                break;
            default:
                break;
        }
        if (on) v |= 1u << b;
    }
    return v;
}

std::uint32_t Nvic::on_peek(const RegisterSpec& decl, std::uint32_t /*stored*/) const { return current_value(decl); }

void Nvic::on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) {
    const unsigned g = group_of(decl);
    if (g == kIpr) {
        // One byte per interrupt makes the byte offset the interrupt number: IPR10 at 0x328 starts
        // at 40, and the bound on kIrqs leaves out its fourth byte.
        const unsigned first = (decl.offset - kGroupOffset[kIpr]);
        for (unsigned b = 0; b < 4 && first + b < kIrqs; ++b)
            state_.set_priority(exc::irq(first + b), static_cast<std::uint8_t>(effect.after >> (8 * b)));
        return;
    }
    const unsigned first = (decl.offset - kGroupOffset[g]) / 4 * 32;
    // Uses the word as written, not the merged register value: a 0 bit must leave its interrupt
    // alone.
    const std::uint32_t bits = written & decl.implemented;
    for (unsigned b = 0; b < 32 && first + b < kIrqs; ++b) {
        if (!(bits & (1u << b))) continue;
        const unsigned irq = first + b;
        switch (g) {
            case kIser:
                state_.set_irq_enabled(irq, true);
                break;
            case kIcer:
                state_.set_irq_enabled(irq, false);
                break;
            case kIspr:
                state_.set_pending(exc::irq(irq), true);
                break;
            case kIcpr:
                // An asserted level input pends again at once unless its handler is running.
                state_.set_pending(exc::irq(irq), state_.irq_level(irq) && !state_.active(exc::irq(irq)));
                break;
            default:
                break;
        }
    }
    // Stores the resulting state instead of the written bits. The paired set or clear register
    // keeps its old stored copy, which does not show because reads and snapshots recompute it.
    regs().set(decl, current_value(decl));
}

void Nvic::on_reset() {
    // The shared exception state is reset by the machine, once, before the blocks.
}

}  // namespace lumidrift::sim
