#include "lumidrift/sim/debug/board_debug_target.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lumidrift/sim/board/serial_line.hpp"
#include "lumidrift/sim/core/monitor.hpp"
#include "lumidrift/sim/hex.hpp"
#include "lumidrift/sim/saturate.hpp"

namespace lumidrift::sim::debug {

namespace {

std::string percent(double v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%5.1f %%", v * 100.0);
    return buf;
}

}  // namespace

BoardDebugTarget::BoardDebugTarget(Board& board, HistoryOptions history)
    : board_(board),
      core_(board.machine()),
      passes_(board, PassRecorder::Keep::Latest),
      console_(board),
      history_(history) {
    board.led_duty(0);
    commands_.add("knob", "knob [VALUE]     show or set the knob: a sample 0-4095 or a voltage such as 1.65V",
                  [this](std::string_view arg) { return knob(arg); });
    commands_.add("console", "console          what the firmware printed on each channel since the last look",
                  [this](std::string_view) { return console_.take(); });
    commands_.add("diag", "diag             the diagnostics so far: accesses not modelled, firmware errors, faults",
                  [this](std::string_view) {
                      const Diagnostics& d = core_.diagnostics();
                      if (d.empty())
                          return std::string("no diagnostics: the run so far did only what the simulator models\n");
                      return summary(d, d.entries().size());
                  });
    commands_.add("button", "button [HOLD]    press B1 now, release it after HOLD (default 50ms)",
                  [this](std::string_view arg) { return button(arg); });
    commands_.add("leds",
                  "leds             the compare value each LED's control pass stored last and the duty at each pin",
                  [this](std::string_view) { return leds(); });
    commands_.add("serial", "serial TEXT      send TEXT to USART2 RX now (escapes \\n \\r \\t \\s \\\\ \\xHH)",
                  [this](std::string_view arg) { return serial(arg); });
    commands_.add("wait", "wait TIME        board time passes with the core halted (DBGMCU_CR freezes what it names)",
                  [this](std::string_view arg) -> std::string {
                      constexpr Picoseconds kLongestWait = 60 * kPsPerS;  // one command holds the session briefly
                      const auto t = parse_board_time(arg);
                      if (!t) return "error: wait: " + t.error() + "\n";
                      if (*t == 0 || *t > kLongestWait)
                          return "error: wait: give a time above 0 and at most 60s, e.g. 'monitor wait 10ms'\n";
                      const Picoseconds span = *t;
                      input([this, span] { core_.pass_time_halted(span); });
                      return "the core stayed halted for " + readable_time(*t) + "; the board is at " +
                             readable_time(core_.now()) + "\n";
                  });
    commands_.add("goto", "goto TIME        put the board at board time TIME (e.g. 1.5s) inside the history",
                  [this](std::string_view arg) { return goto_time(arg); });
    commands_.add("history", "history          what the history for going backwards keeps",
                  [this](std::string_view) { return history_text(); });
    commands_.add("last-write", "last-write ADDR  board time and PC of the last store to ADDR (an address or a symbol)",
                  [this](std::string_view arg) { return last_write(arg); });
    commands_.add_listed("reset            reset the board");  // the debugger stub answers it
    add_core_monitor_commands(commands_, core_);
    end_ = here();
    snapshot_if_due();
}

std::string BoardDebugTarget::monitor(std::string_view command) { return commands_.run(command); }

std::string BoardDebugTarget::knob(std::string_view arg) {
    if (!arg.empty()) {
        const auto v = parse_knob_value(arg);
        if (!v) return "error: " + v.error() + "\n";
        const std::uint16_t sample = *v;
        input([this, sample] { board_.set_knob(sample); });
    }
    const std::uint16_t k = board_.knob_at(core_.now());
    char buf[64];
    std::snprintf(buf, sizeof buf, "knob = %u (%.3f V)\n", k, sample_to_volts(k));
    return buf;
}

std::string BoardDebugTarget::button(std::string_view arg) {
    const Picoseconds now = core_.now();
    Picoseconds hold = kDefaultHold;
    if (!arg.empty()) {
        const auto t = parse_board_time(arg);
        if (!t) return "error: button: " + t.error() + "\n";
        if (*t == 0) return "error: button: give a hold time above 0, e.g. 20ms\n";
        hold = *t;
    }
    // Transitions at `now` itself would be in the past for the scheduler.
    const Picoseconds press = saturating_add(now, kPsPerUs);
    if (press >= kMaxBoardTime)
        return "error: button: the board is at " + readable_time(now) + ", past the latest time a press can be (" +
               kMaxBoardTimeText + ")\n";
    const ButtonPress p{press, saturating_add(press, hold), 0};
    input([this, p] { board_.add_button_press(p); });
    return "B1 pressed at " + readable_time(press) + ", released at " + readable_time(saturating_add(press, hold)) +
           "\n";
}

std::string BoardDebugTarget::serial(std::string_view arg) {
    auto text = unescape_serial_text(arg);
    if (!text) return "error: serial: " + text.error() + "\n";
    if (text->empty()) return "error: serial: give the text to send, e.g. 'monitor serial hello\\r'\n";
    const Picoseconds at = saturating_add(core_.now(), kPsPerUs);  // `now` itself is past for the scheduler
    input([this, t = *text, at] { board_.send_serial_text(t, at); });
    return std::to_string(text->size()) + " character(s) to USART2 RX from " + readable_time(at) + "\n";
}

std::string BoardDebugTarget::leds() {
    std::string out;
    const std::optional<PassRecord> last = passes_.last_sampled();
    for (unsigned i = 0; i < kLedCount; ++i) {
        const auto d = board_.led_duty(i);
        char buf[96];
        const std::optional<std::uint16_t> cmp = passes_.last_compare(i);
        std::snprintf(buf, sizeof buf, "LED%u %-4s compare %3s  duty at the pin %s\n", i, kLeds[i].pin.name().c_str(),
                      cmp ? std::to_string(*cmp).c_str() : "-", percent(d.duty()).c_str());
        out += buf;
    }
    if (!last) out += "(no control pass yet: the firmware has not converted a sample)\n";
    return out;
}

}  // namespace lumidrift::sim::debug

namespace lumidrift::sim::debug {

namespace {

// Instructions an IT block holds at most, the IT instruction with them.
constexpr std::uint64_t kItBlockLength = 5;
// Instructions a `goto` runs at a time before it looks at the board time again.
constexpr std::uint64_t kGotoChunk = 1000;

bool keeps_running(DebugTarget::StopReason r) {
    return r == DebugTarget::StopReason::Budget || r == DebugTarget::StopReason::Step;
}

}  // namespace

// --- inputs and running forward -------------------------------------------------------------

void BoardDebugTarget::input(std::function<void()> apply) {
    const Position now = here();
    history_.forget_after(now.instructions, cursor_);
    end_ = now;
    cursor_ = history_.add_input(now.instructions, apply) + 1;
    apply();
}

void BoardDebugTarget::apply_due_inputs() {
    for (const History::Input* in; (in = history_.input(cursor_)) && in->at <= core_.instructions(); ++cursor_)
        in->apply();
}

void BoardDebugTarget::snapshot_if_due() {
    const Position now = here();
    if (now.instructions > end_.instructions) end_ = now;
    if (history_.due(now)) history_.add(now, board_.save_state(), cursor_);
}

DebugTarget::Stop BoardDebugTarget::forward(std::uint64_t n) {
    apply_due_inputs();
    std::uint64_t limit = n;
    if (const History::Input* next = history_.input(cursor_))
        limit = std::min(limit, std::max<std::uint64_t>(next->at - core_.instructions(), 1));
    Stop stop = core_.run(limit);
    if (n == 1 && stop.reason == StopReason::Budget) stop.reason = StopReason::Step;
    const std::uint64_t before = cursor_;
    apply_due_inputs();
    // Asleep where an input came the first time (a button press): it wakes the core again.
    if (stop.reason == StopReason::Sleeping && cursor_ != before) stop.reason = StopReason::Budget;
    snapshot_if_due();
    return stop;
}

void BoardDebugTarget::write_reg(Reg r, std::uint32_t v) {
    input([this, r, v] { core_.write_reg(r, v); });
}

bool BoardDebugTarget::write_memory(std::uint32_t a, std::span<const std::uint8_t> in) {
    // Memory that does not answer refuses the write, which is then no input.
    std::vector<std::uint8_t> was(in.size());
    if (!core_.read_memory(a, was)) return false;
    input([this, a, bytes = std::vector<std::uint8_t>(in.begin(), in.end())] { core_.write_memory(a, bytes); });
    return true;
}

void BoardDebugTarget::reset() {
    before_reset_ = {core_.now(), summary(core_.diagnostics())};
    board_.reset();
    // Time starts again at 0: the history before the reset is another run.
    history_.clear();
    cursor_ = 0;
    end_ = here();
    snapshot_if_due();
}

// --- breakpoints and watchpoints --------------------------------------------------------------

bool BoardDebugTarget::add_breakpoint(std::uint32_t a) {
    if (!core_.add_breakpoint(a)) return false;
    breakpoints_.insert(a);
    return true;
}

bool BoardDebugTarget::remove_breakpoint(std::uint32_t a) {
    breakpoints_.erase(a);
    return core_.remove_breakpoint(a);
}

bool BoardDebugTarget::add_watchpoint(std::uint32_t a, std::uint32_t len, WatchKind k) {
    if (!core_.add_watchpoint(a, len, k)) return false;
    watches_.push_back({a, len, k});
    return true;
}

bool BoardDebugTarget::remove_watchpoint(std::uint32_t a, std::uint32_t len, WatchKind k) {
    std::erase(watches_, Watch{a, len, k});
    return core_.remove_watchpoint(a, len, k);
}

void BoardDebugTarget::arm_core(bool on) {
    for (std::uint32_t a : breakpoints_) on ? core_.add_breakpoint(a) : core_.remove_breakpoint(a);
    for (const Watch& w : watches_)
        on ? core_.add_watchpoint(w.addr, w.len, w.kind) : core_.remove_watchpoint(w.addr, w.len, w.kind);
}

// --- going back ---------------------------------------------------------------------------------

void BoardDebugTarget::restore(const History::Snapshot& s) {
    board_.restore_state(history_.state_of(s));
    cursor_ = s.next_input;
    apply_due_inputs();
}

bool BoardDebugTarget::replay_to(std::uint64_t target) {
    while (core_.instructions() < target) {
        std::uint64_t limit = target - core_.instructions();
        if (const History::Input* next = history_.input(cursor_); next && next->at > core_.instructions())
            limit = std::min(limit, next->at - core_.instructions());
        const Stop stop = core_.run(limit);
        const std::uint64_t before = cursor_;
        apply_due_inputs();
        if (!keeps_running(stop.reason) && stop.reason != StopReason::Breakpoint &&
            stop.reason != StopReason::Watchpoint && cursor_ == before)
            break;
    }
    return core_.instructions() == target;
}

std::uint64_t BoardDebugTarget::boundary_before(std::uint64_t instructions) {
    const History::Snapshot& s = history_.at_or_before(instructions - 1);
    // A run whose budget ends inside an IT block goes on to its end: try the few positions before.
    for (std::uint64_t back = 1; back <= kItBlockLength && back <= instructions - s.at.instructions; ++back) {
        restore(s);
        if (replay_to(instructions - back)) return instructions - back;
    }
    restore(s);
    std::uint64_t previous = s.at.instructions;
    while (core_.instructions() < instructions) {
        previous = core_.instructions();
        const Stop stop = core_.run(1);
        apply_due_inputs();
        if (!keeps_running(stop.reason)) break;
    }
    restore(s);
    replay_to(previous);
    return previous;
}

bool BoardDebugTarget::go_to(std::uint64_t instructions) {
    if (history_.empty() || instructions < history_.oldest().at.instructions) return false;
    arm_core(false);
    restore(history_.at_or_before(instructions));
    if (!replay_to(instructions) && core_.instructions() > instructions) boundary_before(instructions + 1);
    arm_core(true);
    return true;
}

DebugTarget::Stop BoardDebugTarget::reverse_step() {
    const std::uint64_t now = core_.instructions();
    if (history_.empty() || now <= history_.oldest().at.instructions) return {StopReason::HistoryStart};
    arm_core(false);
    boundary_before(now);
    arm_core(true);
    return {StopReason::Step, core_.read_reg(Reg::PC)};
}

std::optional<BoardDebugTarget::Hit> BoardDebugTarget::last_hit(std::uint64_t to) {
    // Segment by segment back from `to`: each re-executed from its snapshot with the debugger's
    // breakpoints and watchpoints on, the last hit before `to` kept.
    std::uint64_t end = to;
    while (!history_.empty()) {
        const History::Snapshot& s = history_.at_or_before(end == 0 ? 0 : end - 1);
        const std::uint64_t start = s.at.instructions;
        restore(s);
        arm_core(true);
        std::optional<Hit> last;
        while (core_.instructions() < end) {
            std::uint64_t limit = end - core_.instructions();
            if (const History::Input* next = history_.input(cursor_); next && next->at > core_.instructions())
                limit = std::min(limit, next->at - core_.instructions());
            Stop stop = core_.run(limit);
            const std::uint64_t before = cursor_;
            apply_due_inputs();
            if (stop.reason == StopReason::Sleeping && cursor_ != before) continue;
            const std::uint64_t at = core_.instructions();
            if (stop.reason == StopReason::Breakpoint) {
                if (at < end) last = Hit{at, stop};
                if (at >= end) break;
                stop = core_.run(1);  // off the breakpoint
                apply_due_inputs();
                if (stop.reason == StopReason::Watchpoint && core_.instructions() <= end)
                    last = Hit{core_.instructions(), stop};
                if (!keeps_running(stop.reason) && stop.reason != StopReason::Watchpoint) break;
                continue;
            }
            if (stop.reason == StopReason::Watchpoint) {
                if (at <= end) last = Hit{at, stop};
                continue;
            }
            if (!keeps_running(stop.reason)) break;
        }
        arm_core(false);
        if (last) return last;
        if (start <= history_.oldest().at.instructions) return std::nullopt;
        end = start;
    }
    return std::nullopt;
}

DebugTarget::Stop BoardDebugTarget::reverse_run() {
    const std::uint64_t now = core_.instructions();
    if (history_.empty() || now <= history_.oldest().at.instructions) return {StopReason::HistoryStart};
    arm_core(false);
    const std::optional<Hit> hit = last_hit(now);
    const std::uint64_t target = hit ? hit->at : history_.oldest().at.instructions;
    restore(history_.at_or_before(target));
    replay_to(target);
    arm_core(true);
    if (!hit) return {StopReason::HistoryStart};
    Stop stop = hit->stop;
    if (stop.reason == StopReason::Breakpoint) stop.address = core_.read_reg(Reg::PC);
    return stop;
}

// --- monitor commands of the history ----------------------------------------------------------

std::string BoardDebugTarget::goto_time(std::string_view arg) {
    const auto t = parse_board_time(arg);
    if (!t) return "error: goto: " + t.error() + "\n";
    if (history_.empty() || *t < history_.oldest().at.time || *t > end_.time)
        return "error: goto: the history holds " + readable_time(history_.empty() ? 0 : history_.oldest().at.time) +
               " to " + readable_time(end_.time) + "; give a time inside it (or run forward to reach later ones)\n";
    arm_core(false);
    restore(history_.at_or_before_time(*t));
    // Chunks up to the time, then instruction by instruction from the boundary before it.
    std::uint64_t before = core_.instructions();
    while (core_.now() < *t && core_.instructions() < end_.instructions) {
        before = core_.instructions();
        if (!replay_to(std::min(before + kGotoChunk, end_.instructions))) break;
    }
    if (core_.now() > *t) {
        restore(history_.at_or_before(before));
        replay_to(before);
        while (core_.now() < *t && core_.instructions() < end_.instructions) {
            const Stop stop = core_.run(1);
            apply_due_inputs();
            if (!keeps_running(stop.reason)) break;
        }
    }
    arm_core(true);
    return "at " + readable_time(core_.now()) + " (instruction " + std::to_string(core_.instructions()) + "), pc " +
           hex32(core_.read_reg(Reg::PC)) + "\n";
}

std::string BoardDebugTarget::history_text() {
    if (history_.empty()) return "history: empty\n";
    const HistoryOptions& o = history_.options();
    char mb[64];
    std::snprintf(mb, sizeof mb, "%.1f MB of %.0f MB", static_cast<double>(history_.bytes()) / (1 << 20),
                  static_cast<double>(o.memory) / (1 << 20));
    return "history: " + readable_time(history_.oldest().at.time) + " (instruction " +
           std::to_string(history_.oldest().at.instructions) + ") to " + readable_time(end_.time) + " (instruction " +
           std::to_string(end_.instructions) + "), keeping the last " + readable_time(o.span) + "\n" + "  " +
           std::to_string(history_.snapshot_count()) + " snapshots, " + mb + "; " +
           std::to_string(history_.input_count()) + " inputs from outside\n" + "  now at " +
           readable_time(core_.now()) + " (instruction " + std::to_string(core_.instructions()) + ")\n";
}

std::string BoardDebugTarget::last_write(std::string_view arg) {
    std::optional<std::uint32_t> addr;
    if (arg.substr(0, 2) == "0x" || arg.substr(0, 2) == "0X") {
        const std::string text(arg.substr(2));
        char* end = nullptr;
        const unsigned long v = std::strtoul(text.c_str(), &end, 16);
        if (!text.empty() && end && *end == '\0' && v <= 0xFFFF'FFFFul) addr = static_cast<std::uint32_t>(v);
    } else if (!arg.empty()) {
        addr = core_.symbol(arg);
    }
    if (!addr) return "error: last-write: give an address such as 0x20000010 or a symbol of the image\n";
    const std::uint64_t now = core_.instructions();
    // The debugger's own watchpoints stand aside for one on the address alone.
    arm_core(false);
    const std::set<std::uint32_t> breakpoints = std::exchange(breakpoints_, {});
    const std::vector<Watch> watches = std::exchange(watches_, {{*addr, 1, WatchKind::Write}});
    const std::optional<Hit> hit = last_hit(now);
    std::string out;
    if (!hit) {
        out =
            "no store to " + hex32(*addr) + " in the history (from " + readable_time(history_.oldest().at.time) + ")\n";
    } else {
        const std::uint64_t store = boundary_before(hit->at);
        const std::uint32_t pc = core_.read_reg(Reg::PC);
        const auto function = core_.symbol_at(pc);
        out = "last write to " + hex32(*addr) + ": at " + readable_time(core_.now()) + " (instruction " +
              std::to_string(store) + "), pc " + hex32(pc) + (function ? " in " + *function : "") + "\n";
    }
    breakpoints_ = breakpoints;
    watches_ = watches;
    restore(history_.at_or_before(now));
    replay_to(now);
    arm_core(true);
    return out;
}

}  // namespace lumidrift::sim::debug
