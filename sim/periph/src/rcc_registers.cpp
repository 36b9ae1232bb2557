#include "rcc_registers.hpp"

namespace lumidrift::sim::rcc {

std::vector<RegisterSpec> registers(std::uint8_t hsical) {
    RegisterSpec cr = kCr;
    cr.reset |= kHsical.value(hsical);
    return {cr, kCfgr, kCir, kApb2rstr, kApb1rstr, kAhbenr, kApb2enr, kApb1enr, kBdcr, kCsr};
}

}  // namespace lumidrift::sim::rcc
