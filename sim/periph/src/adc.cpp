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

// DUALMOD values.
enum DualMode : std::uint32_t {
    kIndependent = 0,
    kRegularAndInjectedSimultaneous = 1,
    kRegularSimultaneousAlternateTrigger = 2,
    kInjectedSimultaneousFastInterleaved = 3,
    kInjectedSimultaneousSlowInterleaved = 4,
    kInjectedSimultaneous = 5,
    kRegularSimultaneous = 6,
    kFastInterleaved = 7,
    kSlowInterleaved = 8,
    kAlternateTrigger = 9,
};

constexpr bool regular_simultaneous(std::uint32_t m) {
    return m == kRegularAndInjectedSimultaneous || m == kRegularSimultaneousAlternateTrigger ||
           m == kRegularSimultaneous;
}
constexpr bool injected_simultaneous(std::uint32_t m) {
    return m == kRegularAndInjectedSimultaneous || m == kInjectedSimultaneous ||
           m == kInjectedSimultaneousFastInterleaved || m == kInjectedSimultaneousSlowInterleaved;
}
constexpr bool alternate_trigger(std::uint32_t m) {
    return m == kRegularSimultaneousAlternateTrigger || m == kAlternateTrigger;
}

std::string adc_name(unsigned number) { return "ADC" + std::to_string(number); }

}  // namespace

Adc::Adc(PeripheralContext ctx, unsigned number)
    : RegisterPeripheral(adc_name(number), kBase + (number - 1) * kStride, 0x400, adc::registers(), ctx),
      number_(number),
      conversion_(ctx.scheduler),
      deferred_start_(ctx.scheduler),
      calibration_(ctx.scheduler) {
    ctx.clocks.subscribe([this](const Clocks&, const Clocks& after) {
        if (stalled_ && after.adcclk != 0) {
            const Stalled s = *stalled_;
            stalled_.reset();
            convert(s.group, s.rank, ctx_.scheduler.now());
        }
    });
}

Adc::~Adc() = default;

// Counts in half cycles so that the .5 in the sampling times stays an integer.
unsigned Adc::sample_half_cycles(unsigned channel) const {
    // 1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5 and 239.5 cycles, in half cycles.
    static constexpr unsigned kHalf[8] = {3, 15, 27, 57, 83, 111, 143, 479};
    // The sequence fields are five bits wide, so a channel of 18-31 can arrive here; it has no SMP
    // field and gets the shortest time instead of an index past kSmp.
    if (channel >= kSmp.size()) return kHalf[0];
    return kHalf[regs().get(smpr_of(channel), kSmp[channel])];
}

Picoseconds Adc::conversion_time(unsigned channel) const {
    // Count and clock are both doubled. SMP = 0 gives 3 + 25 = 28 half cycles, or 14 cycles, which
    // is 1 us at 14 MHz.
    return cycles_to_ps(sample_half_cycles(channel) + 25, 2ull * ctx_.clocks.get().adcclk);  // + 12.5 cycles
}

void Adc::request_start(Group g, Picoseconds at) {
    // ADC1's triggers start ADC2 as DUALMOD says: with ADC1, or (alternate trigger) every other
    // injected trigger instead of ADC1.
    if (const std::uint32_t dual = slave_ ? regs().get(kCr1, kDualmod) : 0; dual != kIndependent) {
        const bool regular = g == Group::regular;
        if (!regular && alternate_trigger(dual)) {
            alternate_to_slave_ = !alternate_to_slave_;
            if (!alternate_to_slave_) {
                regs().clear_bits(kCr2, kJswstart.mask());
                slave_->request_start(g, at);
                return;
            }
        } else if (regular ? regular_simultaneous(dual) : injected_simultaneous(dual)) {
            slave_->request_start(g, at);
        }
    }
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
            stalled_.reset();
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
    report(Diagnostic::Kind::FirmwareError, kCr2, kAdon,
           "conversion started before the converter's stabilisation time after ADON; it begins once the converter "
           "is ready. Wait t_STAB (1 us) after powering it up");
    deferred_start_.schedule_at(ready_at_, [this, g] { start_sequence(g, ready_at_); });
}

void Adc::update_irq() {
    const std::uint32_t sr = regs().stored(kSr), cr1 = regs().stored(kCr1);
    const bool level =
        (kEoc.get(sr) && kEocie.get(cr1)) || (kJeoc.get(sr) && kJeocie.get(cr1)) || (kAwd.get(sr) && kAwdie.get(cr1));
    if (level != irq_) {
        if (irq_sink_)
            irq_sink_(level);
        else
            ctx_.irq.set_irq_level(kIrq, level);
    }
    irq_ = level;
}

void Adc::check_dual_mode(std::uint32_t cr1) {
    const std::uint32_t dual = kDualmod.get(cr1);
    if (dual == kIndependent) return;
    const std::string value = "CR1.DUALMOD = " + std::to_string(dual);
    if (!slave_)
        report(Diagnostic::Kind::FirmwareError, kCr1, kDualmod,
               value + " on " + std::string(name()) +
                   ": the bits are reserved here, only ADC1 selects the dual mode; write 0 and set DUALMOD in ADC1");
    else if (dual > kAlternateTrigger)
        report(Diagnostic::Kind::FirmwareError, kCr1, kDualmod,
               value + " is reserved: the ADCs' behaviour is undefined; the simulator runs them independently");
    else if (dual == kFastInterleaved || dual == kSlowInterleaved || dual == kInjectedSimultaneousFastInterleaved ||
             dual == kInjectedSimultaneousSlowInterleaved)
        report(Diagnostic::Kind::NotModelled, kCr1, kDualmod,
               value +
                   " selects an interleaved mode, which the simulator does not model: ADC2 does not convert "
                   "between ADC1's conversions" +
                   (dual < kInjectedSimultaneous ? std::string(" (the injected groups do start together)") : ""));
}

void Adc::route(Group g, bool armed, unsigned select) {
    Route& r = routes_[static_cast<unsigned>(g)];
    // An old route is given up before a new one is made, by handing the router an empty function
    // for the old select value.
    if (r.connected && (!armed || r.select != select)) {
        if (router_) router_(g, r.select, {});
        r.connected = false;
    }
    // A route that is already connected with the same select value ends here, so repeated CR2
    // writes do not register the callback again.
    if (!armed || r.connected) return;
    const bool regular = g == Group::regular;
    const std::string_view source = (regular ? kRegularSources : kInjectedSources)[select];
    if (router_ && router_(g, select, [this, g](Picoseconds at) { request_start(g, at); })) {
        r = {true, select};
        return;
    }
    // connected stays false on this path, so the next CR2 write with the same selection asks the
    // router and reports again.
    const std::string field = regular ? "CR2.EXTSEL" : "CR2.JEXTSEL";
    report(Diagnostic::Kind::NotModelled, field,
           field + " = " + std::to_string(select) + " selects " + std::string(source) +
               ", a trigger source that is not modelled: no conversion is triggered");
}

// A source is armed while ADON and the trigger enable are set and the selection is not 7. EXTSEL =
// 4 with both bits set, for example, listens to TIM3_TRGO; the value 7 is served by on_write
// through the start bits.
void Adc::route_triggers(std::uint32_t cr2) {
    const bool on = kAdon.get(cr2);
    const unsigned sel = kExtsel.get(cr2), jsel = kJextsel.get(cr2);
    route(Group::regular, on && kExttrig.get(cr2) && sel != kSoftwareTrigger, sel);
    route(Group::injected, on && kJexttrig.get(cr2) && jsel != kSoftwareTrigger, jsel);
}

// In a dual mode ADC1's DR holds ADC2's regular data in its upper half.
std::uint32_t Adc::on_peek(const RegisterSpec& decl, std::uint32_t stored) const {
    if (decl.offset != kDr.offset || !slave_ || regs().get(kCr1, kDualmod) == kIndependent) return stored;
    return (stored & 0xFFFF) | (slave_->regs().stored(kDr) & 0xFFFF) << 16;
}

std::uint32_t Adc::on_read(const RegisterSpec& decl, std::uint32_t value) {
    if (decl.offset == kDr.offset) {
        regs().clear_bits(kSr, kEoc.mask());  // reading the data acknowledges the conversion
        update_irq();
    }
    return value;
}

// Masking the low two bits makes a read inside the word count as well: 0x4E becomes 0x4C, the
// offset of DR.
bool Adc::read_is_stable(std::uint32_t offset) const {
    // Reading DR has a side effect only while EOC is set; everything else changes at events.
    if ((offset & ~3u) == kDr.offset) return !regs().get(kSr, kEoc);
    return true;
}

void Adc::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t) {
    if (decl.offset == kCr1.offset && kDualmod.get(e.before) != kDualmod.get(e.after)) {
        check_dual_mode(e.after);
        alternate_to_slave_ = false;  // alternate trigger mode starts with ADC1
    }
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
    stalled_.reset();
    regular_active_ = injected_active_ = false;
    regular_rank_ = injected_rank_ = 0;
    alternate_to_slave_ = false;
    if (irq_) {
        if (irq_sink_)
            irq_sink_(false);
        else
            ctx_.irq.set_irq_level(kIrq, false);
    }
    irq_ = false;
    if (dma_request_) dma_request_(false);
}

}  // namespace lumidrift::sim
