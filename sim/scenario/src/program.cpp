#include "lumidrift/sim/scenario/program.hpp"

#include <fstream>

#include "lumidrift/sim/cli/board_program.hpp"
#include "lumidrift/sim/scenario/junit.hpp"
#include "lumidrift/sim/scenario/runner.hpp"

namespace lumidrift::sim::scenario {

namespace {

// Options that decide how the board runs or what it records, which a scenario file decides instead.
std::string conflicting_option(const cli::BoardProgramConfig& c) {
    const std::pair<bool, const char*> kTaken[] = {
        {c.core.run_for_given, "--run-for"},
        {!c.core.dump_json.empty(), "--dump-json"},
        {!c.core.trace.empty(), "--trace"},
        {c.gdb_port.has_value(), "--gdb"},
        {c.demo, "--demo"},
        {!c.plot.empty(), "--plot"},
        {!c.vcd.empty(), "--vcd"},
        {c.board.adc.has_value(), "--adc"},
        {c.board.knob_file.has_value(), "--knob"},
        {!c.board.button.empty(), "--button"},
        {!c.board.faults.empty(), "--fault"},
        {c.board.passes_csv.has_value(), "--passes-csv"},
        {!c.diagnostics.file.empty(), "--diagnostics"},
    };
    for (auto [given, flag] : kTaken)
        if (given) return flag;
    return {};
}

}  // namespace

void add_scenario_options(cli::OptionTable& table, ScenarioSettings& s) {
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

int run_scenario_program(const cli::BoardProgramConfig& c, std::ostream& out, std::ostream& err, bool terminal,
                         const RunOptions& hooks) {
    const ScenarioSettings& s = c.scenario;
    if (s.files.empty()) {
        err << "lumidrift-sim: --junit needs --scenario FILE.yaml: the report lists the steps of scenario files\n";
        return cli::kExitBadArgument;
    }
    if (const std::string flag = conflicting_option(c); !flag.empty()) {
        err << "lumidrift-sim: " << flag
            << " does not go with --scenario: the scenario file sets up the board (board:) and says how it runs "
               "(steps:)\n";
        return cli::kExitBadArgument;
    }
    std::vector<Scenario> scenarios;
    {
        // Register names are the chip's: a board without an image tells them.
        Board chip;
        for (const std::string& f : s.files) {
            Result<Scenario> r = load_scenario(f);
            if (r.value) r.error = check_registers(*r.value, chip.machine());
            if (!r.error.empty()) {
                err << "lumidrift-sim: " << r.error << "\n";
                return cli::kExitBadArgument;
            }
            scenarios.push_back(std::move(*r.value));
        }
    }
    // The snapshots are outputs like the report: none may overwrite an input or another output.
    std::vector<cli::FileUse> inputs{{"the image", c.core.image}};
    for (const std::string& f : s.files) inputs.push_back({"--scenario", f});
    std::vector<cli::FileUse> outputs;
    if (!s.junit.empty()) outputs.push_back({"--junit", s.junit});
    for (const Scenario& sc : scenarios)
        for (const Step& step : sc.steps)
            if (const auto* snap = std::get_if<Snapshot>(&step.action))
                outputs.push_back({"the snapshot of " + step.action_pos.where(), snap->file});
    if (const std::string e = cli::check_file_uses(inputs, outputs); !e.empty()) {
        err << "lumidrift-sim: " << e << "\n";
        return cli::kExitBadArgument;
    }
    if (!s.junit.empty() && !std::ofstream(s.junit, std::ios::app)) {
        err << "lumidrift-sim: cannot write " << s.junit << "; check that its directory exists\n";
        return cli::kExitBadArgument;
    }

    std::vector<ScenarioResult> results;
    int code = cli::kExitOk;
    for (const Scenario& sc : scenarios) {
        RunOptions o = hooks;
        o.fast_idle = c.core.fast_idle;
        o.timing = c.core.timing;
        o.strict = c.diagnostics.strict;
        if (terminal)
            o.progress = [&](std::size_t step, Picoseconds now) {
                out << "\r\033[K" << sc.name << ": step " << step + 1 << "/" << sc.steps.size() << " at "
                    << format_board_time(now) << std::flush;
            };
        RunOutcome r = run_scenario(sc, c.core.image, o);
        if (terminal) out << "\r\033[K";
        if (!r.image_error.empty()) {
            err << "lumidrift-sim: cannot load the image: " << r.image_error << "\n";
            return cli::kExitBadImage;
        }
        const ScenarioResult& res = r.result;
        if (res.passed()) {
            out << "PASS " << sc.name << " (" << sc.file << ", " << res.steps_total << " steps, board time "
                << format_board_time(res.end) << (res.exit ? ", " + res.exit->describe() : "") << ")\n";
            // The firmware's own verdict (an on-target test runner's failure count) is the exit code.
            if (res.exit && code == cli::kExitOk) code = cli::firmware_exit_code(*res.exit);
        } else {
            std::size_t failed = 0;
            for (const GroupResult& g : res.groups) failed += g.status == GroupResult::Status::Failed;
            out << "FAIL " << sc.name << " (" << sc.file << ", " << failed << " of " << res.groups.size()
                << (res.groups.size() == 1 ? " group" : " groups") << " failed"
                << (res.stopped.empty() ? "" : ", the rest not run: " + res.stopped) << ")\n";
            for (const std::string& f : res.failures) err << f << "\n";
            if (res.stopped_by_strict())
                code = cli::kExitStrict;
            else if (code == cli::kExitOk)
                code = cli::kExitStepFailed;
        }
        results.push_back(std::move(r.result));
    }
    if (!s.junit.empty()) {
        std::ofstream f(s.junit, std::ios::binary | std::ios::trunc);
        f << junit_xml(results);
        if (!f.flush()) {
            err << "lumidrift-sim: writing the report " << s.junit << " failed\n";
            return cli::kExitInternal;
        }
    }
    return code;
}

}  // namespace lumidrift::sim::scenario
