#pragma once
#include <string>
#include <string_view>

#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/monitor_commands.hpp"

namespace lumidrift::sim {

// The machine's own `monitor` commands (time, blocks, regs BLOCK), answered from its public view.
void add_core_monitor_commands(MonitorCommands& table, Machine& machine);

// The machine's commands alone: what a debugger of the bare core gets.
std::string core_monitor(Machine& machine, std::string_view command);

}  // namespace lumidrift::sim
