#pragma once
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// Power control: registers only; low-power modes and the voltage detector are not modelled.
class Pwr : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x4000'7000;
    explicit Pwr(PeripheralContext ctx);
};

}  // namespace lumidrift::sim
