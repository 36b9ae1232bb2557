#include "lumidrift/sim/periph/rcc.hpp"

#include <string>

#include "rcc_registers.hpp"

namespace lumidrift::sim {

using namespace rcc;

namespace {

constexpr std::uint32_t kPllConfigMask =
    kPllsrc.mask() | kPllxtpre.mask() | kPllmul.mask();  // locked while the PLL runs
constexpr std::uint32_t kPowerOnFlags = kPorrstf.mask() | kPinrstf.mask();
// A system reset request drives the reset pin low too.
constexpr std::uint32_t kSystemResetFlags = kSftrstf.mask() | kPinrstf.mask();

// Values below 8 do not divide. The table skips 32: field 11 gives 16 and field 12 gives 64.
std::uint32_t ahb_divider(std::uint32_t hpre) {
    static constexpr std::uint32_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return hpre < 8 ? 1 : kDiv[hpre - 8];
}
// Field 4 gives 1 << 1 = 2 and field 7 gives 16.
std::uint32_t apb_divider(std::uint32_t ppre) { return ppre < 4 ? 1 : 1u << (ppre - 3); }

const RegisterDecl& enable_reg(Rcc::Bus bus) {
    if (bus == Rcc::Bus::Ahb) return kAhbenr;
    if (bus == Rcc::Bus::Apb1) return kApb1enr;
    return kApb2enr;
}

}  // namespace

Rcc::Rcc(PeripheralContext ctx, Options options)
    : RegisterPeripheral("RCC", kBase, 0x400, rcc::registers(options.hsical), ctx),
      options_(options),
      reset_flags_(kPowerOnFlags),
      pll_lock_(ctx.scheduler),
      hse_ready_(ctx.scheduler),
      lsi_ready_(ctx.scheduler),
      switch_(ctx.scheduler),
      lse_ready_(ctx.scheduler) {
    regs().set_bits(kCsr, reset_flags_);
}

bool Rcc::enabled(Bus bus, unsigned n) const { return (regs().stored(enable_reg(bus)) >> n) & 1u; }

RegisterBit Rcc::gate(Bus bus, unsigned n) const { return {regs().stored_word(enable_reg(bus)), 1u << n}; }

RegisterBit Rcc::reset_bit(Bus bus, unsigned n) const {
    if (bus == Bus::Ahb) return {};  // the AHB blocks have no reset bits
    const RegisterDecl& rstr = bus == Bus::Apb1 ? static_cast<const RegisterDecl&>(kApb1rstr) : kApb2rstr;
    return {regs().stored_word(rstr), 1u << n};
}

void Rcc::connect(Bus bus, unsigned n, RegisterPeripheral& block) {
    block.set_clock_gate(gate(bus, n));
    block.set_reset_hold(reset_bit(bus, n));
    connections_.push_back({bus, n, &block});
}

bool Rcc::source_ready(std::uint32_t sw) const {
    const std::uint32_t cr = regs().stored(kCr);
    switch (sw) {
        case 0:
            return kHsirdy.get(cr);
        case 1:
            return kHserdy.get(cr);
        case 2:
            return kPllrdy.get(cr);
        default:
            return false;  // 11 selects nothing
    }
}

Clocks Rcc::compute_clocks() const {
    if (stopped_ && !hsi_kept_) return Clocks{0, 0, 0, 0, 0, 0, 0};
    const std::uint32_t cfgr = regs().stored(kCfgr);
    std::uint64_t sysclk = kHsiHz;
    switch (kSws.get(cfgr)) {
        case 1:
            sysclk = options_.hse_hz;
            break;
        case 2: {
            const std::uint32_t mul_field = kPllmul.get(cfgr);
            const std::uint64_t mul = mul_field >= 14 ? 16 : mul_field + 2;
            const std::uint64_t in = kPllsrc.get(cfgr) ? options_.hse_hz / (kPllxtpre.get(cfgr) ? 2 : 1) : kHsiHz / 2;
            sysclk = in * mul;
            break;
        }
        default:
            break;
    }
    Clocks c;
    c.sysclk = static_cast<std::uint32_t>(sysclk);
    c.hclk = c.sysclk / ahb_divider(kHpre.get(cfgr));
    const std::uint32_t d1 = apb_divider(kPpre1.get(cfgr));
    const std::uint32_t d2 = apb_divider(kPpre2.get(cfgr));
    c.pclk1 = c.hclk / d1;
    c.pclk2 = c.hclk / d2;
    c.tim_apb1 = d1 == 1 ? c.pclk1 : 2 * c.pclk1;
    c.tim_apb2 = d2 == 1 ? c.pclk2 : 2 * c.pclk2;
    c.adcclk = c.pclk2 / (2 * (kAdcpre.get(cfgr) + 1));
    return c;
}

void Rcc::publish() {
    const Clocks c = compute_clocks();
    const auto mhz = [](std::uint32_t hz) {
        return std::to_string(hz / 1'000'000) + "." + std::to_string(hz / 100'000 % 10);
    };
    if (c.sysclk > kMaxSysclkHz)
        report(Diagnostic::Kind::FirmwareError, kCfgr, kPllmul,
               "SYSCLK " + mhz(c.sysclk) +
                   " MHz is above the 72 MHz the chip allows; the simulator runs at it, the chip does not. Lower "
                   "PLLMUL");
    if (c.pclk1 > kMaxPclk1Hz)
        report(Diagnostic::Kind::FirmwareError, kCfgr, kPpre1,
               "PCLK1 " + mhz(c.pclk1) +
                   " MHz is above the 36 MHz the APB1 bus allows; the simulator runs TIM3, USART2 and PWR at it, the "
                   "chip does not. Raise PPRE1 before the switch");
    ctx_.clocks.set(c);
}

void Rcc::enter_stop(bool hsi_kept) {
    if (stopped_) return;
    if (hook_) hook_(ctx_.scheduler.now());
    stopped_ = true;
    hsi_kept_ = hsi_kept;
    // The oscillators of the core domain stop, and with them any start-up or switch under way; the
    // wake-up finds the PLL and the HSE off and the HSI driving the system.
    pll_lock_.cancel();
    hse_ready_.cancel();
    switch_.cancel();
    std::uint32_t cr = regs().stored(kCr);
    cr &= ~(kHseon.mask() | kHserdy.mask() | kPllon.mask() | kPllrdy.mask());
    regs().set(kCr, cr | kHsion.mask() | kHsirdy.mask());
    std::uint32_t cfgr = regs().stored(kCfgr);
    cfgr = kSw.put(cfgr, 0);
    regs().set(kCfgr, kSws.put(cfgr, 0));
    publish();
    rtc_clock_changed();
}

void Rcc::leave_stop() {
    if (!stopped_) return;
    if (hook_) hook_(ctx_.scheduler.now());
    stopped_ = false;
    publish();
    rtc_clock_changed();
}

void Rcc::start_switch() {
    // The switch completes a few cycles of the running clock after the request.
    switch_.schedule_in(cycles_to_ps(4, ctx_.clocks.get().sysclk), [this] { try_switch(); });
}

// Runs after the switch delay and again when the PLL or HSE becomes ready, so a request made too
// early is completed by the later call.
void Rcc::try_switch() {
    const std::uint32_t cfgr = regs().stored(kCfgr);
    const std::uint32_t sw = kSw.get(cfgr);
    if (kSws.get(cfgr) == sw || !source_ready(sw)) return;  // a source that is not ready is switched to once it is
    regs().put(kCfgr, kSws, sw);
    publish();
}

bool Rcc::pll_input_ready() const {
    const std::uint32_t cr = regs().stored(kCr);
    return regs().get(kCfgr, kPllsrc) ? kHserdy.get(cr) != 0 : kHsirdy.get(cr) != 0;
}

void Rcc::arm_pll() {
    const std::uint32_t cr = regs().stored(kCr);
    if (!kPllon.get(cr) || kPllrdy.get(cr) || pll_lock_.pending() || options_.pll_never_locks) return;
    // The PLL locks only on a running input: HSI/2, or the HSE once HSERDY is set.
    if (!pll_input_ready()) return;
    pll_lock_.schedule_in(options_.pll_lock_time, [this] {
        if (!pll_input_ready()) return;
        regs().set_bits(kCr, kPllrdy.mask());
        try_switch();
    });
}

void Rcc::write_cr(const RegisterSpec& decl, const WriteEffect& e) {
    std::uint32_t cr = e.after;
    const std::uint32_t cfgr = regs().stored(kCfgr);
    const std::uint32_t sws = kSws.get(cfgr);
    const bool pll_runs = kPllon.get(e.before);
    const bool pll_on_hse = kPllsrc.get(cfgr) != 0;
    // A clock that drives the system, directly or through the PLL, cannot be stopped.
    if (!kHsion.get(cr) && (sws == 0 || (sws == 2 && pll_runs && !pll_on_hse))) cr |= kHsion.mask();
    if (!kPllon.get(cr) && sws == 2) cr |= kPllon.mask();
    if (!kHseon.get(cr) && (sws == 1 || (sws == 2 && pll_runs && pll_on_hse))) cr |= kHseon.mask();
    cr = kHsirdy.put(cr, kHsion.get(cr));

    if (kHseon.get(cr) && !kHseon.get(e.before) && options_.hse_hz == 0)
        report(Diagnostic::Kind::Info, kCr, kHseon,
               "HSEON set, but this board has no external oscillator: HSERDY never rises, as on a board without "
               "one; run from the HSI (PLLSRC = 0 takes the PLL from HSI/2)");
    if (kHseon.get(cr) && !kHseon.get(e.before) && options_.hse_hz != 0) {
        hse_ready_.schedule_in(options_.hse_startup_time, [this] {
            regs().set_bits(kCr, kHserdy.mask());
            arm_pll();
            try_switch();
            rtc_clock_changed();
        });
    } else if (!kHseon.get(cr)) {
        hse_ready_.cancel();
        cr &= ~kHserdy.mask();
    }
    if (kPllon.get(cr) && !kPllon.get(e.before) && pll_on_hse && !kHseon.get(cr))
        report(Diagnostic::Kind::FirmwareError, kCr, kPllon,
               "PLLON set with PLLSRC = HSE while HSEON is clear: the PLL has no input and PLLRDY stays clear; "
               "start the HSE and wait for HSERDY first, or take the PLL from HSI/2 (PLLSRC = 0)");
    regs().set(decl, cr);
    // The PLL loses its lock with its enable or its input.
    if (!kPllon.get(cr) || !pll_input_ready()) {
        pll_lock_.cancel();
        regs().clear_bits(kCr, kPllrdy.mask());
    }
    arm_pll();
    rtc_clock_changed();
}

void Rcc::write_cfgr(const RegisterSpec& decl, const WriteEffect& e) {
    std::uint32_t cfgr = e.after;
    if (kPllon.get(regs().stored(kCr))) {
        if ((cfgr ^ e.before) & kPllConfigMask)
            report(Diagnostic::Kind::FirmwareError,
                   "CFGR: PLLSRC/PLLXTPRE/PLLMUL written while the PLL is on; the write is ignored, switch the "
                   "PLL off first");
        // Only the PLL bits fall back to their old value; prescalers and SW in the same write
        // still take effect.
        cfgr = (cfgr & ~kPllConfigMask) | (e.before & kPllConfigMask);
    }
    regs().set(decl, cfgr);
    if (kSw.get(cfgr) != kSw.get(e.before)) start_switch();
    // Prescalers act at once, while sysclk stays on the old source until try_switch() updates SWS.
    publish();
}

void Rcc::write_csr(const RegisterSpec& decl, const WriteEffect& e) {
    std::uint32_t csr = e.after;
    if (kRmvf.get(csr)) csr &= ~(kResetFlags | kRmvf.mask());  // RMVF clears the flags and reads 0
    if (kLsion.get(csr) && !kLsion.get(e.before)) {
        lsi_ready_.schedule_in(options_.lsi_startup_time, [this] {
            regs().set_bits(kCsr, kLsirdy.mask());
            rtc_clock_changed();
        });
    } else if (!kLsion.get(csr)) {
        lsi_ready_.cancel();
        csr &= ~kLsirdy.mask();
    }
    regs().set(decl, csr);
    rtc_clock_changed();
}

std::uint32_t Rcc::rtc_clock_hz() const {
    const std::uint32_t bdcr = regs().stored(kBdcr);
    if (!kRtcen.get(bdcr)) return 0;
    switch (kRtcsel.get(bdcr)) {
        case kRtcselLse:
            return kLserdy.get(bdcr) ? options_.lse_hz : 0;
        case kRtcselLsi:
            return regs().get(kCsr, kLsirdy) ? kLsiHz : 0;
        case kRtcselHse:
            return regs().get(kCr, kHserdy) ? options_.hse_hz / kRtcHseDivider : 0;
        default:
            return 0;
    }
}

void Rcc::arm_lse() {
    const std::uint32_t bdcr = regs().stored(kBdcr);
    if (!kLseon.get(bdcr) || kLserdy.get(bdcr) || lse_ready_.pending() || options_.lse_hz == 0) return;
    lse_ready_.schedule_in(options_.lse_startup_time, [this] {
        regs().set_bits(kBdcr, kLserdy.mask());
        rtc_clock_changed();
    });
}

void Rcc::write_bdcr(const RegisterSpec& decl, const WriteEffect& e) {
    if (backup_writable_ && !backup_writable_()) {
        regs().set(decl, e.before);
        report(Diagnostic::Kind::FirmwareError, "BDCR",
               "BDCR written while the backup domain is write-protected: the chip ignores the write; set DBP in "
               "PWR_CR first (with PWREN and BKPEN in APB1ENR)");
        return;
    }
    std::uint32_t bdcr = e.after;
    if (kBdrst.get(bdcr)) {
        // The backup domain goes back to its reset state and stays there while BDRST is set.
        bdcr = kBdrst.mask();
        lse_ready_.cancel();
        regs().set(decl, bdcr);
        if (!kBdrst.get(e.before) && backup_reset_observer_) backup_reset_observer_();
        rtc_clock_changed();
        return;
    }
    const std::uint32_t sel_before = kRtcsel.get(e.before);
    if (sel_before != kRtcselNone && kRtcsel.get(bdcr) != sel_before) {
        bdcr = kRtcsel.put(bdcr, sel_before);
        report(Diagnostic::Kind::FirmwareError, kBdcr, kRtcsel,
               "RTCSEL changed after a clock was selected: the chip keeps the first selection until a backup "
               "domain reset (BDRST); reset the backup domain first");
    }
    if (kLseon.get(bdcr) && kLsebyp.get(bdcr) == 0 && options_.lse_hz == 0 && !kLseon.get(e.before))
        report(Diagnostic::Kind::Info, kBdcr, kLseon,
               "LSEON set, but this board has no 32.768 kHz crystal: LSERDY never rises");
    if (!kLseon.get(bdcr)) {
        lse_ready_.cancel();
        bdcr &= ~kLserdy.mask();
    }
    if (kRtcsel.get(bdcr) == kRtcselHse && kRtcsel.get(e.before) != kRtcselHse && options_.hse_hz == 0)
        report(Diagnostic::Kind::Info, kBdcr, kRtcsel,
               "RTCSEL = HSE/128, but this board has no external oscillator: the RTC gets no clock");
    regs().set(decl, bdcr);
    arm_lse();
    rtc_clock_changed();
}

// Resets a block once, when its bit goes from 0 to 1: 0x4 followed by 0x6 resets only the block at
// bit 1. Holding it in reset afterwards is the job of held_in_reset().
void Rcc::write_reset_bits(Bus bus, const WriteEffect& e) {
    const std::uint32_t rising = e.after & ~e.before;
    if (!rising) return;
    for (const Connection& c : connections_) {
        if (c.bus != bus || !((rising >> c.bit) & 1u)) continue;
        if (hook_) hook_(ctx_.scheduler.now());
        c.block->reset();
    }
}

void Rcc::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t) {
    switch (decl.offset) {
        case kCr.offset:
            write_cr(decl, e);
            break;
        case kCfgr.offset:
            write_cfgr(decl, e);
            break;
        case kCsr.offset:
            write_csr(decl, e);
            break;
        case kBdcr.offset:
            write_bdcr(decl, e);
            break;
        case kApb1rstr.offset:
            write_reset_bits(Bus::Apb1, e);
            break;
        case kApb2rstr.offset:
            write_reset_bits(Bus::Apb2, e);
            break;
        case kAhbenr.offset:
            enable_changed(Bus::Ahb, e.before ^ e.after);
            break;
        case kApb1enr.offset:
            enable_changed(Bus::Apb1, e.before ^ e.after);
            break;
        case kApb2enr.offset:
            enable_changed(Bus::Apb2, e.before ^ e.after);
            break;
        default:
            break;
    }
}

void Rcc::enable_changed(Bus bus, std::uint32_t bits) {
    if (!bits) return;
    enable_observers_(bus, bits);
}

void Rcc::reset_as(ResetKind kind) {
    const auto cause = [kind]() -> std::uint32_t {
        switch (kind) {
            case ResetKind::IndependentWatchdog:
                return kIwdgrstf.mask() | kPinrstf.mask();
            case ResetKind::WindowWatchdog:
                return kWwdgrstf.mask() | kPinrstf.mask();
            default:
                return kSystemResetFlags;
        }
    };
    reset_flags_ = kind == ResetKind::PowerOn ? kPowerOnFlags : (regs().stored(kCsr) & kResetFlags) | cause();
    bdcr_kept_ = kind == ResetKind::PowerOn ? kBdcr.reset : regs().stored(kBdcr);
    RegisterPeripheral::reset();
}

void Rcc::on_reset() {
    stopped_ = false;
    regs().set(kCsr, (regs().stored(kCsr) & ~kResetFlags) | reset_flags_);
    reset_flags_ = kPowerOnFlags;  // a plain reset() is a power-on reset
    regs().set(kBdcr, bdcr_kept_);
    bdcr_kept_ = kBdcr.reset;
    lse_ready_.forget();
    arm_lse();  // a crystal still starting up goes on doing so
    pll_lock_.forget();
    hse_ready_.forget();
    lsi_ready_.forget();
    switch_.forget();
    publish();
    // The blocks reset before the RCC have seen their enable bits as they were.
    for (Bus bus : {Bus::Ahb, Bus::Apb1, Bus::Apb2}) enable_changed(bus, ~0u);
    rtc_clock_changed();
    if (reset_observer_) reset_observer_();
}

}  // namespace lumidrift::sim
