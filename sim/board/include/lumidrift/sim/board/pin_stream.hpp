#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "lumidrift/sim/board/stimulus.hpp"
#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/periph/chip.hpp"
#include "lumidrift/sim/subscription.hpp"

namespace lumidrift::sim {

// The board's pins and knob as a stream of changes for whoever listens: pin changes in time order
// (time, port, pin, level), the levels as they are when the stream starts first; then the knob as
// it changes (time, sample, volts). Delivered as the machine's time moves on; flush() delivers up
// to now. The first listener starts the stream; while it runs, every edge of a PWM pin is
// computed. With no listener left the stream stops, so the pins cost nothing again; a later
// listener starts it afresh and is told the levels then.
class PinStream {
public:
    using PinCallback = std::function<void(Picoseconds, char port, unsigned pin, bool level)>;
    using KnobCallback = std::function<void(Picoseconds, std::uint16_t sample, double volts)>;

    // `knob` is the knob's schedule (board time, sample), kept by its owner.
    PinStream(Machine& machine, Chip& chip, const std::vector<KnobPoint>& knob);
    ~PinStream();
    PinStream(const PinStream&) = delete;
    PinStream& operator=(const PinStream&) = delete;

    // Dropping the handle delivers the changes up to now to that listener, then removes it.
    Subscription on_pin_change(PinCallback callback);
    Subscription on_knob_change(KnobCallback callback);
    // Hears the pin changes while the stream runs for others, before them, but neither starts the
    // stream nor keeps it going.
    Subscription on_pin_change_while_streaming(PinCallback callback);
    // Keeps the stream going (starting it) for as long as the handle lives, without listening.
    Subscription hold();

    bool streaming() const { return streaming_; }
    void flush();
    // A model is about to change what drives the pins at `at`: what came before is delivered first.
    void before_change(Picoseconds at);
    // The board was reset: the listeners keep the levels they were told; the next flush tells
    // them what the reset changed.
    void restart();

private:
    struct Watched {
        GpioPort* port;
        unsigned pin;
        bool level = false;
    };

    void start();
    void stop_if_unheard();
    void flush_to(Picoseconds until);
    void flush_span(Picoseconds until);
    void emit(Picoseconds t, Watched& w, bool level);
    void emit_knob(Picoseconds t, std::uint16_t sample);

    Machine& machine_;
    Chip& chip_;
    const std::vector<KnobPoint>& knob_;
    Subscribers<Picoseconds, char, unsigned, bool> pin_listeners_;
    Subscribers<Picoseconds, std::uint16_t, double> knob_listeners_;
    Subscribers<Picoseconds, char, unsigned, bool> bystanders_;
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
};

}  // namespace lumidrift::sim
