#include "lumidrift/sim/periph/usart.hpp"

#include <string>

#include "usart_registers.hpp"

namespace lumidrift::sim {

using namespace usart;

namespace {

// The M (8 or 9) bits of a frame for `data`: with PCE the parity bit takes the place of the most
// significant one, even parity with PS = 0, odd with PS = 1.
std::uint32_t framed(std::uint16_t data, std::uint32_t cr1) {
    const unsigned data_bits = kM.get(cr1) ? 9 : 8;
    std::uint32_t payload = data & ((1u << data_bits) - 1);
    if (!kPce.get(cr1)) return payload;
    const unsigned n = data_bits - 1;
    payload &= (1u << n) - 1;
    const bool odd = __builtin_popcount(payload) & 1u;
    const bool parity = kPs.get(cr1) ? !odd : odd;
    return payload | std::uint32_t{parity} << n;
}

}  // namespace

Usart::Usart(const Instance& instance, PeripheralContext ctx)
    : RegisterPeripheral(std::string(instance.name), instance.base, 0x400, usart::registers(), ctx),
      instance_(instance),
      frame_end_(ctx.scheduler),
      rx_idle_(ctx.scheduler) {}

Picoseconds Usart::bit_time() const {
    // Baud = PCLK / (16 * USARTDIV) and BRR holds 16 * USARTDIV, so one bit lasts BRR clocks.
    const Clocks& c = ctx_.clocks.get();
    // With PCLK at 36 MHz and BRR = 312, a bit lasts 312 / 36 MHz, about 8.67 us or 115385 baud.
    // BRR = 0 gives 0, which on_write() and receive() test for before they rely on it.
    return cycles_to_ps(regs().stored(kBrr) & kBrrMask, instance_.on_apb2 ? c.pclk2 : c.pclk1);
}

// Counts in half bits because stop bits come in halves. Eight data bits and one stop bit give 2 *
// (1 + 8) + 2 = 20; nine data bits and half a stop bit give 21. Parity adds nothing, since it sits
// inside the data bits.
unsigned Usart::frame_half_bits() const {
    static constexpr unsigned kStopHalves[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
    const unsigned data_bits = regs().get(kCr1, kM) ? 9 : 8;
    return 2 * (1 + data_bits) + kStopHalves[regs().get(kCr2, kStop)];
}

// Halves the bit before multiplying, as start_frame() does, so that both round alike.
Picoseconds Usart::frame_time() const { return frame_half_bits() * (bit_time() / 2); }

bool Usart::transmitter_on() const {
    const std::uint32_t cr1 = regs().stored(kCr1);
    return kUe.get(cr1) && kTe.get(cr1);
}

bool Usart::tx_level(Picoseconds t) const {
    if (!shift_.active || t < shift_.start) return true;  // the line idles high
    // Half bits since the start edge. Two of them make one bit of shift_.bits, so halves 0 and 1
    // are the start bit and half 3 is still the first data bit.
    const std::uint64_t half = (t - shift_.start) / (shift_.bit / 2);
    if (half >= shift_.half_bits) return true;
    return (shift_.bits >> (half / 2)) & 1u;
}

// Looks no further than the current frame. A character waiting in tdr_ has no waveform until
// end_frame() starts it, and hook_ is called before that happens. An idle frame is high
// throughout, so it has no change to report.
std::optional<Picoseconds> Usart::tx_next_change(Picoseconds t) const {
    if (!shift_.active || shift_.idle) return std::nullopt;
    const bool now = tx_level(t);
    const Picoseconds half = shift_.bit / 2;
    // First half-bit boundary after t: with a start of 0, halves of 100 and t = 250, i is 3 and
    // the search begins at 300.
    std::uint64_t i = t < shift_.start ? 0 : (t - shift_.start) / half + 1;
    for (; i <= shift_.half_bits; ++i) {
        const Picoseconds at = shift_.start + i * half;
        if (at > t && tx_level(at) != now) return at;
    }
    return std::nullopt;
}

void Usart::start_frame(std::uint16_t data, Picoseconds at, bool idle) {
    const std::uint32_t cr1 = regs().stored(kCr1);
    const unsigned data_bits = kM.get(cr1) ? 9 : 8;
    const std::uint32_t payload = framed(data, cr1);
    shift_.active = true;
    shift_.idle = idle;
    shift_.start = at;
    shift_.bit = bit_time();
    shift_.data = data;
    // Start bit 0, data LSB first, stop bits 1; an idle frame is ones throughout.
    shift_.bits = idle ? 0xFFFF'FFFFu : (payload << 1) | (0xFFFu << (data_bits + 1));
    shift_.half_bits = frame_half_bits();
    frame_end_.schedule_at(at + shift_.half_bits * (shift_.bit / 2), [this] { end_frame(); });
    if (outputs_observer_) outputs_observer_();
}

void Usart::end_frame() {
    const Picoseconds at = frame_end_.at();
    if (hook_) hook_(at);
    const bool idle = shift_.idle;
    const Frame f{shift_.start, shift_.data};
    shift_.active = false;
    shift_.idle = false;
    if (!idle) {
        transmitted_.push_back(f);
        tx_observers_(f);
    }
    if (tdr_full_) {
        tdr_full_ = false;
        regs().set_bits(kSr, kTxe.mask());
        start_frame(tdr_, at);
    } else {
        regs().set_bits(kSr, kTc.mask());
    }
    update_irq();
}

void Usart::receive(std::uint16_t data) {
    const std::uint32_t cr1 = regs().stored(kCr1);
    if (!clock_enabled() || !kUe.get(cr1) || !kRe.get(cr1)) {
        // The chip does not see the line then; the user should see that a character was lost.
        report(Diagnostic::Kind::Info, kCr1, kRe,
               "a character came in on RX while the receiver is off (clock, UE or RE clear): it is lost; "
               "enable the receiver before anything is sent to it");
        return;
    }
    if (regs().get(kSr, kRxne)) {
        regs().set_bits(kSr, kOre.mask());  // the new character is lost, the old one stays readable
        ++overruns_;
        report(Diagnostic::Kind::Info, kSr, kOre,
               "overrun (ORE): a character came in before DR was read and is lost; read DR sooner (or use "
               "RXNEIE or DMA)");
    } else {
        // The line carries the character with the parity the receiver expects; DR shows the parity bit.
        rdr_ = static_cast<std::uint16_t>(framed(data, cr1));
        regs().set(kDr, rdr_);
        regs().set_bits(kSr, kRxne.mask());
    }
    // The line goes idle when no start bit follows within one frame.
    rx_idle_.cancel();
    if (const Picoseconds frame = frame_time(); frame > 0)
        rx_idle_.schedule_in(frame, [this] {
            regs().set_bits(kSr, kIdle.mask());
            update_irq();
        });
    update_irq();
}

void Usart::update_irq() {
    const std::uint32_t sr = regs().stored(kSr), cr1 = regs().stored(kCr1);
    const bool level = (kTxeie.get(cr1) && kTxe.get(sr)) || (kTcie.get(cr1) && kTc.get(sr)) ||
                       (kRxneie.get(cr1) && (kRxne.get(sr) || kOre.get(sr))) || (kIdleie.get(cr1) && kIdle.get(sr)) ||
                       (kPeie.get(cr1) && kPe.get(sr));
    if (level != irq_) ctx_.irq.set_irq_level(instance_.irq, level);
    irq_ = level;
    // The DMA requests follow the same flags; each call tells the level as it is now, so a request
    // the DMA has served is raised again while its flag still holds.
    const std::uint32_t cr3 = regs().stored(kCr3);
    if (dma_tx_) dma_tx_(kDmat.get(cr3) && kTxe.get(sr) && transmitter_on());
    if (dma_rx_) dma_rx_(kDmar.get(cr3) && kRxne.get(sr));
}

// Gives the received character without clearing a flag, unlike on_read().
std::uint32_t Usart::on_peek(const RegisterSpec& decl, std::uint32_t stored) const {
    return decl.offset == kDr.offset ? rdr_ : stored;
}

std::uint32_t Usart::on_read(const RegisterSpec& decl, std::uint32_t value) {
    if (decl.offset == kSr.offset) {
        sr_read_ = true;
    } else if (decl.offset == kDr.offset) {
        // Reading DR is enough to clear RXNE, but ORE, IDLE and the error flags also need an
        // earlier SR read, remembered in sr_read_. A DR read uses up that memory, so the next
        // clear needs a new SR read.
        std::uint32_t clear = kRxne.mask();
        if (sr_read_) clear |= kReadClearedFlags;
        regs().clear_bits(kSr, clear);
        sr_read_ = false;
        update_irq();
    }
    return value;
}

// For DR, true when no flag that a DR read can clear is set. For SR, the first read changes
// sr_read_ and later ones change nothing. The mask rounds down to the word, so offset 0x06 counts
// as DR at 0x04.
bool Usart::read_is_stable(std::uint32_t offset) const {
    if ((offset & ~3u) == kDr.offset) return !(regs().stored(kSr) & (kRxne.mask() | kReadClearedFlags));
    if ((offset & ~3u) == kSr.offset) return sr_read_;
    return true;
}

void Usart::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t written) {
    if (decl.offset == kDr.offset) {
        regs().set(decl, rdr_);  // DR reads the receiver; what is written goes to the transmitter
        if (!transmitter_on()) {
            report(Diagnostic::Kind::FirmwareError,
                   "DR written while the transmitter is off (UE/TE clear): nothing is sent; set UE and TE first");
            return;
        }
        if (bit_time() == 0) {
            report(Diagnostic::Kind::FirmwareError, "DR written with BRR = 0: no baud rate; set BRR first");
            return;
        }
        const std::uint16_t data = static_cast<std::uint16_t>(kData.get(written));
        regs().clear_bits(kSr, kTc.mask());
        if (shift_.active) {
            tdr_ = data;
            tdr_full_ = true;
            regs().clear_bits(kSr, kTxe.mask());
        } else {
            if (hook_) hook_(ctx_.scheduler.now());
            start_frame(data, ctx_.scheduler.now());
        }
    } else if (decl.offset == kCr1.offset) {
        const bool was_on = kUe.get(e.before) && kTe.get(e.before);
        if (!kUe.get(e.after)) {
            // Disabling the USART ends a transfer at once.
            if (shift_.active && hook_) hook_(ctx_.scheduler.now());
            shift_ = {};
            tdr_full_ = false;
            frame_end_.cancel();
            rx_idle_.cancel();
            if (outputs_observer_) outputs_observer_();
        } else if (!was_on && transmitter_on() && !shift_.active && bit_time() > 0) {
            // Enabling the transmitter sends one idle frame before the first character.
            start_frame(0, ctx_.scheduler.now(), true);
        }
        // Whether the pin is the transmitter's changes with UE and TE.
        if (was_on != transmitter_on() && outputs_observer_) outputs_observer_();
    }
    update_irq();
}

void Usart::on_reset() {
    frame_end_.forget();
    rx_idle_.forget();
    shift_ = {};
    tdr_full_ = false;
    tdr_ = rdr_ = 0;
    sr_read_ = false;
    overruns_ = 0;
    transmitted_.clear();
    if (irq_) ctx_.irq.set_irq_level(instance_.irq, false);
    irq_ = false;
    if (dma_tx_) dma_tx_(false);
    if (dma_rx_) dma_rx_(false);
}

}  // namespace lumidrift::sim
