#include "frame.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

namespace lumidrift::sim::web {

using nlohmann::json;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

constexpr bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }
constexpr std::size_t kLongestSequence = 4;

}  // namespace

void ConsoleText::append(const ConsoleText& later, std::size_t bound) {
    for (const Channel& l : later.channels) {
        auto it = std::find_if(channels.begin(), channels.end(), [&](const Channel& c) { return c.name == l.name; });
        if (it == channels.end()) it = channels.insert(channels.end(), {l.name, {}, 0});
        it->dropped += l.dropped;
        it->text += l.text;
        if (it->text.size() <= bound) continue;
        // Cut before the first character that starts within the bound's reach.
        std::size_t cut = it->text.size() - bound;
        for (std::size_t n = 0; n < kLongestSequence && cut < it->text.size() && is_continuation(it->text[cut]); ++n)
            ++cut;
        it->text.erase(0, cut);
        it->dropped += cut;
    }
}

std::string ConsoleText::members() const {
    json text = json::object(), dropped = json::object();
    for (const Channel& c : channels) {
        if (!c.text.empty()) text[c.name] = c.text;
        if (c.dropped) dropped[c.name] = c.dropped;
    }
    return "\"console\":" + dump(text) + ",\"console_dropped\":" + dump(dropped);
}

Message Frame::with_earlier(const ConsoleText& earlier) const {
    ConsoleText all = earlier;
    all.append(console, std::numeric_limits<std::size_t>::max());
    std::string s = text->substr(0, console_at);
    s += all.members();
    s += '}';
    return std::make_shared<const std::string>(std::move(s));
}

FrameBuilder::FrameBuilder(std::vector<BoardPin> strip, std::size_t max_edges)
    : strip_(std::move(strip)), max_edges_(max_edges) {
    static_assert(kNone > 64, "a strip index fits its table");
    for (auto& port : strip_of_) port.fill(kNone);
    for (auto& port : led_of_) port.fill(kNone);
    for (unsigned i = 0; i < strip_.size(); ++i) {
        std::uint8_t& slot = strip_slot(strip_[i]);
        if (slot != kNone) throw std::invalid_argument("the strip shows " + strip_[i].name() + " twice");
        slot = static_cast<std::uint8_t>(i);
    }
    for (unsigned i = 0; i < kLedPins.size(); ++i)
        led_of_[port_index(kLedPins[i].port)][kLedPins[i].pin & 15u] = static_cast<std::uint8_t>(i);
    level_at_from_.assign(strip_.size(), false);
    level_.assign(strip_.size(), false);
    edges_.assign(strip_.size(), {});
}

std::optional<bool> FrameBuilder::level(BoardPin p) const {
    if (const unsigned i = strip_index(p); i != kNone) return level_[i];
    if (const unsigned k = led_index(p); k != kNone) return led_level_[k];
    return std::nullopt;
}

void FrameBuilder::led_changed(unsigned k, Picoseconds at, bool level) {
    if (led_level_[k]) high_[k] += at - std::max(since_[k], from_);
    led_level_[k] = level;
    since_[k] = at;
}

void FrameBuilder::pin_stretch(Picoseconds offset, Picoseconds from, Picoseconds until, BoardPin p,
                               const PeriodicWave& wave, bool level_at_end, bool keep_edges) {
    const Picoseconds start = offset + from, end = offset + until;
    if (const unsigned k = led_index(p); k != kNone) {
        if (led_level_[k]) high_[k] += start - std::max(since_[k], from_);
        const Picoseconds counted = std::max(start, from_);
        if (counted < end) high_[k] += wave.high_time(counted - offset, until);
        led_level_[k] = level_at_end;
        since_[k] = end;
    }
    const unsigned i = strip_index(p);
    if (i == kNone) return;
    level_[i] = level_at_end;
    if (cut_ || !keep_edges) return;
    if (!waiting_.empty()) take_waiting(start, {'A', 0});  // the stretches of earlier spans
    if (!cut_) waiting_.stretch(offset, from, until, p, wave);
}

void FrameBuilder::take_waiting(Picoseconds at, BoardPin p) {
    waiting_.drain_before(at, EdgeMerge::key(p.port, p.pin), [this](const PinEdge& e) {
        add_edge(strip_index({e.port, e.pin}), e.time);
        return !cut_;
    });
    if (cut_) waiting_.clear();
}

void FrameBuilder::take_all_waiting() {
    if (!cut_)
        waiting_.drain([this](const PinEdge& e) {
            add_edge(strip_index({e.port, e.pin}), e.time);
            return !cut_;
        });
    waiting_.clear();
}

void FrameBuilder::add_edge(unsigned i, Picoseconds at) {
    if (edge_count_ >= max_edges_) {
        cut_ = at;
        return;
    }
    ++edge_count_;
    std::string& e = edges_[i];
    char text[24];
    char* end = text;
    if (!e.empty()) *end++ = ',';
    end = std::to_chars(end, text + sizeof text, ns(at - from_)).ptr;
    e.append(text, end);
}

void FrameBuilder::open(Picoseconds from) {
    from_ = from;
    level_at_from_ = level_;
    high_.fill(0);
    for (auto& e : edges_) e.clear();
    edge_count_ = 0;
    cut_.reset();
    waiting_.clear();
}

Frame FrameBuilder::close(Picoseconds to, const json& rest, ConsoleText console) {
    take_all_waiting();
    const Picoseconds span = to - from_;
    for (unsigned i = 0; i < kLedCount; ++i) {
        if (led_level_[i]) high_[i] += to - std::max(since_[i], from_);
        if (span > 0) duty_[i] = static_cast<double>(high_[i]) / static_cast<double>(span);
        high_[i] = 0;
    }
    std::string s = "{\"ev\":\"frame\",\"from\":" + std::to_string(ns(from_)) + ",\"to\":" + std::to_string(ns(to)) +
                    ",\"levels\":[";
    for (std::size_t i = 0; i < level_at_from_.size(); ++i)
        s += (i ? "," : "") + std::string(level_at_from_[i] ? "1" : "0");
    s += "],\"edges\":[";
    for (std::size_t i = 0; i < edges_.size(); ++i) {
        s += i ? ",[" : "[";
        s += edges_[i];
        s += ']';
        edges_[i].clear();
    }
    s += "],\"cut\":" + (cut_ ? std::to_string(ns(*cut_)) : std::string("null"));
    json members = rest;
    members["duty"] = duty_;
    for (auto it = members.begin(); it != members.end(); ++it) {
        s += ",\"" + it.key() + "\":";
        s += dump(it.value());
    }
    s += ',';
    Frame f;
    f.console_at = s.size();
    s += console.members();
    s += '}';
    f.text = std::make_shared<const std::string>(std::move(s));
    f.console = std::move(console);
    from_ = to;
    level_at_from_ = level_;
    edge_count_ = 0;
    cut_.reset();
    return f;
}

}  // namespace lumidrift::sim::web
