#pragma once
#include <memory>
#include <string>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/cli/cli.hpp"
#include "lumidrift/sim/files.hpp"

// The board's serial line on the command line: --serial-in FILE feeds a USART's receiver from a
// script of "TIME TEXT" lines, --serial-out FILE captures every byte the firmware transmits. Either
// names its port in front of the file, "usart1:FILE"; without one it is USART2's.
namespace lumidrift::sim::cli {

// A --serial-in or --serial-out value: the port it names (1-3, 2 when none is named) and the file.
struct SerialTarget {
    unsigned usart = Board::kDefaultSerialPort;
    std::string file;
};
// "usart3:capture.csv", "USART1:in.txt" or a plain "in.txt". A prefix "usartN:" with N other than
// 1-3 is an error; a file whose name starts that way is written "./usart1:..." to keep it whole.
Expected<SerialTarget> parse_serial_target(std::string_view value);

class SerialSession {
public:
    SerialSession();
    ~SerialSession();

    // Reads and schedules the input script and opens the capture (after the image is loaded).
    // Fails with a message for the user.
    Expected<> start(Board& board);
    // Writes the capture's end and closes it; fails with "cannot write FILE: reason".
    Expected<> finish();

    std::string in_file;                           // --serial-in
    std::string out_file;                          // --serial-out
    unsigned in_port = Board::kDefaultSerialPort;  // the USARTs they name
    unsigned out_port = Board::kDefaultSerialPort;

private:
    std::unique_ptr<OutputFile> out_;
    Subscription capture_;  // gone before the file
};

// Adds --serial-in FILE and --serial-out FILE, filling `session`.
void add_serial_options(OptionTable& table, SerialSession& session);

}  // namespace lumidrift::sim::cli
