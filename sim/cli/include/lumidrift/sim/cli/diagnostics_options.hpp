#pragma once
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "lumidrift/sim/cli/cli.hpp"

// What lumidrift-sim does with the board's diagnostics: the summary on stderr at the end of every
// run that had any, --diagnostics FILE (JSON lines as they happen) and --strict.
namespace lumidrift::sim::cli {

struct DiagnosticsConfig {
    std::string file;     // --diagnostics FILE
    bool strict = false;  // --strict
};

// Adds --diagnostics FILE and --strict, filling `config`.
void add_diagnostics_options(OptionTable& table, DiagnosticsConfig& config);

// Streams the machine's diagnostics to the --diagnostics file while it runs and puts the machine
// in strict mode when asked. finish() writes the final counts of repeated diagnostics to the file
// and the summary to `log`.
class DiagnosticsOutput {
public:
    // Throws std::runtime_error naming the file when it cannot be written.
    DiagnosticsOutput(Machine& machine, const DiagnosticsConfig& config);
    ~DiagnosticsOutput();
    DiagnosticsOutput(const DiagnosticsOutput&) = delete;
    DiagnosticsOutput& operator=(const DiagnosticsOutput&) = delete;
    // False when writing the file failed (`log` is told).
    bool finish(std::ostream& log);

private:
    struct Stream;
    Machine& machine_;
    DiagnosticsConfig config_;
    std::unique_ptr<Stream> stream_;
    Subscription listening_;  // gone before the stream
};

}  // namespace lumidrift::sim::cli
