#include "lumidrift/sim/periph/gpio.hpp"

#include "bits.hpp"

namespace lumidrift::sim {

namespace {

constexpr std::uint32_t kCrl = 0x00, kCrh = 0x04, kIdr = 0x08, kOdr = 0x0C, kBsrr = 0x10, kBrr = 0x14;

std::string port_name(unsigned index) { return std::string("GPIO") + static_cast<char>('A' + index); }

}  // namespace

GpioPort::GpioPort(unsigned index, PeripheralContext ctx)
    : RegisterPeripheral(
          port_name(index), kBaseA + kStride * index, kStride,
          {
              {"CRL", kCrl, 0x4444'4444, Access::rw},
              {"CRH", kCrh, 0x4444'4444, Access::rw},
              {"IDR", kIdr, 0, Access::ro, {}, 0xFFFF},
              {"ODR", kOdr, 0, Access::rw, {}, 0xFFFF},
              {"BSRR", kBsrr, 0, Access::wo},
              {"BRR", kBrr, 0, Access::wo, {}, 0xFFFF},
              {"LCKR", 0x18, 0, Access::rw, {{"LCK", 0, 16, Access::rw, false}, {"LCKK", 16, 1, Access::rw, false}}},
          },
          ctx),
      index_(index),
      crl_(regs().find(kCrl)),
      crh_(regs().find(kCrh)),
      odr_(regs().find(kOdr)) {}

GpioPort::Mode GpioPort::mode(unsigned pin) const {
    const std::uint32_t cr = regs().stored(pin < 8 ? *crl_ : *crh_);
    const std::uint32_t nibble = detail::field(cr, 4 * (pin % 8), 4);
    const std::uint32_t mode = nibble & 3, cnf = nibble >> 2;
    if (mode == 0) {
        switch (cnf) {
            case 0:
                return Mode::Analog;
            case 1:
                return Mode::InputFloating;
            default:
                return Mode::InputPull;  // 11 is reserved; the chip treats it as an input
        }
    }
    static constexpr Mode kOut[4] = {Mode::OutputPushPull, Mode::OutputOpenDrain, Mode::AltPushPull,
                                     Mode::AltOpenDrain};
    return kOut[cnf];
}

unsigned GpioPort::output_mhz(unsigned pin) const {
    const std::uint32_t cr = regs().stored(pin < 8 ? *crl_ : *crh_);
    static constexpr unsigned kMhz[4] = {0, 10, 2, 50};
    return kMhz[detail::field(cr, 4 * (pin % 8), 2)];
}

bool GpioPort::level(unsigned pin, Picoseconds t) const {
    const bool odr = detail::bit(regs().stored(*odr_), pin);
    const std::optional<bool>& ext = external_[pin];
    switch (mode(pin)) {
        case Mode::Analog:
            return false;  // the digital path is off; the pin carries a voltage only
        case Mode::InputFloating:
            return ext.value_or(false);
        case Mode::InputPull:
            return ext.value_or(odr);
        case Mode::OutputPushPull:
            return odr;
        case Mode::OutputOpenDrain:
            return odr && ext.value_or(false);
        case Mode::AltPushPull:
            return alternate_[pin] && alternate_[pin]->level_at(t);
        case Mode::AltOpenDrain:
            return alternate_[pin] && alternate_[pin]->level_at(t) && ext.value_or(false);
    }
    return false;
}

bool GpioPort::driven_by_peripheral(unsigned pin) const {
    const Mode m = mode(pin);
    return (m == Mode::AltPushPull || m == Mode::AltOpenDrain) && alternate_[pin];
}

std::optional<Picoseconds> GpioPort::next_change(unsigned pin, Picoseconds after) const {
    if (!driven_by_peripheral(pin)) return std::nullopt;
    if (mode(pin) == Mode::AltOpenDrain && !external_[pin].value_or(false)) return std::nullopt;
    return alternate_[pin]->next_change_after(after);
}

void GpioPort::changes_between(unsigned pin, Picoseconds from, Picoseconds until, std::vector<Picoseconds>& out) const {
    if (!driven_by_peripheral(pin)) return;
    if (mode(pin) == Mode::AltOpenDrain && !external_[pin].value_or(false)) return;
    alternate_[pin]->changes_between(from, until, out);
}

std::uint32_t GpioPort::idr(Picoseconds t) const {
    std::uint32_t v = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        if (mode(pin) == Mode::Analog) continue;  // reads 0 with the Schmitt trigger off
        if (level(pin, t)) v |= 1u << pin;
    }
    return v;
}

void GpioPort::set_input(unsigned pin, std::optional<bool> level) {
    if (external_[pin] == level) return;
    if (hook_) hook_(ctx_.scheduler.now());
    external_[pin] = level;
    notify_changes();
}

void GpioPort::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (hook_ && clock_enabled()) hook_(ctx_.scheduler.now());
    RegisterPeripheral::write(offset, value, size);
}

std::uint32_t GpioPort::on_read(const RegisterSpec& decl, std::uint32_t value) {
    if (decl.offset == kIdr) return idr(ctx_.scheduler.now());
    return value;
}

void GpioPort::on_write(const RegisterSpec& decl, const WriteEffect&, std::uint32_t written) {
    if (decl.offset == kBsrr || decl.offset == kBrr) {
        std::uint32_t odr = regs().stored(*odr_);
        if (decl.offset == kBsrr) {
            odr &= ~(written >> 16);
            odr |= written & 0xFFFF;  // set wins when both are given
        } else {
            odr &= ~(written & 0xFFFF);
        }
        regs().set("ODR", odr);
        regs().set(decl, 0);  // the write acts once; nothing is stored
    }
    notify_changes();
}

void GpioPort::notify_changes() {
    const Picoseconds now = ctx_.scheduler.now();
    std::uint16_t levels = 0;
    for (unsigned pin = 0; pin < 16; ++pin)
        if (level(pin, now)) levels |= static_cast<std::uint16_t>(1u << pin);
    std::uint16_t dynamic = 0;
    for (unsigned pin = 0; pin < 16; ++pin)
        if (driven_by_peripheral(pin)) dynamic |= static_cast<std::uint16_t>(1u << pin);
    // Edges of a running peripheral are no bus-write changes; they are not reported here.
    const std::uint16_t changed = (levels ^ last_levels_) & ~dynamic;
    last_levels_ = levels;
    if (!listener_) return;
    for (unsigned pin = 0; pin < 16; ++pin)
        if (changed & (1u << pin)) listener_(pin, (levels >> pin) & 1u, now);
}

bool GpioPort::read_is_stable(std::uint32_t offset) const {
    if ((offset & ~3u) != kIdr) return true;
    for (unsigned pin = 0; pin < 16; ++pin)
        if (driven_by_peripheral(pin) && alternate_[pin]->next_change_after(ctx_.scheduler.now())) return false;
    return true;
}

std::vector<std::pair<std::string, std::uint32_t>> GpioPort::snapshot() const {
    auto out = RegisterPeripheral::snapshot();
    for (auto& [name, value] : out)
        if (name == "IDR") value = idr(ctx_.scheduler.now());
    return out;
}

void GpioPort::on_reset() {
    last_levels_ = 0;
    notify_changes();
}

}  // namespace lumidrift::sim
