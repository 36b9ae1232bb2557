#include "lumidrift/sim/scenario/program.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "lumidrift/sim/board/replay.hpp"
#include "lumidrift/sim/core/exit_code.hpp"
#include "lumidrift/sim/files.hpp"
#include "lumidrift/sim/scenario/junit.hpp"
#include "lumidrift/sim/scenario/runner.hpp"
#include "lumidrift/sim/sha256.hpp"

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

// What a scenario's board was built with, for its replay file.
ReplaySetup setup_of(const Board& board, bool strict) {
    ReplaySetup s;
    const Board::Options& o = board.options();
    s.knob = o.knob;
    s.bounce_interval = o.bounce_interval;
    s.spi_loopback = o.spi_loopback;
    s.i2c_memory = o.i2c_memory;
    s.strict = strict;
    return s;
}

// Writes the replay file; "" or why it could not be written.
std::string write_replay_file(const std::string& path, const ReplayRecord& record) {
    OutputFile f(path);
    f.stream() << replay_text(record);
    return f.close() ? std::string() : f.error();
}

}  // namespace

std::vector<std::string> replay_files(const ScenarioSettings& s) {
    std::vector<std::string> out;
    if (s.junit.empty()) return out;
    namespace fs = std::filesystem;
    const fs::path report(s.junit);
    std::set<std::string> taken;
    for (const std::string& f : s.files) {
        const std::string base = (report.parent_path() / report.stem()).string() + "." + fs::path(f).stem().string();
        std::string name = base + ".replay";
        for (unsigned n = 2; taken.contains(name); ++n) name = base + "-" + std::to_string(n) + ".replay";
        taken.insert(name);
        out.push_back(name);
    }
    return out;
}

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
    if (!s.record.empty() && s.files.size() != 1) {
        err << "lumidrift-sim: --record with --scenario records one scenario's run; give one --scenario FILE, or "
               "--junit FILE.xml to have each failed scenario's replay file written beside the report\n";
        return kExitBadArgument;
    }
    const std::vector<std::string> replays = replay_files(s);
    std::vector<FileUse> outputs;
    if (!s.junit.empty()) outputs.push_back({"--junit", s.junit});
    if (!s.record.empty()) outputs.push_back({"--record", s.record});
    for (const std::string& f : replays) outputs.push_back({"a failed scenario's replay file", f});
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

    // The image's hash names it in the replay files.
    std::string image_sha256;
    if (!s.record.empty() || !replays.empty()) {
        const auto bytes = read_input_file(c.command_line.image, kMaxImageBytes);
        if (!bytes) {
            err << "lumidrift-sim: cannot load the image: " << c.command_line.image << ": " << bytes.error() << "\n";
            return kExitBadImage;
        }
        image_sha256 = sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    }

    std::vector<ScenarioResult> results;
    int code = kExitOk;
    for (std::size_t index = 0; index < scenarios.size(); ++index) {
        const Scenario& sc = scenarios[index];
        // Asked to stop between two scenarios: the report holds the ones run.
        if (hooks.stop_asked && hooks.stop_asked()) break;
        RunOptions o = hooks;
        const std::string replay_file = !s.record.empty() ? s.record : replays.empty() ? "" : replays[index];
        std::unique_ptr<ReplayRecorder> recorder;
        std::optional<ReplayRecord> record;
        if (!replay_file.empty()) {
            o.on_loaded = [&, loaded = hooks.on_loaded](Board& b) {
                recorder = std::make_unique<ReplayRecorder>(b, image_sha256, setup_of(b, c.strict));
                // The scenario's faults were given before the image was loaded; they hold from the start.
                for (Fault f : b.faults()) recorder->note(0, input::Inject{f});
                if (loaded) loaded(b);
            };
            o.on_finished = [&, finished = hooks.on_finished](Board& b) {
                record = recorder->finish(recorder->board_time());
                recorder.reset();
                if (finished) finished(b);
            };
        }
        o.fast_idle = c.fast_idle;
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
        ScenarioResult& res = r.result;
        if (record && (!res.passed() || !s.record.empty())) {
            if (const std::string e = write_replay_file(replay_file, *record); !e.empty()) {
                err << "lumidrift-sim: " << e << "\n";
                code = kExitInternal;
            } else {
                res.replay_file = replay_file;
            }
        }
        if (res.interrupted) {
            std::string group;
            for (const GroupResult& g : res.groups)
                if (g.status == GroupResult::Status::Interrupted) group = g.name;
            out << "STOP " << sc.name << " (" << sc.file << ", interrupted in group " << group << " at board time "
                << format_board_time(res.end) << ", the rest not run)\n";
            results.push_back(std::move(r.result));
            break;
        }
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
            if (!res.replay_file.empty()) err << replay_note(res.replay_file) << "\n";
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
