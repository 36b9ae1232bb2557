#include "lumidrift/sim/periph/spi.hpp"

#include <string>

#include "spi_registers.hpp"

namespace lumidrift::sim {

using namespace spi;

namespace {

constexpr unsigned kByteFrame = 8, kWordFrame = 16;

}  // namespace

Spi::Spi(const Instance& instance, PeripheralContext ctx)
    : RegisterPeripheral(std::string(instance.name), instance.base, kBlockSize, spi::registers(), ctx),
      instance_(instance),
      frame_end_(ctx.scheduler) {}

Picoseconds Spi::frame_time() const {
    const Clocks& c = ctx_.clocks.get();
    const std::uint32_t cr1 = regs().stored(kCr1);
    const unsigned bits = kDff.get(cr1) ? kWordFrame : kByteFrame;
    // SCK = PCLK / 2^(BR+1).
    return cycles_to_ps(std::uint64_t{bits} << (kBr.get(cr1) + 1), instance_.on_apb2 ? c.pclk2 : c.pclk1);
}

bool Spi::enabled() const { return regs().get(kCr1, kSpe); }

bool Spi::master_on() const {
    const std::uint32_t cr1 = regs().stored(kCr1);
    return kSpe.get(cr1) && kMstr.get(cr1);
}

bool Spi::slave_on() const {
    const std::uint32_t cr1 = regs().stored(kCr1);
    return kSpe.get(cr1) && !kMstr.get(cr1);
}

bool Spi::nss_low() const {
    const std::uint32_t cr1 = regs().stored(kCr1);
    if (kSsm.get(cr1)) return !kSsi.get(cr1);
    // A master with SSOE drives NSS itself and does not watch the pin.
    if (kMstr.get(cr1) && regs().get(kCr2, kSsoe)) return false;
    return nss_level_ ? !nss_level_() : true;  // an unwired pin floats low
}

void Spi::check_mode_fault() {
    if (!master_on() || !nss_low()) return;
    // Another master pulled NSS low: the controller falls back to slave and stops.
    if (shift_.active && hook_) hook_(ctx_.scheduler.now());
    frame_end_.cancel();
    shift_.active = false;
    regs().set(kCr1, regs().stored(kCr1) & ~(kSpe.mask() | kMstr.mask()));
    regs().set_bits(kSr, kModf.mask());
    regs().clear_bits(kSr, kBsy.mask());
    report(Diagnostic::Kind::Info, std::string(kSr.name),
           "mode fault (MODF): the master saw NSS low, so the chip cleared SPE and MSTR; with software slave "
           "management (SSM = 1) set SSI, else keep the NSS pin high or set SSOE");
    outputs_changed();
}

void Spi::start_frame(std::uint16_t data, bool crc) {
    const Picoseconds now = ctx_.scheduler.now();
    if (hook_) hook_(now);
    shift_.active = true;
    shift_.crc = crc;
    shift_.start = now;
    shift_.bits = regs().get(kCr1, kDff) ? kWordFrame : kByteFrame;
    shift_.data = data;
    const Picoseconds frame = frame_time();
    shift_.half = frame / (2 * shift_.bits);
    regs().set_bits(kSr, kBsy.mask() | kTxe.mask());
    if (!crc) tx_full_ = false;
    frame_end_.schedule_at(now + frame, [this] { end_frame(); });
    outputs_changed();
}

void Spi::take_received(std::uint16_t data, bool crc) {
    if (regs().get(kSr, kRxne)) {
        regs().set_bits(kSr, kOvr.mask());  // the new frame is lost; DR keeps the unread one
        return;
    }
    rx_ = data;
    rx_holds_crc_ = crc;
    regs().set_bits(kSr, kRxne.mask());
}

bool Spi::crc_on() const { return regs().get(kCr1, kCrcen) != 0; }

void Spi::crc_reset() {
    tx_crc_ = rx_crc_ = 0;
    crc_after_ = false;
    crc_store();
}

void Spi::crc_store() {
    regs().set(kTxcrcr, tx_crc_);
    regs().set(kRxcrcr, rx_crc_);
}

void Spi::crc_add(std::uint16_t& crc, std::uint16_t frame, unsigned bits) const {
    const std::uint32_t poly = regs().get(kCrcpr, kCrcPoly);
    const std::uint32_t top = 1u << (bits - 1), all = (top << 1) - 1;
    const bool lsb_first = regs().get(kCr1, kLsbfirst);
    std::uint32_t c = crc;
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned bit = lsb_first ? i : bits - 1 - i;
        const bool in = (frame >> bit) & 1u;
        const bool feedback = in != ((c & top) != 0);
        c = (c << 1) & all;
        if (feedback) c ^= poly & all;
    }
    crc = static_cast<std::uint16_t>(c);
}

void Spi::crc_check(std::uint16_t received) {
    regs().put(kCr1, kCrcnext, 0);
    crc_after_ = false;
    if (received != rx_crc_) regs().set_bits(kSr, kCrcerr.mask());
}

void Spi::end_frame() {
    const Picoseconds at = frame_end_.at();
    if (hook_) hook_(at);
    const unsigned bits = shift_.bits;
    const std::uint16_t sent = shift_.data;
    last_mosi_ = mosi_bit(bits - 1);
    shift_.active = false;
    const std::uint16_t all_ones = bits == kWordFrame ? 0xFFFF : 0x00FF;
    std::optional<std::uint16_t> back = exchange_ ? exchange_(sent, bits) : std::nullopt;
    if (!back) back = miso_level_ && miso_level_() ? all_ones : 0;
    const auto received = static_cast<std::uint16_t>(*back & all_ones);
    const bool was_crc = shift_.crc;
    shift_.crc = false;
    take_received(received, was_crc);
    if (was_crc) {
        crc_check(received);
    } else if (crc_on()) {
        crc_add(tx_crc_, sent, bits);
        crc_add(rx_crc_, received, bits);
        crc_store();
    }
    if (tx_full_ && master_on())
        start_frame(tx_);
    else if (!was_crc && master_on() && crc_on() && (regs().get(kCr1, kCrcnext) || crc_after_))
        start_frame(tx_crc_, true);  // the CRC phase: TXCRCR follows the last data
    else
        regs().clear_bits(kSr, kBsy.mask());
    outputs_changed();
    update_irq();
}

std::optional<std::uint16_t> Spi::clock_as_slave(std::uint16_t mosi) {
    if (!clock_enabled() || !slave_on() || !nss_low()) return std::nullopt;
    const unsigned bits = regs().get(kCr1, kDff) ? kWordFrame : kByteFrame;
    const auto in = static_cast<std::uint16_t>(bits == kWordFrame ? mosi : mosi & 0xFF);
    if (!tx_full_ && crc_on() && (regs().get(kCr1, kCrcnext) || crc_after_)) {
        // The CRC phase: the slave sends TXCRCR and checks the master's CRC.
        const std::uint16_t out = tx_crc_;
        take_received(in, true);
        crc_check(in);
        update_irq();
        return out;
    }
    const std::uint16_t out = tx_full_ ? tx_ : 0;
    if (tx_full_) {
        tx_full_ = false;
        regs().set_bits(kSr, kTxe.mask());
    }
    take_received(in);
    if (crc_on()) {
        crc_add(tx_crc_, out, bits);
        crc_add(rx_crc_, in, bits);
        crc_store();
    }
    update_irq();
    return out;
}

void Spi::update_irq() {
    const std::uint32_t sr = regs().stored(kSr), cr2 = regs().stored(kCr2);
    const bool level = (kTxeie.get(cr2) && kTxe.get(sr)) || (kRxneie.get(cr2) && kRxne.get(sr)) ||
                       (kErrie.get(cr2) && (kOvr.get(sr) || kModf.get(sr) || kCrcerr.get(sr)));
    if (level != irq_) ctx_.irq.set_irq_level(instance_.irq, level);
    irq_ = level;
    // The DMA requests follow TXE and RXNE; each call tells the level as it is now, so a request the
    // DMA has served is raised again while its flag still holds. The CRC frame is not requested.
    const bool on = enabled() && clock_enabled();
    if (dma_tx_) dma_tx_(on && kTxdmaen.get(cr2) && kTxe.get(sr) && !crc_after_);
    if (dma_rx_) dma_rx_(on && kRxdmaen.get(cr2) && kRxne.get(sr) && !rx_holds_crc_);
}

void Spi::outputs_changed() {
    if (outputs_observer_) outputs_observer_();
}

bool Spi::mosi_bit(unsigned index) const {
    const unsigned bit = regs().get(kCr1, kLsbfirst) ? index : shift_.bits - 1 - index;
    return (shift_.data >> bit) & 1u;
}

bool Spi::line_driven(Line l) const {
    switch (l) {
        case Line::Sck:
        case Line::Mosi:
            return master_on();
        case Line::Miso:
            return slave_on();
        case Line::Nss:
            return master_on() && regs().get(kCr2, kSsoe);
    }
    return false;
}

bool Spi::line_level(Line l, Picoseconds t) const {
    const bool cpol = regs().get(kCr1, kCpol);
    switch (l) {
        case Line::Nss:
            return false;  // held low while the master is on
        case Line::Miso:
            return false;  // the slave's output shows no bit traffic
        case Line::Sck:
        case Line::Mosi:
            break;
    }
    const bool in_frame =
        shift_.active && t >= shift_.start && shift_.half > 0 && t < shift_.start + 2 * shift_.bits * shift_.half;
    if (!in_frame) return l == Line::Sck ? cpol : last_mosi_;
    const std::uint64_t h = (t - shift_.start) / shift_.half;
    if (l == Line::Mosi) return mosi_bit(static_cast<unsigned>(h / 2));
    // With CPHA = 0 the first edge comes half a period after the first bit; with CPHA = 1 at once.
    const bool active = regs().get(kCr1, kCpha) ? (h % 2 == 0) : (h % 2 == 1);
    return active ? !cpol : cpol;
}

std::optional<Picoseconds> Spi::line_next_change(Line l, Picoseconds t) const {
    if (!shift_.active || shift_.half == 0 || l == Line::Nss || l == Line::Miso) return std::nullopt;
    const bool now = line_level(l, t);
    const std::uint64_t halves = 2 * shift_.bits;
    std::uint64_t i = t < shift_.start ? 0 : (t - shift_.start) / shift_.half + 1;
    for (; i <= halves; ++i) {
        const Picoseconds at = shift_.start + i * shift_.half;
        if (at > t && line_level(l, at) != now) return at;
    }
    return std::nullopt;
}

std::uint32_t Spi::on_peek(const RegisterSpec& decl, std::uint32_t stored) const {
    return decl.offset == kDr.offset ? rx_ : stored;
}

std::uint32_t Spi::on_read(const RegisterSpec& decl, std::uint32_t value) {
    if (decl.offset == kDr.offset) {
        regs().clear_bits(kSr, kRxne.mask());
        rx_holds_crc_ = false;
        dr_read_ovr_ = regs().get(kSr, kOvr);
        update_irq();
    } else if (decl.offset == kSr.offset) {
        // OVR clears on a DR read followed by an SR read; MODF on an SR read followed by a CR1 write.
        if (dr_read_ovr_) {
            regs().clear_bits(kSr, kOvr.mask());
            dr_read_ovr_ = false;
            update_irq();
        }
        sr_read_modf_ = kModf.get(value);
    }
    return value;
}

bool Spi::read_is_stable(std::uint32_t offset) const {
    if ((offset & ~3u) == kDr.offset) return !regs().get(kSr, kRxne) && !regs().get(kSr, kOvr);
    if ((offset & ~3u) == kSr.offset) return !dr_read_ovr_ && !regs().get(kSr, kModf);
    return true;
}

void Spi::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t written) {
    if (decl.offset == kDr.offset) {
        regs().set(decl, rx_);  // DR reads the receive buffer; what is written goes to the transmit buffer
        const std::uint16_t data = static_cast<std::uint16_t>(regs().get(kCr1, kDff) ? written : written & 0xFF);
        // With TXDMAEN the DMA's last item ends the data: the CRC follows it without CRCNEXT.
        if (crc_on() && regs().get(kCr2, kTxdmaen) && dma_tx_left_ && dma_tx_left_() == 1) crc_after_ = true;
        if (master_on() && !shift_.active) {
            start_frame(data);
        } else {
            if (tx_full_)
                report(Diagnostic::Kind::FirmwareError, std::string(kDr.name),
                       "DR written while TXE was clear: the frame waiting in the transmit buffer is overwritten "
                       "and never sent; wait for TXE before each write");
            tx_ = data;
            tx_full_ = true;
            regs().clear_bits(kSr, kTxe.mask());
        }
    } else if (decl.offset == kCr1.offset) {
        if (sr_read_modf_ && regs().get(kSr, kModf)) regs().clear_bits(kSr, kModf.mask());
        sr_read_modf_ = false;
        const std::uint32_t changed = e.before ^ e.after;
        if ((changed & kDff.mask()) && kSpe.get(e.before) && kSpe.get(e.after))
            report(Diagnostic::Kind::FirmwareError, kCr1, kDff,
                   "DFF changed while SPE is set: the chip leaves the frame format undefined; clear SPE first");
        if ((changed & kCrcen.mask()) && kSpe.get(e.before) && kSpe.get(e.after))
            report(Diagnostic::Kind::FirmwareError, std::string(kCr1.name) + ".CRCEN",
                   "CRCEN changed while SPE is set: the chip's CRC is undefined then; clear SPE, change CRCEN, "
                   "and set SPE again");
        if (kCrcen.get(changed & e.after)) crc_reset();  // setting CRCEN clears RXCRCR and TXCRCR
        if ((changed & kBr.mask()) && shift_.active)
            report(Diagnostic::Kind::FirmwareError, kCr1, kBr,
                   "BR changed during a transfer: the chip gives no defined clock; wait until BSY is clear");
        if (!kSpe.get(e.after) && kSpe.get(e.before) && shift_.active) {
            // Disabling the controller ends the frame at once.
            if (hook_) hook_(ctx_.scheduler.now());
            frame_end_.cancel();
            shift_.active = false;
            regs().clear_bits(kSr, kBsy.mask());
            report(Diagnostic::Kind::FirmwareError, kCr1, kSpe,
                   "SPE cleared while a frame was being sent: the frame is cut off; wait for TXE = 1 and BSY = 0 "
                   "before disabling the controller");
        }
        check_mode_fault();
        if (master_on() && !shift_.active && tx_full_) start_frame(tx_);
        outputs_changed();
    } else if (decl.offset == kCr2.offset) {
        check_mode_fault();
        outputs_changed();
    }
    update_irq();
}

void Spi::on_reset() {
    frame_end_.forget();
    shift_ = {};
    tx_full_ = false;
    tx_ = rx_ = 0;
    tx_crc_ = rx_crc_ = 0;
    crc_after_ = rx_holds_crc_ = false;
    last_mosi_ = false;
    dr_read_ovr_ = sr_read_modf_ = false;
    if (irq_) ctx_.irq.set_irq_level(instance_.irq, false);
    irq_ = false;
    outputs_changed();
}

}  // namespace lumidrift::sim
