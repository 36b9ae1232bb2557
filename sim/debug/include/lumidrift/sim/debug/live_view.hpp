#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lumidrift/sim/board/wiring.hpp"
#include "lumidrift/sim/time.hpp"

// The board in the terminal: the LEDs as shaded blocks with their duty values, the knob and
// the board time, redrawn in place on a terminal and as plain lines into a pipe or file.
namespace lumidrift::sim::debug {

struct LiveFrame {
    Picoseconds time = 0;                         // board time
    std::uint16_t knob = 0;                       // ADC sample 0..4095
    std::array<std::uint16_t, kLedCount> duty{};  // compare values in LED order, duty = value / 256
};

inline constexpr unsigned kLiveColumns = 80;
inline constexpr unsigned kLiveFrameLines = 2 + kLedCount;  // title, knob, the LEDs

// The frame as kLiveFrameLines lines of at most 80 columns, without line ends or escapes.
std::vector<std::string> render_frame_lines(const LiveFrame& frame);
// One line for logs: "t=0.123456s knob=2048 led0=127 led1=70 led2=60 led3=70 led4=128".
std::string render_frame_plain(const LiveFrame& frame);
// The frame for a terminal: drawn below the cursor the first time, over the previous frame after.
std::string render_frame_ansi(const LiveFrame& frame, bool first);

// What a run showed, for the closing screen.
struct LiveSummary {
    std::uint64_t frames = 0;
    std::string counted = "frames";  // what `frames` counts, as the summary names it
    Picoseconds first_time = 0, last_time = 0;
    std::uint16_t knob_min = 0, knob_max = 0;
    std::array<std::uint16_t, kLedCount> duty_min{}, duty_max{};
    std::array<double, kLedCount> duty_mean{};
    std::uint64_t pairs_ok = 0;          // frames with LED0 + LED4 = 255 and LED1 + LED3 = 140
    std::optional<double> wall_seconds;  // when the caller measured it
};

class LiveStats {
public:
    void add(const LiveFrame& f);
    LiveSummary summary() const;

private:
    LiveSummary s_{};
    std::array<double, kLedCount> sum_{};
};

// At most 24 lines of at most 80 columns, each ending in a newline.
std::string render_summary(const LiveSummary& summary);

// Writes frames to a stream: in place when `ansi` (a terminal), else a plain line for each frame
// whose knob or duties differ from the last one written.
class LiveView {
public:
    LiveView(std::ostream& out, bool ansi) : out_(out), ansi_(ansi) {}
    void show(const LiveFrame& frame);
    // Leaves the last frame on screen and prints the summary below it.
    void finish(std::optional<double> wall_seconds = std::nullopt);
    // The same, with a summary the caller made (e.g. over every control pass, not only the frames).
    void finish(const LiveSummary& summary);
    const LiveStats& stats() const { return stats_; }

private:
    std::ostream& out_;
    bool ansi_;
    bool drawn_ = false;
    std::optional<LiveFrame> last_plain_;
    LiveStats stats_;
};

// True when standard output is a terminal that takes cursor movement (not "dumb").
bool stdout_is_terminal();

}  // namespace lumidrift::sim::debug
