#include <exception>
#include <iostream>

#include "lumidrift/sim/cli/board_program.hpp"
#include "lumidrift/sim/debug/live_view.hpp"
#include "lumidrift/sim/options.hpp"

int main(int argc, char** argv) {
    using namespace lumidrift::sim;
    try {
        return cli::board_main(argc, argv, std::cout, std::cerr, debug::stdout_is_terminal());
    } catch (const std::exception& e) {
        std::cerr << "lumidrift-sim: internal error: " << e.what() << "\n";
        return kExitInternal;
    }
}
