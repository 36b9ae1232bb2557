#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "edge_merge.hpp"
#include "lumidrift/sim/board/wiring.hpp"
#include "lumidrift/sim/time.hpp"

// Building the frames the pages get: the strip's levels and edges and the LEDs' duties over one
// stretch of board time, and the console text printed during it. Nothing here knows the board or
// a thread: it is fed pin changes and text and hands back the frame's JSON.
namespace lumidrift::sim::web {

using Message = std::shared_ptr<const std::string>;

std::string dump(const nlohmann::json& j);  // invalid UTF-8 comes out as U+FFFD
inline std::int64_t ns(Picoseconds t) { return static_cast<std::int64_t>(t / kPsPerNs); }

// What a frame carries of the console channels: the text printed since the frame before, and the
// bytes lost before that text.
struct ConsoleText {
    struct Channel {
        std::string name;
        std::string text;
        std::size_t dropped = 0;
        bool operator==(const Channel&) const = default;
    };
    std::vector<Channel> channels;

    bool empty() const { return channels.empty(); }
    // Adds `later` after what is here, keeping at most `bound` bytes of each channel's text: the
    // oldest beyond it go (whole UTF-8 characters) and count as dropped.
    void append(const ConsoleText& later, std::size_t bound);
    // `"console":{...},"console_dropped":{...}`, the frame's last members.
    std::string members() const;
};

// One frame as built once for every page: its JSON, and its console text apart so that a page
// that skipped frames can get their text in the next one it takes.
struct Frame {
    Message text;
    std::size_t console_at = 0;  // where the console members start in `text`
    ConsoleText console;

    // The frame with `earlier` (the text of frames skipped before it, bounded as it was kept) put
    // in front of its own.
    Message with_earlier(const ConsoleText& earlier) const;
};
using FramePtr = std::shared_ptr<const Frame>;

// The pins of the strip and the five LEDs over the frame being built.
class FrameBuilder {
public:
    // `strip`: the pins the strip shows, each once (throws std::invalid_argument otherwise);
    // `max_edges`: the edges one frame carries, beyond them it says where it cut.
    FrameBuilder(std::vector<BoardPin> strip, std::size_t max_edges);

    const std::vector<BoardPin>& strip() const { return strip_; }
    const std::array<double, kLedCount>& duty() const { return duty_; }
    Picoseconds from() const { return from_; }
    // The level the builder holds for `p`, if the strip or an LED is on it.
    std::optional<bool> level(BoardPin p) const;

    // A pin changed at session time `at`; the strip keeps the edge only while `keep_edges`. Every
    // pin change of the board comes here: the common case stays inline.
    void pin_changed(Picoseconds at, BoardPin p, bool level, bool keep_edges) {
        if (const unsigned k = led_index(p); k != kNone && led_level_[k] != level) led_changed(k, at, level);
        const unsigned i = strip_index(p);
        if (i == kNone || level_[i] == level) return;  // a reset reports the levels again
        level_[i] = level;
        if (!cut_ && keep_edges) {
            if (!waiting_.empty()) take_waiting(at, p);
            if (!cut_) add_edge(i, at);
        }
    }
    // Pin `p` repeats `wave` over (from, until), board times at `offset` on the session's clock,
    // and is at `level_at_end` after; the strip gets its edges only while `keep_edges` and the
    // frame has room for them.
    void pin_stretch(Picoseconds offset, Picoseconds from, Picoseconds until, BoardPin p, const PeriodicWave& wave,
                     bool level_at_end, bool keep_edges);
    // Starts a frame at `from` with the levels held now, forgetting what the open one kept.
    void open(Picoseconds from);
    // Closes the frame at `to`: the frame JSON with the members of `rest` and `console` last; the
    // next frame opens at `to`.
    Frame close(Picoseconds to, const nlohmann::json& rest, ConsoleText console);

private:
    void led_changed(unsigned k, Picoseconds at, bool level);
    void add_edge(unsigned i, Picoseconds at);
    // The stretches' edges before (`at`, `p`) into the strip, in time order.
    void take_waiting(Picoseconds at, BoardPin p);
    void take_all_waiting();

    static constexpr std::uint8_t kNone = 0xFF;
    static constexpr unsigned port_index(char port) { return static_cast<unsigned>(port - 'A') & 3u; }
    std::uint8_t& strip_slot(BoardPin p) { return strip_of_[port_index(p.port)][p.pin & 15u]; }
    std::uint8_t strip_index(BoardPin p) const { return strip_of_[port_index(p.port)][p.pin & 15u]; }
    std::uint8_t led_index(BoardPin p) const { return led_of_[port_index(p.port)][p.pin & 15u]; }

    std::vector<BoardPin> strip_;
    std::size_t max_edges_;
    std::array<std::array<std::uint8_t, 16>, 4> strip_of_{};  // index in strip_, or kNone
    std::array<std::array<std::uint8_t, 16>, 4> led_of_{};    // index in kLedPins, or kNone
    Picoseconds from_ = 0;
    std::vector<bool> level_at_from_;
    std::vector<bool> level_;
    std::vector<std::string> edges_;  // "dt,dt,..." in ns from `from_`
    std::size_t edge_count_ = 0;
    std::optional<Picoseconds> cut_;  // where the frame's edges stopped being kept
    EdgeMerge waiting_;               // the strip's edges of stretches not yet taken
    // The LEDs' duties come from their own pins, whether the strip shows them or not.
    std::array<bool, kLedCount> led_level_{};
    std::array<Picoseconds, kLedCount> since_{};  // session time of each LED's last change
    std::array<Picoseconds, kLedCount> high_{};   // high time of each LED in the frame
    std::array<double, kLedCount> duty_{};        // of the last frame
};

}  // namespace lumidrift::sim::web
