#include "lumidrift/sim/periph/chip.hpp"

#include <algorithm>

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
      tim1(make<Timer>(Timer::tim1(), ctx)),
      tim2(make<Timer>(Timer::tim2(), ctx)),
      tim3(make<Timer>(Timer::tim3(), ctx)),
      tim4(make<Timer>(Timer::tim4(), ctx)),
      usart2(make<Usart>(Usart::usart2(), ctx)),
      crc(make<Crc>(ctx)),
      iwdg(make<Iwdg>(ctx)),
      diagnostics_(ctx.diagnostics),
      scheduler_(ctx.scheduler) {
    for (auto& layout : unmodelled_chip_blocks()) make<PlaceholderBlock>(std::move(layout), ctx);
    using Bus = Rcc::Bus;
    // Each block's bit in its bus's enable and reset registers.
    rcc.connect(Bus::Apb2, 0, afio);
    for (unsigned i = 0; i < 4; ++i) rcc.connect(Bus::Apb2, 2 + i, *gpio[i]);
    rcc.connect(Bus::Apb2, 9, adc1);
    rcc.connect(Bus::Apb2, 11, tim1);
    rcc.connect(Bus::Apb1, 0, tim2);
    rcc.connect(Bus::Apb1, 1, tim3);
    rcc.connect(Bus::Apb1, 2, tim4);
    rcc.connect(Bus::Apb1, 17, usart2);
    rcc.connect(Bus::Apb1, 28, pwr);

    // The external triggers of ADC1 that come from TIM1 and TIM3, by EXTSEL and JEXTSEL value.
    adc1.set_trigger_router([this](Adc::Group g, unsigned select, std::function<void(Picoseconds)> f) {
        using T = Timer::Trigger;
        struct Source {
            Timer* timer;
            T trigger;
        };
        const std::array<Source, 5> regular{{{&tim1, T::cc1}, {&tim1, T::cc2}, {&tim1, T::cc3}, {}, {&tim3, T::trgo}}};
        const std::array<Source, 5> injected{{{&tim1, T::trgo}, {&tim1, T::cc4}, {}, {}, {&tim3, T::cc4}}};
        const auto& sources = g == Adc::Group::regular ? regular : injected;
        if (select >= sources.size() || !sources[select].timer) return false;
        sources[select].timer->listen(sources[select].trigger, std::move(f));
        return true;
    });

    exti.set_line_source([this](unsigned line) { return afio.exti_port(line); });
    for (unsigned i = 0; i < 4; ++i)
        gpio[i]->set_pin_listener(
            [this, i](unsigned pin, bool level, Picoseconds) { exti.pin_changed(i, pin, level); });

    // A TIM2 output enabled on a pin another block's output holds is not driven there.
    tim2.on_output_enable_write([this](std::uint32_t before, std::uint32_t after) {
        for (unsigned ch = 1; ch <= 4; ++ch) {
            const std::uint32_t cce = 1u << (4 * (ch - 1));
            if (!(after & cce) || (before & cce) || !tim2_shadowed_[ch - 1]) continue;
            const Afio::Pin p = *tim2_shadowed_[ch - 1];
            const std::string pin = std::string("P") + static_cast<char>('A' + p.port) + std::to_string(p.pin);
            diagnostics_.report({Diagnostic::Kind::NotModelled, scheduler_.now(), "TIM2",
                                 "CCER enables CH" + std::to_string(ch) + " on " + pin +
                                     ", where USART2's TX is mapped too: the simulator keeps the pin on USART2 TX "
                                     "(the chip's result with both on one pin is not defined); remap TIM2 "
                                     "(AFIO MAPR.TIM2_REMAP) to use the channel on a pin of its own",
                                 "CCER"});
        }
    });
    afio.set_mapping_observer([this] { route(); });
    route();
}

void Chip::route() {
    for (Afio::Pin p : routed_) gpio[p.port]->connect_alternate(p.pin, nullptr);
    routed_.clear();
    const auto connect = [this](Afio::Pin p, const DigitalSource* source) {
        if (!bonded(p)) return;
        gpio[p.port]->connect_alternate(p.pin, source);
        routed_.push_back(p);
    };
    const auto tim3_pins = afio.tim3_channel_pins();
    const auto tim1_pins = afio.tim1_channel_pins();
    const auto tim1_n_pins = afio.tim1_complementary_pins();
    const auto tim2_pins = afio.tim2_channel_pins();
    const auto tim4_pins = afio.tim4_channel_pins();
    for (unsigned ch = 1; ch <= 4; ++ch) {
        // TIM2 first: where its channel shares a pin with another block's output (CH3 and USART2
        // TX on PA2), the other block keeps the pin.
        connect(tim2_pins[ch - 1], &tim2.output(ch));
        connect(tim4_pins[ch - 1], &tim4.output(ch));
        connect(tim3_pins[ch - 1], &tim3.output(ch));
        connect(tim1_pins[ch - 1], &tim1.output(ch));
        if (ch <= 3) connect(tim1_n_pins[ch - 1], &tim1.complementary(ch));
    }
    connect(afio.usart2_tx_pin(), &usart2.tx());
    for (unsigned ch = 1; ch <= 4; ++ch) {
        const Afio::Pin p = tim2_pins[ch - 1];
        const Afio::Pin tx = afio.usart2_tx_pin();
        tim2_shadowed_[ch - 1] = p.port == tx.port && p.pin == tx.pin ? std::optional<Afio::Pin>(p) : std::nullopt;
    }

    for (std::size_t i = 0; i < Afio::kDebugPins.size(); ++i) {
        const Afio::DebugPin& d = Afio::kDebugPins[i];
        std::optional<GpioPort::DebugPin> debug;
        if (afio.debug_owns(i)) debug = GpioPort::DebugPin{d.function, d.pulled_up};
        gpio[d.pin.port]->set_debug_pin(d.pin.pin, debug);
    }
}

std::vector<std::unique_ptr<Peripheral>> Chip::take_blocks() {
    std::rotate(owned_.begin(), owned_.begin() + 1, owned_.end());  // RCC was made first
    return std::move(owned_);
}

std::vector<RegisterPeripheral*> Chip::all() {
    return {&tim2,   &tim3,   &tim4, &usart2, &pwr, &afio,  &exti, gpio[0], gpio[1],
            gpio[2], gpio[3], &adc1, &tim1,   &rcc, &flash, &crc,  &iwdg};
}

}  // namespace lumidrift::sim
