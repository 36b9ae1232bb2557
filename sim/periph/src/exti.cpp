#include "lumidrift/sim/periph/exti.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "exti_registers.hpp"
#include "lumidrift/sim/periph/irq.hpp"

namespace lumidrift::sim {

using namespace exti;

namespace {

constexpr unsigned kIrqs[] = {irq::kExti0,   irq::kExti1,     irq::kExti2, irq::kExti3,    irq::kExti4,
                              irq::kExti9_5, irq::kExti15_10, irq::kPvd,   irq::kRtcAlarm, irq::kUsbWakeup};

}  // namespace

Exti::Exti(PeripheralContext ctx) : RegisterPeripheral("EXTI", kBase, 0x400, exti::registers(), ctx) {}

unsigned Exti::irq_of_line(unsigned line) {
    if (line <= 4) return irq::kExti0 + line;
    if (line <= 9) return irq::kExti9_5;
    if (line <= 15) return irq::kExti15_10;
    if (line == 16) return irq::kPvd;
    return line == 17 ? irq::kRtcAlarm : irq::kUsbWakeup;
}

void Exti::pin_changed(unsigned port, unsigned pin, bool level) {
    if (pin >= 16) return;
    const unsigned selected = port_of_line_ ? port_of_line_(pin) : 0;
    if (selected != port) return;
    const std::uint32_t trig = (level ? regs().stored(kRtsr) : regs().stored(kFtsr));
    if (trig & (1u << pin)) detected(1u << pin);
}

void Exti::internal_line_changed(unsigned line, bool level) {
    constexpr unsigned kFirstInternal = 16;
    if (line < kFirstInternal || line >= kLines) return;
    if ((level ? regs().stored(kRtsr) : regs().stored(kFtsr)) & (1u << line)) detected(1u << line);
}

std::uint32_t Exti::pin_lines_armed() const {
    constexpr std::uint32_t kPinLines = 0xFFFF;
    return (regs().stored(kRtsr) | regs().stored(kFtsr)) & kPinLines;
}

void Exti::listen(unsigned line, std::function<void(Picoseconds)> f) {
    if (line < kLines) listeners_[line] = std::move(f);
}

void Exti::detected(std::uint32_t lines) {
    set_pending(lines);
    for (unsigned line = 0; line < kLines; ++line)
        if (((lines >> line) & 1u) && listeners_[line]) listeners_[line](ctx_.scheduler.now());
}

void Exti::set_pending(std::uint32_t lines) {
    regs().set_bits(kPr, lines & kAll);
    // A line unmasked in EMR also pulses the core's event input, whatever IMR and PR say.
    if (lines & regs().stored(kEmr)) ctx_.irq.send_event();
    update_irqs();
}

void Exti::update_irqs() {
    const std::uint32_t active = regs().stored(kPr) & regs().stored(kImr);
    std::uint64_t level = 0;
    for (unsigned line = 0; line < kLines; ++line)
        if (active & (1u << line)) level |= std::uint64_t{1} << irq_of_line(line);
    for (unsigned irq : kIrqs) {
        const std::uint64_t b = std::uint64_t{1} << irq;
        if ((level ^ asserted_) & b) ctx_.irq.set_irq_level(irq, level & b);
    }
    asserted_ = level;
}

void Exti::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t written) {
    if (decl.offset == kSwier.offset) {
        // Writing 1 to a bit that is 0 raises the line by software; the bit clears with its PR bit.
        const std::uint32_t rising = written & ~e.before & kAll;
        if (rising) detected(rising);
    } else if (decl.offset == kPr.offset) {
        regs().clear_bits(kSwier, written & kAll);
    }
    update_irqs();
    if ((decl.offset == kRtsr.offset || decl.offset == kFtsr.offset) && arming_observer_) arming_observer_();
}

void Exti::on_reset() {
    for (unsigned irq : kIrqs)
        if (asserted_ & (std::uint64_t{1} << irq)) ctx_.irq.set_irq_level(irq, false);
    asserted_ = 0;
    if (arming_observer_) arming_observer_();
}

}  // namespace lumidrift::sim
