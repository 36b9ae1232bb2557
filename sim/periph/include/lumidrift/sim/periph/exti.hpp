#pragma once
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

    // NVIC input of line n.
    static unsigned irq_of_line(unsigned line);

protected:
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    void set_pending(std::uint32_t lines);
    void update_irqs();

    std::function<unsigned(unsigned)> port_of_line_;
    std::uint64_t asserted_ = 0;  // bit per IRQ number currently driven high
};

}  // namespace lumidrift::sim
