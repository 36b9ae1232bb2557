#include "feed.hpp"

#include <algorithm>
#include <stdexcept>

#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim::web {

namespace {

using nlohmann::json;

constexpr std::size_t kPassHistory = 200;  // passes a new page gets in its hello
constexpr std::size_t kDiagnosticsPerFrame = 100;
constexpr std::size_t kConsoleBytesPerFrame = 4096;  // per channel; the rest goes in the next frames
constexpr std::size_t kConsoleHistory = 16 * 1024;   // per channel, for the hello of a page opened later

json pass_json(const PassRecord& p) {
    json row = json::array({ns(p.time)});
    row.push_back(p.sample ? json(*p.sample) : json(nullptr));
    for (const auto& v : p.led) row.push_back(v ? json(*v) : json(nullptr));
    return row;
}

std::vector<BoardPin> strip_pins_of(const BoardSession::Options& o) {
    if (!o.pins) return {kDefaultStripPins.begin(), kDefaultStripPins.end()};
    if (o.pins->empty() || o.pins->size() > kMaxStripPins)
        throw std::invalid_argument("the strip shows 1 to " + std::to_string(kMaxStripPins) + " pins");
    for (const BoardPin& p : *o.pins)
        if (p.port < 'A' || p.port > 'D' || p.pin > 15)
            throw std::invalid_argument("the strip cannot show " + p.name() + ": the ports are A-D, pins 0-15");
    return *o.pins;
}

}  // namespace

BoardFeed::BoardFeed(Board& board, const BoardSession::Options& options)
    : board_(board),
      recorder_(board, PassRecorder::Keep::Latest),
      console_(board),
      frames_(strip_pins_of(options), options.frame_edges),
      waveform_(options.vcd_edges, options.vcd_knob_changes),
      custom_pins_(options.pins.has_value()) {}

void BoardFeed::pin_changed(Picoseconds t, BoardPin p, bool level) {
    const Picoseconds at = origin_ + t;
    waveform_.pin(at, p, level);
    frames_.pin_changed(at, p, level, watched_->load(std::memory_order_relaxed));
}

void BoardFeed::attach(const std::atomic<bool>& watched, std::function<void()> on_reset) {
    watched_ = &watched;
    // Spans, not edges: a PWM pin's stretches are kept as waves, their edges made only where a
    // page's strip or a download asks for them.
    attached_.push_back(board_.pin_stream().on_pin_span([this](const PinSpan& s) {
        const BoardPin p{s.port, s.pin};
        if (!s.wave) return pin_changed(s.from, p, s.level);
        waveform_.stretch(origin_, s.from, s.until, p, *s.wave, s.level);
        frames_.pin_stretch(origin_, s.from, s.until, p, *s.wave, s.level, watched_->load(std::memory_order_relaxed));
    }));
    attached_.push_back(board_.on_knob_change(
        [this](Picoseconds t, std::uint16_t sample, double) { waveform_.knob(origin_ + t, sample); }));
    attached_.push_back(recorder_.on_complete([this](const PassRecord& p) {
        PassRecord q = p;
        q.time += origin_;
        new_passes_.push_back(q);
        pass_history_.push_back(q);
        if (pass_history_.size() > kPassHistory) pass_history_.pop_front();
    }));
    waveform_.open_knob(board_.knob_at(board_.machine().now()));
    time_base_ = board_.time_before_reset();
    attached_.push_back(board_.on_reset([this, on_reset = std::move(on_reset)] {
        on_reset();
        // A power-on reset sets the board's clock back to 0; the session's goes on.
        origin_ = board_.time_before_reset() - time_base_;
        // The stream starts its pins again from low: take the levels the reset left.
        for (const BoardPin& p : frames_.strip())
            if (const bool l = board_.pin(p); l != frames_.level(p)) pin_changed(0, p, l);
        for (const BoardPin& p : kLedPins)
            if (const bool l = board_.pin(p); l != frames_.level(p)) pin_changed(0, p, l);
    }));
    open_frame();  // the levels as the stream starts
}

Picoseconds BoardFeed::settle() {
    board_.flush();
    return now();
}

void BoardFeed::open_frame() { frames_.open(settle()); }

json BoardFeed::diagnostics_json() {
    json out = json::array();
    const auto& entries = board_.machine().diagnostics().entries();
    if (diagnostics_sent_ > entries.size()) diagnostics_sent_ = 0;  // cleared by a reset
    for (; diagnostics_sent_ < entries.size() && out.size() < kDiagnosticsPerFrame; ++diagnostics_sent_) {
        const Diagnostic& d = entries[diagnostics_sent_];
        // The diagnostics stream's own record, with the time on the page's clock.
        json j = json::parse(to_json(d), nullptr, false);
        if (!j.is_object()) j = {{"kind", json_name(d.kind)}, {"message", d.message}, {"block", d.block}};
        j["t"] = ns(origin_ + d.time);
        out.push_back(std::move(j));
    }
    return out;
}

// The text printed since the last frame, and how much of it was lost where the firmware printed
// faster than frames take it.
ConsoleText BoardFeed::console_text() {
    ConsoleText out;
    for (auto& p : console_.take_each(kConsoleBytesPerFrame)) {
        auto h = std::find_if(console_history_.begin(), console_history_.end(),
                              [&](const auto& c) { return c.first == p.channel; });
        if (h == console_history_.end()) h = console_history_.insert(console_history_.end(), {p.channel, {}});
        h->second += p.text;
        if (h->second.size() > kConsoleHistory) h->second.erase(0, h->second.size() - kConsoleHistory);
        out.channels.push_back({std::move(p.channel), std::move(p.text), p.dropped});
    }
    return out;
}

Frame BoardFeed::close_frame(Picoseconds to, const json& state) {
    json passes = json::array();
    for (const auto& p : new_passes_) passes.push_back(pass_json(p));
    new_passes_.clear();
    json rest = {{"state", state}, {"diag", diagnostics_json()}, {"passes", std::move(passes)}};
    return frames_.close(to, rest, console_text());
}

std::string BoardFeed::hello(const json& state) const {
    json blocks = json::array();
    for (Peripheral* p : board_.machine().blocks()) blocks.push_back(p->name());
    json passes = json::array();
    for (const auto& p : pass_history_) passes.push_back(pass_json(p));
    json faults = json::array();
    for (Fault f : {Fault::PllNeverLocks, Fault::AdcNeverEnds, Fault::AdcNeverPowersUp})
        faults.push_back(injected_fault_name(f));
    json console_text = json::object();
    for (const auto& [channel, text] : console_history_) console_text[channel] = text;
    // The strip's pins by the board's names and by their port pins; frames list their levels
    // and edges in this order. The LEDs' pins go apart: the strip need not show them.
    json names = json::array(), labels = json::array(), leds = json::array();
    for (const BoardPin& p : frames_.strip()) {
        names.push_back(board_pin_name(p.port, p.pin));
        labels.push_back(p.name());
    }
    for (const BoardPin& p : kLedPins) leds.push_back(p.name());
    return dump({{"ev", "hello"},
                 {"pins", names},
                 {"pin_labels", labels},
                 {"led_pins", leds},
                 {"blocks", blocks},
                 {"fault_names", faults},
                 {"knob_max", kKnobMax},
                 {"duty", frames_.duty()},
                 {"passes", passes},
                 {"console", console_text},
                 {"state", state}});
}

std::string BoardFeed::vcd() {
    const Picoseconds end = settle();
    std::vector<VcdPin> pins = default_vcd_pins();
    if (custom_pins_) {
        pins.clear();
        for (const BoardPin& p : frames_.strip()) pins.push_back({p.port, p.pin});
    }
    return waveform_.vcd(end, pins);
}

}  // namespace lumidrift::sim::web
