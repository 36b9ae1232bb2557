#include "lumidrift/sim/periph/pwr.hpp"

namespace lumidrift::sim {

Pwr::Pwr(PeripheralContext ctx)
    : RegisterPeripheral("PWR", kBase, 0x400,
                         {
                             {"CR",
                              0x00,
                              0,
                              Access::rw,
                              {{"LPDS", 0, 1, Access::rw, false},
                               {"PDDS", 1, 1, Access::rw, false},
                               {"CWUF", 2, 1, Access::rw, false},
                               {"CSBF", 3, 1, Access::rw, false},
                               {"PVDE", 4, 1, Access::rw, false},
                               {"PLS", 5, 3, Access::rw, false},
                               {"DBP", 8, 1, Access::rw, false}}},
                             {"CSR",
                              0x04,
                              0,
                              Access::rw,
                              {{"WUF", 0, 1, Access::ro, false},
                               {"SBF", 1, 1, Access::ro, false},
                               {"PVDO", 2, 1, Access::ro, false},
                               {"EWUP", 8, 1, Access::rw, false}}},
                         },
                         ctx) {}

}  // namespace lumidrift::sim
