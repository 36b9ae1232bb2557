#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "lumidrift/sim/periph/event_slot.hpp"
#include "lumidrift/sim/periph/signal.hpp"
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// One GPIO port (16 pins). Each pin's level follows its configuration: an output drives ODR, an
// alternate-function output drives the connected peripheral's signal, an input shows what the
// board drives on it. A pin the debug port still owns keeps its debug function whatever the port's
// configuration says; LCKR's lock sequence freezes the configuration of the pins it names.
class GpioPort : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBaseA = 0x4001'0800;
    static constexpr std::uint32_t kStride = 0x400;

    enum class Mode : std::uint8_t {
        Analog,
        InputFloating,
        InputPull,
        OutputPushPull,
        OutputOpenDrain,
        AltPushPull,
        AltOpenDrain,
    };

    // `index` 0 = GPIOA, 1 = GPIOB, ...
    GpioPort(unsigned index, PeripheralContext ctx);

    unsigned index() const { return index_; }
    char letter() const { return static_cast<char>('A' + index_); }

    Mode mode(unsigned pin) const;
    // Output speed of an output pin in MHz (10, 2 or 50); 0 for an input.
    unsigned output_mhz(unsigned pin) const;
    bool level(unsigned pin, Picoseconds t) const;
    bool level(unsigned pin) const { return level(pin, ctx_.scheduler.now()); }
    std::optional<Picoseconds> next_change(unsigned pin, Picoseconds after) const;
    // Appends the times in (from, until) at which the pin's level flips, as next_change gives them.
    void changes_between(unsigned pin, Picoseconds from, Picoseconds until, std::vector<Picoseconds>& out) const;
    // The wave the pin repeats from `from` on, where its peripheral can say so exactly (see
    // DigitalSource::wave_from); its changes are then the wave's edges.
    std::optional<PeriodicWave> wave_from(unsigned pin, Picoseconds from) const;
    // True when the pin's level can change without a bus write or a board action (a running
    // peripheral drives it).
    bool driven_by_peripheral(unsigned pin) const;

    // What the board drives on a pin; nullopt leaves it floating (reads low unless pulled up).
    void set_input(unsigned pin, std::optional<bool> level);
    std::optional<bool> input(unsigned pin) const { return external_[pin]; }

    // The peripheral signal an alternate-function output of `pin` carries (nullptr: none).
    void connect_alternate(unsigned pin, const DigitalSource* source);
    const DigitalSource* alternate(unsigned pin) const { return alternate_[pin]; }

    // A pin the serial-wire/JTAG debug port owns (AFIO SWJ_CFG): its level is the debug
    // function's (`pulled_up`: the internal pull the function enables, or the board's drive), and
    // writing its configuration is reported as having no effect at the pin.
    struct DebugPin {
        std::string_view function;  // "SWDIO", "JTDO", ...
        bool pulled_up;
    };
    void set_debug_pin(unsigned pin, std::optional<DebugPin> debug);
    bool is_debug_pin(unsigned pin) const { return debug_[pin].has_value(); }
    // Pins whose configuration LCKR has locked (until the next reset).
    std::uint16_t locked_pins() const { return locked_ ? lck_ : 0; }

    // Told of every level change that a bus write or the board causes, and of the edges a running
    // peripheral produces on an alternate-function pin of `watch_edges`, each at its time.
    using PinListener = std::function<void(unsigned pin, bool level, Picoseconds t)>;
    void set_pin_listener(PinListener l) { listener_ = std::move(l); }
    void set_change_hook(ChangeHook hook) { hook_ = std::move(hook); }
    // The pins whose peripheral-driven edges the listener hears (an event at each); the others
    // cost nothing while a peripheral drives them.
    void watch_edges(std::uint16_t pins);
    // To be called after a peripheral's outputs changed state (their coming edges may have moved).
    void peripheral_changed() { rearm_edges(); }

    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool read_is_stable(std::uint32_t offset) const override;

protected:
    std::uint32_t on_peek(const RegisterSpec& decl, std::uint32_t stored) const override;
    std::uint32_t on_read(const RegisterSpec& decl, std::uint32_t value) override;
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    std::uint32_t idr(Picoseconds t) const;
    void notify_changes();  // compares levels with the last seen ones and tells the listener
    void write_config(const RegisterSpec& decl, const WriteEffect& e, unsigned first_pin);
    void write_lock(std::uint32_t written);
    void rearm_edges();  // tells the watched pins' edges up to now, schedules the next one

    unsigned index_;
    const RegisterSpec *crl_, *crh_, *odr_;  // looked up once: pin levels are computed per edge
    std::array<std::optional<DebugPin>, 16> debug_{};
    unsigned lock_step_ = 0;  // writes of the lock sequence so far (1, 0, 1), then 3 until the read
    std::uint16_t lck_ = 0;   // LCK bits of the sequence
    bool locked_ = false;
    std::array<std::optional<bool>, 16> external_{};
    std::array<const DigitalSource*, 16> alternate_{};
    std::uint16_t last_levels_ = 0;
    std::uint16_t watched_ = 0;  // pins whose peripheral-driven edges are told
    EventSlot edge_;             // the next of those edges
    PinListener listener_;
    ChangeHook hook_;

    // The alternate functions and debug pins are the chip's routing, which it restores.
    LUMIDRIFT_SAVED_FIELDS(lock_step_, lck_, locked_, external_, last_levels_, watched_, edge_)
};

}  // namespace lumidrift::sim
