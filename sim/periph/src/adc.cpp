#include "lumidrift/sim/periph/adc.hpp"

#include <string>

#include "adc_registers.hpp"
#include "lumidrift/sim/periph/signal.hpp"

namespace lumidrift::sim {

using namespace adc;

namespace {

std::string mhz(std::uint32_t hz) { return std::to_string(hz / 1'000'000) + "." + std::to_string(hz / 100'000 % 10); }

}  // namespace

Adc::Adc(PeripheralContext ctx)
    : RegisterPeripheral("ADC1", kBase, 0x400, registers(), ctx),
      conversion_(ctx.scheduler),
      deferred_start_(ctx.scheduler),
      calibration_(ctx.scheduler) {}

unsigned Adc::sample_half_cycles(unsigned channel) const {
    // 1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5 and 239.5 cycles, in half cycles.
    static constexpr unsigned kHalf[8] = {3, 15, 27, 57, 83, 111, 143, 479};
    return kHalf[regs().get(smpr_of(channel), kSmp[channel])];
}

Picoseconds Adc::conversion_time(unsigned channel) const {
    return cycles_to_ps(sample_half_cycles(channel) + 25, 2ull * ctx_.clocks.get().adcclk);  // + 12.5 cycles
}

void Adc::request_start() {
    const Picoseconds now = ctx_.scheduler.now();
    regs().clear_bits(kCr2, kSwstart.mask());
    if (converting_) {
        // A new trigger abandons the conversion in progress (a hung converter gets a fresh try).
        report(Diagnostic::Kind::Info, "conversion started while one was running: that one is abandoned");
        conversion_.cancel();
        converting_ = false;
    }
    if (now >= ready_at_) {
        start(now);
        return;
    }
    report(Diagnostic::Kind::FirmwareError,
           "conversion started before the converter's stabilisation time after ADON; it begins once the converter "
           "is ready. Wait t_STAB (1 us) after powering it up");
    deferred_start_.schedule_at(ready_at_, [this] { start(ready_at_); });
}

void Adc::start(Picoseconds at) {
    const unsigned channel = regs().get(kSqr3, kSq[0]);
    const std::uint32_t clk = ctx_.clocks.get().adcclk;
    if (clk > kMaxClockHz)
        report(Diagnostic::Kind::FirmwareError,
               "ADC clock is " + mhz(clk) + " MHz, above the 14 MHz the converter allows; raise ADCPRE in RCC_CFGR");
    converting_ = true;
    regs().set_bits(kSr, kStrt.mask());
    if (start_observer_) start_observer_(at);
    if (never_ends_) return;
    const Picoseconds sample_at = at + cycles_to_ps(sample_half_cycles(channel), 2ull * clk);
    const Picoseconds end = at + conversion_time(channel);
    conversion_.schedule_at(end, [this, end, channel, sample_at] { finish(end, channel, sample_at); });
}

void Adc::finish(Picoseconds at, unsigned channel, Picoseconds sample_at) {
    converting_ = false;
    std::uint16_t code = input_ ? input_(channel, sample_at) : 0;
    if (code > 0x0FFF) code = 0x0FFF;
    const std::uint32_t dr = regs().get(kCr2, kAlign) ? std::uint32_t{code} << 4 : code;
    regs().set(kDr, dr);
    regs().set_bits(kSr, kEoc.mask());
    update_irq();
    if (end_observer_) end_observer_(at, code);
}

void Adc::update_irq() {
    const bool level = regs().get(kSr, kEoc) && regs().get(kCr1, kEocie);
    if (level != irq_) ctx_.irq.set_irq_level(kIrq, level);
    irq_ = level;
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
        converting_ = false;
        conversion_.cancel();
        deferred_start_.cancel();
    }
    if (!kAdon.get(cr2)) return;

    if ((kCal.get(cr2) || kRstcal.get(cr2)) && !calibration_.pending()) {
        // Calibration takes 83 ADC cycles; resetting it a few. Only the flags' timing is modelled.
        const bool cal = kCal.get(cr2);
        calibration_.schedule_in(cycles_to_ps(cal ? 83 : 4, ctx_.clocks.get().adcclk),
                                 [this] { regs().clear_bits(kCr2, kCal.mask() | kRstcal.mask()); });
    }
    const bool software_trigger = kExttrig.get(cr2) && kExtsel.get(cr2) == kSoftwareTrigger;
    const bool rewritten_alone = was_on && e.before == e.after;
    if ((kSwstart.get(cr2) && software_trigger) || rewritten_alone) request_start();
}

void Adc::on_reset() {
    conversion_.forget();
    deferred_start_.forget();
    calibration_.forget();
    powered_ = false;
    ready_at_ = 0;
    converting_ = false;
    if (irq_) ctx_.irq.set_irq_level(kIrq, false);
    irq_ = false;
}

}  // namespace lumidrift::sim
