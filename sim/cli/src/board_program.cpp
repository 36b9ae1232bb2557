#include "lumidrift/sim/cli/board_program.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "lumidrift/sim/cli/console_options.hpp"
#include "lumidrift/sim/cli/diagnostics_options.hpp"
#include "lumidrift/sim/cli/serial_options.hpp"
#include "lumidrift/sim/cli/speed_options.hpp"
#include "lumidrift/sim/cli/stop_signals.hpp"
#include "lumidrift/sim/debug/board_tools.hpp"
#include "lumidrift/sim/insight/options.hpp"

namespace lumidrift::sim::cli {

namespace {

using Result = std::optional<std::string>;

constexpr std::string_view kExamples =
    "\nexamples:\n"
    "  lumidrift-sim --run-for 100ms --adc 2048 --dump-json state.json lumidrift.elf\n"
    "  lumidrift-sim --knob knob.txt --passes-csv passes.csv --vcd pins.vcd fw.elf\n"
    "  lumidrift-sim --plot curves.svg lumidrift.elf\n"
    "  lumidrift-sim --demo --knob-fixed 1.65V lumidrift.elf\n"
    "  lumidrift-sim --gdb 3333 lumidrift.elf\n"
    "      elsewhere: gdb-multiarch -ex 'target remote :3333' lumidrift.elf\n";

// Ctrl-C during the live view: give the terminal its cursor back before the default action.
extern "C" void restore_cursor_and_stop(int sig) {
    static constexpr char kShowCursor[] = "\033[?25h\n";
    [[maybe_unused]] const auto n = ::write(STDOUT_FILENO, kShowCursor, sizeof kShowCursor - 1);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void add_board_program_options(OptionTable& table, BoardProgramConfig& c) {
    add_core_options(table, c.core);
    add_speed_options(table, c.core);
    add_diagnostics_options(table, c.diagnostics);

    for (const BoardOptionInfo& info : board_options()) {
        const std::string flag(info.flag);
        table.add({flag.substr(2), std::string(info.value), std::string(info.help),
                   [&c, flag](std::string_view v) -> Result {
                       std::string e = parse_board_option(flag, v, c.board);
                       if (e.empty()) return std::nullopt;
                       return e;
                   },
                   "board"});
    }

    const std::string dbg = "debugging and waveforms";
    table.add({"gdb", "PORT",
               "wait for a GDB client on TCP PORT before the first instruction, serve it until it detaches or "
               "kills the target, then exit (0: any free port; the port is printed)",
               [&c](std::string_view v) -> Result {
                   const auto port = parse_whole(v, 65535);
                   if (!port) return quoted_text(v) + " is not a TCP port; give a number 0-65535, e.g. 3333";
                   c.gdb_port = static_cast<std::uint16_t>(*port);
                   return std::nullopt;
               },
               dbg});
    table.add({"gdb-address", "ADDR",
               "IPv4 address the GDB server listens on (default 127.0.0.1: this machine only; 0.0.0.0 opens it "
               "to the network)",
               [&c](std::string_view v) -> Result {
                   in_addr a{};
                   const std::string s(v);
                   if (::inet_pton(AF_INET, s.c_str(), &a) != 1)
                       return "'" + s + "' is not an IPv4 address; give one such as 127.0.0.1";
                   c.gdb_address = s;
                   return std::nullopt;
               },
               dbg});
    table.add({"vcd", "FILE",
               "write the board's pins (led0..led4, ld2, b1, usart_tx, ...) and the knob as a VCD waveform to FILE",
               [&c](std::string_view v) -> Result {
                   if (v.empty()) return "give a file name";
                   c.vcd = v;
                   return std::nullopt;
               },
               dbg});
    table.add({"vcd-pins", "PINS",
               "the pins --vcd records, one by one or as ranges within a port, e.g. PA6-PA10,PB4,PC13 (default "
               "PA1-PA15,PC13; the knob is always in)",
               [&c](std::string_view v) -> Result {
                   std::string e;
                   auto pins = debug::parse_vcd_pins(v, e);
                   if (!pins) return e;
                   c.vcd_pins = std::move(*pins);
                   return std::nullopt;
               },
               dbg});
    table.add({"plot", "FILE.svg",
               "sweep the knob 0..4095 (about 3 s of board time) and draw the five brightness curves the "
               "firmware produced as an SVG image",
               [&c](std::string_view v) -> Result {
                   if (v.empty()) return "give a file name";
                   c.plot = v;
                   return std::nullopt;
               },
               dbg});

    const std::string demo = "demo";
    table.add({"demo", "",
               "sweep the knob end to end, show the five LEDs live (shaded blocks, duties, knob, board time), "
               "then a summary",
               [&c](std::string_view) -> Result {
                   c.demo = true;
                   return std::nullopt;
               },
               demo});
    table.add({"knob-fixed", "VALUE", "hold the knob at VALUE (0-4095 or a voltage such as 1.65V) instead of sweeping",
               [&c](std::string_view v) -> Result {
                   const auto k = parse_knob_value(v);
                   if (!k) return k.error;
                   c.knob_fixed = k.value;
                   return std::nullopt;
               },
               demo});
    table.add({"sweep", "TIME", "board time for one sweep 0 -> 4095 (default 3s)",
               [&c](std::string_view v) -> Result {
                   const auto t = parse_board_time(v);
                   if (t && t.value < kPsPerMs)
                       return quoted_text(v) + " is not a sweep time; give 1ms or more, e.g. 10s";
                   if (!t) return t.error;
                   c.sweep = t.value;
                   return std::nullopt;
               },
               demo});
    table.add({"paced", "", "follow the wall clock (the default when the output is a terminal)",
               [&c](std::string_view) -> Result {
                   if (c.paced == false) return "--paced and --fast contradict each other; give one of them";
                   c.paced = true;
                   return std::nullopt;
               },
               demo});
    table.add({"fast", "", "run as fast as the simulator can (the default into a pipe or file)",
               [&c](std::string_view) -> Result {
                   if (c.paced == true) return "--paced and --fast contradict each other; give one of them";
                   c.paced = false;
                   return std::nullopt;
               },
               demo});
    table.add({"speed", "X", "board seconds per wall second when paced (default 1, e.g. 0.25 or 4); implies --paced",
               [&c](std::string_view v) -> Result {
                   const auto x = parse_decimal(v);
                   if (!x || *x < 0.001 || *x > 1000)
                       return quoted_text(v) + " is not a speed; give a factor 0.001-1000, e.g. 0.5 for half speed";
                   c.speed = *x;
                   return std::nullopt;
               },
               demo});
    scenario::add_scenario_options(table, c.scenario);
    web::add_web_options(table, c.web);
}

std::string check_combination(const BoardProgramConfig& c) {
    const bool gdb = c.gdb_port.has_value(), plot = !c.plot.empty();
    const bool knob = c.board.adc || c.board.knob_file;
    if (auto e = web::check_web_options(c.web, gdb || c.demo || plot || c.scenario.requested(), c.core.run_for_given);
        !e.empty())
        return e;
    if (gdb + c.demo + plot > 1) return "--gdb, --demo and --plot each decide how the board runs; give one of them";
    if (c.gdb_address && !gdb) return "--gdb-address needs --gdb PORT";
    if (c.vcd_pins && c.vcd.empty()) return "--vcd-pins needs --vcd FILE";
    if (c.core.run_for_given) {
        if (gdb) return "--run-for does not go with --gdb: the debugger decides how far the board runs";
        if (c.demo) return "--run-for does not go with --demo: set the length of the sweep with --sweep TIME";
        if (plot) return "--run-for does not go with --plot: the plot runs for one sweep of the knob";
    }
    if (c.demo && knob) return "--demo moves the knob itself; hold it with --knob-fixed VALUE instead of --adc/--knob";
    if (plot && knob) return "--plot sweeps the knob itself; leave out --adc/--knob";
    if (!c.demo) {
        if (c.knob_fixed) return "--knob-fixed belongs to --demo; for a plain run hold the knob with --adc VALUE";
        if (c.sweep) return "--sweep belongs to --demo; add --demo";
        if (c.paced) return std::string(*c.paced ? "--paced" : "--fast") + " belongs to --demo; add --demo";
        if (c.speed) return "--speed belongs to --demo; add --demo";
    }
    if (c.paced == false && c.speed) return "--speed paces the demo to the wall clock; it does not go with --fast";
    return {};
}

namespace {

// Scenario files, each on its own board, with the coverage, profile and stack outputs adding up
// over all of them.
int run_scenarios_with_insight(const BoardProgramConfig& c, insight::InsightSession& insight, std::ostream& out,
                               std::ostream& err, bool terminal) {
    if (const std::string e = check_file_uses({{"the image", c.core.image}}, insight.outputs()); !e.empty()) {
        err << "lumidrift-sim: " << e << "\n";
        return kExitBadArgument;
    }
    if (const std::string e = insight.prepare(c.core.image, !c.core.trace.empty()); !e.empty()) {
        err << "lumidrift-sim: " << e << "\n";
        return insight.bad_image() ? kExitBadImage : kExitBadArgument;
    }
    scenario::RunOptions hooks;
    std::string watch_error;
    hooks.on_loaded = [&](Board& b) {
        if (std::string e = insight.watch(b.machine()); !e.empty()) watch_error = std::move(e);
    };
    hooks.on_finished = [&](Board&) { insight.unwatch(); };
    int code = scenario::run_scenario_program(c, out, err, terminal, hooks);
    const std::string e = watch_error.empty() ? insight.finish() : watch_error;
    if (!e.empty()) {
        err << "lumidrift-sim: " << e << "\n";
        if (code == kExitOk) code = kExitInternal;
    }
    return code;
}

// Board time a plain run goes in between two looks at the stop signals: short enough to answer
// Ctrl-C at once, long enough to cost nothing next to the run.
constexpr Picoseconds kStopCheckSlice = 10 * kPsPerMs;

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

}  // namespace

int board_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool terminal) {
    BoardProgramConfig c;
    OptionTable table;
    add_board_program_options(table, c);
    insight::InsightSession insight;
    insight::add_insight_options(table, insight);
    SerialSession serial;
    add_serial_options(table, serial);
    ConsoleSession console;
    add_console_options(table, console);
    if (auto exit = table.parse_command_line(argc, argv, kExamples, out, err, c.core.image)) return *exit;
    if (c.scenario.requested()) {
        if (const std::string flag = console.first_given(); !flag.empty()) {
            err << "lumidrift-sim: " << flag
                << " does not go with --scenario: a scenario serves semihosting and RTT itself when a step "
                   "names their channel (wait-output, expect-output)\n";
            return kExitBadArgument;
        }
        return run_scenarios_with_insight(c, insight, out, err, terminal);
    }
    if (const std::string e = check_combination(c); !e.empty()) {
        err << "lumidrift-sim: " << e << "\n";
        return kExitBadArgument;
    }
    std::vector<FileUse> inputs{{"the image", c.core.image}};
    if (c.board.knob_file) inputs.push_back({"the knob file", *c.board.knob_file});
    if (!serial.in_file.empty()) inputs.push_back({"--serial-in", serial.in_file});
    for (const FileUse& f : console.inputs()) inputs.push_back(f);
    std::vector<FileUse> outputs;
    for (auto [option, path] : {std::pair{"--dump-json", &c.core.dump_json}, std::pair{"--trace", &c.core.trace},
                                std::pair{"--vcd", &c.vcd}, std::pair{"--plot", &c.plot}})
        if (!path->empty()) outputs.push_back({option, *path});
    if (c.board.passes_csv) outputs.push_back({"--passes-csv", *c.board.passes_csv});
    if (!serial.out_file.empty()) outputs.push_back({"--serial-out", serial.out_file});
    for (const FileUse& f : console.outputs()) outputs.push_back(f);
    if (!c.diagnostics.file.empty()) outputs.push_back({"--diagnostics", c.diagnostics.file});
    for (cli::FileUse& use : insight.outputs()) outputs.push_back(std::move(use));
    if (const std::string e = check_file_uses(inputs, outputs); !e.empty()) {
        err << "lumidrift-sim: " << e << "\n";
        return kExitBadArgument;
    }

    Board::Options options;
    options.machine.fast_idle = c.core.fast_idle;
    options.machine.timing = c.core.timing;
    apply_speed_options(c.core, options.machine);
    Board board(options);
    {
        std::string bytes;
        std::string e = read_image(c.core.image, bytes);
        if (e.empty()) {
            const LoadResult loaded =
                board.load_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
            if (!loaded) e = c.core.image + ": " + loaded.error;
        }
        if (!e.empty()) {
            err << "lumidrift-sim: cannot load the image: " << e << "\n";
            return kExitBadImage;
        }
    }
    if (const std::string e = apply_board_options(c.board, board); !e.empty()) {
        err << "lumidrift-sim: " << e << "\n";
        return kExitBadArgument;
    }
    if (const std::string e = serial.start(board); !e.empty()) {
        err << "lumidrift-sim: " << e << "\n";
        return kExitBadArgument;
    }
    if (const std::string e = console.start(board, out, err); !e.empty()) {
        err << "lumidrift-sim: " << e << "\n";
        return kExitBadArgument;
    }

    // Every output is opened before the run, so that one that cannot be written stops it at once.
    std::unique_ptr<OutputFile> trace_file, dump_file;
    if (!c.core.dump_json.empty()) dump_file = std::make_unique<OutputFile>(c.core.dump_json);
    if (!c.core.trace.empty()) trace_file = std::make_unique<OutputFile>(c.core.trace);
    for (const OutputFile* f : {dump_file.get(), trace_file.get()})
        if (f && f->failed()) {
            err << "lumidrift-sim: " << f->error() << "\n";
            return kExitBadArgument;
        }
    if (!c.plot.empty()) {
        OutputFile probe(c.plot);  // written whole at the end of the sweep
        if (!probe.close()) {
            err << "lumidrift-sim: " << probe.error() << "\n";
            return kExitBadArgument;
        }
    }
    std::unique_ptr<TraceWriter> tracer;
    if (trace_file) {
        tracer = std::make_unique<TraceWriter>(*trace_file, c.core.trace_limit);
        tracer->attach(board.machine());
    }
    BoardOutputs outputs_of_board(c.board, board);
    if (const std::string e = outputs_of_board.error(); !e.empty()) {
        err << "lumidrift-sim: " << e << "\n";
        return kExitBadArgument;
    }
    if (const std::string e = insight.start(board.machine(), c.core.image, tracer != nullptr); !e.empty()) {
        err << "lumidrift-sim: " << e << "\n";
        return insight.bad_image() ? kExitBadImage : kExitBadArgument;
    }
    std::unique_ptr<debug::VcdRecorder> vcd;
    std::unique_ptr<DiagnosticsOutput> diagnostics;
    try {
        diagnostics = std::make_unique<DiagnosticsOutput>(board.machine(), c.diagnostics);
        if (!c.vcd.empty())
            vcd = std::make_unique<debug::VcdRecorder>(board, c.vcd, c.vcd_pins.value_or(debug::default_vcd_pins()));
    } catch (const std::runtime_error& e) {
        err << "lumidrift-sim: " << e.what() << "\n";
        return kExitBadArgument;
    }

    int code = kExitOk;
    bool output_stopped_run = false;
    // From here on a stop signal ends the run or the debugging session, not the program: the outputs
    // are finished below. The web server and the live demo on a terminal take the signals their own way.
    std::optional<StopSignals> stop;
    if (!c.web.enabled() && !(c.demo && terminal)) stop.emplace();
    const auto stop_asked = [&stop] { return stop && stop->received() != 0; };
    if (c.gdb_port) {
        debug::GdbServerOptions gdb;
        gdb.port = *c.gdb_port;
        if (c.gdb_address) gdb.address = *c.gdb_address;
        gdb.stop_fd = stop->fd();
        try {
            debug::BoardDebugTarget::BeforeReset killed;
            const debug::SessionEnd end = debug::serve_gdb(board, gdb, &err, &killed);
            if (end == debug::SessionEnd::Killed)
                err << "lumidrift-sim: the debugger killed the board at " << readable_time(killed.time)
                    << " of board time (and reset it)\n"
                    << killed.diagnostics;
            else if (end != debug::SessionEnd::Stopped)
                err << "lumidrift-sim: the debugger left the board at " << readable_time(board.machine().now())
                    << " of board time\n";
        } catch (const std::runtime_error& e) {
            err << "lumidrift-sim: " << e.what() << "\n";
            return kExitBadArgument;
        }
    } else if (c.web.enabled()) {
        code = web::serve_web(board, c.web, out, err);
    } else if (!c.plot.empty()) {
        std::string e;
        debug::PlotFailure why{};
        if (!debug::write_sweep_plot(board, c.plot, e, 4, &why)) {
            err << "lumidrift-sim: --plot: " << e << "\n";
            code = board.machine().locked_up()               ? kExitLockup
                   : why == debug::PlotFailure::NothingDrawn ? kExitBadImage
                                                             : kExitInternal;
        }
    } else if (c.demo) {
        debug::DemoOptions d;
        d.fixed_knob = c.knob_fixed;
        if (c.sweep) d.sweep = *c.sweep;
        d.paced = c.paced.value_or(c.speed ? true : terminal);
        d.speed = c.speed.value_or(1.0);
        d.ansi = terminal;
        if (terminal) {
            std::signal(SIGINT, restore_cursor_and_stop);
            std::signal(SIGTERM, restore_cursor_and_stop);
        }
        const debug::DemoResult r = debug::run_demo(board, d, out);
        code = run_exit_code(r.last_run, err);
    } else if (tracer) {
        // The run stops at the first write the trace cannot make.
        const RunResult r =
            board.machine().run_until([&](Machine&) { return tracer->stopped() || stop_asked(); }, c.core.run_for);
        board.flush();
        output_stopped_run = r.reason == RunStop::Predicate && !stop_asked();
        code = r.reason == RunStop::Predicate ? kExitInternal : run_exit_code(r, err);
    } else {
        code = run_exit_code(run_in_slices(board, c.core.run_for, stop_asked), err);
    }
    if (stop_asked()) {
        err << "lumidrift-sim: " << signal_name(stop->received()) << ": stopped at "
            << readable_time(board.machine().now()) << " of board time; the outputs end there\n";
        code = exit_code_for_signal(stop->received());
    }
    if (const std::string e = insight.finish(); !e.empty()) {
        err << "lumidrift-sim: " << e << "\n";
        if (code == kExitOk) code = kExitInternal;
    }
    board.machine().set_trace_hook(nullptr);
    if (!diagnostics->finish(err) && code == kExitOk) code = kExitInternal;
    err << insight.autopsy_summary();

    // Each output is checked after its last write and its close: exit 1 when any failed.
    std::vector<std::string> failures;
    if (vcd)
        if (std::string e = vcd->finish(); !e.empty()) failures.push_back(std::move(e));
    if (std::string e = outputs_of_board.finish(); !e.empty()) failures.push_back(std::move(e));
    if (std::string e = serial.finish(); !e.empty()) failures.push_back(std::move(e));
    if (std::string e = console.finish(); !e.empty()) failures.push_back(std::move(e));
    if (dump_file) dump_file->stream() << dump_json(board.machine(), insight.autopsy_json());
    for (OutputFile* f : {dump_file.get(), trace_file.get()})
        if (f && !f->close()) failures.push_back(f->error());
    for (const std::string& e : failures) err << "lumidrift-sim: " << e << "\n";
    if (!failures.empty() && (code == kExitOk || output_stopped_run)) code = kExitInternal;
    return code;
}

}  // namespace lumidrift::sim::cli
