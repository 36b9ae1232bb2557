#include "lumidrift/sim/periph/adc.hpp"

#include <string>

#include "adc_registers.hpp"
#include "lumidrift/sim/periph/signal.hpp"

namespace lumidrift::sim {

using namespace adc;

namespace {

// The external trigger sources as the reference manual names them, by EXTSEL and JEXTSEL value.
constexpr std::string_view kRegularSources[8] = {"TIM1_CC1",  "TIM1_CC2", "TIM1_CC3",         "TIM2_CC2",
                                                 "TIM3_TRGO", "TIM4_CC4", "EXTI11/TIM8_TRGO", "SWSTART"};
constexpr std::string_view kInjectedSources[8] = {"TIM1_TRGO", "TIM1_CC4",  "TIM2_TRGO",       "TIM2_CC1",
                                                  "TIM3_CC4",  "TIM4_TRGO", "EXTI15/TIM8_CC4", "JSWSTART"};

}  // namespace

Adc::Adc(PeripheralContext ctx)
    : RegisterPeripheral("ADC1", kBase, 0x400, registers(), ctx),
      conversion_(ctx.scheduler),
      deferred_start_(ctx.scheduler),
      calibration_(ctx.scheduler) {}

Adc::~Adc() = default;

unsigned Adc::sample_half_cycles(unsigned channel) const {
    // 1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5 and 239.5 cycles, in half cycles.
    static constexpr unsigned kHalf[8] = {3, 15, 27, 57, 83, 111, 143, 479};
    if (channel >= kSmp.size()) return kHalf[0];
    return kHalf[regs().get(smpr_of(channel), kSmp[channel])];
}

Picoseconds Adc::conversion_time(unsigned channel) const {
    return cycles_to_ps(sample_half_cycles(channel) + 25, 2ull * ctx_.clocks.get().adcclk);  // + 12.5 cycles
}

void Adc::request_start(Group g, Picoseconds at) {
    if (!powered_) return;
    if (g == Group::regular) {
        regs().clear_bits(kCr2, kSwstart.mask());
        if (injected_active_) {
            report(Diagnostic::Kind::Info, "regular trigger during an injected sequence: it is lost");
            return;
        }
        if (regular_active_) {
            // A new trigger abandons the conversion in progress (a hung converter gets a fresh try).
            report(Diagnostic::Kind::Info, "conversion started while one was running: that one is abandoned");
            conversion_.cancel();
            converting_ = false;
            regular_active_ = false;
        }
    } else {
        regs().clear_bits(kCr2, kJswstart.mask());
        if (injected_active_) return;  // a trigger during the injected sequence is ignored
    }
    if (at >= ready_at_) {
        start_sequence(g, at);
        return;
    }
    report(Diagnostic::Kind::FirmwareError, "CR2.ADON",
           "conversion started before the converter's stabilisation time after ADON; it begins once the converter "
           "is ready. Wait t_STAB (1 us) after powering it up");
    deferred_start_.schedule_at(ready_at_, [this, g] { start_sequence(g, ready_at_); });
}

void Adc::update_irq() {
    const std::uint32_t sr = regs().stored(kSr), cr1 = regs().stored(kCr1);
    const bool level =
        (kEoc.get(sr) && kEocie.get(cr1)) || (kJeoc.get(sr) && kJeocie.get(cr1)) || (kAwd.get(sr) && kAwdie.get(cr1));
    if (level != irq_) ctx_.irq.set_irq_level(kIrq, level);
    irq_ = level;
}

void Adc::route(Group g, bool armed, unsigned select) {
    Route& r = routes_[static_cast<unsigned>(g)];
    if (r.connected && (!armed || r.select != select)) {
        if (router_) router_(g, r.select, {});
        r.connected = false;
    }
    if (!armed || r.connected) return;
    const bool regular = g == Group::regular;
    const std::string_view source = (regular ? kRegularSources : kInjectedSources)[select];
    if (router_ && router_(g, select, [this, g](Picoseconds at) { request_start(g, at); })) {
        r = {true, select};
        return;
    }
    const std::string field = regular ? "CR2.EXTSEL" : "CR2.JEXTSEL";
    report(Diagnostic::Kind::NotModelled, field,
           field + " = " + std::to_string(select) + " selects " + std::string(source) +
               ", a trigger source that is not modelled: no conversion is triggered");
}

void Adc::route_triggers(std::uint32_t cr2) {
    const bool on = kAdon.get(cr2);
    const unsigned sel = kExtsel.get(cr2), jsel = kJextsel.get(cr2);
    route(Group::regular, on && kExttrig.get(cr2) && sel != kSoftwareTrigger, sel);
    route(Group::injected, on && kJexttrig.get(cr2) && jsel != kSoftwareTrigger, jsel);
}

std::uint32_t Adc::on_read(const RegisterSpec& decl, std::uint32_t value) {
    if (decl.offset == kDr.offset) {
        regs().clear_bits(kSr, kEoc.mask());  // reading the data acknowledges the conversion
        update_irq();
    }
    return value;
}

bool Adc::read_is_stable(std::uint32_t offset) const {
    // Reading DR has a side effect only while EOC is set; everything else changes at events.
    if ((offset & ~3u) == kDr.offset) return !regs().get(kSr, kEoc);
    return true;
}

void Adc::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t) {
    if (decl.offset == kSr.offset || decl.offset == kCr1.offset) {
        update_irq();
        return;
    }
    if (decl.offset != kCr2.offset) return;
    const Picoseconds now = ctx_.scheduler.now();
    std::uint32_t cr2 = e.after;
    const bool was_on = kAdon.get(e.before);
    if (!was_on && kAdon.get(cr2)) {
        if (never_powers_up_) {
            cr2 = kAdon.put(cr2, 0);  // the converter does not wake: ADON never reads back as set
        } else {
            powered_ = true;
            ready_at_ = now + kStabilisation;
        }
        regs().set(decl, cr2);
    } else if (was_on && !kAdon.get(cr2)) {
        powered_ = false;
        stop();
    }
    if (kTsvrefe.get(cr2) && !kTsvrefe.get(e.before)) sensor_on_at_ = now;
    route_triggers(cr2);
    if (!kAdon.get(cr2)) return;

    if ((kCal.get(cr2) || kRstcal.get(cr2)) && !calibration_.pending()) {
        // Calibration takes 83 ADC cycles; resetting it a few. Only the flags' timing is modelled.
        const bool cal = kCal.get(cr2);
        calibration_.schedule_in(cycles_to_ps(cal ? 83 : 4, ctx_.clocks.get().adcclk),
                                 [this] { regs().clear_bits(kCr2, kCal.mask() | kRstcal.mask()); });
    }
    const bool software = kExttrig.get(cr2) && kExtsel.get(cr2) == kSoftwareTrigger;
    const bool injected_software = kJexttrig.get(cr2) && kJextsel.get(cr2) == kSoftwareTrigger;
    const bool rewritten_alone = was_on && e.before == e.after;
    if (kJswstart.get(cr2) && injected_software) request_start(Group::injected, now);
    if ((kSwstart.get(cr2) && software) || rewritten_alone) request_start(Group::regular, now);
}

void Adc::on_reset() {
    conversion_.forget();
    deferred_start_.forget();
    calibration_.forget();
    for (unsigned g = 0; g < 2; ++g) {
        if (routes_[g].connected && router_) router_(static_cast<Group>(g), routes_[g].select, {});
        routes_[g] = {};
    }
    powered_ = false;
    ready_at_ = 0;
    sensor_on_at_ = 0;
    converting_ = false;
    regular_active_ = injected_active_ = false;
    regular_rank_ = injected_rank_ = 0;
    if (irq_) ctx_.irq.set_irq_level(kIrq, false);
    irq_ = false;
    if (dma_request_) dma_request_(false);
}

}  // namespace lumidrift::sim
