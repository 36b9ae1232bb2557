#pragma once
#include <cstdint>
#include <functional>

#include "lumidrift/sim/periph/event_slot.hpp"
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// ADC1 and ADC2: power-up and calibration timing; the regular sequence (SQR1-3, L) single, scanned
// and continuous; the injected sequence (JSQR, JDRx with JOFRx offsets, JAUTO) interrupting a
// regular one; conversion time from the sampling time and the ADC clock; the analog watchdog; the
// temperature sensor (channel 16) and the internal reference (channel 17) behind TSVREFE, on ADC1;
// software and timer triggers; EOC, JEOC and AWD interrupts on ADC1_2; with CR2.DMA a DMA request
// at the end of each regular conversion. ADC1's DUALMOD pairs ADC2 with it: regular and injected
// simultaneous mode and alternate trigger mode, ADC2's regular data in ADC1's DR. Discontinuous and
// interleaved modes are not modelled.
class Adc : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x4001'2400;
    static constexpr unsigned kIrq = 18;  // ADC1_2
    static constexpr Picoseconds kStabilisation = 1 * kPsPerUs;
    static constexpr std::uint32_t kMaxClockHz = 14'000'000;
    static constexpr unsigned kTemperatureChannel = 16, kVrefintChannel = 17;
    // Typical values of the datasheet: the sensor's voltage at 25 °C and its slope, the internal
    // reference; the board's analog supply.
    static constexpr double kV25 = 1.43, kAvgSlopeVPerC = 0.0043, kVrefint = 1.20, kVdda = 3.3;
    static constexpr Picoseconds kSensorStartup = 10 * kPsPerUs;  // T_START after TSVREFE, at most

    enum class Group : std::uint8_t { regular, injected };

    static constexpr std::uint32_t kStride = 0x400;  // ADC2 follows ADC1

    // `number` 1 = ADC1 (the dual-mode master), 2 = ADC2.
    explicit Adc(PeripheralContext ctx, unsigned number = 1);
    ~Adc() override;

    // 12-bit code the converter finds on external channel 0-15 at time `t` (sampling ends then).
    using AnalogInput = std::function<std::uint16_t(unsigned channel, Picoseconds t)>;
    void set_analog_input(AnalogInput input) { input_ = std::move(input); }
    // The die temperature the sensor on channel 16 reports (default 25 °C).
    void set_die_temperature(double celsius) { die_celsius_ = celsius; }

    // Connects the external trigger selected by EXTSEL (regular) or JEXTSEL (injected) to its source:
    // `at_trigger` is to be called at each trigger, an empty one disconnects. Returns false for a
    // source the simulator does not model.
    using TriggerRouter = std::function<bool(Group, unsigned select, std::function<void(Picoseconds)> at_trigger)>;
    void set_trigger_router(TriggerRouter router) { router_ = std::move(router); }

    // The request line to the DMA channel (raised as each regular conversion ends with CR2.DMA set).
    void set_dma_request(std::function<void(bool)> line) { dma_request_ = std::move(line); }
    // ADC1 and ADC2 share one NVIC input: each tells its level here instead of to the NVIC.
    void set_irq_sink(std::function<void(bool)> sink) { irq_sink_ = std::move(sink); }
    // ADC2, which ADC1's DUALMOD starts together with or alternately to ADC1.
    void pair_with(Adc* slave) { slave_ = slave; }

    // Fault injection.
    void set_never_powers_up(bool on) { never_powers_up_ = on; }
    void set_never_ends(bool on) { never_ends_ = on; }

    // One handler each for the regular group: a conversion started / ended (DR written). Each
    // replaces the handler set before.
    void set_conversion_start_handler(std::function<void(Picoseconds)> f) { start_observer_ = std::move(f); }
    void set_conversion_end_handler(std::function<void(Picoseconds, std::uint16_t)> f) { end_observer_ = std::move(f); }

    bool powered(Picoseconds t) const { return powered_ && t >= ready_at_; }
    bool converting() const { return converting_; }
    // Duration of one conversion of `channel` at the current ADC clock.
    Picoseconds conversion_time(unsigned channel) const;
    // The code a conversion of `channel` gives when sampling ends at `t`.
    std::uint16_t sample(unsigned channel, Picoseconds t);

    bool read_is_stable(std::uint32_t offset) const override;

protected:
    std::uint32_t on_peek(const RegisterSpec& decl, std::uint32_t stored) const override;
    std::uint32_t on_read(const RegisterSpec& decl, std::uint32_t value) override;
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    struct Route {
        bool connected = false;
        unsigned select = 0;

        LUMIDRIFT_SAVED_FIELDS_PLAIN(connected, select)
    };

    // Power, triggers and the bus side (adc.cpp).
    void request_start(Group g, Picoseconds at);
    void route_triggers(std::uint32_t cr2);
    void route(Group g, bool armed, unsigned select);
    void update_irq();
    void check_dual_mode(std::uint32_t cr1);
    unsigned sample_half_cycles(unsigned channel) const;

    // Sequences and conversions (adc_sequencer.cpp).
    void start_sequence(Group g, Picoseconds at);
    void convert(Group g, unsigned rank, Picoseconds at);
    void finish(Group g, unsigned rank, unsigned channel, Picoseconds at, Picoseconds sample_at);
    void sequence_done(Group g, Picoseconds at);
    void stop();
    unsigned length(Group g) const;
    unsigned channel_at(Group g, unsigned rank) const;
    void watch(Group g, unsigned channel, std::uint16_t code);

    unsigned number_;
    Adc* slave_ = nullptr;
    bool alternate_to_slave_ = false;  // alternate trigger mode: the next injected trigger is ADC2's
    std::function<void(bool)> irq_sink_;
    AnalogInput input_;
    TriggerRouter router_;
    std::function<void(bool)> dma_request_;
    std::function<void(Picoseconds)> start_observer_;
    std::function<void(Picoseconds, std::uint16_t)> end_observer_;
    EventSlot conversion_;
    EventSlot deferred_start_;
    EventSlot calibration_;
    Route routes_[2];
    double die_celsius_ = 25.0;
    bool never_powers_up_ = false;
    bool never_ends_ = false;
    bool powered_ = false;
    Picoseconds ready_at_ = 0;
    Picoseconds sensor_on_at_ = 0;  // when TSVREFE was set
    bool converting_ = false;
    // A conversion that began while the ADC clock was stopped (Stop mode): it runs once the clock
    // is back.
    struct Stalled {
        Group group;
        unsigned rank;
        LUMIDRIFT_SAVED_FIELDS_PLAIN(group, rank)
    };
    std::optional<Stalled> stalled_;
    // The sequence in progress and the regular one an injected sequence interrupted.
    bool regular_active_ = false, injected_active_ = false;
    unsigned regular_rank_ = 0, injected_rank_ = 0;
    bool irq_ = false;

    LUMIDRIFT_SAVED_FIELDS(alternate_to_slave_, conversion_, deferred_start_, calibration_, routes_, die_celsius_,
                           never_powers_up_, never_ends_, powered_, ready_at_, sensor_on_at_, converting_,
                           regular_active_, injected_active_, regular_rank_, injected_rank_, irq_, stalled_)
};

}  // namespace lumidrift::sim
