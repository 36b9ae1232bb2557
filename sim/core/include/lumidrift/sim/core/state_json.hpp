#pragma once
#include <string>
#include <string_view>

#include "lumidrift/sim/core/machine.hpp"

namespace lumidrift::sim {

// The machine state as a JSON object: time_ns, cycles, instructions, core registers, every
// block's registers as hex strings, the diagnostics of the run, and `autopsy` (a JSON object) when
// one is given.
std::string dump_json(Machine& machine, std::string_view autopsy = {});

}  // namespace lumidrift::sim
