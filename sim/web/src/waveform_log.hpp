#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "lumidrift/sim/board/wiring.hpp"
#include "lumidrift/sim/time.hpp"
#include "lumidrift/sim/vcd.hpp"

// The page's waveform download: the latest pin changes and knob settings, and what the pins and
// the knob were where the kept stretch opens. Times are the session's, which go on across resets.
namespace lumidrift::sim::web {

class WaveformLog {
public:
    // Keeps at most `max_edges` pin changes and `max_knob` knob settings; beyond either the
    // stretch opens later.
    WaveformLog(std::size_t max_edges, std::size_t max_knob) : max_edges_(max_edges), max_knob_(max_knob) {}

    // The knob where the log opens, before any setting is logged.
    void open_knob(std::uint16_t sample) { start_knob_ = sample; }
    void pin(Picoseconds at, BoardPin p, bool level) {
        edges_.push_back({at, p.port, static_cast<std::uint8_t>(p.pin), level});
        if (edges_.size() > max_edges_) trim(edges_.front().time);
    }
    void knob(Picoseconds at, std::uint16_t sample);

    // The VCD of the kept stretch up to `end`, of `pins`.
    std::string vcd(Picoseconds end, const std::vector<VcdPin>& pins) const;

private:
    struct Edge {
        Picoseconds time;
        char port;
        std::uint8_t pin;
        bool level;
    };
    // Moves the start of the kept stretch to `t`: what changed up to then becomes its opening
    // levels. Once the log is full every pin change comes here.
    void trim(Picoseconds t) {
        for (; !edges_.empty() && edges_.front().time <= t; edges_.pop_front()) {
            const Edge& e = edges_.front();
            start_level_[static_cast<unsigned>(e.port - 'A') & 3u][e.pin & 15u] = e.level;
        }
        for (; !knob_.empty() && knob_.front().first <= t; knob_.pop_front()) start_knob_ = knob_.front().second;
        start_ = t;
        trimmed_ = true;
    }

    std::size_t max_edges_;
    std::size_t max_knob_;
    std::deque<Edge> edges_;
    std::deque<std::pair<Picoseconds, std::uint16_t>> knob_;
    Picoseconds start_ = 0;
    bool trimmed_ = false;
    std::array<std::array<bool, 16>, 4> start_level_{};
    std::uint16_t start_knob_ = 0;
};

}  // namespace lumidrift::sim::web
