#include "lumidrift/sim/periph/pwr.hpp"

#include "pwr_registers.hpp"

namespace lumidrift::sim {

using namespace pwr;

Pwr::Pwr(PeripheralContext ctx) : RegisterPeripheral("PWR", kBase, 0x400, pwr::registers(), ctx) {}

bool Pwr::backup_writable() const { return regs().get(kCr, kDbp) != 0; }
bool Pwr::standby_selected() const { return regs().get(kCr, kPdds) != 0; }

}  // namespace lumidrift::sim
