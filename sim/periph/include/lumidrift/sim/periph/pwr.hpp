#pragma once
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// Power control: the backup domain's write protection (DBP) and the choice of the deep sleep:
// Stop with PDDS clear. Standby (PDDS set), the regulator's low-power mode in Stop (LPDS, which
// changes only the wake-up time), the wake-up pin and the voltage detector are not modelled.
class Pwr : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x4000'7000;
    explicit Pwr(PeripheralContext ctx);
    // DBP: the backup domain (RCC_BDCR, RTC, backup registers) takes writes.
    bool backup_writable() const;
    // PDDS: a deep sleep enters Standby rather than Stop.
    bool standby_selected() const;
};

}  // namespace lumidrift::sim
