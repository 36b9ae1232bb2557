#include "waveform_log.hpp"

#include <sstream>

#include "lumidrift/sim/board/stimulus.hpp"
#include "lumidrift/sim/time_text.hpp"

namespace lumidrift::sim::web {

void WaveformLog::knob(Picoseconds at, std::uint16_t sample) {
    knob_.emplace_back(at, sample);
    if (knob_.size() > max_knob_) trim(knob_.front().first);
}

std::string WaveformLog::vcd(Picoseconds end, const std::vector<VcdPin>& pins) const {
    BoardVcd::Opening opening;
    opening.time = start_;
    opening.level = start_level_;
    opening.knob_volts = sample_to_volts(start_knob_);
    opening.comment =
        "from " + format_time(start_) + " to " + format_time(end) + " of board time since the page server started";
    if (trimmed_)
        opening.comment +=
            " (the download keeps the latest " + std::to_string(max_edges_) + " pin changes; earlier ones are gone)";
    std::ostringstream out;
    BoardVcd v(out, pins, board_pin_name, opening);
    std::size_t k = 0;
    for (const Edge& e : edges_) {
        for (; k < knob_.size() && knob_[k].first <= e.time; ++k)
            v.knob(knob_[k].first, sample_to_volts(knob_[k].second));
        v.pin(e.time, e.port, e.pin, e.level);
    }
    for (; k < knob_.size(); ++k) v.knob(knob_[k].first, sample_to_volts(knob_[k].second));
    v.finish(end);
    return out.str();
}

}  // namespace lumidrift::sim::web
