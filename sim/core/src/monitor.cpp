/*
 * Answers one text command with lines of machine state, or with an error text that points to the
 * command listing the valid choices. Only the first two whitespace-separated words count; anything
 * after them is ignored.
 */
#include "monitor.hpp"

#include <cstdio>
#include <sstream>

#include "lumidrift/sim/hex.hpp"

namespace lumidrift::sim {

std::string core_monitor(Machine& machine, std::string_view command) {
    std::istringstream in{std::string(command)};
    std::string verb, arg;
    in >> verb >> arg;
    std::ostringstream out;
    if (verb == "help" || verb.empty()) {
        out << "time              virtual time, cycles and instructions\n"
               "blocks            names of the register blocks\n"
               "regs BLOCK        registers of BLOCK\n";
    } else if (verb == "time") {
        // Integer division: a started nanosecond is dropped, not rounded.
        out << "time_ns " << machine.now() / kPsPerNs << " cycles " << machine.cycles() << " instructions "
            << machine.instructions() << "\n";
    } else if (verb == "blocks") {
        for (auto* b : machine.blocks()) out << b->name() << " " << hex32(b->base()) << "\n";
    } else if (verb == "regs") {
        // With no block given, `arg` is empty and goes through the same lookup.
        Peripheral* b = machine.find_block(arg);
        if (!b) return "error: no block named " + arg + "; try 'monitor blocks'\n";
        // For the NVIC block, the snapshot is computed from the live exception state.
        for (auto& [name, v] : b->snapshot()) out << name << " " << hex32(v) << "\n";
    } else {
        return "error: unknown command '" + verb + "'; try 'monitor help'\n";
    }
    return out.str();
}

}  // namespace lumidrift::sim
