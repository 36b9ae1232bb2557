#pragma once
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "lumidrift/sim/periph/adc.hpp"
#include "lumidrift/sim/periph/afio.hpp"
#include "lumidrift/sim/periph/bkp.hpp"
#include "lumidrift/sim/periph/crc.hpp"
#include "lumidrift/sim/periph/dma.hpp"
#include "lumidrift/sim/periph/exti.hpp"
#include "lumidrift/sim/periph/flash.hpp"
#include "lumidrift/sim/periph/gpio.hpp"
#include "lumidrift/sim/periph/i2c.hpp"
#include "lumidrift/sim/periph/iwdg.hpp"
#include "lumidrift/sim/periph/pwr.hpp"
#include "lumidrift/sim/periph/rcc.hpp"
#include "lumidrift/sim/periph/rtc.hpp"
#include "lumidrift/sim/periph/spi.hpp"
#include "lumidrift/sim/periph/timer.hpp"
#include "lumidrift/sim/periph/usart.hpp"
#include "lumidrift/sim/periph/wwdg.hpp"

namespace lumidrift::sim {

// The STM32F103RB's peripheral models, built and wired to each other: clock gates and reset holds
// from the RCC's bus bits, pin levels to EXTI through the AFIO line selection, timer channels and
// the USART transmitters to the alternate-function pins the AFIO remap gives, the debug port's pins
// as SWJ_CFG leaves them.
class Chip {
    // Declared first: the references below are bound while it fills.
    std::vector<std::unique_ptr<Peripheral>> owned_;

public:
    struct Options {
        Rcc::Options rcc;
    };

    explicit Chip(PeripheralContext ctx) : Chip(ctx, Options{}) {}
    Chip(PeripheralContext ctx, Options options);

    // Hands the models over (for Machine::attach); the references below stay valid as long as the
    // new owner keeps them. RCC comes last, so that a machine resetting its blocks in attach order
    // has reset every other model when the RCC's reset observer runs.
    std::vector<std::unique_ptr<Peripheral>> take_blocks();

    Rcc& rcc;
    FlashInterface& flash;
    Pwr& pwr;
    Afio& afio;
    Exti& exti;
    std::array<GpioPort*, 4> gpio;  // A, B, C, D
    Adc& adc1;
    Adc& adc2;
    Timer& tim1;
    Timer& tim2;
    Timer& tim3;
    Timer& tim4;
    Usart& usart2;
    Usart& usart1;
    Usart& usart3;
    Crc& crc;
    Iwdg& iwdg;
    Wwdg& wwdg;
    Rtc& rtc;
    Bkp& bkp;
    Dma& dma1;
    Spi& spi1;
    Spi& spi2;
    I2c& i2c1;
    I2c& i2c2;

    // The core's deep sleep (SLEEPDEEP): Stop mode, left by the core's wake-up (an EXTI line's
    // interrupt or event). Standby (PDDS) is not modelled: it is reported and taken as Stop.
    void deep_sleep_entered();
    void deep_sleep_left();
    // DBGMCU_CR as the core's debug block holds it: DBG_STOP keeps the HSI clocking the system in
    // Stop mode; DBG_IWDG_STOP, DBG_WWDG_STOP and DBG_TIMx_STOP freeze their blocks while the
    // debugger halts the core (debug_halt_changed).
    struct DebugConfig {
        bool stop = false;  // DBG_STOP
        bool iwdg = false, wwdg = false;
        std::array<bool, 4> tim{};  // TIM1-TIM4
    };
    void set_debug_config(std::function<DebugConfig()> config) { debug_config_ = std::move(config); }
    void debug_halt_changed(bool halted);

    GpioPort& port(char letter) { return *gpio[static_cast<unsigned>(letter - 'A')]; }
    // USART1, USART2 or USART3 by its number; nullptr for any other number.
    Usart* usart(unsigned number);

    // Every model, in address order of the bus (for hooks that apply to all).
    std::vector<RegisterPeripheral*> all();

    // True for a pin the 64-pin package bonds out (ports A-C, PD0-PD2).
    static bool bonded(Afio::Pin p) { return p.port < 3 || (p.port == 3 && p.pin <= 2); }
    // Whether the current mapping puts `source` on pin `p`, alone or beside other outputs.
    bool carries(Afio::Pin p, const DigitalSource& source) const;
    // Level of a pin now (low for one the package does not bond out).
    bool pin_level(Afio::Pin p) const;

    // What the wiring between the models holds (the ADC triggers, the shared ADC interrupt); the
    // models are saved by the machine. Restoring after the models: when the restored AFIO and
    // serial controllers give another routing of the pins than the one in force and `may_route`,
    // routes them so and returns true; the caller then restores the models once more (routing
    // tells the ports, whose fields the saved state holds).
    void save_state(StateWriter& w) const;
    bool restore_state(StateReader& r, bool may_route);

private:
    // A pin that several blocks' outputs are mapped to: it carries the output that is driven
    // (the levels of all driven ones ORed where several are, which the chip leaves undefined).
    class SharedOutput : public DigitalSource {
    public:
        struct Source {
            const DigitalSource* source;
            std::string_view name;  // "TIM3_CH2", ...
        };
        explicit SharedOutput(std::vector<Source> sources) : sources_(std::move(sources)) {}
        bool level_at(Picoseconds t) const override;
        std::optional<Picoseconds> next_change_after(Picoseconds t) const override;
        // With one output driven, that output's own stepping (a timer's runs edge to edge).
        void changes_between(Picoseconds from, Picoseconds until, std::vector<Picoseconds>& out) const override;
        std::optional<PeriodicWave> wave_from(Picoseconds from) const override;
        bool driven() const override;
        // The names of the outputs driven now.
        std::vector<std::string_view> driven_names() const;
        bool has(const DigitalSource& s) const {
            for (const Source& x : sources_)
                if (x.source == &s) return true;
            return false;
        }

    private:
        const DigitalSource* only_driven() const;  // the one driven source, if exactly one is
        std::vector<Source> sources_;
    };
    struct SharedPin {
        Afio::Pin pin;
        std::unique_ptr<SharedOutput> output;
    };

    void route();        // alternate functions and debug pins after a remap
    void watch_lines();  // which pins' peripheral-driven edges EXTI needs
    void outputs_changed();
    void check_shared();                         // reports pins that several outputs drive at once
    std::array<bool, 4> serial_enabled() const;  // SPI1, SPI2, I2C1, I2C2
    void serial_outputs_changed();
    void wire_dma_requests();

    std::array<Timer*, 4> timers();  // TIM1-TIM4
    std::array<Afio::Pin, 4> channel_pins(const Timer& t) const;
    void timer_inputs_changed(Afio::Pin p, bool level, Picoseconds t);
    bool route_adc_trigger(unsigned adc, Adc::Group g, unsigned select, std::function<void(Picoseconds)> f);

    static constexpr unsigned kAdcTriggerSelects = 8;  // EXTSEL/JEXTSEL values
    // The listeners of each trigger source: ADC1's and ADC2's, by group and value.
    std::array<std::array<std::function<void(Picoseconds)>, 2>, 2 * kAdcTriggerSelects> adc_triggers_;
    std::array<bool, 2> adc_irq_{};  // ADC1's and ADC2's level on their shared interrupt

    PeripheralContext ctx_;
    std::function<DebugConfig()> debug_config_;
    std::vector<Afio::Pin> routed_;        // pins that carry a peripheral output now
    std::vector<SharedPin> shared_;        // routed pins with more than one output mapped to them
    std::array<bool, 4> serial_routed_{};  // the serial controllers whose pins route() mapped
    std::vector<Subscription> own_;        // the chip's own subscriptions to its blocks
    // What the pins' routing was made from (the AFIO's registers, the serial controllers
    // enabled): a restore that brings other settings routes again.
    std::pair<std::vector<std::uint32_t>, std::array<bool, 4>> routed_for_;

    template <class T, class... Args>
    T& make(Args&&... args) {
        auto p = std::make_unique<T>(std::forward<Args>(args)...);
        T& ref = *p;
        owned_.push_back(std::move(p));
        return ref;
    }
};

}  // namespace lumidrift::sim
