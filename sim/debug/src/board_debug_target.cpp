#include "lumidrift/sim/debug/board_debug_target.hpp"

#include <cstdio>

#include "lumidrift/sim/board/serial_line.hpp"
#include "lumidrift/sim/core/monitor.hpp"
#include "lumidrift/sim/saturate.hpp"

namespace lumidrift::sim::debug {

namespace {

std::string percent(double v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%5.1f %%", v * 100.0);
    return buf;
}

}  // namespace

BoardDebugTarget::BoardDebugTarget(Board& board)
    : board_(board), core_(board.machine()), passes_(board, PassRecorder::Keep::Latest), console_(board) {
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
                      core_.pass_time_halted(*t);
                      return "the core stayed halted for " + readable_time(*t) + "; the board is at " +
                             readable_time(core_.now()) + "\n";
                  });
    commands_.add_listed("reset            reset the board");  // the debugger stub answers it
    add_core_monitor_commands(commands_, core_);
}

std::string BoardDebugTarget::monitor(std::string_view command) { return commands_.run(command); }

std::string BoardDebugTarget::knob(std::string_view arg) {
    if (!arg.empty()) {
        const auto v = parse_knob_value(arg);
        if (!v) return "error: " + v.error() + "\n";
        board_.set_knob(*v);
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
    board_.add_button_press({press, saturating_add(press, hold), 0});
    return "B1 pressed at " + readable_time(press) + ", released at " + readable_time(saturating_add(press, hold)) +
           "\n";
}

std::string BoardDebugTarget::serial(std::string_view arg) {
    auto text = unescape_serial_text(arg);
    if (!text) return "error: serial: " + text.error() + "\n";
    if (text->empty()) return "error: serial: give the text to send, e.g. 'monitor serial hello\\r'\n";
    const Picoseconds at = saturating_add(core_.now(), kPsPerUs);  // `now` itself is past for the scheduler
    board_.send_serial_text(*text, at);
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
