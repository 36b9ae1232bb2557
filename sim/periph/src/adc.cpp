#include "lumidrift/sim/periph/adc.hpp"

#include <string>

#include "bits.hpp"
#include "lumidrift/sim/periph/signal.hpp"

namespace lumidrift::sim {

using detail::bit;
using detail::field;

namespace {

constexpr std::uint32_t kSr = 0x00, kCr1 = 0x04, kCr2 = 0x08, kSmpr1 = 0x0C, kSmpr2 = 0x10, kSqr3 = 0x34, kDr = 0x4C;
constexpr std::uint32_t kEoc = 1u << 1, kStrt = 1u << 4;
constexpr std::uint32_t kAdon = 1u << 0, kCal = 1u << 2, kRstcal = 1u << 3, kAlign = 1u << 11, kExttrig = 1u << 20,
                        kSwstart = 1u << 22;
constexpr std::uint32_t kEocie = 1u << 5;

std::vector<RegisterSpec> specs() {
    using A = Access;
    std::vector<RegisterSpec> s = {
        {"SR",
         kSr,
         0,
         A::rw,
         {{"AWD", 0, 1, A::rc_w0, false},
          {"EOC", 1, 1, A::rc_w0},
          {"JEOC", 2, 1, A::rc_w0, false},
          {"JSTRT", 3, 1, A::rc_w0, false},
          {"STRT", 4, 1, A::rc_w0}}},
        {"CR1",
         kCr1,
         0,
         A::rw,
         {{"AWDCH", 0, 5, A::rw, false},
          {"EOCIE", 5, 1, A::rw},
          {"AWDIE", 6, 1, A::rw, false},
          {"JEOCIE", 7, 1, A::rw, false},
          {"SCAN", 8, 1, A::rw, false},
          {"AWDSGL", 9, 1, A::rw, false},
          {"JAUTO", 10, 1, A::rw, false},
          {"DISCEN", 11, 1, A::rw, false},
          {"JDISCEN", 12, 1, A::rw, false},
          {"DISCNUM", 13, 3, A::rw, false},
          {"DUALMOD", 16, 4, A::rw, false},
          {"JAWDEN", 22, 1, A::rw, false},
          {"AWDEN", 23, 1, A::rw, false}}},
        {"CR2",
         kCr2,
         0,
         A::rw,
         {{"ADON", 0, 1, A::rw},
          {"CONT", 1, 1, A::rw, false},
          {"CAL", 2, 1, A::rw},
          {"RSTCAL", 3, 1, A::rw},
          {"DMA", 8, 1, A::rw, false},
          {"ALIGN", 11, 1, A::rw},
          {"JEXTSEL", 12, 3, A::rw, false},
          {"JEXTTRIG", 15, 1, A::rw, false},
          {"EXTSEL", 17, 3, A::rw},
          {"EXTTRIG", 20, 1, A::rw},
          {"JSWSTART", 21, 1, A::rw, false},
          {"SWSTART", 22, 1, A::rw},
          {"TSVREFE", 23, 1, A::rw, false}}},
        {"SMPR1", kSmpr1, 0, A::rw, {}, 0x00FF'FFFF},
        {"SMPR2", kSmpr2, 0, A::rw, {}, 0x3FFF'FFFF},
    };
    for (unsigned i = 0; i < 4; ++i) {
        static constexpr std::string_view kJofr[4] = {"JOFR1", "JOFR2", "JOFR3", "JOFR4"};
        s.push_back({kJofr[i], 0x14 + 4 * i, 0, A::rw, {{"JOFFSET", 0, 12, A::rw, false}}});
    }
    s.push_back({"HTR", 0x24, 0x0FFF, A::rw, {{"HT", 0, 12, A::rw, false}}});
    s.push_back({"LTR", 0x28, 0, A::rw, {{"LT", 0, 12, A::rw, false}}});
    s.push_back({"SQR1", 0x2C, 0, A::rw, {{"SQ13_16", 0, 20, A::rw, false}, {"L", 20, 4, A::rw, false}}});
    s.push_back({"SQR2", 0x30, 0, A::rw, {{"SQ7_12", 0, 30, A::rw, false}}});
    s.push_back({"SQR3", kSqr3, 0, A::rw, {{"SQ1", 0, 5, A::rw}, {"SQ2_6", 5, 25, A::rw, false}}});
    s.push_back({"JSQR", 0x38, 0, A::rw, {{"JSQR", 0, 22, A::rw, false}}});
    for (unsigned i = 0; i < 4; ++i) {
        static constexpr std::string_view kJdr[4] = {"JDR1", "JDR2", "JDR3", "JDR4"};
        s.push_back({kJdr[i], 0x3C + 4 * i, 0, A::ro, {}, 0xFFFF});
    }
    s.push_back({"DR", kDr, 0, A::ro, {}, 0xFFFF'FFFF});
    return s;
}

std::string mhz(std::uint32_t hz) { return std::to_string(hz / 1'000'000) + "." + std::to_string(hz / 100'000 % 10); }

}  // namespace

Adc::Adc(PeripheralContext ctx)
    : RegisterPeripheral("ADC1", kBase, 0x400, specs(), ctx),
      conversion_(ctx.scheduler),
      deferred_start_(ctx.scheduler),
      calibration_(ctx.scheduler) {}

unsigned Adc::sample_half_cycles(unsigned channel) const {
    // 1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5 and 239.5 cycles, in half cycles.
    static constexpr unsigned kHalf[8] = {3, 15, 27, 57, 83, 111, 143, 479};
    const std::uint32_t smpr = channel < 10 ? regs().stored("SMPR2") : regs().stored("SMPR1");
    return kHalf[field(smpr, 3 * (channel % 10), 3)];
}

Picoseconds Adc::conversion_time(unsigned channel) const {
    return cycles_to_ps(sample_half_cycles(channel) + 25, 2ull * ctx_.clocks.get().adcclk);  // + 12.5 cycles
}

void Adc::request_start() {
    const Picoseconds now = ctx_.scheduler.now();
    regs().clear_bits("CR2", kSwstart);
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
    const unsigned channel = field(regs().stored("SQR3"), 0, 5);
    const std::uint32_t clk = ctx_.clocks.get().adcclk;
    if (clk > kMaxClockHz)
        report(Diagnostic::Kind::FirmwareError,
               "ADC clock is " + mhz(clk) + " MHz, above the 14 MHz the converter allows; raise ADCPRE in RCC_CFGR");
    converting_ = true;
    regs().set_bits("SR", kStrt);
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
    const std::uint32_t dr = (regs().stored("CR2") & kAlign) ? std::uint32_t{code} << 4 : code;
    regs().set("DR", dr);
    regs().set_bits("SR", kEoc);
    update_irq();
    if (end_observer_) end_observer_(at, code);
}

void Adc::update_irq() {
    const bool level = (regs().stored("SR") & kEoc) && (regs().stored("CR1") & kEocie);
    if (level != irq_) ctx_.irq.set_irq_level(kIrq, level);
    irq_ = level;
}

std::uint32_t Adc::on_read(const RegisterSpec& decl, std::uint32_t value) {
    if (decl.offset == kDr) {
        regs().clear_bits("SR", kEoc);  // reading the data acknowledges the conversion
        update_irq();
    }
    return value;
}

bool Adc::read_is_stable(std::uint32_t offset) const {
    // Reading DR has a side effect only while EOC is set; everything else changes at events.
    if ((offset & ~3u) == kDr) return !(regs().stored("SR") & kEoc);
    return true;
}

void Adc::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t) {
    if (decl.offset == kSr || decl.offset == kCr1) {
        update_irq();
        return;
    }
    if (decl.offset != kCr2) return;
    const Picoseconds now = ctx_.scheduler.now();
    std::uint32_t cr2 = e.after;
    const bool was_on = e.before & kAdon;
    if (!was_on && (cr2 & kAdon)) {
        if (never_powers_up_) {
            cr2 &= ~kAdon;  // the converter does not wake: ADON never reads back as set
        } else {
            powered_ = true;
            ready_at_ = now + kStabilisation;
        }
        regs().set(decl, cr2);
    } else if (was_on && !(cr2 & kAdon)) {
        powered_ = false;
        converting_ = false;
        conversion_.cancel();
        deferred_start_.cancel();
    }
    if (!(cr2 & kAdon)) return;

    if ((cr2 & (kCal | kRstcal)) && !calibration_.pending()) {
        // Calibration takes 83 ADC cycles; resetting it a few. Only the flags' timing is modelled.
        const bool cal = cr2 & kCal;
        calibration_.schedule_in(cycles_to_ps(cal ? 83 : 4, ctx_.clocks.get().adcclk),
                                 [this] { regs().clear_bits("CR2", kCal | kRstcal); });
    }
    const bool software_trigger = (cr2 & kExttrig) && field(cr2, 17, 3) == 7;
    const bool rewritten_alone = was_on && e.before == e.after;
    if (((cr2 & kSwstart) && software_trigger) || rewritten_alone) request_start();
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
