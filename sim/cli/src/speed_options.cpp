/*
 * Adds the speed options to the table and later transfers them from the Config to the
 * MachineOptions. apply_speed_options has to run after parsing and before the options are used to
 * build a machine.
 */
#include "lumidrift/sim/cli/speed_options.hpp"

namespace lumidrift::sim::cli {

void add_speed_options(OptionTable& table, Config& config) {
    table.add({"no-fast-paths", "",
               "turn off every fast path of the core (idle skipping included): same results, slower; the "
               "reference run for comparing outputs",
               [&config](std::string_view) -> std::optional<std::string> {
                   config.fast_paths = false;
                   return std::nullopt;
               },
               "run"});
    table.add({"fast-blocks", "",
               "run settled code a translated block at a time (same results; fewer host instructions, but "
               "not faster with this engine, so off by default)",
               [&config](std::string_view) -> std::optional<std::string> {
                   config.fast_blocks = true;
                   return std::nullopt;
               },
               "run"});
}

void apply_speed_options(const Config& config, MachineOptions& machine) {
    // Giving both options turns blocks off in either order, since true && false is false.
    machine.fast_blocks = config.fast_blocks && config.fast_paths;
    // With fast paths allowed, the idle and store settings keep the values the caller gave them.
    if (config.fast_paths) return;
    machine.fast_idle = false;
    machine.fast_stores = false;
}

}  // namespace lumidrift::sim::cli
