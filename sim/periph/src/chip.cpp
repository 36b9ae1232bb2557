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
      tim3(make<Timer>(Timer::tim3(), ctx)),
      usart2(make<Usart>(ctx)) {
    for (auto& spec : unmodelled_chip_blocks()) make<PlaceholderBlock>(std::move(spec), ctx);
    using Bus = Rcc::Bus;
    afio.set_clock_gate(rcc.gate(Bus::Apb2, 0));
    for (unsigned i = 0; i < 4; ++i) gpio[i]->set_clock_gate(rcc.gate(Bus::Apb2, 2 + i));
    adc1.set_clock_gate(rcc.gate(Bus::Apb2, 9));
    tim1.set_clock_gate(rcc.gate(Bus::Apb2, 11));
    tim3.set_clock_gate(rcc.gate(Bus::Apb1, 1));
    usart2.set_clock_gate(rcc.gate(Bus::Apb1, 17));
    pwr.set_clock_gate(rcc.gate(Bus::Apb1, 28));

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

    // Default pin mapping (no remap): TIM3 CH1-4 on PA6, PA7, PB0, PB1; TIM1 CH1-4 on PA8-PA11 and
    // CH1N-CH3N on PB13-PB15; USART2 TX on PA2.
    GpioPort& a = *gpio[0];
    GpioPort& b = *gpio[1];
    a.connect_alternate(6, &tim3.output(1));
    a.connect_alternate(7, &tim3.output(2));
    b.connect_alternate(0, &tim3.output(3));
    b.connect_alternate(1, &tim3.output(4));
    for (unsigned ch = 1; ch <= 4; ++ch) a.connect_alternate(7 + ch, &tim1.output(ch));
    for (unsigned ch = 1; ch <= 3; ++ch) b.connect_alternate(12 + ch, &tim1.complementary(ch));  // CH1N-CH3N
    a.connect_alternate(2, &usart2.tx());
}

std::vector<std::unique_ptr<Peripheral>> Chip::take_blocks() {
    std::rotate(owned_.begin(), owned_.begin() + 1, owned_.end());  // RCC was made first
    return std::move(owned_);
}

std::vector<RegisterPeripheral*> Chip::all() {
    return {&tim3, &usart2, &pwr, &afio, &exti, gpio[0], gpio[1], gpio[2], gpio[3], &adc1, &tim1, &rcc, &flash};
}

}  // namespace lumidrift::sim
