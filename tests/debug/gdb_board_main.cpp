// Test driver: the board running the given image, with a GDB server on a free loopback port.
// Usage: gdb_board IMAGE.elf KNOB PORT_FILE
// Writes the port number to PORT_FILE once it listens, serves until a client detaches or kills.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/debug/board_tools.hpp"

int main(int argc, char** argv) {
    using namespace lumidrift::sim;
    if (argc != 4) {
        std::cerr << "usage: gdb_board IMAGE.elf KNOB PORT_FILE\n";
        return 2;
    }
    Board board;
    board.set_knob(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (auto r = board.load(argv[1]); !r) {
        std::cerr << "gdb_board: " << r.error() << "\n";
        return 3;
    }
    try {
        debug::BoardDebugTarget target(board);
        // The board's memory map, as lumidrift-sim --gdb serves it.
        debug::GdbServer server(target, {.stub = {.memory_map = debug::board_memory_map()}, .log = &std::cerr});
        server.listen();
        const std::string tmp = std::string(argv[3]) + ".tmp";
        std::ofstream(tmp) << server.port() << "\n";
        std::filesystem::rename(tmp, argv[3]);  // readers never see half a number
        const auto end = server.serve();
        std::cerr << "gdb_board: session " << debug::to_string(end) << " at " << board.machine().now() << " ps\n";
    } catch (const std::exception& e) {
        std::cerr << "gdb_board: " << e.what() << "\n";
        return 4;
    }
    return 0;
}
