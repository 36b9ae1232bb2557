#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "lumidrift/sim/board/stimulus.hpp"
#include "lumidrift/sim/board/wiring.hpp"
#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/periph/chip.hpp"
#include "lumidrift/sim/saved_state.hpp"
#include "lumidrift/sim/subscription.hpp"

namespace lumidrift::sim {

// What a span listener hears of a pin: a change (no `wave`: the pin goes to `level` at `from`),
// or a stretch (from, until) over which a PWM output repeats `wave`, its edges not delivered one
// by one (the level at `from` is the wave's, told before as a change where it changed).
struct PinSpan {
    Picoseconds from;
    Picoseconds until;  // = from for a change
    char port;
    unsigned pin;
    bool level;  // of a change; the wave's level just before `until` for a stretch
    std::optional<PeriodicWave> wave;
};

// The board's pins and knob as a stream of changes for whoever listens: pin changes in time order
// (time, port, pin, level), the levels as they are when the stream starts first; then the knob as
// it changes (time, sample, volts). Delivered as the machine's time moves on; flush() delivers up
// to now. The first listener starts the stream. Edges of a PWM pin are computed only while a
// listener asks for every edge; listeners that take spans get its stretches as periods and
// duties. With no listener left the stream stops, so the pins cost nothing again; a later
// listener starts it afresh and is told the levels then.
class PinStream {
public:
    using PinCallback = std::function<void(Picoseconds, char port, unsigned pin, bool level)>;
    using KnobCallback = std::function<void(Picoseconds, std::uint16_t sample, double volts)>;
    using SpanCallback = std::function<void(const PinSpan&)>;

    // `knob` is the knob's schedule (board time, sample), kept by its owner.
    PinStream(Machine& machine, Chip& chip, const std::vector<KnobPoint>& knob);
    ~PinStream();
    PinStream(const PinStream&) = delete;
    PinStream& operator=(const PinStream&) = delete;

    // Dropping the handle delivers the changes up to now to that listener, then removes it.
    Subscription on_pin_change(PinCallback callback);
    Subscription on_knob_change(KnobCallback callback);
    // Every pin's changes as spans: each pin's in time order, stretches of a wave as one call.
    Subscription on_pin_span(SpanCallback callback);
    // The spans of `pin` alone: while only such listeners run the stream, it looks at their pins
    // alone (and the LEDs for the bystanders).
    Subscription on_pin_span(BoardPin pin, SpanCallback callback);
    // The same while the stream runs for others, before them, neither starting nor keeping it.
    Subscription on_pin_span_while_streaming(SpanCallback callback);
    // Keeps the stream going (starting it) for as long as the handle lives, without listening.
    Subscription hold();

    bool streaming() const { return streaming_; }
    void flush();
    // A model is about to change what drives the pins at `at`: what came before is delivered first.
    void before_change(Picoseconds at);
    // The board was reset: the listeners keep the levels they were told; the next flush tells
    // them what the reset changed.
    void restart();

    // Where the stream has got: its cursor, the pins it watches and the levels told, the span in
    // hand. The listeners are wiring, not state: they stay as they are over a restore.
    void save_state(StateWriter& w) const;
    void restore_state(StateReader& r);
    // After a restore: the stream runs, stops or watches other pins as the listeners there now ask.
    void follow_listeners();

private:
    struct Watched {
        GpioPort* port;
        unsigned pin;
        bool level = false;

        LUMIDRIFT_SAVED_FIELDS_PLAIN(port, pin, level)
    };
    using PinSet = std::array<bool, 4 * 16>;  // by port (A-D) and pin

    void start();
    // The pins the listeners ask for: all with a listener of every pin, else those named.
    void watch(bool keep_levels);
    bool wide() const;
    bool heard() const;
    PinSet wanted() const;
    void stop_if_unheard();
    void flush_to(Picoseconds until);
    void flush_span(Picoseconds until);
    void emit(Picoseconds t, Watched& w, bool level);
    void emit_edge_only(Picoseconds t, Watched& w, bool level);
    void emit_knob(Picoseconds t, std::uint16_t sample);

    Machine& machine_;
    Chip& chip_;
    const std::vector<KnobPoint>& knob_;
    Subscribers<Picoseconds, char, unsigned, bool> pin_listeners_;
    Subscribers<Picoseconds, std::uint16_t, double> knob_listeners_;
    Subscribers<const PinSpan&> span_listeners_;
    Subscribers<const PinSpan&> narrow_;  // keyed by the pin they ask for
    Subscribers<const PinSpan&> span_bystanders_;
    Subscribers<> holders_;
    Subscription time_;

    bool streaming_ = false;
    bool stale_ = true;  // some model changed: compare every watched pin at the cursor
    Picoseconds cursor_ = 0;
    std::optional<std::uint16_t> last_knob_;
    std::vector<Watched> watched_;
    std::vector<std::size_t> dynamic_;               // watched pins a running peripheral drives
    std::vector<std::vector<Picoseconds>> changes_;  // per dynamic pin: its changes in the span
    std::vector<std::size_t> next_;                  // per dynamic pin: the first not yet delivered
    std::vector<Picoseconds> heads_;                 // per dynamic pin: the time of that one
    std::vector<char> waved_;                        // per dynamic pin: its span went as a wave
};

}  // namespace lumidrift::sim
