#pragma once
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// Power control: the backup domain's write protection (DBP); low-power modes and the voltage
// detector are not modelled.
class Pwr : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x4000'7000;
    explicit Pwr(PeripheralContext ctx);
    // DBP: the backup domain (RCC_BDCR, RTC, backup registers) takes writes.
    bool backup_writable() const;
};

}  // namespace lumidrift::sim
