#pragma once
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/cli/cli.hpp"
#include "lumidrift/sim/core/semihosting.hpp"
#include "lumidrift/sim/files.hpp"

// The firmware's consoles besides the serial line on the command line: semihosting (--semihosting,
// its command line, file root and console input), the ITM's ports and the SWO stream (--itm, --swo),
// RTT (--rtt, --rtt-in).
namespace lumidrift::sim::cli {

class ConsoleSession {
public:
    ConsoleSession();
    ~ConsoleSession();

    // Turns on what the options ask for, the console going to `out` (stderr's to `err`). Fails
    // with a message for the user.
    Expected<> start(Board& board, std::ostream& out, std::ostream& err);
    // Flushes and closes the outputs; fails with what could not be written.
    Expected<> finish();

    bool semihosting = false;        // --semihosting
    SemihostingOptions semihost;     // --semihosting-cmdline, --semihosting-root
    std::string semihosting_in;      // --semihosting-in FILE
    bool semihosting_given() const;  // any --semihosting* option
    std::string itm;                 // --itm FILE ("-": standard output)
    std::string swo;                 // --swo FILE
    std::string rtt;                 // --rtt FILE ("-": standard output)
    std::string rtt_in;              // --rtt-in FILE
    unsigned rtt_up = 0;             // --rtt-up N: the up buffer written to --rtt
    bool rtt_up_given = false;

    // The first console option given ("--itm", ...), or "".
    std::string first_given() const;
    // The files read and written, for the check that no two outputs and no input name the same file.
    std::vector<FileUse> inputs() const;
    std::vector<FileUse> outputs() const;

private:
    std::unique_ptr<OutputFile> itm_file_, swo_file_, rtt_file_;
    std::ostream* out_ = nullptr;
    std::ostream* err_ = nullptr;
    std::vector<Subscription> subscriptions_;  // to the core's outputs, gone before the files
};

// Adds the console options to `table`, filling `session`.
void add_console_options(OptionTable& table, ConsoleSession& session);

}  // namespace lumidrift::sim::cli
