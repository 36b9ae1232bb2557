#pragma once
#include <memory>
#include <string>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/cli/cli.hpp"
#include "lumidrift/sim/files.hpp"

// The board's serial line on the command line: --serial-in FILE feeds USART2's receiver from a
// script of "TIME TEXT" lines, --serial-out FILE captures every byte the firmware transmits.
namespace lumidrift::sim::cli {

class SerialSession {
public:
    SerialSession();
    ~SerialSession();

    // Reads and schedules the input script and opens the capture (after the image is loaded).
    // Returns "" or a message for the user.
    std::string start(Board& board);
    // Writes the capture's end and closes it: "" or "cannot write FILE: reason".
    std::string finish();

    std::string in_file;   // --serial-in
    std::string out_file;  // --serial-out

private:
    std::unique_ptr<OutputFile> out_;
};

// Adds --serial-in FILE and --serial-out FILE, filling `session`.
void add_serial_options(OptionTable& table, SerialSession& session);

}  // namespace lumidrift::sim::cli
