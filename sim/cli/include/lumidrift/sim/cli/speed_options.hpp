#pragma once
#include "lumidrift/sim/cli/cli.hpp"
#include "lumidrift/sim/core/machine.hpp"

namespace lumidrift::sim::cli {

// --no-fast-paths: the core with every fast path off (idle loops executed, every store through
// the engine). Results are the same either way; this run is the reference the fast one is
// compared with.
void add_speed_options(OptionTable& table, Config& config);
// Puts the choice on the machine options.
void apply_speed_options(const Config& config, MachineOptions& machine);

}  // namespace lumidrift::sim::cli
