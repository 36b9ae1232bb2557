#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumidrift/sim/board/i2c_master.hpp"
#include "lumidrift/sim/board/inputs.hpp"
#include "lumidrift/sim/board/led_meters.hpp"
#include "lumidrift/sim/board/parts.hpp"
#include "lumidrift/sim/board/pin_stream.hpp"
#include "lumidrift/sim/board/stimulus.hpp"
#include "lumidrift/sim/board/wiring.hpp"
#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/periph/chip.hpp"
#include "lumidrift/sim/saved_state.hpp"
#include "lumidrift/sim/subscription.hpp"

namespace lumidrift::sim {

class BoardBuses;

// A board's state as save_state() gives it.
using BoardState = SavedState;

enum class Fault {
    PllNeverLocks,     // "pll-never-locks"
    AdcNeverEnds,      // "adc-never-ends": conversions start and never finish
    AdcNeverPowersUp,  // "adc-never-powers-up": ADON never reads back as set
};
std::optional<Fault> parse_fault(std::string_view name);
// The name a user gives the fault with ("adc-never-ends").
std::string_view injected_fault_name(Fault f);
inline constexpr std::string_view kFaultNames = "pll-never-locks, adc-never-ends, adc-never-powers-up";

// The development board around the STM32F103RB: the core, the chip's models and what sits on the
// pins: a potentiometer on PA0, the user button B1 on PC13 (pressing it pulls the pin low; released,
// an external pull-up holds it high), five LEDs and the user LED LD2. Runs the unmodified firmware.
class Board {
public:
    struct Options {
        MachineOptions machine{};
        Chip::Options chip{};
        Picoseconds bounce_interval = 200 * kPsPerUs;  // between the extra transitions of a bounce
        std::uint16_t knob = 0;                        // sample on PA0 until told otherwise
        bool spi_loopback = true;                      // the MOSI-MISO wire on SPI1
        // Bus address of the I2C memory on I2C1; none: the memory is not fitted.
        std::optional<std::uint8_t> i2c_memory = I2cMemory::kDefaultAddress;
    };

    Board() : Board(Options{}) {}
    explicit Board(Options options);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Loads the image and resets the board; the stimuli already given are kept.
    Expected<> load(const std::string& elf_path);
    Expected<> load_bytes(std::span<const std::uint8_t> elf);
    void reset();

    Machine& machine() { return *machine_; }
    const Options& options() const { return options_; }
    Chip& chip() { return *chip_; }

    // Runs the machine and delivers the pin changes up to where it stopped.
    RunResult run_for(Picoseconds duration);

    // --- potentiometer -------------------------------------------------------------------
    void set_knob(std::uint16_t sample);  // from now on
    void set_knob_volts(double volts) { set_knob(volts_to_sample(volts)); }
    // Replaces what the knob does from time 0 on (board time); the first point's value also holds
    // before it.
    void set_knob_schedule(std::vector<KnobPoint> points);
    std::uint16_t knob_at(Picoseconds t) const;
    const std::vector<KnobPoint>& knob_schedule() const { return knob_; }

    // --- button --------------------------------------------------------------------------
    void add_button_press(const ButtonPress& press);
    void add_button_presses(const std::vector<ButtonPress>& presses);
    // Opens the contact of the press that is still held (release kStillHeld) at `at`, bouncing
    // `bounces` times. False when no press is held.
    bool release_button(Picoseconds at, unsigned bounces);
    bool button_held() const;     // a press without its release yet
    bool button_pressed() const;  // the contact is closed now
    // Transitions of PC13 that the presses give: (time, level), in time order.
    std::vector<std::pair<Picoseconds, bool>> button_transitions() const;

    // --- serial ports ----------------------------------------------------------------------
    // The board's serial line is USART2's (the debugger's virtual COM port); USART1 and USART3
    // reach the headers. `usart` names the port by its number, 1 to 3; any other throws
    // std::out_of_range.
    static constexpr unsigned kDefaultSerialPort = 2;
    // A character reaches the USART's receiver at `at` (its stop bit ends then).
    void send_serial(std::uint16_t data, Picoseconds at, unsigned usart = kDefaultSerialPort);
    // Characters that reach the receiver back to back, the first at `at`, each further one a
    // character frame (at the USART's settings then) later. Kept over resets like the other stimuli.
    void send_serial_text(std::string text, Picoseconds at, unsigned usart = kDefaultSerialPort);
    // One character's time on the USART's RX line as it is set up now: 10 bits at 115200 baud
    // before the firmware sets a baud rate.
    Picoseconds serial_frame_time(unsigned usart = kDefaultSerialPort) const;
    // Characters the firmware sent on TX, as the board receives them.
    const std::vector<Usart::Frame>& serial_received(unsigned usart = kDefaultSerialPort) const {
        return serial_port(usart).transmitted();
    }
    Usart& serial_port(unsigned usart) const;

    // --- serial buses -----------------------------------------------------------------------
    // Solders another part to an SPI or I2C bus (after the board's own ones on that bus).
    void add_spi_part(SpiWiring wiring, std::unique_ptr<SpiPart> part);
    void add_i2c_part(I2cWiring wiring, std::unique_ptr<I2cPart> part);
    // A second master on an I2C bus that drives the chip's controller as a slave; its script
    // survives resets (a transaction a reset cuts off ends there). The board owns it.
    I2cScriptedMaster& add_i2c_master(I2cWiring wiring, std::uint32_t scl_hz = I2cScriptedMaster::kDefaultSclHz);
    // The I2C memory on I2C1, unless the options leave it out. It keeps its bytes over resets.
    I2cMemory* i2c_memory() { return memory_; }

    // --- faults ----------------------------------------------------------------------------
    void inject(Fault fault);
    const std::vector<Fault>& faults() const { return faults_; }

    // --- outputs ---------------------------------------------------------------------------
    bool pin(BoardPin p) const;
    bool ld2() const { return pin(kLd2Pin); }
    // LED duty measured at its pin; the first call starts the meters (sim/board/led_meters.hpp).
    MeasuredDuty led_duty(unsigned led) { return meters_.duty(led); }
    LedMeters& led_meters() { return meters_; }

    // The pins and the knob as a stream of changes (sim/board/pin_stream.hpp).
    PinStream& pin_stream() { return stream_; }
    using PinCallback = PinStream::PinCallback;
    using KnobCallback = PinStream::KnobCallback;
    Subscription on_pin_change(PinCallback callback) { return stream_.on_pin_change(std::move(callback)); }
    Subscription on_knob_change(KnobCallback callback) { return stream_.on_knob_change(std::move(callback)); }
    bool streaming() const { return stream_.streaming(); }
    void flush() { stream_.flush(); }

    // --- what the parts see -----------------------------------------------------------------
    // Each subscribes for as long as the handle it returns lives.
    // The converter on PA0 starts a conversion / delivers its sample.
    Subscription on_conversion_start(std::function<void(Picoseconds)> callback);
    Subscription on_conversion_end(std::function<void(Picoseconds, std::uint16_t sample)> callback);
    // A compare value of the running timer channel that drives LED `led` (LED order) was stored.
    Subscription on_led_compare(std::function<void(unsigned led, std::uint16_t value, Picoseconds)> callback);
    // After every reset of the board (power-on, or a system reset request of the core).
    Subscription on_reset(std::function<void()> callback);
    // Just before a model changes what drives the pins (a GPIO or timer write, a timer event, a
    // frame on a USART, a clock or reset change, the board's drive of an input); the levels are
    // not settled yet. Edges a running timer produces on its own come from next_change().
    Subscription on_outputs_changing(std::function<void()> callback);
    // Board time that passed before the latest power-on reset (which sets the clock back to 0):
    // added to the time of a stream that goes on across resets.
    Picoseconds time_before_reset() const { return time_before_reset_; }

    // --- what came from outside ---------------------------------------------------------------
    // Told every input as it is given, before it takes effect, with the board time then
    // (time_before_reset() + now: it goes on across resets). The inputs in that order, each given
    // again at its time, make the same run.
    using InputCallback = std::function<void(Picoseconds, const BoardInput&)>;
    void on_input(InputCallback callback);

    // --- saved state -------------------------------------------------------------------------
    // The whole board as a value, between runs: the machine (core, memory, every model, the
    // pending events, the diagnostics), the chip's routing, the parts on its buses, the stimuli
    // and how far they have got, the pin stream's position, the LED meters and the recorders
    // that keep state about the run (add_saved_part). Restored onto this board, a run goes on
    // byte for byte as the one that never stopped. Listeners, hooks, breakpoints and options are
    // not state: they stay as they are. Throws std::logic_error for a state of another board.
    BoardState save_state() const;
    void restore_state(const BoardState& state);
    // A part outside the board that keeps state about its run; saved with the board while it
    // lives (a recorder that goes away takes its part with it).
    void add_saved_part(std::weak_ptr<SavedPart> part);

private:
    void arm();  // posts the stimuli into a fresh scheduler (after load or reset)
    void post_button(Picoseconds after);
    void post_transitions(const std::vector<std::pair<Picoseconds, bool>>& transitions, Picoseconds from);

    Options options_;
    std::unique_ptr<Machine> machine_;
    std::unique_ptr<Chip> chip_;
    std::unique_ptr<BoardBuses> buses_;
    I2cMemory* memory_ = nullptr;
    std::vector<std::unique_ptr<I2cScriptedMaster>> i2c_masters_;
    // The core's deep sleep reaches the chip's low-power modes.
    struct DeepSleep final : DeepSleepListener {
        Chip* chip = nullptr;
        void deep_sleep_entered() override { chip->deep_sleep_entered(); }
        void deep_sleep_left() override { chip->deep_sleep_left(); }
    } deep_sleep_;
    // Board time passing with the core halted reaches the chip's debug freeze.
    struct DebugHalt final : DebugHaltListener {
        Chip* chip = nullptr;
        void debug_halt_changed(bool halted) override { chip->debug_halt_changed(halted); }
    } debug_halt_;

    std::vector<KnobPoint> knob_;
    std::vector<ButtonPress> presses_;
    struct SerialChar {
        std::uint16_t data;
        Picoseconds at;
        Usart* port;

        LUMIDRIFT_SAVED_FIELDS_PLAIN(data, at, port)
    };
    struct SerialText {
        std::string text;
        Picoseconds at;
        Usart* port;

        LUMIDRIFT_SAVED_FIELDS_PLAIN(text, at, port)
    };
    std::vector<SerialChar> serial_in_;
    std::vector<SerialText> serial_text_;
    void post_serial_text(std::size_t index, std::size_t from, Picoseconds at);
    std::vector<Fault> faults_;
    Subscribers<Picoseconds> conversion_start_;
    Subscribers<Picoseconds, std::uint16_t> conversion_end_;
    Subscribers<unsigned, std::uint16_t, Picoseconds> led_compare_;
    Subscribers<> reset_;
    Subscribers<> outputs_changing_;
    std::vector<InputCallback> input_callbacks_;
    void note(const BoardInput& in);
    Picoseconds time_before_reset_ = 0;
    Subscription i2c_enable_;

    PinStream stream_;
    LedMeters meters_;
    std::vector<std::weak_ptr<SavedPart>> saved_parts_;
    mutable std::size_t saved_size_ = 0;  // of the last state saved: the next one reserves as much
    void save_fields(StateWriter& w) const;
    void restore_fields(StateReader& r);
};

}  // namespace lumidrift::sim
