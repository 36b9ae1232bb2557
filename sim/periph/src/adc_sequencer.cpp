// The converter's sequencer: which channel comes next in the regular and the injected sequence,
// what a conversion yields, where it is stored and which flags it raises.
#include <cmath>
#include <string>

#include "adc_registers.hpp"
#include "lumidrift/sim/periph/adc.hpp"
#include "lumidrift/sim/periph/signal.hpp"

namespace lumidrift::sim {

using namespace adc;

namespace {

// Number of codes of a 12-bit converter.
constexpr unsigned kCodes = 4096;
constexpr std::uint16_t kMaxCode = kCodes - 1;

// Half of kVdda gives 2048. A full kVdda gives 4096, one more than fits, and is clamped to 4095;
// clamping before the cast also keeps negative voltages from an undefined conversion.
std::uint16_t code_of(double volts) {
    const double code = std::round(volts / Adc::kVdda * kCodes);
    return static_cast<std::uint16_t>(std::clamp(code, 0.0, double{kMaxCode}));
}

}  // namespace

// L and JL hold the length minus one, so the result is at least 1.
unsigned Adc::length(Group g) const {
    if (g == Group::injected) return regs().get(kJsqr, kJl) + 1;
    return regs().get(kCr1, kScan) ? regs().get(kSqr1, kL) + 1 : 1;  // without SCAN only SQ1 converts
}

// rank counts from 0 and has to stay below length(g), or the array index runs past the end. With
// JL = 1 the length is 2, so rank 0 reads element 2 and rank 1 element 3.
unsigned Adc::channel_at(Group g, unsigned rank) const {
    if (g == Group::regular) return regs().get(sqr_of(rank), kSq[rank]);
    // An injected sequence shorter than four ends at JSQ4: JL = 1 converts JSQ3, then JSQ4.
    return regs().get(kJsqr, kJsq[4 - length(g) + rank]);
}

std::uint16_t Adc::sample(unsigned channel, Picoseconds t) {
    if (channel < kTemperatureChannel) {
        const std::uint16_t code = input_ ? input_(channel, t) : 0;
        return code > kMaxCode ? kMaxCode : code;
    }
    if (channel > kVrefintChannel) {
        report(Diagnostic::Kind::FirmwareError, "conversion of channel " + std::to_string(channel) + ", which " +
                                                    std::string(name()) +
                                                    " does not have (0-17): it reads 0; check SQRx/JSQR");
        return 0;
    }
    if (number_ != 1) return 0;  // ADC2's channels 16 and 17 are tied to VSS
    if (!regs().get(kCr2, kTsvrefe)) {
        report(Diagnostic::Kind::FirmwareError, kCr2, kTsvrefe,
               "conversion of channel " + std::to_string(channel) +
                   " with TSVREFE clear: the temperature sensor and the internal reference are off and read 0; "
                   "set CR2.TSVREFE first");
        return 0;
    }
    if (t < sensor_on_at_ + kSensorStartup)
        report(Diagnostic::Kind::NotModelled, kCr2, kTsvrefe,
               "channel " + std::to_string(channel) +
                   " sampled within 10 us of setting TSVREFE: the start-up of the sensor and the reference is not "
                   "modelled, the value is the settled one; wait T_START after setting TSVREFE");
    if (channel == kVrefintChannel) return code_of(kVrefint);
    return code_of(kV25 - (die_celsius_ - 25.0) * kAvgSlopeVPerC);
}

void Adc::start_sequence(Group g, Picoseconds at) {
    const std::uint32_t clk = ctx_.clocks.get().adcclk;
    if (clk > kMaxClockHz)
        report(Diagnostic::Kind::FirmwareError,
               "ADC clock is " + std::to_string(clk / 1'000'000) + "." + std::to_string(clk / 100'000 % 10) +
                   " MHz, above the 14 MHz the converter allows; raise ADCPRE in RCC_CFGR");
    if (g == Group::injected) {
        regs().set_bits(kSr, kJstrt.mask());
        injected_active_ = true;
        injected_rank_ = 0;
        if (converting_ && regular_active_) {
            conversion_.cancel();  // the regular conversion restarts afterwards
            stalled_.reset();
        }
    } else {
        regs().set_bits(kSr, kStrt.mask());
        regular_active_ = true;
        regular_rank_ = 0;
    }
    convert(g, 0, at);
}

void Adc::convert(Group g, unsigned rank, Picoseconds at) {
    const unsigned channel = channel_at(g, rank);
    converting_ = true;
    if (g == Group::regular && start_observer_) start_observer_(at);
    if (never_ends_) return;
    const std::uint64_t hz2 = 2ull * ctx_.clocks.get().adcclk;
    if (hz2 == 0) {
        stalled_ = Stalled{g, rank};  // no clock, no progress: the conversion waits for it
        return;
    }
    const Picoseconds sample_at = at + cycles_to_ps(sample_half_cycles(channel), hz2);
    const Picoseconds end = at + conversion_time(channel);
    conversion_.schedule_at(end,
                            [this, g, rank, channel, end, sample_at] { finish(g, rank, channel, end, sample_at); });
}

// Raises AWD but leaves the interrupt to finish. With HT = 3000 and LT = 1000, the codes 1000 and
// 3000 pass, while 999 and 3001 set the flag.
void Adc::watch(Group g, unsigned channel, std::uint16_t code) {
    const std::uint32_t cr1 = regs().stored(kCr1);
    if (!(g == Group::regular ? kAwden.get(cr1) : kJawden.get(cr1))) return;
    if (kAwdsgl.get(cr1) && kAwdch.get(cr1) != channel) return;
    if (code > regs().get(kHtr, kHt) || code < regs().get(kLtr, kLt)) regs().set_bits(kSr, kAwd.mask());
}

void Adc::finish(Group g, unsigned rank, unsigned channel, Picoseconds at, Picoseconds sample_at) {
    converting_ = false;
    const std::uint16_t code = sample(channel, sample_at);
    const bool left = regs().get(kCr2, kAlign);
    watch(g, channel, code);
    if (g == Group::regular) {
        regs().set(kDr, left ? std::uint32_t{code} << 4 : code);
        if (end_observer_) end_observer_(at, code);
        regular_rank_ = rank + 1;
        // In scan mode EOC marks the end of the whole sequence; DR holds each result in turn.
        if (regular_rank_ >= length(g) || !regs().get(kCr1, kScan)) regs().set_bits(kSr, kEoc.mask());
        // Each regular result asks for the DMA, in scan mode too: it reads DR before the next one.
        if (regs().get(kCr2, kDma) && dma_request_) dma_request_(true);
    } else {
        // The offset is subtracted and the sign extended: right-aligned in 15:0, left-aligned from bit 3.
        const std::int32_t v = std::int32_t{code} - static_cast<std::int32_t>(regs().get(kJofr[rank], kJoffset[rank]));
        regs().set(kJdr[rank], static_cast<std::uint32_t>(left ? v * 8 : v) & 0xFFFF);
        injected_rank_ = rank + 1;
    }
    const unsigned next = g == Group::regular ? regular_rank_ : injected_rank_;
    if (next < length(g))
        convert(g, next, at);
    else
        sequence_done(g, at);
    update_irq();
}

void Adc::sequence_done(Group g, Picoseconds at) {
    const std::uint32_t cr1 = regs().stored(kCr1), cr2 = regs().stored(kCr2);
    if (g == Group::injected) {
        injected_active_ = false;
        regs().set_bits(kSr, kJeoc.mask());
        if (regular_active_) {
            // finish advances regular_rank_ only after a result, so it still names the conversion
            // that was cut short.
            convert(Group::regular, regular_rank_, at);  // the interrupted regular conversion starts again
        } else if (kJauto.get(cr1) && kCont.get(cr2)) {
            start_sequence(Group::regular, at);
        }
        return;
    }
    // Cleared before the injected group starts; otherwise the end of that group would take the
    // finished sequence for an interrupted one and convert a rank past its end.
    regular_active_ = false;
    if (kJauto.get(cr1)) {
        start_sequence(Group::injected, at);  // auto-injection follows the regular sequence
        return;
    }
    if (kCont.get(cr2)) start_sequence(Group::regular, at);
}

void Adc::stop() {
    converting_ = false;
    stalled_.reset();
    regular_active_ = injected_active_ = false;
    conversion_.cancel();
    deferred_start_.cancel();
}

}  // namespace lumidrift::sim
