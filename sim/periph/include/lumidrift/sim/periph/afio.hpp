#pragma once
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// Alternate-function I/O: remap (not modelled), debug-port selection (kept for inspection) and the
// EXTI line to port selection.
class Afio : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x4001'0000;
    explicit Afio(PeripheralContext ctx);

    // Port index (0 = A, 1 = B, ...) that EXTI line `line` (0-15) takes its pin from. The selection
    // works whether or not the AFIO clock is on; only the register access needs it.
    unsigned exti_port(unsigned line) const;
    // Last SWJ_CFG written (the field reads back as 0 on the bus).
    unsigned swj_cfg() const;
};

}  // namespace lumidrift::sim
