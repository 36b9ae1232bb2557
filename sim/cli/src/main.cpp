#include <exception>
#include <iostream>

#include "lumidrift/sim/cli/cli.hpp"

int main(int argc, char** argv) {
    using namespace lumidrift::sim;
    try {
        Machine machine;
        cli::Config config;
        cli::OptionTable table;
        return cli::main_with(argc, argv, machine, config, table, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "lumidrift-sim: internal error: " << e.what() << "\n";
        return cli::kExitInternal;
    }
}
