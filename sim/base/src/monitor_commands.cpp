#include "lumidrift/sim/monitor_commands.hpp"

namespace lumidrift::sim {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

void MonitorCommands::add(std::string name, std::string help_line, Run run) {
    commands_.push_back({std::move(name), std::move(help_line), std::move(run)});
}

void MonitorCommands::add_listed(std::string help_line) { commands_.push_back({{}, std::move(help_line), {}}); }

std::string MonitorCommands::help() const {
    std::string out;
    for (const Command& c : commands_) out += c.help_line + "\n";
    return out;
}

std::string MonitorCommands::run(std::string_view command) const {
    command = trim(command);
    const auto blank = command.find_first_of(kBlanks);
    const std::string_view word = command.substr(0, blank);
    const std::string_view arg = blank == std::string_view::npos ? std::string_view{} : trim(command.substr(blank));
    if (word.empty() || word == "help") return help();
    for (const Command& c : commands_)
        if (!c.name.empty() && c.name == word) return c.run(arg);
    return "error: unknown command '" + std::string(word) + "'; try 'monitor help'\n";
}

}  // namespace lumidrift::sim
