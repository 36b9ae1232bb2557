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
               "no effect: kept so that scripts that pass it still run (the core runs its own decoded "
               "instructions, with no translated blocks to choose)",
               [](std::string_view) -> std::optional<std::string> { return std::nullopt; }, "run"});
}

void apply_speed_options(const Config& config, MachineOptions& machine) {
    if (config.fast_paths) return;
    machine.fast_idle = false;
}

}  // namespace lumidrift::sim::cli
