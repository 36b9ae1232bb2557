#include "lumidrift/sim/cli/replay_options.hpp"

#include "lumidrift/sim/files.hpp"
#include "lumidrift/sim/saturate.hpp"
#include "lumidrift/sim/sha256.hpp"
#include "lumidrift/sim/web/replay_session.hpp"

namespace lumidrift::sim::cli {

namespace {

Picoseconds board_time(const Board& board, Picoseconds now) { return saturating_add(board.time_before_reset(), now); }

}  // namespace

void add_replay_options(OptionTable& table, ReplayOptions& o) {
    const std::string group = "replay files";
    table.add({"record", "FILE",
               "write what reproduces this run exactly to FILE: the image's hash, how the board was built, every "
               "input with its board time (knob, button, serial, faults, the debugger's monitor commands, the "
               "page's commands) and where the run ended",
               [&o](std::string_view v) -> std::optional<std::string> {
                   if (v.empty()) return "give a file name";
                   o.record = v;
                   return std::nullopt;
               },
               group});
    table.add({"replay", "FILE",
               "run the recorded run of FILE again on the same image, byte for byte in every output asked for "
               "(--vcd, --dump-json, --serial-out, ...); with --gdb PORT, open it in the debugger",
               [&o](std::string_view v) -> std::optional<std::string> {
                   if (v.empty()) return "give the replay file --record wrote";
                   o.replay = v;
                   return std::nullopt;
               },
               group});
}

Expected<> check_replay_options(const ReplayOptions& o, const CommandLine& given) {
    if (o.record.empty() && o.replay.empty()) return {};
    const std::string flag = o.replay.empty() ? "--record" : "--replay";
    if (!o.record.empty() && !o.replay.empty())
        return Error{"--record and --replay do not go together: a replay is the recorded run itself"};
    static constexpr std::string_view kConsole[] = {"--semihosting",
                                                    "--semihosting-cmdline",
                                                    "--semihosting-root",
                                                    "--semihosting-in",
                                                    "--itm",
                                                    "--swo",
                                                    "--rtt",
                                                    "--rtt-up",
                                                    "--rtt-in"};
    for (std::string_view c : kConsole)
        if (given.has(c))
            return Error{std::string(c) + " does not go with " + flag + ": the console's inputs are not recorded"};
    if (given.has("--demo") || given.has("--plot"))
        return Error{flag +
                     " does not go with --demo or --plot; record a plain run, a --gdb or --web session or a scenario"};
    if (o.replay.empty()) return {};
    static constexpr std::string_view kFromFile[] = {"--run-for", "--adc",      "--knob", "--button",   "--fault",
                                                     "--strict",  "--scenario", "--web",  "--serial-in"};
    for (std::string_view f : kFromFile)
        if (given.has(f))
            return Error{std::string(f) +
                         " does not go with --replay: the replay file gives the inputs and how far the board runs; "
                         "leave it out"};
    return {};
}

Expected<ReplayRecord> read_replay_file(const std::string& path, std::string_view image) {
    const auto text = read_input_file(path, kMaxReplayBytes);
    if (!text) return Error{"--replay: cannot read " + path + ": " + text.error()};
    auto parsed = parse_replay(*text);
    // "line N: ..." becomes "FILE:N: ...".
    if (!parsed) return Error{path + ":" + parsed.error().substr(parsed.error().find(' ') + 1)};
    ReplayRecord record = std::move(*parsed);
    for (const ReplayEntry& e : record.entries)
        if (const auto* p = std::get_if<PageCommand>(&e.what))
            if (const std::string why = web::check_recorded_command(p->json); !why.empty())
                return Error{path + ":" + std::to_string(e.line) + ": " + why + "; record the session again"};
    const std::string hash = sha256_hex({reinterpret_cast<const std::uint8_t*>(image.data()), image.size()});
    if (hash != record.image_sha256)
        return Error{path + ": recorded with another image (SHA-256 " + record.image_sha256 + "), not this one (" +
                     hash + "); give the image the run was recorded with"};
    return record;
}

std::size_t give_due_inputs(Board& board, const ReplayRecord& r, std::size_t next) {
    for (; next < r.entries.size(); ++next) {
        const ReplayEntry& e = r.entries[next];
        const auto* in = std::get_if<BoardInput>(&e.what);
        if (!in || e.at > board_time(board, board.machine().now())) break;
        give_input(board, *in);
    }
    return next;
}

std::string post_inputs(Board& board, const ReplayRecord& r, std::size_t next) {
    // A reset as the session's last act (a debugger's kill) ends what there is to debug.
    std::size_t last = r.entries.size();
    if (last > next && r.entries[last - 1].at == r.end &&
        std::holds_alternative<BoardInput>(r.entries[last - 1].what) &&
        std::holds_alternative<input::Reset>(std::get<BoardInput>(r.entries[last - 1].what)))
        --last;
    for (std::size_t i = next; i < last; ++i) {
        const auto* in = std::get_if<BoardInput>(&r.entries[i].what);
        if (!in || std::holds_alternative<input::Reset>(*in))
            return "the replay file has a reset (or page commands) after the start; run it without --gdb";
    }
    const Picoseconds base = board.time_before_reset();
    for (std::size_t i = next; i < last; ++i)
        board.machine().scheduler().schedule_at(
            r.entries[i].at - base, [&board, in = std::get<BoardInput>(r.entries[i].what)] { give_input(board, in); });
    return {};
}

bool has_page_commands(const ReplayRecord& r) {
    for (const ReplayEntry& e : r.entries)
        if (std::holds_alternative<PageCommand>(e.what)) return true;
    return false;
}

std::string write_replay_file(const std::string& path, const ReplayRecord& record) {
    OutputFile f(path);
    f.stream() << replay_text(record);
    return f.close() ? std::string() : f.error();
}

}  // namespace lumidrift::sim::cli
