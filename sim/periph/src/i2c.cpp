#include "lumidrift/sim/periph/i2c.hpp"

#include <algorithm>
#include <string>

#include "i2c_registers.hpp"
#include "lumidrift/sim/hex.hpp"

namespace lumidrift::sim {

using namespace i2c;

namespace {

constexpr std::uint8_t kGeneralCall = 0x00;
constexpr unsigned kBitsPerByte = 9;  // eight data bits and the acknowledge
constexpr unsigned kMinFreqMhz = 2, kMaxFreqMhz = 36;
constexpr unsigned kMinStandardCcr = 4, kMinFastCcr = 1;
// SCL periods in PCLK1 cycles per CCR step: standard mode high = low = CCR; fast mode low = 2
// high (DUTY 0) or 16/9 (DUTY 1).
constexpr unsigned kStandardCycles = 2, kFastCycles = 3, kFastDutyCycles = 25;

}  // namespace

I2c::I2c(const Instance& instance, PeripheralContext ctx)
    : RegisterPeripheral(std::string(instance.name), instance.base, kBlockSize, i2c::registers(), ctx),
      instance_(instance),
      bus_event_(ctx.scheduler) {}

bool I2c::enabled() const { return regs().get(kCr1, kPe); }
bool I2c::master() const { return regs().get(kSr2, kMsl); }

Picoseconds I2c::scl_period() const {
    const std::uint32_t ccr = regs().stored(kCcr);
    const bool fast = kFs.get(ccr);
    const unsigned value = std::max<unsigned>(kCcrValue.get(ccr), fast ? kMinFastCcr : kMinStandardCcr);
    const unsigned per_step = !fast ? kStandardCycles : kDuty.get(ccr) ? kFastDutyCycles : kFastCycles;
    return cycles_to_ps(std::uint64_t{value} * per_step, ctx_.clocks.get().pclk1);
}

void I2c::check_timing() {
    const unsigned freq = regs().get(kCr2, kFreq);
    const std::uint32_t pclk1 = ctx_.clocks.get().pclk1;
    if (freq < kMinFreqMhz || freq > kMaxFreqMhz)
        report(Diagnostic::Kind::FirmwareError, kCr2, kFreq,
               "START with FREQ = " + std::to_string(freq) +
                   ": the chip does not work outside 2 to 36 MHz; set FREQ to the APB1 clock in MHz");
    else if (freq * 1'000'000u != pclk1)
        report(Diagnostic::Kind::FirmwareError, kCr2, kFreq,
               "START with FREQ = " + std::to_string(freq) + " MHz but PCLK1 at " + std::to_string(pclk1) +
                   " Hz: the chip times the data setup and hold from FREQ; set FREQ to the APB1 clock in MHz");
    const std::uint32_t ccr = regs().stored(kCcr);
    const bool fast = kFs.get(ccr);
    if (kCcrValue.get(ccr) < (fast ? kMinFastCcr : kMinStandardCcr))
        report(Diagnostic::Kind::FirmwareError, std::string(kCcr.name),
               "START with CCR = " + std::to_string(kCcrValue.get(ccr)) +
                   ", below the least the manual allows (4 in standard mode, 1 in fast mode); the simulator uses "
                   "the least; program CCR before setting PE");
}

void I2c::request_start() {
    check_timing();
    switch (phase_) {
        case Phase::Idle:
            begin_start();
            break;
        case Phase::Held:
        case Phase::Nacked:
        case Phase::WaitAddress:
            begin_start();  // a repeated START at once: SCL is held low
            break;
        default:
            start_wanted_ = true;  // after the byte on the bus, or once ADDR is cleared
            break;
    }
}

void I2c::request_stop() {
    if (!master()) {
        regs().put(kCr1, kStop, 0);
        return;
    }
    switch (phase_) {
        case Phase::Held:
        case Phase::Nacked:
        case Phase::WaitAddress:
            begin_stop();
            break;
        case Phase::Stopping:
            break;
        default:
            stop_wanted_ = true;
            break;
    }
}

void I2c::begin_start() {
    start_wanted_ = false;
    phase_ = Phase::Starting;
    if (master()) {
        regs().clear_bits(kSr1, kTxe.mask() | (transmitter_ ? kBtf.mask() : 0u));
        if (transmitter_) shift_full_ = false;
    }
    bus_event_.schedule_in(scl_period(), [this] { start_done(); });
}

void I2c::start_done() {
    regs().put(kCr1, kStart, 0);
    regs().set_bits(kSr1, kSb.mask());
    regs().set_bits(kSr2, kMsl.mask() | kBusy.mask());
    phase_ = Phase::WaitAddress;
    sr1_read_ = false;
    update_irqs();
}

void I2c::send_address(std::uint8_t byte) {
    regs().clear_bits(kSr1, kSb.mask());
    if ((byte & 0xF8u) == 0xF0u)
        report(Diagnostic::Kind::NotModelled, std::string(kDr.name),
               "address byte " + hex32(byte) +
                   " is a 10-bit address header: 10-bit addressing is not modelled; no part answers it");
    out_ = byte;
    transmitter_ = !(byte & 1u);
    phase_ = Phase::Address;
    bus_event_.schedule_in(kBitsPerByte * scl_period(), [this] { address_done(); });
}

void I2c::address_done() {
    const bool header = (out_ & 0xF8u) == 0xF0u;
    const bool ack = !header && bus_ && bus_->address(static_cast<std::uint8_t>(out_ >> 1), out_ & 1u);
    if (!ack) {
        regs().set_bits(kSr1, kAf.mask());
        phase_ = Phase::Nacked;
        if (!pending_condition()) update_irqs();
        return;
    }
    regs().set_bits(kSr1, kAddr.mask() | (transmitter_ ? kTxe.mask() : 0u));
    regs().put(kSr2, kTra, transmitter_);
    phase_ = Phase::AddrHeld;
    sr1_read_ = false;
    update_irqs();
}

void I2c::release_address() {
    regs().clear_bits(kSr1, kAddr.mask());
    if (transmitter_) {
        if (dr_full_) {
            begin_byte();
        } else {
            phase_ = Phase::Held;  // SCL held until DR is written (TxE set, BTF not yet)
            if (stop_wanted_)
                begin_stop();
            else if (start_wanted_)
                begin_start();
        }
    } else {
        begin_byte();  // a STOP or START asked for already follows this one byte
    }
}

void I2c::begin_byte() {
    if (transmitter_) {
        out_ = dr_;
        dr_full_ = false;
        regs().set_bits(kSr1, kTxe.mask());
    } else {
        pos_ack_ = regs().get(kCr1, kAck);
    }
    regs().clear_bits(kSr1, kBtf.mask());
    phase_ = Phase::Byte;
    bus_event_.schedule_in(kBitsPerByte * scl_period(), [this] { byte_done(); });
    update_irqs();
}

void I2c::byte_done() {
    if (transmitter_) {
        last_acked_ = bus_ && bus_->write(out_);
        if (!last_acked_) {
            regs().set_bits(kSr1, kAf.mask());
            phase_ = Phase::Nacked;
        } else if (!pending_condition()) {
            if (dr_full_) {
                begin_byte();
                return;
            }
            regs().set_bits(kSr1, kBtf.mask());
            phase_ = Phase::Held;
        }
        if (phase_ == Phase::Nacked) pending_condition();
        update_irqs();
        return;
    }
    const std::uint8_t byte = bus_ ? bus_->read() : 0xFF;  // nobody drives SDA: it stays high
    // POS = 0: ACK decides for this byte as its acknowledge goes out; POS = 1: ACK as it was when
    // the byte began (a change during the byte applies to the next one).
    last_acked_ = regs().get(kCr1, kPos) ? pos_ack_ : regs().get(kCr1, kAck);
    // With DMAEN and LAST the byte the DMA will take last (the chip's end-of-transfer signal) is
    // not acknowledged.
    const std::uint32_t cr2 = regs().stored(kCr2);
    if (kDmaen.get(cr2) && kLast.get(cr2) && dma_rx_left_ && dma_rx_left_() == 1) last_acked_ = false;
    if (bus_) bus_->read_answered(last_acked_);
    if (!regs().get(kSr1, kRxne)) {
        dr_ = byte;
        regs().set_bits(kSr1, kRxne.mask());
    } else {
        shift_ = byte;
        shift_full_ = true;
        regs().set_bits(kSr1, kBtf.mask());
    }
    if (!pending_condition()) {
        if (!last_acked_)
            phase_ = Phase::Nacked;
        else if (shift_full_)
            phase_ = Phase::Held;
        else {
            begin_byte();
            return;
        }
    }
    update_irqs();
}

bool I2c::pending_condition() {
    if (stop_wanted_) {
        begin_stop();
        return true;
    }
    if (start_wanted_) {
        begin_start();
        return true;
    }
    return false;
}

void I2c::begin_stop() {
    stop_wanted_ = false;
    phase_ = Phase::Stopping;
    bus_event_.schedule_in(scl_period(), [this] { stop_done(); });
}

void I2c::stop_done() {
    regs().put(kCr1, kStop, 0);
    regs().clear_bits(kSr2, kMsl.mask() | kBusy.mask() | kTra.mask());
    regs().clear_bits(kSr1, kTxe.mask() | (transmitter_ ? kBtf.mask() : 0u));
    phase_ = Phase::Idle;
    if (bus_) bus_->stop();
    if (start_wanted_) begin_start();
    update_irqs();
}

void I2c::update_irqs() {
    const std::uint32_t sr1 = regs().stored(kSr1), cr2 = regs().stored(kCr2);
    const bool buffer = kItbufen.get(cr2) && (kTxe.get(sr1) || kRxne.get(sr1));
    const bool event = kItevten.get(cr2) && ((sr1 & kEventFlags) || buffer);
    const bool error = kIterren.get(cr2) && (sr1 & kErrorFlags);
    if (event != event_irq_) ctx_.irq.set_irq_level(instance_.event_irq, event);
    if (error != error_irq_) ctx_.irq.set_irq_level(instance_.error_irq, error);
    event_irq_ = event;
    error_irq_ = error;
    // The DMA requests follow TxE and RxNE while DMAEN is set; each call tells the level as it is
    // now, so a request the DMA served is raised again while its flag still holds.
    const bool dma = kDmaen.get(cr2) && enabled() && clock_enabled();
    const bool sending = master() ? transmitter_ : slave_ == Slave::Transmitter;
    if (dma_tx_) dma_tx_(dma && sending && kTxe.get(sr1));
    if (dma_rx_) dma_rx_(dma && kRxne.get(sr1));
}

void I2c::release_clock() {
    if (clock_released_ && !slave_holds_clock()) clock_released_();
}

bool I2c::slave_holds_clock() const {
    switch (slave_) {
        case Slave::AddrHeld:
            return true;
        case Slave::Transmitter:
            return !dr_full_;
        case Slave::Receiver:
            return shift_full_;
        default:
            return false;
    }
}

bool I2c::slave_address(std::uint8_t address, bool read) {
    if (!enabled() || !clock_enabled() || master()) return false;
    if (slave_ != Slave::Idle) slave_end(false);  // a repeated START ends what went before
    const std::uint32_t oar1 = regs().stored(kOar1), oar2 = regs().stored(kOar2);
    if (kAddmode.get(oar1)) {
        report(Diagnostic::Kind::NotModelled, std::string(kOar1.name) + ".ADDMODE",
               "a master addressed the bus while OAR1 asks for a 10-bit own address: 10-bit addressing is not "
               "modelled, the controller does not answer; use a 7-bit own address");
        return false;
    }
    const bool own = address == kAdd71.get(oar1);
    const bool dual = kEndual.get(oar2) && address == kAdd2.get(oar2);
    const bool general = address == kGeneralCall && !read && regs().get(kCr1, kEngc);
    if (!(own || dual || general) || !regs().get(kCr1, kAck)) return false;
    slave_transmitter_ = read;
    transmitter_ = read;
    slave_ = Slave::AddrHeld;
    sr1_read_ = false;
    regs().set_bits(kSr1, kAddr.mask());
    regs().set_bits(kSr2, kBusy.mask());
    regs().put(kSr2, kTra, read);
    regs().put(kSr2, kDualf, dual && !own);
    regs().put(kSr2, kGencall, general && !own);
    update_irqs();
    return true;
}

bool I2c::slave_receive(std::uint8_t byte) {
    if (slave_ != Slave::Receiver) return false;
    const bool ack = regs().get(kCr1, kAck);
    if (!regs().get(kSr1, kRxne)) {
        dr_ = byte;
        regs().set_bits(kSr1, kRxne.mask());
    } else {
        shift_ = byte;  // DR still unread: the byte waits and SCL is held (BTF)
        shift_full_ = true;
        regs().set_bits(kSr1, kBtf.mask());
    }
    last_acked_ = ack;
    update_irqs();
    return ack;
}

std::uint8_t I2c::slave_send() {
    if (slave_ != Slave::Transmitter) return 0xFF;  // nobody drives SDA
    const std::uint8_t byte = dr_;
    dr_full_ = false;
    regs().set_bits(kSr1, kTxe.mask());
    regs().clear_bits(kSr1, kBtf.mask());
    update_irqs();
    return byte;
}

void I2c::slave_sent_answered(bool ack) {
    if (slave_ != Slave::Transmitter) return;
    if (!ack) {
        // The master's NACK ends the transmission: AF, and the slave waits for the STOP.
        regs().set_bits(kSr1, kAf.mask());
        regs().clear_bits(kSr1, kTxe.mask());
        slave_ = Slave::Done;
    } else if (!dr_full_) {
        regs().set_bits(kSr1, kBtf.mask());  // the next byte is due and DR is empty: SCL held
    }
    last_acked_ = ack;
    update_irqs();
}

void I2c::slave_stop() { slave_end(true); }

void I2c::slave_end(bool stop_condition) {
    if (slave_ == Slave::Idle) return;
    // STOPF after a STOP that follows an acknowledged byte the slave received.
    if (stop_condition && slave_ == Slave::Receiver && last_acked_) regs().set_bits(kSr1, kStopf.mask());
    regs().clear_bits(kSr1, kAddr.mask() | kTxe.mask() | kBtf.mask());
    regs().clear_bits(kSr2, kBusy.mask() | kTra.mask() | kDualf.mask() | kGencall.mask());
    slave_ = Slave::Idle;
    transmitter_ = false;
    dr_full_ = false;
    update_irqs();
}

void I2c::abort() {
    bus_event_.cancel();
    slave_ = Slave::Idle;
    stopf_sr1_read_ = false;
    if (master() && bus_) bus_->stop();
    phase_ = Phase::Idle;
    dr_full_ = shift_full_ = false;
    stop_wanted_ = start_wanted_ = false;
    sr1_read_ = false;
    regs().set(kSr1, 0);
    regs().set(kSr2, 0);
}

std::uint32_t I2c::on_peek(const RegisterSpec& decl, std::uint32_t stored) const {
    return decl.offset == kDr.offset ? dr_ : stored;
}

std::uint32_t I2c::on_read(const RegisterSpec& decl, std::uint32_t value) {
    if (decl.offset == kSr1.offset) {
        sr1_read_ = true;
        stopf_sr1_read_ = kStopf.get(value) != 0;
    } else if (decl.offset == kSr2.offset) {
        // ADDR clears on an SR1 read followed by an SR2 read; the clock runs on then.
        if (sr1_read_ && phase_ == Phase::AddrHeld) {
            sr1_read_ = false;
            release_address();
            update_irqs();
        } else if (sr1_read_ && slave_ == Slave::AddrHeld) {
            sr1_read_ = false;
            regs().clear_bits(kSr1, kAddr.mask());
            slave_ = slave_transmitter_ ? Slave::Transmitter : Slave::Receiver;
            if (slave_transmitter_ && !dr_full_) regs().set_bits(kSr1, kTxe.mask());
            update_irqs();
            release_clock();
        }
    } else if (decl.offset == kDr.offset && !transmitter_) {
        sr1_read_ = false;
        if (shift_full_) {
            // The waiting byte moves up; a byte that was acknowledged lets the clock run on.
            dr_ = shift_;
            shift_full_ = false;
            regs().clear_bits(kSr1, kBtf.mask());
            if (phase_ == Phase::Held) begin_byte();
        } else {
            regs().clear_bits(kSr1, kRxne.mask());
        }
        update_irqs();
        if (slave_ == Slave::Receiver) release_clock();
    }
    return value;
}

bool I2c::read_is_stable(std::uint32_t offset) const {
    const std::uint32_t o = offset & ~3u;
    if (o == kSr1.offset) return sr1_read_ || !(regs().stored(kSr1) & (kSb.mask() | kAddr.mask() | kBtf.mask()));
    if (o == kSr2.offset) return phase_ != Phase::AddrHeld && slave_ != Slave::AddrHeld;
    if (o == kDr.offset) return transmitter_ || !regs().get(kSr1, kRxne);
    return true;
}

void I2c::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t written) {
    if (decl.offset == kDr.offset) {
        regs().set(decl, dr_);
        const std::uint8_t byte = static_cast<std::uint8_t>(kData.get(written));
        if (!enabled()) {
            report(Diagnostic::Kind::FirmwareError, std::string(kDr.name),
                   "DR written while PE is clear: the chip ignores it; set PE first");
        } else if (phase_ == Phase::WaitAddress) {
            if (!sr1_read_)
                report(Diagnostic::Kind::FirmwareError, std::string(kDr.name),
                       "address written to DR without reading SR1 after SB: the chip clears SB only by an SR1 read "
                       "followed by the DR write; read SR1 first");
            sr1_read_ = false;
            dr_ = byte;
            send_address(byte);
        } else if (slave_ == Slave::Transmitter || slave_ == Slave::AddrHeld) {
            sr1_read_ = false;
            if (dr_full_)
                report(Diagnostic::Kind::FirmwareError, std::string(kDr.name),
                       "DR written while TxE was clear: the byte waiting in DR is overwritten and never sent; wait "
                       "for TxE before each write");
            dr_ = byte;
            dr_full_ = true;
            regs().clear_bits(kSr1, kTxe.mask() | kBtf.mask());
            update_irqs();
            release_clock();
        } else if (master() && transmitter_ && phase_ != Phase::Nacked && phase_ != Phase::Stopping) {
            sr1_read_ = false;
            if (dr_full_)
                report(Diagnostic::Kind::FirmwareError, std::string(kDr.name),
                       "DR written while TxE was clear: the byte waiting in DR is overwritten and never sent; wait "
                       "for TxE before each write");
            dr_ = byte;
            dr_full_ = true;
            regs().clear_bits(kSr1, kTxe.mask());
            if (phase_ == Phase::Held) begin_byte();
        } else {
            report(Diagnostic::Kind::FirmwareError, std::string(kDr.name),
                   "DR written while the controller is not a master transmitter with the bus: the byte goes "
                   "nowhere; send START and an address with the write bit first");
        }
    } else if (decl.offset == kCr1.offset) {
        // STOPF clears on an SR1 read followed by a CR1 write.
        if (stopf_sr1_read_) regs().clear_bits(kSr1, kStopf.mask());
        stopf_sr1_read_ = false;
        if (kSwrst.get(e.after)) {
            abort();
            regs().reset();
            regs().set(kCr1, kSwrst.mask());
            dr_ = 0;
        } else if (!kPe.get(e.after)) {
            if (phase_ != Phase::Idle)
                report(Diagnostic::Kind::FirmwareError, kCr1, kPe,
                       "PE cleared during a transfer: the lines are released mid-byte and the part on the bus is "
                       "left waiting; end with STOP first");
            abort();
            regs().set(kCr1, e.after & ~(kStart.mask() | kStop.mask() | kAck.mask()));
            dr_ = 0;
        } else {
            const std::uint32_t rising = ~e.before & e.after;
            if (kStart.get(rising)) request_start();
            if (kStop.get(rising)) request_stop();
        }
        if (kPe.get(e.before) != kPe.get(regs().stored(kCr1))) enable_observers_();
    } else if (decl.offset == kSr1.offset) {
        // Only the error flags are written (cleared by 0).
    } else if (decl.offset == kCcr.offset || decl.offset == kTrise.offset) {
        if (enabled())
            report(Diagnostic::Kind::FirmwareError, std::string(decl.name),
                   std::string(decl.name) +
                       " written while PE is set: the manual allows it only with the "
                       "controller disabled; clear PE first");
    }
    update_irqs();
}

void I2c::on_reset() {
    bus_event_.forget();
    phase_ = Phase::Idle;
    transmitter_ = false;
    dr_ = shift_ = out_ = 0;
    dr_full_ = shift_full_ = false;
    last_acked_ = pos_ack_ = false;
    stop_wanted_ = start_wanted_ = false;
    sr1_read_ = false;
    slave_ = Slave::Idle;
    slave_transmitter_ = stopf_sr1_read_ = false;
    if (dma_tx_) dma_tx_(false);
    if (dma_rx_) dma_rx_(false);
    if (event_irq_) ctx_.irq.set_irq_level(instance_.event_irq, false);
    if (error_irq_) ctx_.irq.set_irq_level(instance_.error_irq, false);
    event_irq_ = error_irq_ = false;
    enable_observers_();
}

}  // namespace lumidrift::sim
