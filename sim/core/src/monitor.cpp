#include "lumidrift/sim/core/monitor.hpp"

#include <sstream>

#include "lumidrift/sim/hex.hpp"

namespace lumidrift::sim {

void add_core_monitor_commands(MonitorCommands& table, Machine& machine) {
    table.add("time", "time              virtual time, cycles and instructions", [&machine](std::string_view) {
        std::ostringstream out;
        out << "time_ns " << machine.now() / kPsPerNs << " cycles " << machine.cycles() << " instructions "
            << machine.instructions() << "\n";
        return out.str();
    });
    table.add("blocks", "blocks            names of the register blocks", [&machine](std::string_view) {
        std::ostringstream out;
        for (auto* b : machine.blocks()) out << b->name() << " " << hex32(b->base()) << "\n";
        return out.str();
    });
    table.add("regs", "regs BLOCK        registers of BLOCK", [&machine](std::string_view arg) {
        const std::string name(arg.substr(0, arg.find_first_of(" \t")));
        Peripheral* b = machine.find_block(name);
        if (!b) return "error: no block named " + name + "; try 'monitor blocks'\n";
        std::ostringstream out;
        for (auto& [reg, v] : b->snapshot()) out << reg << " " << hex32(v) << "\n";
        return out.str();
    });
}

std::string core_monitor(Machine& machine, std::string_view command) {
    MonitorCommands table;
    add_core_monitor_commands(table, machine);
    return table.run(command);
}

}  // namespace lumidrift::sim
