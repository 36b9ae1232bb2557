#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "edge_merge.hpp"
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
        push({at, at, 0, p.port, static_cast<std::uint8_t>(p.pin), level, std::nullopt, 1});
    }
    // A stretch over which the pin repeats `wave` (board times, heard at `offset` + them), kept
    // as it is: its edges are made only for a download.
    void stretch(Picoseconds offset, Picoseconds from, Picoseconds until, BoardPin p, const PeriodicWave& wave,
                 bool level_at_end) {
        push({offset + from, offset + until, offset, p.port, static_cast<std::uint8_t>(p.pin), level_at_end, wave,
              wave_edges_between(wave, from, until)});
    }
    void knob(Picoseconds at, std::uint16_t sample);

    // The VCD of the kept stretch up to `end`, of `pins`.
    std::string vcd(Picoseconds end, const std::vector<VcdPin>& pins) const;

private:
    struct Entry {
        Picoseconds from, until;  // session times; equal for a change
        Picoseconds offset;       // of a stretch: session time of its wave's board time 0
        char port;
        std::uint8_t pin;
        bool level;  // after the change, or at the stretch's end
        std::optional<PeriodicWave> wave;
        std::uint64_t edges;
    };
    void push(const Entry& e);
    // Drops the oldest entries whose edges no download can hold any more: the latest `max_edges`
    // changes all come after them.
    void forget_old();
    Picoseconds last_edge(const Entry& e) const;

    std::size_t max_edges_;
    std::size_t max_knob_;
    std::deque<Entry> entries_;
    std::uint64_t edges_ = 0;  // in entries_
    std::deque<std::pair<Picoseconds, std::uint16_t>> knob_;
    Picoseconds start_ = 0;  // the latest change or knob setting dropped
    bool trimmed_ = false;
    std::array<std::array<bool, 16>, 4> start_level_{};  // as the dropped entries left the pins
    std::uint16_t start_knob_ = 0;
};

}  // namespace lumidrift::sim::web
