#include "lumidrift/sim/debug/live_view.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumidrift::sim::debug {

namespace {

constexpr const char* kShades[5] = {" ", "\u2591", "\u2592", "\u2593", "\u2588"};  // " ░▒▓█"
constexpr const char* kLeftEdge = "\u2595";                                        // ▕
constexpr const char* kRightEdge = "\u258F";                                       // ▏
constexpr unsigned kBarCells = 40;

// `cells` wide: full blocks for the whole part, a shade for the last quarter steps.
std::string bar(unsigned value, unsigned full, unsigned cells) {
    // Counts in quarter cells: 100 of 256 over 40 cells gives 100 * 160 / 256 = 62 quarters, drawn
    // as 15 full blocks and one half shade. The cap keeps values above `full` inside the bar;
    // `full` must not be zero.
    const std::uint64_t quarters = std::min<std::uint64_t>(std::uint64_t{value} * cells * 4 / full, cells * 4ull);
    std::string s = kLeftEdge;
    for (unsigned c = 0; c < cells; ++c) {
        const std::uint64_t here = quarters > c * 4ull ? std::min<std::uint64_t>(quarters - c * 4ull, 4) : 0;
        s += kShades[here];
    }
    return s + kRightEdge;
}

std::string lamp(unsigned duty) {
    // Rounds up so that a small non-zero duty still lights the lamp: 0 gives level 0, 1 to 64 give
    // level 1, 65 gives level 2, and 193 or more gives level 4.
    const unsigned level = std::min(4u, (duty + 63) / 64);
    std::string s = kLeftEdge;
    for (int i = 0; i < 4; ++i) s += kShades[level];
    return s + kRightEdge;
}

template <class... Args>
std::string format(const char* fmt, Args... args) {
    // snprintf cuts the text at 255 characters. The arguments pass through C varargs, so strings
    // must come in as char pointers.
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

double seconds(Picoseconds t) { return static_cast<double>(t) / static_cast<double>(kPsPerS); }

}  // namespace

std::vector<std::string> render_frame_lines(const LiveFrame& f) {
    std::vector<std::string> lines;
    // Time on the right edge, one column short of 80 so no terminal wraps the line.
    const std::string title = " lumidrift on a simulated STM32F103RB";
    const std::string clock = format("board time %11.6f s", seconds(f.time));
    const std::size_t gap =
        kLiveColumns - 1 > title.size() + clock.size() ? kLiveColumns - 1 - title.size() - clock.size() : 1;
    lines.push_back(title + std::string(gap, ' ') + clock);
    const unsigned knob = std::min<unsigned>(f.knob, 4095);
    lines.push_back(format(" knob %4u / 4095  ", f.knob) + bar(knob, 4095, kBarCells) +
                    format(" %5.1f %%", knob * 100.0 / 4095.0));
    for (unsigned led = 0; led < kLedCount; ++led) {
        const unsigned d = std::min<unsigned>(f.duty[led], 256);
        lines.push_back(format(" LED%u %-5s  ", led, kLeds[led].pin.name().c_str()) + lamp(d) + " " +
                        bar(d, 256, kBarCells) + format("  %3u  %5.1f %%", f.duty[led], d * 100.0 / 256.0));
    }
    return lines;
}

std::string render_frame_plain(const LiveFrame& f) {
    std::string s = format("t=%.6fs knob=%u", seconds(f.time), f.knob);
    for (std::size_t i = 0; i < kLedCount; ++i)
        s += " " + std::string(kLeds[i].label) + "=" + std::to_string(f.duty[i]);
    return s;
}

std::string render_frame_ansi(const LiveFrame& frame, bool first) {
    // Later frames move the cursor up over the previous block, so kLiveFrameLines must equal the
    // seven lines that render_frame_lines returns.
    std::string s = first ? "\x1b[?25l" : format("\x1b[%uA", kLiveFrameLines);
    for (const auto& line : render_frame_lines(frame)) s += "\r\x1b[2K" + line + "\n";
    return s;
}

void LiveStats::add(const LiveFrame& f) {
    if (s_.frames == 0) {
        s_.first_time = f.time;
        s_.knob_min = s_.knob_max = f.knob;
        s_.duty_min = s_.duty_max = f.duty;
    }
    ++s_.frames;
    s_.last_time = f.time;
    s_.knob_min = std::min(s_.knob_min, f.knob);
    s_.knob_max = std::max(s_.knob_max, f.knob);
    for (std::size_t i = 0; i < kLedCount; ++i) {
        s_.duty_min[i] = std::min(s_.duty_min[i], f.duty[i]);
        s_.duty_max[i] = std::max(s_.duty_max[i], f.duty[i]);
        sum_[i] += f.duty[i];
    }
    if (f.duty[0] + f.duty[4] == 255 && f.duty[1] + f.duty[3] == 140) ++s_.pairs_ok;
}

LiveSummary LiveStats::summary() const {
    LiveSummary s = s_;
    for (std::size_t i = 0; i < kLedCount; ++i)
        s.duty_mean[i] = s.frames ? sum_[i] / static_cast<double>(s.frames) : 0.0;
    return s;
}

std::string render_summary(const LiveSummary& s) {
    std::string out;
    auto line = [&](const std::string& l) { out += l + "\n"; };
    line(" Summary");
    line(" " + std::string(77, '-'));
    const double span = seconds(s.last_time - s.first_time);
    line(format("  board time          %.6f s to %.6f s (%.3f s)", seconds(s.first_time), seconds(s.last_time), span));
    if (s.wall_seconds) {
        const double w = *s.wall_seconds;
        line(w > 0 ? format("  wall time           %.3f s (%.1f x real time)", w, span / w)
                   : format("  wall time           %.3f s", w));
    }
    char label[32];
    std::snprintf(label, sizeof label, "%-20s", s.counted.c_str());
    line("  " + std::string(label) + format("%llu", static_cast<unsigned long long>(s.frames)));
    if (s.frames == 0) {
        line("  nothing was shown: the firmware wrote no brightness values");
        return out;
    }
    line(format("  knob                %u .. %u of 0 .. 4095", s.knob_min, s.knob_max));
    line("");
    line("  LED   pin    min    max   mean   duty range");
    for (unsigned i = 0; i < kLedCount; ++i)
        line(format("  LED%u  %-5s %4u   %4u  %5.1f   %5.1f %% .. %5.1f %%", i, kLeds[i].pin.name().c_str(),
                    s.duty_min[i], s.duty_max[i], s.duty_mean[i], s.duty_min[i] * 100.0 / 256.0,
                    s.duty_max[i] * 100.0 / 256.0));
    line("");
    line(format("  LED0 + LED4 = 255 and LED1 + LED3 = 140 in %llu of %llu %s%s",
                static_cast<unsigned long long>(s.pairs_ok), static_cast<unsigned long long>(s.frames),
                s.counted.c_str(), s.pairs_ok == s.frames ? "" : "  <-- CHECK"));
    return out;
}

void LiveView::show(const LiveFrame& frame) {
    stats_.add(frame);
    if (ansi_) {
        out_ << render_frame_ansi(frame, !drawn_);
        drawn_ = true;
        out_.flush();
        return;
    }
    // A change in time alone prints nothing. The statistics were updated above, so skipped frames
    // still count there.
    if (last_plain_ && last_plain_->knob == frame.knob && last_plain_->duty == frame.duty) return;
    last_plain_ = frame;
    out_ << render_frame_plain(frame) << "\n";
}

void LiveView::finish(std::optional<double> wall_seconds) {
    LiveSummary s = stats_.summary();
    s.wall_seconds = wall_seconds;
    finish(s);
}

void LiveView::finish(const LiveSummary& summary) {
    // The cursor was hidden by the first ANSI frame, so there is nothing to restore if none was
    // drawn.
    if (ansi_ && drawn_) out_ << "\x1b[?25h";
    out_ << "\n" << render_summary(summary);
    out_.flush();
}

bool stdout_is_terminal() {
    if (!::isatty(STDOUT_FILENO)) return false;
    const char* term = std::getenv("TERM");
    return term && *term && std::strcmp(term, "dumb") != 0;
}

}  // namespace lumidrift::sim::debug
