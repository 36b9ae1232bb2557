#include "lumidrift/sim/periph/chip.hpp"

#include <algorithm>
#include <string>

#include "lumidrift/sim/periph/unmodelled.hpp"

namespace lumidrift::sim {

Chip::Chip(PeripheralContext ctx, Options options)
    : rcc(make<Rcc>(ctx, options.rcc)),
      flash(make<FlashInterface>(ctx)),
      pwr(make<Pwr>(ctx)),
      afio(make<Afio>(ctx)),
      exti(make<Exti>(ctx)),
      gpio{&make<GpioPort>(0u, ctx), &make<GpioPort>(1u, ctx), &make<GpioPort>(2u, ctx), &make<GpioPort>(3u, ctx)},
      adc1(make<Adc>(ctx)),
      adc2(make<Adc>(ctx, 2u)),
      tim1(make<Timer>(Timer::tim1(), ctx)),
      tim2(make<Timer>(Timer::tim2(), ctx)),
      tim3(make<Timer>(Timer::tim3(), ctx)),
      tim4(make<Timer>(Timer::tim4(), ctx)),
      usart2(make<Usart>(Usart::usart2(), ctx)),
      usart1(make<Usart>(Usart::usart1(), ctx)),
      usart3(make<Usart>(Usart::usart3(), ctx)),
      crc(make<Crc>(ctx)),
      iwdg(make<Iwdg>(ctx)),
      wwdg(make<Wwdg>(ctx)),
      rtc(make<Rtc>(ctx)),
      bkp(make<Bkp>(ctx)),
      dma1(make<Dma>(ctx)),
      spi1(make<Spi>(Spi::spi1(), ctx)),
      spi2(make<Spi>(Spi::spi2(), ctx)),
      i2c1(make<I2c>(I2c::i2c1(), ctx)),
      i2c2(make<I2c>(I2c::i2c2(), ctx)),
      ctx_(ctx) {
    for (auto& layout : unmodelled_chip_blocks()) make<PlaceholderBlock>(std::move(layout), ctx);
    using Bus = Rcc::Bus;
    // Each block's bit in its bus's enable and reset registers.
    rcc.connect(Bus::Apb2, 0, afio);
    for (unsigned i = 0; i < 4; ++i) rcc.connect(Bus::Apb2, 2 + i, *gpio[i]);
    rcc.connect(Bus::Apb2, 9, adc1);
    rcc.connect(Bus::Apb2, 10, adc2);
    rcc.connect(Bus::Apb2, 11, tim1);
    rcc.connect(Bus::Apb1, 0, tim2);
    rcc.connect(Bus::Apb1, 1, tim3);
    rcc.connect(Bus::Apb1, 2, tim4);
    rcc.connect(Bus::Apb1, 17, usart2);
    rcc.connect(Bus::Apb2, 14, usart1);
    rcc.connect(Bus::Apb1, 18, usart3);
    constexpr unsigned kWwdgBit = 11;
    rcc.connect(Bus::Apb1, kWwdgBit, wwdg);
    // The backup domain: its interface clock (BKPEN) gates RTC and BKP, PWR_CR.DBP guards every
    // write, BDRST resets it, and the RCC gives the RTC its clock. (BKPRST resets only the
    // interface, which holds nothing.)
    constexpr unsigned kBkpBit = 27;
    for (RegisterPeripheral* b : {static_cast<RegisterPeripheral*>(&rtc), static_cast<RegisterPeripheral*>(&bkp)})
        b->set_clock_gate(rcc.gate(Bus::Apb1, kBkpBit));
    const auto writable = [this] { return pwr.backup_writable(); };
    rcc.set_backup_write_guard(writable);
    rtc.set_write_guard(writable);
    bkp.set_write_guard(writable);
    rcc.set_backup_reset_handler([this] {
        rtc.backup_reset();
        bkp.backup_reset();
    });
    rcc.set_rtc_clock_change_handler([this] { rtc.set_clock(rcc.rtc_clock_hz()); });
    rtc.set_alarm_level_handler([this](bool level) { exti.internal_line_changed(Rtc::kAlarmExtiLine, level); });
    own_.push_back(rcc.on_enable_change([this](Bus bus, std::uint32_t bits) {
        if (bus == Bus::Apb1 && ((bits >> kWwdgBit) & 1u)) wwdg.clock_changed();
    }));
    rcc.connect(Bus::Apb1, 28, pwr);
    rcc.connect(Bus::Apb2, 12, spi1);
    rcc.connect(Bus::Apb1, 14, spi2);
    rcc.connect(Bus::Apb1, 21, i2c1);
    rcc.connect(Bus::Apb1, 22, i2c2);
    // The SPI controllers see the levels of their MISO and NSS pins where the remap puts them.
    for (unsigned n = 1; n <= 2; ++n) {
        Spi& spi = n == 1 ? spi1 : spi2;
        spi.set_miso_level([this, n] { return pin_level(afio.spi_pins(n).miso); });
        spi.set_nss_level([this, n] { return pin_level(afio.spi_pins(n).nss); });
        spi.set_outputs_changed_handler([this] { serial_outputs_changed(); });
    }
    own_.push_back(i2c1.on_enable_changed([this] { serial_outputs_changed(); }));
    own_.push_back(i2c2.on_enable_changed([this] { serial_outputs_changed(); }));
    rcc.connect(Bus::Ahb, 0, dma1);
    wire_dma_requests();

    // Both ADCs take their external triggers from the same sources; ADC1 starts ADC2 in the dual modes.
    adc1.set_trigger_router([this](Adc::Group g, unsigned select, std::function<void(Picoseconds)> f) {
        return route_adc_trigger(0, g, select, std::move(f));
    });
    adc2.set_trigger_router([this](Adc::Group g, unsigned select, std::function<void(Picoseconds)> f) {
        return route_adc_trigger(1, g, select, std::move(f));
    });
    adc1.pair_with(&adc2);
    // ADC1 and ADC2 share their NVIC input.
    for (unsigned n = 0; n < 2; ++n)
        (n == 0 ? adc1 : adc2).set_irq_sink([this, n](bool level) {
            const bool before = adc_irq_[0] || adc_irq_[1];
            adc_irq_[n] = level;
            if (const bool now = adc_irq_[0] || adc_irq_[1]; now != before) ctx_.irq.set_irq_level(Adc::kIrq, now);
        });

    exti.set_line_source([this](unsigned line) { return afio.exti_port(line); });
    for (unsigned i = 0; i < 4; ++i)
        gpio[i]->set_pin_listener([this, i](unsigned pin, bool level, Picoseconds t) {
            exti.pin_changed(i, pin, level);
            timer_inputs_changed({i, pin}, level, t);
        });

    // The timers' internal trigger inputs ITR0-3: the TRGO of another timer (TIM5 and TIM8, which
    // this chip has not, leave theirs unconnected).
    const std::array<std::array<Timer*, 4>, 4> itr{{{nullptr, &tim2, &tim3, &tim4},
                                                    {&tim1, nullptr, &tim3, &tim4},
                                                    {&tim1, &tim2, nullptr, &tim4},
                                                    {&tim1, &tim2, &tim3, nullptr}}};
    for (unsigned n = 0; n < 4; ++n) {
        Timer& t = *timers()[n];
        for (unsigned k = 0; k < 4; ++k) t.connect_itr(k, itr[n][k]);
        t.set_input_source([this, &t](unsigned ch) {
            const Afio::Pin p = channel_pins(t)[ch - 1];
            return bonded(p) && gpio[p.port]->level(p.pin);
        });
    }

    // EXTI sees the pins, whatever drives them: a peripheral's edges on a pin whose line is armed
    // reach it as they happen.
    exti.set_arming_handler([this] { watch_lines(); });
    afio.set_line_handler([this] { watch_lines(); });
    tim1.set_outputs_changed_handler([this] { outputs_changed(); });
    for (Timer* t : {&tim2, &tim3, &tim4}) t->set_outputs_changed_handler([this] { outputs_changed(); });
    usart2.set_outputs_changed_handler([this] { outputs_changed(); });
    for (Usart* u : {&usart1, &usart3}) u->set_outputs_changed_handler([this] { outputs_changed(); });

    afio.set_mapping_handler([this] { route(); });
    route();
}

void Chip::wire_dma_requests() {
    // The request table of DMA1: each block's requests by the channel they go to (0: the block has
    // no DMA request there).
    adc1.set_dma_request(dma1.request_line(1));
    spi1.set_dma_requests(dma1.request_line(3), dma1.request_line(2), [this] { return dma1.items_left(3); });
    spi2.set_dma_requests(dma1.request_line(5), dma1.request_line(4), [this] { return dma1.items_left(5); });
    i2c1.set_dma_requests(dma1.request_line(6), dma1.request_line(7), [this] { return dma1.items_left(7); });
    i2c2.set_dma_requests(dma1.request_line(4), dma1.request_line(5), [this] { return dma1.items_left(5); });
    usart2.set_dma_requests(dma1.request_line(7), dma1.request_line(6));
    usart1.set_dma_requests(dma1.request_line(4), dma1.request_line(5));
    usart3.set_dma_requests(dma1.request_line(2), dma1.request_line(3));
    using R = Timer::DmaRequest;
    struct TimerRequests {
        Timer* timer;
        std::array<unsigned, Timer::kDmaRequests> channel;  // update, CC1-CC4
    };
    const std::array<TimerRequests, 4> timers{
        {{&tim1, {5, 2, 3, 6, 4}}, {&tim2, {2, 5, 7, 1, 7}}, {&tim3, {3, 6, 0, 2, 3}}, {&tim4, {7, 1, 4, 5, 0}}}};
    for (const TimerRequests& t : timers)
        for (unsigned k = 0; k < Timer::kDmaRequests; ++k)
            if (t.channel[k]) t.timer->set_dma_request(static_cast<R>(k), dma1.request_line(t.channel[k]));
}

// The external triggers of the ADCs, by EXTSEL and JEXTSEL value; the two tables name different
// sources, so a source is known by its group and value.
bool Chip::route_adc_trigger(unsigned adc, Adc::Group g, unsigned select, std::function<void(Picoseconds)> f) {
    using T = Timer::Trigger;
    struct Source {
        Timer* timer;
        T trigger;
    };
    const std::array<Source, 6> regular{
        {{&tim1, T::cc1}, {&tim1, T::cc2}, {&tim1, T::cc3}, {&tim2, T::cc2}, {&tim3, T::trgo}, {&tim4, T::cc4}}};
    const std::array<Source, 6> injected{
        {{&tim1, T::trgo}, {&tim1, T::cc4}, {&tim2, T::trgo}, {&tim2, T::cc1}, {&tim3, T::cc4}, {&tim4, T::trgo}}};
    // 110 takes an EXTI line: 11 for the regular group, 15 for the injected one.
    constexpr unsigned kExtiSelect = 6, kRegularExtiLine = 11, kInjectedExtiLine = 15;
    const auto& sources = g == Adc::Group::regular ? regular : injected;
    if (select != kExtiSelect && (select >= sources.size() || !sources[select].timer)) return false;
    const unsigned key = (g == Adc::Group::regular ? 0 : kAdcTriggerSelects) + select;
    auto& listeners = adc_triggers_[key];
    listeners[adc] = std::move(f);
    std::function<void(Picoseconds)> fan_out;
    if (listeners[0] || listeners[1])
        fan_out = [this, key](Picoseconds t) {
            const auto now = adc_triggers_[key];  // a start may reroute
            for (const auto& l : now)
                if (l) l(t);
        };
    if (select == kExtiSelect)
        exti.listen(g == Adc::Group::regular ? kRegularExtiLine : kInjectedExtiLine, std::move(fan_out));
    else
        sources[select].timer->listen(sources[select].trigger, std::move(fan_out));
    return true;
}

const DigitalSource* Chip::SharedOutput::only_driven() const {
    const DigitalSource* one = nullptr;
    for (const Source& s : sources_) {
        if (!s.source->driven()) continue;
        if (one) return nullptr;
        one = s.source;
    }
    return one;
}

void Chip::SharedOutput::changes_between(Picoseconds from, Picoseconds until, std::vector<Picoseconds>& out) const {
    if (const DigitalSource* one = only_driven()) return one->changes_between(from, until, out);
    DigitalSource::changes_between(from, until, out);
}

std::optional<PeriodicWave> Chip::SharedOutput::wave_from(Picoseconds from) const {
    if (const DigitalSource* one = only_driven()) return one->wave_from(from);
    return std::nullopt;
}

bool Chip::SharedOutput::level_at(Picoseconds t) const {
    bool level = false;
    for (const Source& s : sources_)
        if (s.source->driven()) level = level || s.source->level_at(t);
    return level;
}

std::optional<Picoseconds> Chip::SharedOutput::next_change_after(Picoseconds t) const {
    if (const DigitalSource* one = only_driven()) return one->next_change_after(t);
    const bool now = level_at(t);
    // The next change of a driven source that changes the ORed level; each step moves on in time.
    Picoseconds from = t;
    for (;;) {
        std::optional<Picoseconds> next;
        for (const Source& s : sources_) {
            if (!s.source->driven()) continue;
            const auto n = s.source->next_change_after(from);
            // A source that stays high from here on holds the ORed level high for good.
            if (!n && s.source->level_at(from)) return std::nullopt;
            if (n && (!next || *n < *next)) next = n;
        }
        if (!next) return std::nullopt;
        if (level_at(*next) != now) return next;
        from = *next;
    }
}

bool Chip::SharedOutput::driven() const {
    return std::any_of(sources_.begin(), sources_.end(), [](const Source& s) { return s.source->driven(); });
}

std::vector<std::string_view> Chip::SharedOutput::driven_names() const {
    std::vector<std::string_view> out;
    for (const Source& s : sources_)
        if (s.source->driven()) out.push_back(s.name);
    return out;
}

std::array<Timer*, 4> Chip::timers() { return {&tim1, &tim2, &tim3, &tim4}; }

std::array<Afio::Pin, 4> Chip::channel_pins(const Timer& t) const {
    if (&t == &tim1) return afio.tim1_channel_pins();
    if (&t == &tim2) return afio.tim2_channel_pins();
    if (&t == &tim3) return afio.tim3_channel_pins();
    return afio.tim4_channel_pins();
}

void Chip::timer_inputs_changed(Afio::Pin p, bool level, Picoseconds t) {
    for (Timer* timer : timers()) {
        const std::uint8_t used = timer->inputs_used();
        if (!used) continue;
        const auto pins = channel_pins(*timer);
        for (unsigned ch = 1; ch <= 4; ++ch)
            if (((used >> (ch - 1)) & 1u) && pins[ch - 1] == p) timer->input_changed(ch, level, t);
    }
}

void Chip::watch_lines() {
    std::array<std::uint16_t, 4> pins{};
    const std::uint32_t armed = exti.pin_lines_armed();
    for (unsigned line = 0; line < 16; ++line)
        if ((armed >> line) & 1u)
            if (const unsigned port = afio.exti_port(line); port < pins.size())
                pins[port] = static_cast<std::uint16_t>(pins[port] | (1u << line));
    // The pins the timers capture from or trigger on, whatever drives them.
    for (Timer* timer : timers()) {
        const std::uint8_t used = timer->inputs_used();
        const auto cp = channel_pins(*timer);
        for (unsigned ch = 0; ch < 4; ++ch)
            if (((used >> ch) & 1u) && bonded(cp[ch]))
                pins[cp[ch].port] = static_cast<std::uint16_t>(pins[cp[ch].port] | (1u << cp[ch].pin));
    }
    for (unsigned i = 0; i < gpio.size(); ++i) gpio[i]->watch_edges(pins[i]);
}

void Chip::outputs_changed() {
    watch_lines();  // a timer's write may have made a channel an input
    for (GpioPort* p : gpio) p->peripheral_changed();
    if (!shared_.empty()) check_shared();
}

void Chip::check_shared() {
    for (const SharedPin& s : shared_) {
        const GpioPort::Mode mode = gpio[s.pin.port]->mode(s.pin.pin);
        if (mode != GpioPort::Mode::AltPushPull && mode != GpioPort::Mode::AltOpenDrain) continue;
        const auto names = s.output->driven_names();
        if (names.size() < 2) continue;
        std::string list;
        for (std::string_view n : names) list += (list.empty() ? "" : " and ") + std::string(n);
        const std::string pin = std::string("P") + static_cast<char>('A' + s.pin.port) + std::to_string(s.pin.pin);
        ctx_.diagnostics.report({Diagnostic::Kind::FirmwareError, ctx_.scheduler.now(), "AFIO",
                                 pin + " carries " + list +
                                     " at once: the chip leaves the pin's level undefined when two outputs mapped "
                                     "to it are enabled (the simulator ORs them); disable one output, or move one "
                                     "with the AFIO remap",
                                 "MAPR"});
    }
}

void Chip::route() {
    routed_for_ = {afio.regs().values(), serial_enabled()};
    for (Afio::Pin p : routed_) gpio[p.port]->connect_alternate(p.pin, nullptr);
    routed_.clear();
    shared_.clear();
    // Every output by the pin the remap gives it; a pin may get several.
    struct Mapped {
        Afio::Pin pin;
        std::vector<SharedOutput::Source> sources;
    };
    std::vector<Mapped> mapped;
    const auto map = [&mapped](Afio::Pin p, const DigitalSource* source, std::string_view name) {
        if (!bonded(p)) return;
        const auto it = std::find_if(mapped.begin(), mapped.end(), [p](const Mapped& m) { return m.pin == p; });
        if (it == mapped.end())
            mapped.push_back({p, {{source, name}}});
        else
            it->sources.push_back({source, name});
    };
    static constexpr std::array<std::string_view, 4> kTim2Names = {"TIM2_CH1", "TIM2_CH2", "TIM2_CH3", "TIM2_CH4"};
    static constexpr std::array<std::string_view, 4> kTim3Names = {"TIM3_CH1", "TIM3_CH2", "TIM3_CH3", "TIM3_CH4"};
    static constexpr std::array<std::string_view, 4> kTim4Names = {"TIM4_CH1", "TIM4_CH2", "TIM4_CH3", "TIM4_CH4"};
    static constexpr std::array<std::string_view, 4> kTim1Names = {"TIM1_CH1", "TIM1_CH2", "TIM1_CH3", "TIM1_CH4"};
    static constexpr std::array<std::string_view, 3> kTim1NNames = {"TIM1_CH1N", "TIM1_CH2N", "TIM1_CH3N"};
    const auto tim3_pins = afio.tim3_channel_pins();
    const auto tim1_pins = afio.tim1_channel_pins();
    const auto tim1_n_pins = afio.tim1_complementary_pins();
    const auto tim2_pins = afio.tim2_channel_pins();
    const auto tim4_pins = afio.tim4_channel_pins();
    for (unsigned ch = 1; ch <= 4; ++ch) {
        map(tim2_pins[ch - 1], &tim2.output(ch), kTim2Names[ch - 1]);
        map(tim3_pins[ch - 1], &tim3.output(ch), kTim3Names[ch - 1]);
        map(tim4_pins[ch - 1], &tim4.output(ch), kTim4Names[ch - 1]);
        map(tim1_pins[ch - 1], &tim1.output(ch), kTim1Names[ch - 1]);
        if (ch <= 3) map(tim1_n_pins[ch - 1], &tim1.complementary(ch), kTim1NNames[ch - 1]);
    }
    map(afio.usart2_tx_pin(), &usart2.tx(), "USART2_TX");
    map(afio.usart1_tx_pin(), &usart1.tx(), "USART1_TX");
    map(afio.usart3_tx_pin(), &usart3.tx(), "USART3_TX");
    // The serial controllers take their pins only while enabled: a pin they share with a timer
    // channel then carries the channel alone, without the cost of a shared output.
    serial_routed_ = serial_enabled();
    for (unsigned n = 1; n <= 2; ++n) {
        if (!serial_routed_[n - 1]) continue;
        static constexpr std::array<std::array<std::string_view, 4>, 2> kSpiNames = {
            {{"SPI1_NSS", "SPI1_SCK", "SPI1_MISO", "SPI1_MOSI"}, {"SPI2_NSS", "SPI2_SCK", "SPI2_MISO", "SPI2_MOSI"}}};
        const Spi& spi = n == 1 ? spi1 : spi2;
        const Afio::SpiPins pins = afio.spi_pins(n);
        const auto& names = kSpiNames[n - 1];
        map(pins.nss, &spi.nss(), names[0]);
        map(pins.sck, &spi.sck(), names[1]);
        map(pins.miso, &spi.miso(), names[2]);
        map(pins.mosi, &spi.mosi(), names[3]);
    }
    if (serial_routed_[2]) {
        map(afio.i2c_pins(1).scl, &i2c1.scl(), "I2C1_SCL");
        map(afio.i2c_pins(1).sda, &i2c1.sda(), "I2C1_SDA");
    }
    if (serial_routed_[3]) {
        map(afio.i2c_pins(2).scl, &i2c2.scl(), "I2C2_SCL");
        map(afio.i2c_pins(2).sda, &i2c2.sda(), "I2C2_SDA");
    }
    for (Mapped& m : mapped) {
        const DigitalSource* source = m.sources.front().source;
        if (m.sources.size() > 1) {
            shared_.push_back({m.pin, std::make_unique<SharedOutput>(std::move(m.sources))});
            source = shared_.back().output.get();
        }
        gpio[m.pin.port]->connect_alternate(m.pin.pin, source);
        routed_.push_back(m.pin);
    }
    check_shared();

    for (std::size_t i = 0; i < Afio::kDebugPins.size(); ++i) {
        const Afio::DebugPin& d = Afio::kDebugPins[i];
        std::optional<GpioPort::DebugPin> debug;
        if (afio.debug_owns(i)) debug = GpioPort::DebugPin{d.function, d.pulled_up};
        gpio[d.pin.port]->set_debug_pin(d.pin.pin, debug);
    }
}

std::array<bool, 4> Chip::serial_enabled() const {
    return {spi1.enabled(), spi2.enabled(), i2c1.enabled(), i2c2.enabled()};
}

void Chip::serial_outputs_changed() {
    if (serial_enabled() != serial_routed_) route();
    outputs_changed();
}

bool Chip::pin_level(Afio::Pin p) const { return p.port < gpio.size() && gpio[p.port]->level(p.pin); }

bool Chip::carries(Afio::Pin p, const DigitalSource& source) const {
    if (p.port >= gpio.size()) return false;
    const DigitalSource* on_pin = gpio[p.port]->alternate(p.pin);
    if (on_pin == &source) return true;
    for (const SharedPin& s : shared_)
        if (s.pin == p && s.output.get() == on_pin) return s.output->has(source);
    return false;
}

Usart* Chip::usart(unsigned number) {
    switch (number) {
        case 1:
            return &usart1;
        case 2:
            return &usart2;
        case 3:
            return &usart3;
        default:
            return nullptr;
    }
}

void Chip::deep_sleep_entered() {
    if (pwr.standby_selected())
        ctx_.diagnostics.report({Diagnostic::Kind::NotModelled, ctx_.scheduler.now(), "PWR",
                                 "deep sleep with PDDS set asks for Standby mode, which is not modelled: the chip "
                                 "enters Stop mode instead and a wake-up goes on after the WFI/WFE rather than "
                                 "resetting; clear PDDS for Stop mode",
                                 "CR.PDDS"});
    rcc.enter_stop(debug_config_ && debug_config_().stop);
}

void Chip::deep_sleep_left() { rcc.leave_stop(); }

void Chip::debug_halt_changed(bool halted) {
    const DebugConfig c = halted && debug_config_ ? debug_config_() : DebugConfig{};
    iwdg.set_frozen(c.iwdg);
    wwdg.set_frozen(c.wwdg);
    const auto all = timers();
    for (unsigned n = 0; n < all.size(); ++n) all[n]->set_frozen(c.tim[n]);
}

std::vector<std::unique_ptr<Peripheral>> Chip::take_blocks() {
    // Moves the first block to the end: RCC, flash, PWR becomes flash, PWR, RCC. It needs a
    // non-empty owned_, so this can be called once.
    std::rotate(owned_.begin(), owned_.begin() + 1, owned_.end());  // RCC was made first
    return std::move(owned_);
}

void Chip::save_state(StateWriter& w) const { w(adc_triggers_, adc_irq_); }

bool Chip::restore_state(StateReader& r, bool may_route) {
    r(adc_triggers_, adc_irq_);
    if (!may_route || routed_for_ == std::pair{afio.regs().values(), serial_enabled()}) return false;
    route();
    return true;
}

std::vector<RegisterPeripheral*> Chip::all() {
    return {&tim2,   &tim3, &tim4, &usart2, &pwr,  &afio,  &exti, gpio[0], gpio[1], gpio[2],
            gpio[3], &adc1, &adc2, &tim1,   &rcc,  &flash, &crc,  &iwdg,   &usart1, &usart3,
            &wwdg,   &rtc,  &bkp,  &dma1,   &spi1, &spi2,  &i2c1, &i2c2};
}

}  // namespace lumidrift::sim
