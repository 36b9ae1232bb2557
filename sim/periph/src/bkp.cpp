#include "lumidrift/sim/periph/bkp.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "bkp_registers.hpp"

namespace lumidrift::sim {

using namespace bkp;

Bkp::Bkp(PeripheralContext ctx) : RegisterPeripheral("BKP", kBase, kBlockSize, bkp::registers(), ctx) {}

void Bkp::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (clock_enabled() && writable_ && !writable_()) {
        report(Diagnostic::Kind::FirmwareError,
               "write to the backup registers while the backup domain is write-protected: the chip ignores it; "
               "set DBP in PWR_CR first");
        return;
    }
    RegisterPeripheral::write(offset, value, size);
}

void Bkp::reset_as(ResetKind kind) {
    if (kind == ResetKind::PowerOn) reset();  // any other reset leaves the backup domain as it is
}

}  // namespace lumidrift::sim
