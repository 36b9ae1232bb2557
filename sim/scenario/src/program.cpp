#include "lumidrift/sim/scenario/program.hpp"

#include <fstream>

#include "lumidrift/sim/core/exit_code.hpp"
#include "lumidrift/sim/scenario/junit.hpp"
#include "lumidrift/sim/scenario/runner.hpp"

namespace lumidrift::sim::scenario {

namespace {

// Options that decide how the board runs or what it records, which a scenario file decides instead.
std::string conflicting_option(const CommandLine& command_line) {
    static constexpr std::string_view kTaken[] = {
        "--run-for", "--dump-json", "--trace",  "--gdb",   "--demo",       "--plot",        "--vcd",
        "--adc",     "--knob",      "--button", "--fault", "--passes-csv", "--diagnostics",
    };
    for (std::string_view flag : kTaken)
        if (command_line.has(flag)) return std::string(flag);
    return {};
}

}  // namespace

void add_scenario_options(OptionTable& table, ScenarioSettings& s) {
    const std::string group = "scenarios";
    table.add({"scenario", "FILE.yaml",
               "run the steps of a scenario file on a fresh board and check what it expects (repeatable; each "
               "file on its own board); exit 6 when a step fails, 5 when --strict stops the board",
               [&s](std::string_view v) -> std::optional<std::string> {
                   if (v.empty()) return "give a scenario file";
                   s.files.emplace_back(v);
                   return std::nullopt;
               },
               group});
    table.add({"junit", "FILE.xml",
               "with --scenario: write a JUnit report for CI (a test suite per file, a test case per named group "
               "of steps)",
               [&s](std::string_view v) -> std::optional<std::string> {
                   if (v.empty()) return "give a file name";
                   if (!s.junit.empty()) return "give --junit once; all scenarios go into one report";
                   s.junit = v;
                   return std::nullopt;
               },
               group});
}

int run_scenario_program(const ScenarioSettings& s, const ScenarioProgram& c, std::ostream& out, std::ostream& err,
                         bool terminal, const RunOptions& hooks) {
    if (s.files.empty()) {
        err << "lumidrift-sim: --junit needs --scenario FILE.yaml: the report lists the steps of scenario files\n";
        return kExitBadArgument;
    }
    if (const std::string flag = conflicting_option(c.command_line); !flag.empty()) {
        err << "lumidrift-sim: " << flag
            << " does not go with --scenario: the scenario file sets up the board (board:) and says how it runs "
               "(steps:)\n";
        return kExitBadArgument;
    }
    std::vector<Scenario> scenarios;
    {
        // Register names are the chip's: a board without an image tells them.
        Board chip;
        for (const std::string& f : s.files) {
            Expected<Scenario> r = load_scenario(f);
            const Expected<> names = r ? check_registers(*r, chip.machine()) : Expected<>{};
            if (!r || !names) {
                err << "lumidrift-sim: " << (r ? names.error() : r.error()) << "\n";
                return kExitBadArgument;
            }
            scenarios.push_back(std::move(*r));
        }
    }
    // The snapshots are outputs like the report: none may overwrite an input or another output.
    std::vector<FileUse> inputs{{"the image", c.command_line.image}};
    for (const std::string& f : s.files) inputs.push_back({"--scenario", f});
    std::vector<FileUse> outputs;
    if (!s.junit.empty()) outputs.push_back({"--junit", s.junit});
    for (const Scenario& sc : scenarios)
        for (const Step& step : sc.steps)
            if (const auto* snap = std::get_if<Snapshot>(&step.action))
                outputs.push_back({"the snapshot of " + step.action_pos.where(), snap->file});
    if (const auto files = check_file_uses(inputs, outputs); !files) {
        err << "lumidrift-sim: " << files.error() << "\n";
        return kExitBadArgument;
    }
    if (!s.junit.empty() && !std::ofstream(s.junit, std::ios::app)) {
        err << "lumidrift-sim: cannot write " << s.junit << "; check that its directory exists\n";
        return kExitBadArgument;
    }

    std::vector<ScenarioResult> results;
    int code = kExitOk;
    for (const Scenario& sc : scenarios) {
        RunOptions o = hooks;
        o.fast_idle = c.fast_idle;
        o.timing = c.timing;
        o.strict = c.strict;
        if (terminal)
            o.progress = [&](std::size_t step, Picoseconds now) {
                out << "\r\033[K" << sc.name << ": step " << step + 1 << "/" << sc.steps.size() << " at "
                    << format_board_time(now) << std::flush;
            };
        RunOutcome r = run_scenario(sc, c.command_line.image, o);
        if (terminal) out << "\r\033[K";
        if (!r.image_error.empty()) {
            err << "lumidrift-sim: cannot load the image: " << r.image_error << "\n";
            return kExitBadImage;
        }
        const ScenarioResult& res = r.result;
        if (res.passed()) {
            out << "PASS " << sc.name << " (" << sc.file << ", " << res.steps_total << " steps, board time "
                << format_board_time(res.end) << (res.exit ? ", " + res.exit->describe() : "") << ")\n";
            // The firmware's own verdict (an on-target test runner's failure count) is the exit code.
            if (res.exit && code == kExitOk) code = firmware_exit_code(*res.exit);
        } else {
            std::size_t failed = 0;
            for (const GroupResult& g : res.groups) failed += g.status == GroupResult::Status::Failed;
            out << "FAIL " << sc.name << " (" << sc.file << ", " << failed << " of " << res.groups.size()
                << (res.groups.size() == 1 ? " group" : " groups") << " failed"
                << (res.stopped.empty() ? "" : ", the rest not run: " + res.stopped) << ")\n";
            for (const std::string& f : res.failures) err << f << "\n";
            if (res.stopped_by_strict())
                code = kExitStrict;
            else if (code == kExitOk)
                code = kExitStepFailed;
        }
        results.push_back(std::move(r.result));
    }
    if (!s.junit.empty()) {
        std::ofstream f(s.junit, std::ios::binary | std::ios::trunc);
        f << junit_xml(results);
        if (!f.flush()) {
            err << "lumidrift-sim: writing the report " << s.junit << " failed\n";
            return kExitInternal;
        }
    }
    return code;
}

}  // namespace lumidrift::sim::scenario
