#include "lumidrift/sim/periph/usart.hpp"

#include "bits.hpp"

namespace lumidrift::sim {

using detail::bit;
using detail::field;

namespace {

constexpr std::uint32_t kSr = 0x00, kDr = 0x04, kBrr = 0x08, kCr1 = 0x0C, kCr2 = 0x10;
constexpr std::uint32_t kPe = 1u << 0, kFe = 1u << 1, kNe = 1u << 2, kOre = 1u << 3, kIdle = 1u << 4, kRxne = 1u << 5,
                        kTc = 1u << 6, kTxe = 1u << 7;
constexpr std::uint32_t kRe = 1u << 2, kTe = 1u << 3, kIdleie = 1u << 4, kRxneie = 1u << 5, kTcie = 1u << 6,
                        kTxeie = 1u << 7, kPeie = 1u << 8, kPs = 1u << 9, kPce = 1u << 10, kM = 1u << 12,
                        kUe = 1u << 13;

std::vector<RegisterSpec> specs() {
    using A = Access;
    return {
        {"SR",
         kSr,
         0xC0,
         A::rw,
         {{"PE", 0, 1, A::ro},
          {"FE", 1, 1, A::ro},
          {"NE", 2, 1, A::ro},
          {"ORE", 3, 1, A::ro},
          {"IDLE", 4, 1, A::ro, false},
          {"RXNE", 5, 1, A::rc_w0},
          {"TC", 6, 1, A::rc_w0},
          {"TXE", 7, 1, A::ro},
          {"LBD", 8, 1, A::rc_w0, false},
          {"CTS", 9, 1, A::rc_w0, false}}},
        {"DR", kDr, 0, A::rw, {}, 0x1FF},
        {"BRR", kBrr, 0, A::rw, {{"DIV_Fraction", 0, 4, A::rw}, {"DIV_Mantissa", 4, 12, A::rw}}},
        {"CR1",
         kCr1,
         0,
         A::rw,
         {{"SBK", 0, 1, A::rw, false},
          {"RWU", 1, 1, A::rw, false},
          {"RE", 2, 1, A::rw},
          {"TE", 3, 1, A::rw},
          {"IDLEIE", 4, 1, A::rw},
          {"RXNEIE", 5, 1, A::rw},
          {"TCIE", 6, 1, A::rw},
          {"TXEIE", 7, 1, A::rw},
          {"PEIE", 8, 1, A::rw},
          {"PS", 9, 1, A::rw},
          {"PCE", 10, 1, A::rw},
          {"WAKE", 11, 1, A::rw, false},
          {"M", 12, 1, A::rw},
          {"UE", 13, 1, A::rw}}},
        {"CR2",
         kCr2,
         0,
         A::rw,
         {{"ADD", 0, 4, A::rw, false},
          {"LBDL", 5, 1, A::rw, false},
          {"LBDIE", 6, 1, A::rw, false},
          {"LBCL", 8, 1, A::rw, false},
          {"CPHA", 9, 1, A::rw, false},
          {"CPOL", 10, 1, A::rw, false},
          {"CLKEN", 11, 1, A::rw, false},
          {"STOP", 12, 2, A::rw},
          {"LINEN", 14, 1, A::rw, false}}},
        {"CR3",
         0x14,
         0,
         A::rw,
         {{"EIE", 0, 1, A::rw, false},
          {"IREN", 1, 1, A::rw, false},
          {"IRLP", 2, 1, A::rw, false},
          {"HDSEL", 3, 1, A::rw, false},
          {"NACK", 4, 1, A::rw, false},
          {"SCEN", 5, 1, A::rw, false},
          {"DMAR", 6, 1, A::rw, false},
          {"DMAT", 7, 1, A::rw, false},
          {"RTSE", 8, 1, A::rw, false},
          {"CTSE", 9, 1, A::rw, false},
          {"CTSIE", 10, 1, A::rw, false}}},
        {"GTPR", 0x18, 0, A::rw, {{"PSC", 0, 8, A::rw, false}, {"GT", 8, 8, A::rw, false}}},
    };
}

}  // namespace

Usart::Usart(PeripheralContext ctx)
    : RegisterPeripheral("USART2", kBase, 0x400, specs(), ctx), frame_end_(ctx.scheduler) {}

Picoseconds Usart::bit_time() const {
    // Baud = PCLK1 / (16 * USARTDIV) and BRR holds 16 * USARTDIV, so one bit lasts BRR clocks.
    return cycles_to_ps(regs().stored("BRR") & 0xFFFF, ctx_.clocks.get().pclk1);
}

bool Usart::tx_level(Picoseconds t) const {
    if (!shift_.active || t < shift_.start) return true;  // the line idles high
    const std::uint64_t half = (t - shift_.start) / (shift_.bit / 2);
    if (half >= shift_.half_bits) return true;
    return (shift_.bits >> (half / 2)) & 1u;
}

std::optional<Picoseconds> Usart::tx_next_change(Picoseconds t) const {
    if (!shift_.active) return std::nullopt;
    const bool now = tx_level(t);
    const Picoseconds half = shift_.bit / 2;
    std::uint64_t i = t < shift_.start ? 0 : (t - shift_.start) / half + 1;
    for (; i <= shift_.half_bits; ++i) {
        const Picoseconds at = shift_.start + i * half;
        if (at > t && tx_level(at) != now) return at;
    }
    return std::nullopt;
}

void Usart::start_frame(std::uint16_t data, Picoseconds at) {
    const std::uint32_t cr1 = regs().stored("CR1");
    const unsigned data_bits = (cr1 & kM) ? 9 : 8;
    std::uint32_t payload = data & ((1u << data_bits) - 1);
    if (cr1 & kPce) {
        // The parity bit takes the place of the most significant data bit.
        const unsigned n = data_bits - 1;
        payload &= (1u << n) - 1;
        const bool odd = __builtin_popcount(payload) & 1u;
        const bool parity = (cr1 & kPs) ? !odd : odd;
        payload |= std::uint32_t{parity} << n;
    }
    static constexpr unsigned kStopHalves[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
    const unsigned stop_halves = kStopHalves[field(regs().stored("CR2"), 12, 2)];
    shift_.active = true;
    shift_.start = at;
    shift_.bit = bit_time();
    shift_.data = data;
    shift_.bits = (payload << 1) | (0xFFFu << (data_bits + 1));  // start bit 0, data LSB first, stop bits 1
    shift_.half_bits = 2 * (1 + data_bits) + stop_halves;
    frame_end_.schedule_at(at + shift_.half_bits * (shift_.bit / 2), [this] { end_frame(); });
}

void Usart::end_frame() {
    const Picoseconds at = frame_end_.at();
    if (hook_) hook_(at);
    const Frame f{shift_.start, shift_.data};
    shift_.active = false;
    transmitted_.push_back(f);
    if (tx_observer_) tx_observer_(f);
    if (tdr_full_) {
        tdr_full_ = false;
        regs().set_bits("SR", kTxe);
        start_frame(tdr_, at);
    } else {
        regs().set_bits("SR", kTc);
    }
    update_irq();
}

void Usart::receive(std::uint16_t data) {
    const std::uint32_t cr1 = regs().stored("CR1");
    if (!clock_enabled() || !(cr1 & kUe) || !(cr1 & kRe)) return;
    if (regs().stored("SR") & kRxne) {
        regs().set_bits("SR", kOre);  // the new character is lost, the old one stays readable
        ++overruns_;
    } else {
        rdr_ = data & ((cr1 & kM) ? 0x1FF : 0xFF);
        regs().set("DR", rdr_);
        regs().set_bits("SR", kRxne);
    }
    update_irq();
}

void Usart::update_irq() {
    const std::uint32_t sr = regs().stored("SR"), cr1 = regs().stored("CR1");
    const bool level = ((cr1 & kTxeie) && (sr & kTxe)) || ((cr1 & kTcie) && (sr & kTc)) ||
                       ((cr1 & kRxneie) && (sr & (kRxne | kOre))) || ((cr1 & kIdleie) && (sr & kIdle)) ||
                       ((cr1 & kPeie) && (sr & kPe));
    if (level != irq_) ctx_.irq.set_irq_level(kIrq, level);
    irq_ = level;
}

std::uint32_t Usart::on_read(const RegisterSpec& decl, std::uint32_t value) {
    if (decl.offset == kSr) {
        sr_read_ = true;
    } else if (decl.offset == kDr) {
        std::uint32_t clear = kRxne;
        if (sr_read_) clear |= kPe | kFe | kNe | kOre | kIdle;
        regs().clear_bits("SR", clear);
        sr_read_ = false;
        update_irq();
        return rdr_;
    }
    return value;
}

bool Usart::read_is_stable(std::uint32_t offset) const {
    if ((offset & ~3u) == kDr) return !(regs().stored("SR") & (kRxne | kOre | kFe | kNe | kPe | kIdle));
    if ((offset & ~3u) == kSr) return sr_read_;
    return true;
}

void Usart::on_write(const RegisterSpec& decl, const WriteEffect&, std::uint32_t written) {
    if (decl.offset == kDr) {
        regs().set(decl, rdr_);  // DR reads the receiver; what is written goes to the transmitter
        const std::uint32_t cr1 = regs().stored("CR1");
        if (!(cr1 & kUe) || !(cr1 & kTe)) {
            report(Diagnostic::Kind::FirmwareError,
                   "DR written while the transmitter is off (UE/TE clear): nothing is sent; set UE and TE first");
            return;
        }
        if (bit_time() == 0) {
            report(Diagnostic::Kind::FirmwareError, "DR written with BRR = 0: no baud rate; set BRR first");
            return;
        }
        const std::uint16_t data = written & 0x1FF;
        regs().clear_bits("SR", kTc);
        if (shift_.active) {
            tdr_ = data;
            tdr_full_ = true;
            regs().clear_bits("SR", kTxe);
        } else {
            if (hook_) hook_(ctx_.scheduler.now());
            start_frame(data, ctx_.scheduler.now());
        }
    } else if (decl.offset == kCr1 || decl.offset == kCr2 || decl.offset == kBrr) {
        if (decl.offset == kCr1 && !(regs().stored("CR1") & kUe)) {
            // Disabling the USART ends a transfer at once.
            if (shift_.active && hook_) hook_(ctx_.scheduler.now());
            shift_.active = false;
            tdr_full_ = false;
            frame_end_.cancel();
        }
    }
    update_irq();
}

void Usart::on_reset() {
    frame_end_.forget();
    shift_ = {};
    tdr_full_ = false;
    tdr_ = rdr_ = 0;
    sr_read_ = false;
    overruns_ = 0;
    transmitted_.clear();
    if (irq_) ctx_.irq.set_irq_level(kIrq, false);
    irq_ = false;
}

}  // namespace lumidrift::sim
