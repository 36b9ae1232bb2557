#include "lumidrift/sim/periph/gpio.hpp"

#include <array>

#include "gpio_registers.hpp"

namespace lumidrift::sim {

using namespace gpio;

namespace {

std::string port_name(unsigned index) { return std::string("GPIO") + static_cast<char>('A' + index); }

}  // namespace

GpioPort::GpioPort(unsigned index, PeripheralContext ctx)
    : RegisterPeripheral(port_name(index), kBaseA + kStride * index, kStride, gpio::registers(), ctx),
      index_(index),
      crl_(regs().find(kCrl)),
      crh_(regs().find(kCrh)),
      odr_(regs().find(kOdr)),
      edge_(ctx.scheduler) {}

// MODE 0 makes the pin an input and CNF picks its kind; any other MODE makes it an output, and CNF
// indexes kOut. A digit 0xB is CNF 10 with MODE 11: AltPushPull, for which output_mhz() gives 50.
GpioPort::Mode GpioPort::mode(unsigned pin) const {
    const std::uint32_t cr = regs().stored(pin < 8 ? *crl_ : *crh_);
    const std::uint32_t mode = mode_field(pin).get(cr), cnf = cnf_field(pin).get(cr);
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
    static constexpr unsigned kMhz[4] = {0, 10, 2, 50};
    return kMhz[mode_field(pin).get(regs().stored(pin < 8 ? *crl_ : *crh_))];
}

// A null source disconnects the pin, and level() then reads low in both alternate modes. The
// caller keeps ownership: the pointer is stored as it is and must stay valid while connected.
void GpioPort::connect_alternate(unsigned pin, const DigitalSource* source) {
    if (alternate_[pin] == source) return;
    if (hook_) hook_(ctx_.scheduler.now());
    alternate_[pin] = source;
    notify_changes();
}

void GpioPort::set_debug_pin(unsigned pin, std::optional<DebugPin> debug) {
    // Only taking or releasing the pin counts as a change; replacing one description with another
    // just stores it.
    if (debug_[pin].has_value() == debug.has_value()) {
        debug_[pin] = debug;
        return;
    }
    if (hook_) hook_(ctx_.scheduler.now());
    debug_[pin] = debug;
    notify_changes();
}

// The debug port comes first and overrides the configuration. An input takes the outside level if
// there is one; a push-pull output ignores it. An open-drain pin can only pull low, so it reads
// high only when it lets go and something outside holds the line high.
bool GpioPort::level(unsigned pin, Picoseconds t) const {
    const std::optional<bool>& ext = external_[pin];
    if (debug_[pin]) return ext.value_or(debug_[pin]->pulled_up);
    const bool odr = (regs().stored(*odr_) >> pin) & 1u;
    switch (mode(pin)) {
        case Mode::Analog:
            return false;  // the digital path is off; the pin carries a voltage only
        case Mode::InputFloating:
            return ext.value_or(false);
        case Mode::InputPull:
            // With nothing connected, the ODR bit chooses the pull direction: 1 reads high, 0
            // reads low.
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
    if (debug_[pin]) return false;
    const Mode m = mode(pin);
    return (m == Mode::AltPushPull || m == Mode::AltOpenDrain) && alternate_[pin];
}

std::optional<Picoseconds> GpioPort::next_change(unsigned pin, Picoseconds after) const {
    if (!driven_by_peripheral(pin)) return std::nullopt;
    // With the line not held high from outside, the pin stays low whatever the peripheral does, so
    // there are no edges to announce.
    if (mode(pin) == Mode::AltOpenDrain && !external_[pin].value_or(false)) return std::nullopt;
    return alternate_[pin]->next_change_after(after);
}

void GpioPort::changes_between(unsigned pin, Picoseconds from, Picoseconds until, std::vector<Picoseconds>& out) const {
    if (!driven_by_peripheral(pin)) return;
    if (mode(pin) == Mode::AltOpenDrain && !external_[pin].value_or(false)) return;
    alternate_[pin]->changes_between(from, until, out);
}

std::optional<PeriodicWave> GpioPort::wave_from(unsigned pin, Picoseconds from) const {
    if (!driven_by_peripheral(pin)) return std::nullopt;
    if (mode(pin) == Mode::AltOpenDrain) return std::nullopt;  // the line's other drivers count too
    return alternate_[pin]->wave_from(from);
}

std::uint32_t GpioPort::idr(Picoseconds t) const {
    std::uint32_t v = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        if (!debug_[pin] && mode(pin) == Mode::Analog) continue;  // reads 0 with the Schmitt trigger off
        if (level(pin, t)) v |= 1u << pin;
    }
    return v;
}

// An empty level means nothing outside drives the pin, which differs from driving it low: a
// pulled-up input then reads high.
void GpioPort::set_input(unsigned pin, std::optional<bool> level) {
    if (external_[pin] == level) return;
    if (hook_) hook_(ctx_.scheduler.now());
    external_[pin] = level;
    notify_changes();
}

// The hook has to run before the base class write, because that write can already alter the
// levels.
void GpioPort::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (hook_ && clock_enabled()) hook_(ctx_.scheduler.now());
    RegisterPeripheral::write(offset, value, size);
}

// IDR is computed at the current time instead of being stored. LCKK comes from locked_, since
// on_write() stores only the LCK bits.
std::uint32_t GpioPort::on_peek(const RegisterSpec& decl, std::uint32_t stored) const {
    if (decl.offset == kIdr.offset) return idr(ctx_.scheduler.now());
    if (decl.offset == kLckr.offset) return kLckk.put(stored, locked_);
    return stored;
}

std::uint32_t GpioPort::on_read(const RegisterSpec& decl, std::uint32_t value) {
    // The read that ends the lock sequence still shows LCKK = 0; from then on it reads 1.
    if (decl.offset == kLckr.offset && lock_step_ == 3) {
        locked_ = true;
        lock_step_ = 0;
    }
    return value;
}

// Counts correct writes in lock_step_; at 3 the next read of LCKR, in on_read(), completes the
// lock. To lock pin 0, write 0x10001, 0x00001, 0x10001 and then read.
void GpioPort::write_lock(std::uint32_t written) {
    if (locked_) return;  // frozen until reset
    const std::uint16_t lck = static_cast<std::uint16_t>(kLck.get(written));
    const bool key = kLckk.get(written);
    // 1, 0, 1 on LCKK with the same LCK bits; anything else starts over.
    static constexpr bool kSequence[3] = {true, false, true};
    if (lock_step_ < 3 && key == kSequence[lock_step_] && (lock_step_ == 0 || lck == lck_)) {
        lck_ = lck;
        ++lock_step_;
    } else {
        // A wrong write with LCKK set may itself be the first step of a new attempt, so it counts
        // as step 1.
        lock_step_ = key ? 1 : 0;
        lck_ = lck;
    }
}

// Checks the eight pins one at a time, so one write can change some and leave locked ones alone.
// With pin 0 locked, writing 0x44444433 over 0x44444444 stores 0x44444434.
void GpioPort::write_config(const RegisterSpec& decl, const WriteEffect& e, unsigned first_pin) {
    std::uint32_t value = e.after;
    for (unsigned pin = first_pin; pin < first_pin + 8; ++pin) {
        const std::uint32_t m = pin_config_mask(pin);
        // Pins whose four bits stay the same are passed over, so a read-modify-write of a
        // neighbour causes no report.
        if (!((e.before ^ value) & m)) continue;
        if (locked_ && ((lck_ >> pin) & 1u)) {
            value = (value & ~m) | (e.before & m);  // a locked pin keeps its configuration
            report(Diagnostic::Kind::Info, std::string(decl.name) + ": P" + letter() + std::to_string(pin) +
                                               " is locked by LCKR; its configuration stays until reset");
        } else if (debug_[pin]) {
            report(Diagnostic::Kind::FirmwareError,
                   std::string(decl.name) + ": P" + letter() + std::to_string(pin) + " is the debug port's " +
                       std::string(debug_[pin]->function) +
                       " pin; the configuration has no effect at the pin until AFIO MAPR SWJ_CFG releases it");
        }
    }
    regs().set(decl, value);
}

void GpioPort::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t written) {
    switch (decl.offset) {
        case kCrl.offset:
            write_config(decl, e, 0);
            break;
        case kCrh.offset:
            write_config(decl, e, 8);
            break;
        case kBsrr.offset:
        case kBrr.offset: {
            std::uint32_t odr = regs().stored(*odr_);
            if (decl.offset == kBsrr.offset) {
                odr &= ~kBsReset.get(written);
                odr |= kBsSet.get(written);  // set wins when both are given
            } else {
                odr &= ~kBrrReset.get(written);
            }
            regs().set(*odr_, odr);
            regs().set(decl, 0);  // the write acts once; nothing is stored
            break;
        }
        case kLckr.offset:
            write_lock(written);
            regs().set(decl, locked_ ? e.before : kLck.put(0, kLck.get(e.after)));
            break;
        default:
            break;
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
    // Edges of a running peripheral are no bus-write changes; they are not reported here, except
    // on a watched pin, whose level the edge events keep up to date.
    const std::uint16_t changed = (levels ^ last_levels_) & ~(dynamic & ~watched_);
    last_levels_ = levels;
    if (listener_)
        for (unsigned pin = 0; pin < 16; ++pin)
            if (changed & (1u << pin)) listener_(pin, (levels >> pin) & 1u, now);
    rearm_edges();
}

void GpioPort::watch_edges(std::uint16_t pins) {
    if (pins == watched_) return;
    // A pin watched from now on starts from its present level.
    const Picoseconds now = ctx_.scheduler.now();
    for (unsigned pin = 0; pin < 16; ++pin)
        if ((pins & ~watched_) & (1u << pin))
            last_levels_ = static_cast<std::uint16_t>((last_levels_ & ~(1u << pin)) | (level(pin, now) << pin));
    watched_ = pins;
    rearm_edges();
}

void GpioPort::rearm_edges() {
    if (!watched_ && !edge_.pending()) return;
    // The levels the watched pins have now (an edge due now, or one a change of the peripheral
    // brought about), then the first edge to come.
    const Picoseconds now = ctx_.scheduler.now();
    std::optional<Picoseconds> next;
    for (unsigned pin = 0; pin < 16; ++pin) {
        const std::uint16_t bit = static_cast<std::uint16_t>(1u << pin);
        if (!(watched_ & bit)) continue;
        if (const bool l = level(pin, now); l != ((last_levels_ & bit) != 0)) {
            last_levels_ = static_cast<std::uint16_t>(last_levels_ ^ bit);
            if (listener_) listener_(pin, l, now);
        }
        const auto t = next_change(pin, now);
        if (t && (!next || *t < *next)) next = t;
    }
    if (!next) {
        edge_.cancel();
        return;
    }
    if (!edge_.pending() || edge_.at() != *next) edge_.schedule_at(*next, [this] { rearm_edges(); });
}

// Tells whether reading the same register again would give the same value with no write in
// between. LCKR fails this at step 3, where the read itself sets the lock; IDR fails it while a
// peripheral on some pin still has an edge to come. Masking the offset covers byte and half-word
// accesses.
bool GpioPort::read_is_stable(std::uint32_t offset) const {
    if ((offset & ~3u) == kLckr.offset) return lock_step_ != 3;
    if ((offset & ~3u) != kIdr.offset) return true;
    for (unsigned pin = 0; pin < 16; ++pin)
        if (driven_by_peripheral(pin) && alternate_[pin]->next_change_after(ctx_.scheduler.now())) return false;
    return true;
}

void GpioPort::on_reset() {
    edge_.forget();
    lock_step_ = 0;
    lck_ = 0;
    locked_ = false;
    last_levels_ = 0;
    notify_changes();
}

}  // namespace lumidrift::sim
