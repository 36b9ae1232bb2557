#include "lumidrift/sim/periph/pwr.hpp"

namespace lumidrift::sim {

namespace {

using A = Access;

// CR
constexpr Field kLpds{"LPDS", 0, 1, A::rw, not_modelled};
constexpr Field kPdds{"PDDS", 1, 1, A::rw};
constexpr Field kCwuf{"CWUF", 2, 1, A::rw, not_modelled};
constexpr Field kCsbf{"CSBF", 3, 1, A::rw, not_modelled};
constexpr Field kPvde{"PVDE", 4, 1, A::rw, not_modelled};
constexpr Field kPls{"PLS", 5, 3, A::rw, not_modelled};
constexpr Field kDbp{"DBP", 8, 1, A::rw};

// CSR
constexpr Field kWuf{"WUF", 0, 1, A::ro, not_modelled};
constexpr Field kSbf{"SBF", 1, 1, A::ro, not_modelled};
constexpr Field kPvdo{"PVDO", 2, 1, A::ro, not_modelled};
constexpr Field kEwup{"EWUP", 8, 1, A::rw, not_modelled};

constexpr Reg kCr{"CR", 0x00};
constexpr Reg kCsr{"CSR", 0x04};

}  // namespace

Pwr::Pwr(PeripheralContext ctx)
    : RegisterPeripheral("PWR", kBase, 0x400,
                         {{kCr, {kLpds, kPdds, kCwuf, kCsbf, kPvde, kPls, kDbp}}, {kCsr, {kWuf, kSbf, kPvdo, kEwup}}},
                         ctx) {}

bool Pwr::backup_writable() const { return regs().get(kCr, kDbp) != 0; }
bool Pwr::standby_selected() const { return regs().get(kCr, kPdds) != 0; }

}  // namespace lumidrift::sim
