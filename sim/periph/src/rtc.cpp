#include "lumidrift/sim/periph/rtc.hpp"

#include <algorithm>
#include <string>

#include "rtc_registers.hpp"

namespace lumidrift::sim {

using namespace rtc;

namespace {

constexpr std::uint32_t kFlags = kSecf.mask() | kAlrf.mask() | kOwf.mask();

std::uint32_t high(std::uint32_t v) { return v >> 16; }
std::uint32_t low(std::uint32_t v) { return v & 0xFFFF; }
std::uint32_t join(std::uint32_t hi, std::uint32_t lo) { return hi << 16 | lo; }

// Ticks from `from` until the counter reads `to`, a whole turn when they are equal.
std::uint64_t ticks_until(std::uint32_t from, std::uint32_t to) {
    const std::uint64_t d = static_cast<std::uint32_t>(to - from);
    return d == 0 ? kCounterRange : d;
}

}  // namespace

Rtc::Rtc(PeripheralContext ctx)
    : RegisterPeripheral("RTC", kBase, kBlockSize, rtc::registers(), ctx),
      next_(ctx.scheduler),
      write_done_(ctx.scheduler),
      synced_(ctx.scheduler) {
    on_reset();
}

Rtc::State Rtc::state_at(Picoseconds t) const {
    State s{cnt_, div_, false, false, false};
    if (hz_ == 0 || t <= anchor_) return s;
    const std::uint64_t total = ps_to_cycles(t - anchor_, hz_);
    if (total <= counted_) return s;
    const std::uint64_t k = total - counted_;
    const std::uint64_t period = std::uint64_t{prl_} + 1;
    if (k <= div_) {
        s.div = static_cast<std::uint32_t>(div_ - k);
        return s;
    }
    const std::uint64_t ticks = 1 + (k - div_ - 1) / period;
    s.div = static_cast<std::uint32_t>(prl_ - (k - div_ - 1) % period);
    s.cnt = static_cast<std::uint32_t>(cnt_ + ticks);
    s.second = true;
    s.alarm = ticks_until(cnt_, alr_) <= ticks;
    s.overflow = ticks_until(cnt_, 0) <= ticks;
    return s;
}

std::uint32_t Rtc::counter() const { return state_at(ctx_.scheduler.now()).cnt; }
std::uint32_t Rtc::divider() const { return state_at(ctx_.scheduler.now()).div; }

void Rtc::catch_up() {
    const Picoseconds now = ctx_.scheduler.now();
    if (hz_ == 0 || now <= anchor_) return;
    const State s = state_at(now);
    counted_ = std::max(counted_, ps_to_cycles(now - anchor_, hz_));
    cnt_ = s.cnt;
    div_ = s.div;
    std::uint32_t flags = 0;
    if (s.second) flags |= kSecf.mask();
    if (s.alarm) flags |= kAlrf.mask();
    if (s.overflow) flags |= kOwf.mask();
    regs().set_bits(kCrl, flags);
}

Picoseconds Rtc::tick_time(std::uint64_t n) const {
    const std::uint64_t k = counted_ + div_ + 1 + (n - 1) * (std::uint64_t{prl_} + 1);
    return anchor_ + cycles_to_ps(k, hz_);
}

void Rtc::schedule() {
    next_.cancel();
    if (hz_ == 0) return;
    // The next tick that raises an interrupt or the alarm line: each second with SECIE, the alarm
    // always (EXTI may want it), the overflow with OWIE.
    const std::uint32_t crh = regs().stored(kCrh);
    std::uint64_t n = ticks_until(cnt_, alr_);
    if (kSecie.get(crh)) n = 1;
    if (kOwie.get(crh)) n = std::min(n, ticks_until(cnt_, 0));
    next_.schedule_at(tick_time(n), [this] {
        catch_up();
        update_outputs();
        schedule();
    });
}

void Rtc::update_outputs() {
    const std::uint32_t crh = regs().stored(kCrh), crl = regs().stored(kCrl);
    const bool level =
        (kSecie.get(crh) && kSecf.get(crl)) || (kAlrie.get(crh) && kAlrf.get(crl)) || (kOwie.get(crh) && kOwf.get(crl));
    if (level != irq_) ctx_.irq.set_irq_level(kIrq, level);
    irq_ = level;
    const bool alarm = kAlrf.get(crl) != 0;
    if (alarm != alarm_level_) {
        alarm_level_ = alarm;
        if (alarm_observer_) alarm_observer_(alarm);
    }
}

void Rtc::set_clock(std::uint32_t hz) {
    if (hz == hz_) return;
    catch_up();
    hz_ = hz;
    anchor_ = ctx_.scheduler.now();
    counted_ = 0;
    schedule();
}

void Rtc::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (clock_enabled() && writable_ && !writable_()) {
        report(Diagnostic::Kind::FirmwareError,
               "write to the RTC while the backup domain is write-protected: the chip ignores it; set DBP in "
               "PWR_CR first");
        return;
    }
    if (clock_enabled() && !regs().get(kCrl, kRtoff)) {
        report(Diagnostic::Kind::FirmwareError,
               "write to the RTC while RTOFF is 0 (the last write is still on its way into the RTC clock "
               "domain): the chip may lose it; wait for RTOFF first");
        return;
    }
    catch_up();
    RegisterPeripheral::write(offset, value, size);
}

void Rtc::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t) {
    const bool config_reg = decl.offset >= kPrlh.offset && decl.offset != kDivh.offset && decl.offset != kDivl.offset;
    if (config_reg && !regs().get(kCrl, kCnf)) {
        regs().set(decl, e.before);
        report(Diagnostic::Kind::FirmwareError, std::string(decl.name),
               std::string(decl.name) +
                   " written outside configuration mode: the chip ignores it; set CNF in CRL first and clear "
                   "it to make the write");
        return;
    }
    if (decl.offset == kCrl.offset) {
        if (kCnf.get(e.before) && !kCnf.get(e.after)) {
            // Leaving configuration mode makes the writes, through the RTC clock domain.
            const std::uint32_t prl = join(regs().stored(kPrlh), regs().stored(kPrll));
            if (prl != prl_) div_ = prl;
            prl_ = prl;
            cnt_ = join(regs().stored(kCnth), regs().stored(kCntl));
            alr_ = join(regs().stored(kAlrh), regs().stored(kAlrl));
            regs().clear_bits(kCrl, kRtoff.mask());
            if (hz_ > 0)
                write_done_.schedule_in(cycles_to_ps(kWriteRtcclkCycles, hz_),
                                        [this] { regs().set_bits(kCrl, kRtoff.mask()); });
            schedule();
        }
        if (!kRsf.get(e.after) && hz_ > 0 && !synced_.pending()) {
            const Picoseconds edge = anchor_ + cycles_to_ps(ps_to_cycles(ctx_.scheduler.now() - anchor_, hz_) + 1, hz_);
            synced_.schedule_at(edge, [this] { regs().set_bits(kCrl, kRsf.mask()); });
        }
    }
    if (decl.offset == kCrh.offset) schedule();
    update_outputs();
}

std::uint32_t Rtc::on_peek(const RegisterSpec& decl, std::uint32_t stored) const {
    switch (decl.offset) {
        case kCrl.offset: {
            const State s = state_at(ctx_.scheduler.now());
            std::uint32_t flags = 0;
            if (s.second) flags |= kSecf.mask();
            if (s.alarm) flags |= kAlrf.mask();
            if (s.overflow) flags |= kOwf.mask();
            return stored | flags;
        }
        case kCnth.offset:
            return high(counter());
        case kCntl.offset:
            return low(counter());
        case kDivh.offset:
            return high(divider());
        case kDivl.offset:
            return low(divider());
        default:
            return stored;
    }
}

bool Rtc::read_is_stable(std::uint32_t offset) const {
    const std::uint32_t o = offset & ~3u;
    const bool moving =
        o == kCrl.offset || o == kCnth.offset || o == kCntl.offset || o == kDivh.offset || o == kDivl.offset;
    return hz_ == 0 || !moving;
}

void Rtc::system_reset() {
    // The prescaler, counter and alarm run on; the control registers and flags start afresh.
    catch_up();
    next_.forget();
    write_done_.forget();
    synced_.forget();
    regs().set(kCrh, kCrh.reset);
    regs().set(kCrl, kCrl.reset);
    irq_ = false;  // the NVIC starts afresh too
    alarm_level_ = false;
    schedule();
}

void Rtc::reset_as(ResetKind kind) {
    if (kind == ResetKind::PowerOn)
        reset();
    else
        system_reset();
}

void Rtc::backup_reset() {
    reset();
    update_outputs();
}

void Rtc::on_reset() {
    next_.forget();
    write_done_.forget();
    synced_.forget();
    cnt_ = 0;
    div_ = prl_ = kPrlReset;
    alr_ = kAlrReset;
    anchor_ = ctx_.scheduler.now();
    counted_ = 0;
    if (irq_) ctx_.irq.set_irq_level(kIrq, false);
    irq_ = false;
    if (alarm_level_ && alarm_observer_) alarm_observer_(false);
    alarm_level_ = false;
    schedule();
}

}  // namespace lumidrift::sim
