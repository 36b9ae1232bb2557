#pragma once
#include <string>
#include <string_view>

#include "lumidrift/sim/core/machine.hpp"

namespace lumidrift::sim {

// The machine's own `monitor` commands (help, time, blocks, regs BLOCK), answered from its public
// view; board-level handlers are tried before these.
std::string core_monitor(Machine& machine, std::string_view command);

}  // namespace lumidrift::sim
