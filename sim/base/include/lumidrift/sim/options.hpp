#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lumidrift/sim/expected.hpp"

// The vocabulary every part of lumidrift-sim's command line shares: the exit codes, one option and
// the table they are parsed against, and the one rule for the files a run reads and writes.
namespace lumidrift::sim {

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

// The table the command line is parsed against. Each part of the program adds its own options.
class OptionTable {
public:
    void add(Option o) { options_.push_back(std::move(o)); }
    const std::vector<Option>& options() const { return options_; }

    struct Parsed {
        std::vector<std::string> positional;
        std::vector<std::string> given;  // the options given, "--name", in command-line order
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
    // nullopt with `image` set (and `given`, when asked for, the options given).
    std::optional<int> parse_command_line(int argc, const char* const* argv, std::string_view epilogue,
                                          std::ostream& out, std::ostream& err, std::string& image,
                                          std::vector<std::string>* given = nullptr) const;

private:
    std::vector<Option> options_;
};

// What a command line asked for, as each part of the program checks its own options against
// the others: the image and the options given.
struct CommandLine {
    std::string image;
    std::vector<std::string> given;  // "--vcd", ...
    bool has(std::string_view flag) const;
};

// "4GB", "500MB", "64KiB", "1000" (bytes): a size for a limit. KB, MB, GB count in 1000s, KiB,
// MiB, GiB in 1024s. nullopt for anything else, 0 or more than 2^62.
std::optional<std::uint64_t> parse_size(std::string_view text);

// A file the program reads or writes, named by the option that gave it ("--vcd", or "the image").
struct FileUse {
    std::string option;
    std::string path;
};
// One rule for every file of a run: no output may be an input or another output (it would
// destroy it). Fails with a message for the user.
Expected<> check_file_uses(const std::vector<FileUse>& inputs, const std::vector<FileUse>& outputs);

// Reads the image named on the command line (a regular file of at most kMaxImageBytes). Fails
// with "cannot open PATH: reason".
Expected<std::string> read_image(const std::string& path);

}  // namespace lumidrift::sim
