#include "lumidrift/sim/periph/chip.hpp"

#include <algorithm>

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
      usart2(make<Usart>(Usart::usart2(), ctx)) {
    using Bus = Rcc::Bus;
    // Each block's bit in its bus's enable and reset registers.
    rcc.connect(Bus::Apb2, 0, afio);
    for (unsigned i = 0; i < 4; ++i) rcc.connect(Bus::Apb2, 2 + i, *gpio[i]);
    rcc.connect(Bus::Apb2, 9, adc1);
    rcc.connect(Bus::Apb2, 11, tim1);
    rcc.connect(Bus::Apb1, 1, tim3);
    rcc.connect(Bus::Apb1, 17, usart2);
    rcc.connect(Bus::Apb1, 28, pwr);

    exti.set_line_source([this](unsigned line) { return afio.exti_port(line); });
    for (unsigned i = 0; i < 4; ++i)
        gpio[i]->set_pin_listener(
            [this, i](unsigned pin, bool level, Picoseconds) { exti.pin_changed(i, pin, level); });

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
    for (unsigned ch = 1; ch <= 4; ++ch) {
        connect(tim3_pins[ch - 1], &tim3.output(ch));
        connect(tim1_pins[ch - 1], &tim1.output(ch));
    }
    connect(afio.usart2_tx_pin(), &usart2.tx());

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
    return {&tim3, &usart2, &pwr, &afio, &exti, gpio[0], gpio[1], gpio[2], gpio[3], &adc1, &tim1, &rcc, &flash};
}

}  // namespace lumidrift::sim
