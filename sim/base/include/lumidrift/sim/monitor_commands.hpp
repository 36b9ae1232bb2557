#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The `monitor` commands a debugger sends to the target, in one table that each part fills with
// the commands it owns (the board's before the core's).
namespace lumidrift::sim {

class MonitorCommands {
public:
    // Gets the command's argument (the rest of the line, trimmed) and returns the answer; an
    // answer starting with "error:" tells the debugger the command failed.
    using Run = std::function<std::string(std::string_view arg)>;

    // `name` is the command's word; `help_line` its line in `monitor help`, as shown.
    void add(std::string name, std::string help_line, Run run);
    // A command someone else answers before the table is asked (the debugger stub's `reset`),
    // listed in the help all the same.
    void add_listed(std::string help_line);

    // "WORD ARG...": runs WORD with the rest. "help" and "" list every command; an unknown word
    // is an error that points to the help.
    std::string run(std::string_view command) const;
    std::string help() const;

private:
    struct Command {
        std::string name;  // "" for a listed one
        std::string help_line;
        Run run;
    };
    std::vector<Command> commands_;
};

}  // namespace lumidrift::sim
