#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// External interrupt controller: edges of pin levels (through the AFIO line selection) set pending
// bits; a pending, unmasked line drives its NVIC input as a level. An edge (or a software trigger)
// of a line unmasked in EMR sends an event to the core.
class Exti : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x4001'0400;
    static constexpr unsigned kLines = 19;

    explicit Exti(PeripheralContext ctx);

    // Which port line n (0-15) listens to. Without one, every line listens to port A.
    void set_line_source(std::function<unsigned(unsigned line)> port_of_line) {
        port_of_line_ = std::move(port_of_line);
    }

    // A pin of port `port` changed its level (called by the GPIO models at the current time).
    void pin_changed(unsigned port, unsigned pin, bool level);

    // Lines 0-15 with an edge selected in RTSR or FTSR: the pins whose edges matter.
    std::uint32_t pin_lines_armed() const;
    // Told after RTSR, FTSR or a reset changed pin_lines_armed(). Replaces the handler set before.
    void set_arming_handler(std::function<void()> f) { arming_observer_ = std::move(f); }
    // Calls `f` at each edge line `line` detects (a selected pin edge, or SWIER), whatever IMR
    // says: the ADC's external triggers take lines 11 and 15 so. An empty function stops it.
    void listen(unsigned line, std::function<void(Picoseconds)> f);

    // A level of line 16-18 that a block drives (the RTC alarm on 17) changed; its edge counts as
    // RTSR and FTSR select it.
    void internal_line_changed(unsigned line, bool level);

    // NVIC input of line n.
    static unsigned irq_of_line(unsigned line);

protected:
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    void set_pending(std::uint32_t lines);
    void update_irqs();

    void detected(std::uint32_t lines);

    std::function<unsigned(unsigned)> port_of_line_;
    std::function<void()> arming_observer_;
    std::array<std::function<void(Picoseconds)>, kLines> listeners_;
    std::uint64_t asserted_ = 0;  // bit per IRQ number currently driven high

    LUMIDRIFT_SAVED_FIELDS(listeners_, asserted_)
};

}  // namespace lumidrift::sim
