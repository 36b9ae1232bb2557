#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/files.hpp"
#include "lumidrift/sim/time_text.hpp"
#include "lumidrift/sim/user_text.hpp"

namespace lumidrift::sim::cli {

// Exit codes of lumidrift-sim.
enum ExitCode : int {
    kExitOk = 0,           // ran to the end of the time
    kExitInternal = 1,     // internal error of the simulator, or an output could not be written
    kExitBadArgument = 2,  // bad command line
    kExitBadImage = 3,     // the image could not be loaded
    kExitLockup = 4,       // the core locked up (a fault inside HardFault)
    kExitStrict = 5,       // --strict: the run met a not-modelled access, a firmware error or a fault
    kExitStepFailed = 6,   // a scenario step failed
    // The firmware stopped through semihosting with a reason other than ApplicationExit (with that
    // reason its status is the exit code, 0-255).
    kExitFirmwareStopped = 7,
};

// The exit code of a firmware's semihosting exit: its status (low 8 bits) for ApplicationExit,
// kExitFirmwareStopped for any other reason.
int firmware_exit_code(const FirmwareExit& e);

// One command-line option. `arg` names its value ("" for a flag); `apply` gets the value (empty for a
// flag) and returns an error message, or nullopt when it accepted it.
struct Option {
    std::string name;  // without the leading dashes: "run-for"
    std::string arg;   // "TIME", "FILE", ... or "" for a flag
    std::string help;
    std::function<std::optional<std::string>(std::string_view value)> apply;
    std::string group = {};  // heading it is listed under in the help ("" for the first, unnamed group)
    // Non-empty: the value is optional (`arg` reads "[PORT]"); a next argument that starts with a
    // digit is the value, otherwise this is.
    std::string implicit_value = {};
};

// The table the command line is parsed against. Layers above the core add their own options.
class OptionTable {
public:
    void add(Option o) { options_.push_back(std::move(o)); }
    const std::vector<Option>& options() const { return options_; }

    struct Parsed {
        std::vector<std::string> positional;
        bool help = false;
        std::string error;  // empty when the command line was good
    };
    // Accepts "--name VALUE", "--name=VALUE", "--help"/"-h" and positional arguments. An error of an
    // option's `apply` gets "--name: " in front unless it already starts with an option name.
    Parsed parse(int argc, const char* const* argv) const;
    // Usage, the options by group with their help wrapped to 80 columns, the exit codes, then `epilogue`.
    std::string help_text(std::string_view program, std::string_view epilogue = {}) const;
    // The common front of both programs: parses, prints the help or the error, and checks that
    // exactly one image was named. Returns the exit code when the program should stop now, else
    // nullopt with `image` set.
    std::optional<int> parse_command_line(int argc, const char* const* argv, std::string_view epilogue,
                                          std::ostream& out, std::ostream& err, std::string& image) const;

private:
    std::vector<Option> options_;
};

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
    Timing timing = Timing::Chip;  // --timing
    bool fast_paths = true;        // --no-fast-paths (speed_options.hpp)
};

// Adds --run-for, --dump-json, --trace, --trace-limit, --no-fast-idle and --timing, filling `config`.
void add_core_options(OptionTable& table, Config& config);

// "4GB", "500MB", "64KiB", "1000" (bytes): a size for a limit. KB, MB, GB count in 1000s, KiB,
// MiB, GiB in 1024s. nullopt for anything else, 0 or more than 2^62.
std::optional<std::uint64_t> parse_size(std::string_view text);

// A file the program reads or writes, named by the option that gave it ("--vcd", or "the image").
struct FileUse {
    std::string option;
    std::string path;
};
// One rule for every file of a run: no output may be an input or another output (it would
// destroy it). Returns a message for the user, or "".
std::string check_file_uses(const std::vector<FileUse>& inputs, const std::vector<FileUse>& outputs);

// Reads the image named on the command line (a regular file of at most kMaxImageBytes). Returns
// "" or the message: "cannot open PATH: reason".
std::string read_image(const std::string& path, std::string& bytes);

// The machine state as a JSON object: time_ns, cycles, instructions, core registers, every
// block's registers as hex strings, the diagnostics of the run, and `autopsy` (a JSON object) when
// one is given.
std::string dump_json(Machine& machine, std::string_view autopsy = {});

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

// Maps how a run ended to the exit code, telling `log` why when it is not kExitOk.
int run_exit_code(const RunResult& result, std::ostream& log);

// Loads config.image into `machine`, runs it for config.run_for and writes the requested outputs.
// Messages go to `log`. Returns the exit code.
int run_machine(Machine& machine, const Config& config, std::ostream& log);

// The whole program: parses the command line against `table` (core options are added here; other
// layers add theirs before), prints help or errors, then runs.
int main_with(int argc, const char* const* argv, Machine& machine, Config& config, OptionTable& table,
              std::ostream& out, std::ostream& err);

}  // namespace lumidrift::sim::cli
