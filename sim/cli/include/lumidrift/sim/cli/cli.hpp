#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lumidrift/sim/core/exit_code.hpp"
#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/files.hpp"
#include "lumidrift/sim/options.hpp"
#include "lumidrift/sim/time_text.hpp"
#include "lumidrift/sim/user_text.hpp"

namespace lumidrift::sim::cli {

// Largest --trace-limit default: a few GB of text, about ten board seconds of our firmware.
inline constexpr std::uint64_t kDefaultTraceLimit = 4ull << 30;

// Settings of the core options.
struct Config {
    Picoseconds run_for = kPsPerS;
    bool run_for_given = false;  // --run-for was on the command line
    std::string image;
    std::string dump_json;
    std::string trace;
    std::uint64_t trace_limit = kDefaultTraceLimit;
    bool fast_idle = true;
    bool fast_paths = true;  // --no-fast-paths (speed_options.hpp)
};

// Adds --run-for, --dump-json, --trace, --trace-limit and --no-fast-idle, filling `config`.
void add_core_options(OptionTable& table, Config& config);

// Writes executed instructions, disassembled, to `out` while the machine runs. The disassembly of
// an address is kept while the instruction's bytes stay the same (code in SRAM, or flash a
// debugger rewrote, is shown as it is now).
class TraceWriter {
public:
    explicit TraceWriter(std::ostream& out);
    // Into `file`, up to `limit` bytes: at the first failed write, or when the next line would go
    // past the limit, the trace stops (stopped() is true) and `file` says why.
    TraceWriter(OutputFile& file, std::uint64_t limit);
    ~TraceWriter();
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;
    void attach(Machine& machine);
    bool stopped() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Loads config.image into `machine`, runs it for config.run_for and writes the requested outputs.
// Messages go to `log`. Returns the exit code.
int run_machine(Machine& machine, const Config& config, std::ostream& log);

// The whole program: parses the command line against `table` (core options are added here; other
// layers add theirs before), prints help or errors, then runs.
int main_with(int argc, const char* const* argv, Machine& machine, Config& config, OptionTable& table,
              std::ostream& out, std::ostream& err);

}  // namespace lumidrift::sim::cli
