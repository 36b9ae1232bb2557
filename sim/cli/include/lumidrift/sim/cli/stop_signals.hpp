#pragma once
#include <string_view>

// Ctrl-C (SIGINT) and SIGTERM while the program runs the board or serves a debugger: instead of
// dying with its outputs half written, the program stops the board where it is, finishes every
// output and exits with 128 + the signal's number (130 for SIGINT, 143 for SIGTERM), the code a
// shell gives a program that signal ended. A second signal ends the program at once.
namespace lumidrift::sim::cli {

class StopSignals {
public:
    // Takes SIGINT and SIGTERM over from the handlers in place (given back by the destructor).
    // One object at a time.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal that asked the program to stop, 0 while none has.
    int received() const;
    // Becomes readable when a signal arrives (for loops that wait in poll, such as the GDB server's).
    int fd() const;
};

// "SIGINT", "SIGTERM".
std::string_view signal_name(int sig);
// The exit code after a stop by `sig`: 128 + its number.
constexpr int exit_code_for_signal(int sig) { return 128 + sig; }

}  // namespace lumidrift::sim::cli
