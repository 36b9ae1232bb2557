#include "lumidrift/sim/cli/board_program.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "lumidrift/sim/board/options.hpp"
#include "lumidrift/sim/board/tool.hpp"
#include "lumidrift/sim/cli/cli.hpp"
#include "lumidrift/sim/cli/console_options.hpp"
#include "lumidrift/sim/cli/diagnostics_options.hpp"
#include "lumidrift/sim/cli/replay_options.hpp"
#include "lumidrift/sim/cli/serial_options.hpp"
#include "lumidrift/sim/cli/speed_options.hpp"
#include "lumidrift/sim/cli/stop_signals.hpp"
#include "lumidrift/sim/core/state_json.hpp"
#include "lumidrift/sim/debug/tools.hpp"
#include "lumidrift/sim/insight/autopsy.hpp"
#include "lumidrift/sim/insight/options.hpp"
#include "lumidrift/sim/saturate.hpp"
#include "lumidrift/sim/scenario/program.hpp"
#include "lumidrift/sim/scenario/runner.hpp"
#include "lumidrift/sim/sha256.hpp"
#include "lumidrift/sim/web/replay_session.hpp"
#include "lumidrift/sim/web/web_options.hpp"

namespace lumidrift::sim::cli {

namespace {

using Result = std::optional<std::string>;

constexpr std::string_view kExamples =
    "\nexamples:\n"
    "  lumidrift-sim --run-for 100ms --adc 2048 --dump-json state.json lumidrift.elf\n"
    "  lumidrift-sim --knob knob.txt --passes-csv passes.csv --vcd pins.vcd fw.elf\n"
    "  lumidrift-sim --plot curves.svg lumidrift.elf\n"
    "  lumidrift-sim --demo --knob-fixed 1.65V lumidrift.elf\n"
    "  lumidrift-sim --record run.replay --knob knob.txt --run-for 2s lumidrift.elf\n"
    "  lumidrift-sim --replay run.replay --vcd pins.vcd lumidrift.elf\n"
    "  lumidrift-sim --gdb 3333 lumidrift.elf\n"
    "      elsewhere: gdb-multiarch -ex 'target remote :3333' lumidrift.elf\n";

// --dump-json FILE: the machine's state at the end, with the autopsy when there is one. Its option
// is one of the core options, which the program on the core alone shares (add_core_options).
class DumpTool : public Tool {
public:
    DumpTool(const Config& config, std::function<std::string()> autopsy_json)
        : config_(config), autopsy_json_(std::move(autopsy_json)) {}
    void add_options(OptionTable&) override {}
    void add_files(std::vector<FileUse>&, std::vector<FileUse>& outputs) const override {
        if (!config_.dump_json.empty()) outputs.push_back({"--dump-json", config_.dump_json});
    }
    Expected<> start(Board&, const ToolContext&) override {
        if (config_.dump_json.empty()) return {};
        file_ = std::make_unique<OutputFile>(config_.dump_json);
        if (file_->failed()) return Error{file_->error()};
        return {};
    }
    Expected<> finish(Board& board) override {
        if (!file_) return {};
        file_->stream() << dump_json(board.machine(), autopsy_json_());
        if (!file_->close()) return Error{file_->error()};
        return {};
    }

private:
    const Config& config_;
    std::function<std::string()> autopsy_json_;
    std::unique_ptr<OutputFile> file_;
};

// --trace FILE [--trace-limit SIZE]: every executed instruction; the run stops at the first write
// the trace cannot make. Its options are core options too.
class TraceTool : public Tool {
public:
    explicit TraceTool(const Config& config) : config_(config) {}
    void add_options(OptionTable&) override {}
    void add_files(std::vector<FileUse>&, std::vector<FileUse>& outputs) const override {
        if (!config_.trace.empty()) outputs.push_back({"--trace", config_.trace});
    }
    Expected<> start(Board& board, const ToolContext&) override {
        if (config_.trace.empty()) return {};
        file_ = std::make_unique<OutputFile>(config_.trace);
        if (file_->failed()) return Error{file_->error()};
        writer_ = std::make_unique<TraceWriter>(*file_, config_.trace_limit);
        writer_->attach(board.machine());
        return {};
    }
    void end_run(Board& board, const ToolContext&, int&) override { board.machine().set_trace_hook(nullptr); }
    Expected<> finish(Board&) override {
        if (file_ && !file_->close()) return Error{file_->error()};
        return {};
    }
    // Tracing, and whether a write failed or the limit was reached.
    bool active() const { return writer_ != nullptr; }
    bool stopped() const { return writer_ && writer_->stopped(); }

private:
    const Config& config_;
    std::unique_ptr<OutputFile> file_;
    std::unique_ptr<TraceWriter> writer_;
};

// --diagnostics FILE and --strict; the summary of the diagnostics at the end of every run.
class DiagnosticsTool : public Tool {
public:
    void add_options(OptionTable& table) override { add_diagnostics_options(table, config_); }
    void add_files(std::vector<FileUse>&, std::vector<FileUse>& outputs) const override {
        if (!config_.file.empty()) outputs.push_back({"--diagnostics", config_.file});
    }
    Expected<> start(Board& board, const ToolContext&) override {
        try {
            output_ = std::make_unique<DiagnosticsOutput>(board.machine(), config_);
        } catch (const std::runtime_error& e) {
            return Error{e.what()};
        }
        return {};
    }
    void summarize(Board&, const ToolContext& ctx, int& code) override {
        if (!output_->finish(ctx.err) && code == kExitOk) code = kExitInternal;
    }
    // A replay's strict mode is the recorded run's.
    void set_strict(bool on) { config_.strict = on; }
    bool strict() const { return config_.strict; }

private:
    DiagnosticsConfig config_;
    std::unique_ptr<DiagnosticsOutput> output_;
};

// The board's stimuli and faults (--adc, --knob, --button, --fault) and --passes-csv FILE.
class BoardTool : public Tool {
public:
    void add_options(OptionTable& table) override {
        for (const BoardOptionInfo& info : board_options()) {
            const std::string flag(info.flag);
            table.add({flag.substr(2), std::string(info.value), std::string(info.help),
                       [this, flag](std::string_view v) -> Result {
                           if (const auto ok = parse_board_option(flag, v, settings_); !ok) return ok.error();
                           return std::nullopt;
                       },
                       "board"});
        }
    }
    void add_files(std::vector<FileUse>& inputs, std::vector<FileUse>& outputs) const override {
        if (settings_.knob_file) inputs.push_back({"the knob file", *settings_.knob_file});
        if (settings_.passes_csv) outputs.push_back({"--passes-csv", *settings_.passes_csv});
    }
    Expected<> prepare(Board& board, const ToolContext&) override { return apply_board_options(settings_, board); }
    Expected<> start(Board& board, const ToolContext&) override {
        outputs_ = std::make_unique<BoardOutputs>(settings_, board);
        return outputs_->error();
    }
    Expected<> finish(Board&) override { return outputs_->finish(); }

private:
    BoardSettings settings_;
    std::unique_ptr<BoardOutputs> outputs_;
};

// --serial-in and --serial-out.
class SerialTool : public Tool {
public:
    void add_options(OptionTable& table) override { add_serial_options(table, session_); }
    void add_files(std::vector<FileUse>& inputs, std::vector<FileUse>& outputs) const override {
        if (!session_.in_file.empty()) inputs.push_back({"--serial-in", session_.in_file});
        if (!session_.out_file.empty()) outputs.push_back({"--serial-out", session_.out_file});
    }
    Expected<> prepare(Board& board, const ToolContext&) override { return session_.start(board); }
    Expected<> finish(Board&) override { return session_.finish(); }

private:
    SerialSession session_;
};

// Semihosting, the ITM and SWO, RTT.
class ConsoleTool : public Tool {
public:
    void add_options(OptionTable& table) override { add_console_options(table, session_); }
    void add_files(std::vector<FileUse>& inputs, std::vector<FileUse>& outputs) const override {
        for (const FileUse& f : session_.inputs()) inputs.push_back(f);
        for (const FileUse& f : session_.outputs()) outputs.push_back(f);
    }
    Expected<> prepare(Board& board, const ToolContext& ctx) override {
        return session_.start(board, ctx.out, ctx.err);
    }
    Expected<> finish(Board&) override { return session_.finish(); }
    // A scenario serves the consoles itself.
    Expected<> check_with_scenario() const {
        if (const std::string flag = session_.first_given(); !flag.empty())
            return Error{flag +
                         " does not go with --scenario: a scenario serves semihosting and RTT itself when a step "
                         "names their channel (wait-output, expect-output)"};
        return {};
    }

private:
    ConsoleSession session_;
};

// A plain run looks at the stop signals as often as a scenario step does.
using scenario::kStopCheckSlice;

// board.run_for(total), in slices, ending early when `stop_asked` says so.
template <class StopAsked>
RunResult run_in_slices(Board& board, Picoseconds total, const StopAsked& stop_asked) {
    RunResult r{};
    Picoseconds left = total;
    do {
        const Picoseconds slice = std::min(left, kStopCheckSlice);
        r = board.run_for(slice);
        left -= slice;
    } while (left > 0 && r.reason == RunStop::TimeReached && !stop_asked());
    return r;
}

// The recorded run again: up to each input's time, the input, and on to the end. Ends early
// where the board stops by itself or a signal comes.
template <class RunSegment, class StopAsked>
RunResult replay_run(Board& board, const ReplayRecord& record, std::size_t next, const RunSegment& run_segment,
                     const StopAsked& stop_asked) {
    const auto board_time = [&board] { return saturating_add(board.time_before_reset(), board.machine().now()); };
    RunResult r{RunStop::TimeReached, board.machine().now(), 0, 0, {}};
    for (;;) {
        const Picoseconds target = next < record.entries.size() ? record.entries[next].at : record.end;
        if (target > board_time()) {
            r = run_segment(target - board_time());
            if (r.reason != RunStop::TimeReached || stop_asked()) return r;
        }
        if (next >= record.entries.size()) return record.stopped ? run_segment(ReplayRecord::kStopStep) : r;
        const std::size_t given = give_due_inputs(board, record, next);
        if (given == next) return r;  // an entry no plain run gives (a page command)
        next = given;
    }
}

// The autopsy a failed scenario step carries, short.
class ScenarioAutopsy {
public:
    static constexpr std::size_t kFrames = 4, kInstructions = 4;

    ScenarioAutopsy(const std::string& image, bool keep_ring) : keep_ring_(keep_ring) {
        // An image without the information gives failures without the autopsy.
        if (auto info = insight::ImageInfo::load(image)) info_ = std::make_unique<insight::ImageInfo>(std::move(*info));
        if (auto u = insight::Unwinder::load(image)) unwinder_ = std::make_unique<insight::Unwinder>(std::move(*u));
    }
    void attach(Machine& m) {
        if (!info_) return;
        autopsy_ = std::make_unique<insight::Autopsy>(*info_, unwinder_.get(), keep_ring_);
        autopsy_->attach(m);
    }
    void detach() {
        if (autopsy_) autopsy_->detach();
        autopsy_.reset();
    }
    std::string describe(const std::string& message) const {
        if (!autopsy_) return {};
        std::optional<insight::AutopsyReport> r = autopsy_->report();  // the fault the failure follows from
        if (!r) r = autopsy_->report_now("failed check: " + message);
        if (!r) return {};
        std::string s = insight::summary(*r, kFrames, kInstructions);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

private:
    bool keep_ring_;
    std::unique_ptr<insight::ImageInfo> info_;
    std::unique_ptr<insight::Unwinder> unwinder_;
    std::unique_ptr<insight::Autopsy> autopsy_;
};

// Every tool of the program, registered in the order their options are listed in the help; each
// step below goes through them in that order.
struct Tools {
    Config core;  // the core options, the driver's own (--run-for, --no-fast-idle, ...)
    insight::InsightTool insight;
    DumpTool dump{core, [this] { return insight.session().autopsy_json(); }};
    TraceTool trace{core};
    DiagnosticsTool diagnostics;
    BoardTool board;
    debug::GdbTool gdb;
    debug::VcdTool vcd;
    debug::PlotTool plot;
    debug::DemoTool demo;
    scenario::ScenarioTool scenario;
    web::WebTool web;
    SerialTool serial;
    ConsoleTool console;

    std::vector<Tool*> all() {
        return {&dump, &trace,    &diagnostics, &board,   &gdb,    &vcd,    &plot,
                &demo, &scenario, &web,         &insight, &serial, &console};
    }
    std::vector<BoardRunner*> runners() { return {&gdb, &plot, &demo, &web}; }
};

// Scenario files, each on its own board, with the coverage, profile and stack outputs adding up
// over all of them.
int run_scenarios(Tools& t, const ToolContext& ctx) {
    insight::InsightSession& insight = t.insight.session();
    if (const auto files = check_file_uses({{"the image", ctx.command_line.image}}, insight.outputs()); !files) {
        ctx.err << "lumidrift-sim: " << files.error() << "\n";
        return kExitBadArgument;
    }
    if (const auto ok = insight.prepare(ctx.command_line.image, !t.core.trace.empty()); !ok) {
        ctx.err << "lumidrift-sim: " << ok.error() << "\n";
        return insight.bad_image() ? kExitBadImage : kExitBadArgument;
    }
    // A stop signal ends the scenario under way, not the program: the report and the outputs are
    // finished below with what ran.
    const StopSignals stop;
    scenario::RunOptions hooks;
    std::string watch_error;
    // A failed step tells what the core was doing: the fault taken before it, else the core as
    // the check found it. The last instructions are kept only under --autopsy (a store each).
    ScenarioAutopsy autopsy(ctx.command_line.image, insight.autopsy);
    Picoseconds last_board_time = 0;
    hooks.on_loaded = [&](Board& b) {
        if (auto ok = insight.watch(b.machine()); !ok) watch_error = ok.error();
        autopsy.attach(b.machine());
    };
    hooks.on_finished = [&](Board& b) {
        autopsy.detach();
        insight.unwatch();
        last_board_time = b.machine().now();
    };
    hooks.on_failure = [&](Board&, const std::string& message) { return autopsy.describe(message); };
    hooks.stop_asked = [&stop] { return stop.received() != 0; };
    const scenario::ScenarioProgram program{ctx.command_line, t.core.fast_idle, t.diagnostics.strict(), t.core.timing};
    int code = t.scenario.run(program, ctx, hooks);
    if (stop.received() != 0) {
        ctx.err << "lumidrift-sim: " << signal_name(stop.received()) << ": stopped at "
                << readable_time(last_board_time)
                << " of board time of the last scenario run; the report and the outputs end there\n";
        code = exit_code_for_signal(stop.received());
    }
    const std::string e = watch_error.empty() ? insight.finish().error() : watch_error;
    if (!e.empty()) {
        ctx.err << "lumidrift-sim: " << e << "\n";
        if (code == kExitOk) code = kExitInternal;
    }
    return code;
}

// The options' combinations that make no sense, before anything is read: the page's check first
// (its message names every way of running the board), then that one runner at most was chosen,
// then each tool's own.
Expected<> check_plan(Tools& t, const ToolContext& ctx) {
    if (auto ok = t.web.check(ctx); !ok) return ok;
    std::size_t chosen = 0;
    for (const BoardRunner* r : t.runners()) chosen += r->chosen();
    if (chosen > 1) return Error{"--gdb, --demo and --plot each decide how the board runs; give one of them"};
    for (const Tool* tool : t.all())
        if (tool != &t.web)
            if (auto ok = tool->check(ctx); !ok) return ok;
    return {};
}

}  // namespace

int board_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool terminal) {
    Tools t;
    OptionTable table;
    add_core_options(table, t.core);
    add_speed_options(table, t.core);
    for (Tool* tool : t.all()) tool->add_options(table);
    ReplayOptions replay_options;
    add_replay_options(table, replay_options);
    CommandLine command_line;
    if (auto exit = table.parse_command_line(argc, argv, kExamples, out, err, command_line.image, &command_line.given))
        return *exit;
    t.core.image = command_line.image;
    const ToolContext ctx{command_line, out, err, terminal};
    const auto bad_argument = [&err](const std::string& e) {
        err << "lumidrift-sim: " << e << "\n";
        return kExitBadArgument;
    };

    if (const auto ok = check_replay_options(replay_options, command_line); !ok) return bad_argument(ok.error());
    t.scenario.record_to(replay_options.record);
    if (t.scenario.chosen()) {
        if (const auto ok = t.console.check_with_scenario(); !ok) return bad_argument(ok.error());
        return run_scenarios(t, ctx);
    }
    if (const auto ok = check_plan(t, ctx); !ok) return bad_argument(ok.error());
    std::vector<FileUse> inputs{{"the image", command_line.image}}, outputs;
    for (const Tool* tool : t.all()) tool->add_files(inputs, outputs);
    if (!replay_options.replay.empty()) inputs.push_back({"--replay", replay_options.replay});
    if (!replay_options.record.empty()) outputs.push_back({"--record", replay_options.record});
    if (const auto files = check_file_uses(inputs, outputs); !files) return bad_argument(files.error());

    const auto bytes = read_image(command_line.image);
    std::optional<ReplayRecord> replay;
    if (!replay_options.replay.empty() && bytes) {
        auto r = read_replay_file(replay_options.replay, *bytes);
        if (!r) return bad_argument(r.error());
        if (t.gdb.chosen() && has_page_commands(*r))
            return bad_argument(replay_options.replay +
                                ": a --web session's replay runs without --gdb; leave --gdb out");
        replay = std::move(*r);
        if (replay->setup.strict) t.diagnostics.set_strict(true);
    }

    Board::Options options;
    options.machine.fast_idle = t.core.fast_idle;
    options.machine.timing = t.core.timing;
    apply_speed_options(t.core, options.machine);
    if (replay) options = board_options_for(replay->setup, options);
    Board board(options);
    {
        std::string e;
        if (!bytes) {
            e = bytes.error();
        } else if (const Expected<> loaded =
                       board.load_bytes({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
                   !loaded) {
            e = command_line.image + ": " + loaded.error();
        }
        if (!e.empty()) {
            err << "lumidrift-sim: cannot load the image: " << e << "\n";
            return kExitBadImage;
        }
    }
    std::unique_ptr<ReplayRecorder> recorder;
    if (!replay_options.record.empty()) {
        ReplaySetup setup;
        setup.strict = t.diagnostics.strict();
        recorder = std::make_unique<ReplayRecorder>(
            board, sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}), setup);
        // In a page session the page's commands are the inputs (the board's calls they make are theirs).
        t.web.on_command([&recorder](Picoseconds at, const web::ParsedCommand& p) {
            if (!p.command) return;
            if (auto text = web::board_command_text(*p.command)) recorder->page_command(at, std::move(*text));
        });
    }
    if (replay) serve_hosts(replay->setup, board.machine());
    const std::size_t replayed = replay ? give_due_inputs(board, *replay, 0) : 0;  // the inputs from the start on
    for (Tool* tool : t.all())
        if (const auto ok = tool->prepare(board, ctx); !ok) return bad_argument(ok.error());
    for (Tool* tool : t.all())
        if (const auto ok = tool->start(board, ctx); !ok) {
            err << "lumidrift-sim: " << ok.error() << "\n";
            return tool->start_failure_code();
        }

    BoardRunner* runner = nullptr;
    for (BoardRunner* r : t.runners())
        if (r->chosen()) runner = r;
    // From here on a stop signal ends the run or the debugging session, not the program: the outputs
    // are finished below. The web server and the live demo on a terminal take the signals their own way.
    std::optional<StopSignals> stop;
    if (!runner || !runner->takes_stop_signals(ctx)) stop.emplace();
    const auto stop_asked = [&stop] { return stop && stop->received() != 0; };
    int code = kExitOk;
    bool output_stopped_run = false;
    if (runner) {
        if (replay && runner == &t.gdb)
            if (const std::string e = post_inputs(board, *replay, replayed); !e.empty())
                return bad_argument(replay_options.replay + ": " + e);
        if (recorder && runner == &t.web) recorder->stop_inputs();
        const auto ran = runner->run(board, ctx, stop ? stop->fd() : -1);
        if (!ran) return bad_argument(ran.error());
        code = *ran;
    } else if (replay && has_page_commands(*replay)) {
        std::vector<web::TimedCommand> commands;
        for (const ReplayEntry& e : replay->entries)
            if (const auto* p = std::get_if<PageCommand>(&e.what)) commands.push_back({e.at, p->json});
        web::replay_session(board, commands, replay->end, replay->stopped);
    } else {
        const auto run_segment = [&](Picoseconds d) {
            if (!t.trace.active()) return run_in_slices(board, d, stop_asked);
            // The run stops at the first write the trace cannot make.
            const RunResult r =
                board.machine().run_until([&](Machine&) { return t.trace.stopped() || stop_asked(); }, d);
            board.flush();
            return r;
        };
        const RunResult r =
            replay ? replay_run(board, *replay, replayed, run_segment, stop_asked) : run_segment(t.core.run_for);
        if (t.trace.active()) {
            output_stopped_run = r.reason == RunStop::Predicate && !stop_asked();
            code = r.reason == RunStop::Predicate ? kExitInternal : run_exit_code(r, err);
        } else {
            code = run_exit_code(r, err);
        }
    }
    if (stop_asked()) {
        err << "lumidrift-sim: " << signal_name(stop->received()) << ": stopped at "
            << readable_time(board.machine().now()) << " of board time; the outputs end there\n";
        code = exit_code_for_signal(stop->received());
    }
    for (Tool* tool : t.all()) tool->end_run(board, ctx, code);
    for (Tool* tool : t.all()) tool->summarize(board, ctx, code);

    // Each output is checked after its last write and its close: exit 1 when any failed.
    std::vector<std::string> failures;
    for (Tool* tool : t.all())
        if (const auto ok = tool->finish(board); !ok) failures.push_back(ok.error());
    if (recorder) {
        // A plain run goes to its whole time again (stopping where it stopped by itself); a
        // session, or a run a signal or a full trace ended, to where it was left.
        const bool cut = stop_asked() || output_stopped_run;
        const Picoseconds end = runner || cut ? recorder->board_time() : t.core.run_for;
        if (std::string e = write_replay_file(replay_options.record, recorder->finish(end)); !e.empty())
            failures.push_back(std::move(e));
    }
    for (const std::string& e : failures) err << "lumidrift-sim: " << e << "\n";
    if (!failures.empty() && (code == kExitOk || output_stopped_run)) code = kExitInternal;
    return code;
}

}  // namespace lumidrift::sim::cli
