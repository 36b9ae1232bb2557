#include "waveform_log.hpp"

#include <algorithm>
#include <sstream>

#include "lumidrift/sim/board/stimulus.hpp"
#include "lumidrift/sim/time_text.hpp"

namespace lumidrift::sim::web {

namespace {

unsigned port_index(char port) { return static_cast<unsigned>(port - 'A') & 3u; }

}  // namespace

void WaveformLog::push(const Entry& e) {
    entries_.push_back(e);
    edges_ += e.edges;
    forget_old();
}

Picoseconds WaveformLog::last_edge(const Entry& e) const {
    if (!e.wave) return e.from;
    // The wave's last change before the stretch's end (board time, then session time).
    const PeriodicWave& w = *e.wave;
    const Picoseconds t = e.until - e.offset - 1;
    const Picoseconds p = w.phase(t);
    return e.offset + (p < w.high ? t - p : t - (p - w.high));
}

void WaveformLog::forget_old() {
    while (entries_.size() > 1) {
        const Entry& front = entries_.front();
        // The entries that start after the front's last edge; the ones before overlap it in time.
        const Picoseconds after = front.wave ? front.until : front.from + 1;
        std::uint64_t overlapping = 0;
        for (std::size_t j = 1; j < entries_.size() && entries_[j].from < after; ++j) overlapping += entries_[j].edges;
        if (edges_ - front.edges - overlapping < max_edges_) return;
        start_level_[port_index(front.port)][front.pin & 15u] = front.level;
        if (front.edges) {
            start_ = std::max(start_, last_edge(front));
            trimmed_ = true;
        }
        edges_ -= front.edges;
        entries_.pop_front();
    }
}

void WaveformLog::knob(Picoseconds at, std::uint16_t sample) {
    knob_.emplace_back(at, sample);
    if (knob_.size() <= max_knob_) return;
    // The stretch opens at the oldest setting: the pins' changes up to then go with it.
    const Picoseconds t = knob_.front().first;
    for (; !knob_.empty() && knob_.front().first <= t; knob_.pop_front()) start_knob_ = knob_.front().second;
    start_ = std::max(start_, t);
    trimmed_ = true;
}

std::string WaveformLog::vcd(Picoseconds end, const std::vector<VcdPin>& pins) const {
    // Every kept change in the order the pins made them.
    std::vector<PinEdge> edges;
    edges.reserve(edges_);
    EdgeMerge merge;
    const auto keep = [&edges](const PinEdge& e) {
        edges.push_back(e);
        return true;
    };
    for (const Entry& e : entries_) {
        if (e.wave) {
            merge.drain_before(e.from, 0, keep);  // the stretches of earlier spans, all before this one
            merge.stretch(e.offset, e.from - e.offset, e.until - e.offset, {e.port, e.pin}, *e.wave);
            continue;
        }
        merge.drain_before(e.from, EdgeMerge::key(e.port, e.pin), keep);
        edges.push_back({e.from, e.port, e.pin, e.level});
    }
    merge.drain(keep);

    // The latest `max_edges` changes after what was dropped, whole at each time: the stretch
    // opens at the time of the latest change left out.
    std::optional<Picoseconds> open;
    if (trimmed_) open = start_;
    auto first = edges.begin();
    if (open)
        first = std::upper_bound(edges.begin(), edges.end(), *open,
                                 [](Picoseconds t, const PinEdge& e) { return t < e.time; });
    if (const auto kept = static_cast<std::size_t>(edges.end() - first); kept > max_edges_) {
        open = (first + static_cast<std::ptrdiff_t>(kept - max_edges_ - 1))->time;
        first = std::upper_bound(first, edges.end(), *open, [](Picoseconds t, const PinEdge& e) { return t < e.time; });
    }
    std::array<std::array<bool, 16>, 4> level = start_level_;
    for (auto it = edges.begin(); it != first; ++it) level[port_index(it->port)][it->pin & 15u] = it->level;
    std::uint16_t knob_at_open = start_knob_;
    std::size_t k = 0;
    if (open)
        for (; k < knob_.size() && knob_[k].first <= *open; ++k) knob_at_open = knob_[k].second;

    const Picoseconds from = open.value_or(0);
    BoardVcd::Opening opening;
    opening.time = from;
    opening.level = level;
    opening.knob_volts = sample_to_volts(knob_at_open);
    opening.comment =
        "from " + format_time(from) + " to " + format_time(end) + " of board time since the page server started";
    if (open)
        opening.comment +=
            " (the download keeps the latest " + std::to_string(max_edges_) + " pin changes; earlier ones are gone)";
    std::ostringstream out;
    BoardVcd v(out, pins, board_pin_name, opening);
    for (auto it = first; it != edges.end(); ++it) {
        for (; k < knob_.size() && knob_[k].first <= it->time; ++k)
            v.knob(knob_[k].first, sample_to_volts(knob_[k].second));
        v.pin(it->time, it->port, it->pin, it->level);
    }
    for (; k < knob_.size(); ++k) v.knob(knob_[k].first, sample_to_volts(knob_[k].second));
    v.finish(end);
    return out.str();
}

}  // namespace lumidrift::sim::web
