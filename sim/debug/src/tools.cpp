#include "lumidrift/sim/debug/tools.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "lumidrift/sim/debug/board_debug_target.hpp"
#include "lumidrift/sim/debug/demo.hpp"
#include "lumidrift/sim/debug/sweep_plot.hpp"
#include "lumidrift/sim/files.hpp"
#include "lumidrift/sim/time_text.hpp"
#include "lumidrift/sim/user_text.hpp"

namespace lumidrift::sim::debug {

namespace {

using Result = std::optional<std::string>;

const std::string kDebugGroup = "debugging and waveforms";
const std::string kDemoGroup = "demo";

bool knob_given(const CommandLine& c) { return c.has("--adc") || c.has("--knob"); }

// Ctrl-C during the live view: give the terminal its cursor back before the default action.
extern "C" void restore_cursor_and_stop(int sig) {
    static constexpr char kShowCursor[] = "\033[?25h\n";
    [[maybe_unused]] const auto n = ::write(STDOUT_FILENO, kShowCursor, sizeof kShowCursor - 1);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void GdbTool::add_options(OptionTable& table) {
    table.add({"gdb", "PORT",
               "wait for a GDB client on TCP PORT before the first instruction, serve it until it detaches or "
               "kills the target, then exit (0: any free port; the port is printed)",
               [this](std::string_view v) -> Result {
                   const auto port = parse_whole(v, 65535);
                   if (!port) return quoted_text(v) + " is not a TCP port; give a number 0-65535, e.g. 3333";
                   port_ = static_cast<std::uint16_t>(*port);
                   return std::nullopt;
               },
               kDebugGroup});
    table.add({"gdb-address", "ADDR",
               "IPv4 address the GDB server listens on (default 127.0.0.1: this machine only; 0.0.0.0 opens it "
               "to the network)",
               [this](std::string_view v) -> Result {
                   in_addr a{};
                   const std::string s(v);
                   if (::inet_pton(AF_INET, s.c_str(), &a) != 1)
                       return "'" + s + "' is not an IPv4 address; give one such as 127.0.0.1";
                   address_ = s;
                   return std::nullopt;
               },
               kDebugGroup});
    table.add({"history", "SPAN",
               "board time the debugger can go back (reverse-step, reverse-continue, monitor goto; default 10s)",
               [this](std::string_view v) -> Result {
                   const auto t = parse_time(v);
                   if (!t || *t == 0) return quoted_text(v) + " is no span of board time; give one such as 30s";
                   history_ = *t;
                   return std::nullopt;
               },
               kDebugGroup});
}

Expected<> GdbTool::check(const ToolContext& ctx) const {
    if (address_ && !chosen()) return Error{"--gdb-address needs --gdb PORT"};
    if (history_ && !chosen()) return Error{"--history needs --gdb PORT: it is what the debugger can go back"};
    if (chosen() && ctx.command_line.has("--run-for"))
        return Error{"--run-for does not go with --gdb: the debugger decides how far the board runs"};
    return {};
}

Expected<int> GdbTool::run(Board& board, const ToolContext& ctx, int stop_fd) {
    GdbServerOptions gdb;
    gdb.port = *port_;
    if (address_) gdb.address = *address_;
    gdb.stop_fd = stop_fd;
    try {
        BoardDebugTarget::BeforeReset killed;
        HistoryOptions history;
        if (history_) history.span = *history_;
        const SessionEnd end = serve_gdb(board, gdb, &ctx.err, &killed, history);
        if (end == SessionEnd::Killed)
            ctx.err << "lumidrift-sim: the debugger killed the board at " << readable_time(killed.time)
                    << " of board time (and reset it)\n"
                    << killed.diagnostics;
        else if (end != SessionEnd::Stopped)
            ctx.err << "lumidrift-sim: the debugger left the board at " << readable_time(board.machine().now())
                    << " of board time\n";
    } catch (const std::runtime_error& e) {
        return Error{e.what()};
    }
    return kExitOk;
}

void VcdTool::add_options(OptionTable& table) {
    table.add({"vcd", "FILE",
               "write the board's pins (led0..led4, ld2, b1, usart_tx, ...) and the knob as a VCD waveform to FILE",
               [this](std::string_view v) -> Result {
                   if (v.empty()) return "give a file name";
                   file_ = v;
                   return std::nullopt;
               },
               kDebugGroup});
    table.add({"vcd-pins", "PINS",
               "the pins --vcd records, one by one or as ranges within a port, e.g. PA6-PA10,PB4,PC13 (default "
               "PA1-PA15,PC13; the knob is always in)",
               [this](std::string_view v) -> Result {
                   auto pins = parse_vcd_pins(v);
                   if (!pins) return pins.error();
                   pins_ = std::move(*pins);
                   return std::nullopt;
               },
               kDebugGroup});
}

Expected<> VcdTool::check(const ToolContext&) const {
    if (pins_ && file_.empty()) return Error{"--vcd-pins needs --vcd FILE"};
    return {};
}

void VcdTool::add_files(std::vector<FileUse>&, std::vector<FileUse>& outputs) const {
    if (!file_.empty()) outputs.push_back({"--vcd", file_});
}

Expected<> VcdTool::start(Board& board, const ToolContext&) {
    if (file_.empty()) return {};
    try {
        recorder_ = std::make_unique<VcdRecorder>(board, file_, pins_.value_or(default_vcd_pins()));
    } catch (const std::runtime_error& e) {
        return Error{e.what()};
    }
    return {};
}

Expected<> VcdTool::finish(Board&) {
    if (!recorder_) return {};
    return recorder_->finish();
}

void PlotTool::add_options(OptionTable& table) {
    table.add({"plot", "FILE.svg",
               "sweep the knob 0..4095 (about 3 s of board time) and draw the five brightness curves the "
               "firmware produced as an SVG image",
               [this](std::string_view v) -> Result {
                   if (v.empty()) return "give a file name";
                   file_ = v;
                   return std::nullopt;
               },
               kDebugGroup});
}

Expected<> PlotTool::check(const ToolContext& ctx) const {
    if (!chosen()) return {};
    if (ctx.command_line.has("--run-for"))
        return Error{"--run-for does not go with --plot: the plot runs for one sweep of the knob"};
    if (knob_given(ctx.command_line)) return Error{"--plot sweeps the knob itself; leave out --adc/--knob"};
    return {};
}

void PlotTool::add_files(std::vector<FileUse>&, std::vector<FileUse>& outputs) const {
    if (chosen()) outputs.push_back({"--plot", file_});
}

Expected<> PlotTool::start(Board&, const ToolContext&) {
    if (!chosen()) return {};
    OutputFile probe(file_);  // written whole at the end of the sweep
    if (!probe.close()) return Error{probe.error()};
    return {};
}

Expected<int> PlotTool::run(Board& board, const ToolContext& ctx, int) {
    PlotFailure why{};
    const auto drawn = write_sweep_plot(board, file_, 4, &why);
    if (drawn) return kExitOk;
    ctx.err << "lumidrift-sim: --plot: " << drawn.error() << "\n";
    return board.machine().locked_up() ? kExitLockup : why == PlotFailure::NothingDrawn ? kExitBadImage : kExitInternal;
}

void DemoTool::add_options(OptionTable& table) {
    table.add({"demo", "",
               "sweep the knob end to end, show the five LEDs live (shaded blocks, duties, knob, board time), "
               "then a summary",
               [this](std::string_view) -> Result {
                   demo_ = true;
                   return std::nullopt;
               },
               kDemoGroup});
    table.add({"knob-fixed", "VALUE", "hold the knob at VALUE (0-4095 or a voltage such as 1.65V) instead of sweeping",
               [this](std::string_view v) -> Result {
                   const auto k = parse_knob_value(v);
                   if (!k) return k.error();
                   knob_fixed_ = *k;
                   return std::nullopt;
               },
               kDemoGroup});
    table.add({"sweep", "TIME", "board time for one sweep 0 -> 4095 (default 3s)",
               [this](std::string_view v) -> Result {
                   const auto t = parse_board_time(v);
                   if (t && *t < kPsPerMs) return quoted_text(v) + " is not a sweep time; give 1ms or more, e.g. 10s";
                   if (!t) return t.error();
                   sweep_ = *t;
                   return std::nullopt;
               },
               kDemoGroup});
    table.add({"paced", "", "follow the wall clock (the default when the output is a terminal)",
               [this](std::string_view) -> Result {
                   if (paced_ == false) return "--paced and --fast contradict each other; give one of them";
                   paced_ = true;
                   return std::nullopt;
               },
               kDemoGroup});
    table.add({"fast", "", "run as fast as the simulator can (the default into a pipe or file)",
               [this](std::string_view) -> Result {
                   if (paced_ == true) return "--paced and --fast contradict each other; give one of them";
                   paced_ = false;
                   return std::nullopt;
               },
               kDemoGroup});
    table.add({"speed", "X", "board seconds per wall second when paced (default 1, e.g. 0.25 or 4); implies --paced",
               [this](std::string_view v) -> Result {
                   const auto x = parse_decimal(v);
                   if (!x || *x < 0.001 || *x > 1000)
                       return quoted_text(v) + " is not a speed; give a factor 0.001-1000, e.g. 0.5 for half speed";
                   speed_ = *x;
                   return std::nullopt;
               },
               kDemoGroup});
}

Expected<> DemoTool::check(const ToolContext& ctx) const {
    if (demo_) {
        if (ctx.command_line.has("--run-for"))
            return Error{"--run-for does not go with --demo: set the length of the sweep with --sweep TIME"};
        if (knob_given(ctx.command_line))
            return Error{"--demo moves the knob itself; hold it with --knob-fixed VALUE instead of --adc/--knob"};
    } else {
        if (knob_fixed_) return Error{"--knob-fixed belongs to --demo; for a plain run hold the knob with --adc VALUE"};
        if (sweep_) return Error{"--sweep belongs to --demo; add --demo"};
        if (paced_) return Error{std::string(*paced_ ? "--paced" : "--fast") + " belongs to --demo; add --demo"};
        if (speed_) return Error{"--speed belongs to --demo; add --demo"};
    }
    if (paced_ == false && speed_) return Error{"--speed paces the demo to the wall clock; it does not go with --fast"};
    return {};
}

Expected<int> DemoTool::run(Board& board, const ToolContext& ctx, int) {
    DemoOptions d;
    d.fixed_knob = knob_fixed_;
    if (sweep_) d.sweep = *sweep_;
    d.paced = paced_.value_or(speed_ ? true : ctx.terminal);
    d.speed = speed_.value_or(1.0);
    d.ansi = ctx.terminal;
    if (ctx.terminal) {
        std::signal(SIGINT, restore_cursor_and_stop);
        std::signal(SIGTERM, restore_cursor_and_stop);
    }
    const DemoResult r = run_demo(board, d, ctx.out);
    return run_exit_code(r.last_run, ctx.err);
}

}  // namespace lumidrift::sim::debug
