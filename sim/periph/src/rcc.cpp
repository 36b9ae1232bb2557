#include "lumidrift/sim/periph/rcc.hpp"

#include "bits.hpp"
#include "lumidrift/sim/periph/signal.hpp"

namespace lumidrift::sim {

using detail::bit;
using detail::field;

namespace {

constexpr std::uint32_t kCr = 0x00, kCfgr = 0x04, kAhbenr = 0x14, kApb2enr = 0x18, kApb1enr = 0x1C;
constexpr std::uint32_t kHsion = 1u << 0, kHsirdy = 1u << 1, kHseon = 1u << 16, kHserdy = 1u << 17;
constexpr std::uint32_t kPllon = 1u << 24, kPllrdy = 1u << 25;
constexpr std::uint32_t kPllConfigMask = 0x003F'0000;  // PLLSRC, PLLXTPRE, PLLMUL: locked while the PLL runs

std::vector<RegisterSpec> specs(std::uint8_t hsical) {
    using A = Access;
    return {
        {"CR",
         kCr,
         0x83u | (std::uint32_t{hsical} << 8),
         A::rw,
         {{"HSION", 0, 1, A::rw},
          {"HSIRDY", 1, 1, A::ro},
          {"HSITRIM", 3, 5, A::rw, false},
          {"HSICAL", 8, 8, A::ro},
          {"HSEON", 16, 1, A::rw},
          {"HSERDY", 17, 1, A::ro},
          {"HSEBYP", 18, 1, A::rw, false},
          {"CSSON", 19, 1, A::rw, false},
          {"PLLON", 24, 1, A::rw},
          {"PLLRDY", 25, 1, A::ro}}},
        {"CFGR",
         kCfgr,
         0,
         A::rw,
         {{"SW", 0, 2, A::rw},
          {"SWS", 2, 2, A::ro},
          {"HPRE", 4, 4, A::rw},
          {"PPRE1", 8, 3, A::rw},
          {"PPRE2", 11, 3, A::rw},
          {"ADCPRE", 14, 2, A::rw},
          {"PLLSRC", 16, 1, A::rw},
          {"PLLXTPRE", 17, 1, A::rw},
          {"PLLMUL", 18, 4, A::rw},
          {"USBPRE", 22, 1, A::rw, false},
          {"MCO", 24, 3, A::rw, false}}},
        {"CIR",
         0x08,
         0,
         A::rw,
         {{"RDYF", 0, 5, A::ro, false},
          {"CSSF", 7, 1, A::ro, false},
          {"RDYIE", 8, 5, A::rw, false},
          {"RDYC", 16, 5, A::wo, false},
          {"CSSC", 23, 1, A::wo, false}}},
        {"APB2RSTR", 0x0C, 0, A::rw, {{"RST", 0, 22, A::rw, false}}},
        {"APB1RSTR", 0x10, 0, A::rw, {{"RST", 0, 30, A::rw, false}}},
        {"AHBENR",
         kAhbenr,
         0x14,
         A::rw,
         {{"DMA1EN", 0, 1, A::rw, false},
          {"SRAMEN", 2, 1, A::rw, false},
          {"FLITFEN", 4, 1, A::rw, false},
          {"CRCEN", 6, 1, A::rw, false}}},
        {"APB2ENR",
         kApb2enr,
         0,
         A::rw,
         {{"AFIOEN", 0, 1, A::rw},
          {"IOPAEN", 2, 1, A::rw},
          {"IOPBEN", 3, 1, A::rw},
          {"IOPCEN", 4, 1, A::rw},
          {"IOPDEN", 5, 1, A::rw},
          {"IOPEEN", 6, 1, A::rw, false},
          {"ADC1EN", 9, 1, A::rw},
          {"ADC2EN", 10, 1, A::rw, false},
          {"TIM1EN", 11, 1, A::rw},
          {"SPI1EN", 12, 1, A::rw, false},
          {"USART1EN", 14, 1, A::rw, false}}},
        {"APB1ENR",
         kApb1enr,
         0,
         A::rw,
         {{"TIM2EN", 0, 1, A::rw, false},
          {"TIM3EN", 1, 1, A::rw},
          {"TIM4EN", 2, 1, A::rw, false},
          {"WWDGEN", 11, 1, A::rw, false},
          {"SPI2EN", 14, 1, A::rw, false},
          {"USART2EN", 17, 1, A::rw},
          {"USART3EN", 18, 1, A::rw, false},
          {"I2C1EN", 21, 1, A::rw, false},
          {"I2C2EN", 22, 1, A::rw, false},
          {"USBEN", 23, 1, A::rw, false},
          {"CANEN", 25, 1, A::rw, false},
          {"BKPEN", 27, 1, A::rw, false},
          {"PWREN", 28, 1, A::rw}}},
        {"BDCR",
         0x20,
         0,
         A::rw,
         {{"LSEON", 0, 1, A::rw, false},
          {"LSERDY", 1, 1, A::ro, false},
          {"LSEBYP", 2, 1, A::rw, false},
          {"RTCSEL", 8, 2, A::rw, false},
          {"RTCEN", 15, 1, A::rw, false},
          {"BDRST", 16, 1, A::rw, false}}},
        {"CSR",
         0x24,
         0x0C00'0000,
         A::rw,
         {{"LSION", 0, 1, A::rw, false},
          {"LSIRDY", 1, 1, A::ro, false},
          {"RMVF", 24, 1, A::rw, false},
          {"RSTF", 26, 6, A::ro, false}}},
    };
}

std::uint32_t ahb_divider(std::uint32_t hpre) {
    static constexpr std::uint32_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return hpre < 8 ? 1 : kDiv[hpre - 8];
}
std::uint32_t apb_divider(std::uint32_t ppre) { return ppre < 4 ? 1 : 1u << (ppre - 3); }

}  // namespace

Rcc::Rcc(PeripheralContext ctx, Options options)
    : RegisterPeripheral("RCC", kBase, 0x400, specs(options.hsical), ctx),
      options_(options),
      pll_lock_(ctx.scheduler),
      hse_ready_(ctx.scheduler),
      switch_(ctx.scheduler) {}

bool Rcc::enabled(Bus bus, unsigned n) const {
    const std::uint32_t off = bus == Bus::Ahb ? kAhbenr : bus == Bus::Apb1 ? kApb1enr : kApb2enr;
    return bit(regs().stored(*regs().find(off)), n);
}

std::function<bool()> Rcc::gate(Bus bus, unsigned n) const {
    return [this, bus, n] { return enabled(bus, n); };
}

bool Rcc::source_ready(std::uint32_t sw) const {
    const std::uint32_t cr = regs().stored("CR");
    switch (sw) {
        case 0:
            return cr & kHsirdy;
        case 1:
            return cr & kHserdy;
        case 2:
            return cr & kPllrdy;
        default:
            return false;  // 11 selects nothing
    }
}

Clocks Rcc::compute_clocks() const {
    const std::uint32_t cfgr = regs().stored("CFGR");
    std::uint64_t sysclk = kHsiHz;
    switch (field(cfgr, 2, 2)) {
        case 1:
            sysclk = options_.hse_hz;
            break;
        case 2: {
            const std::uint32_t mul_field = field(cfgr, 18, 4);
            const std::uint64_t mul = mul_field >= 14 ? 16 : mul_field + 2;
            const std::uint64_t in = bit(cfgr, 16) ? options_.hse_hz / (bit(cfgr, 17) ? 2 : 1) : kHsiHz / 2;
            sysclk = in * mul;
            break;
        }
        default:
            break;
    }
    Clocks c;
    c.sysclk = static_cast<std::uint32_t>(sysclk);
    c.hclk = c.sysclk / ahb_divider(field(cfgr, 4, 4));
    const std::uint32_t d1 = apb_divider(field(cfgr, 8, 3));
    const std::uint32_t d2 = apb_divider(field(cfgr, 11, 3));
    c.pclk1 = c.hclk / d1;
    c.pclk2 = c.hclk / d2;
    c.tim_apb1 = d1 == 1 ? c.pclk1 : 2 * c.pclk1;
    c.tim_apb2 = d2 == 1 ? c.pclk2 : 2 * c.pclk2;
    c.adcclk = c.pclk2 / (2 * (field(cfgr, 14, 2) + 1));
    return c;
}

void Rcc::publish() { ctx_.clocks.set(compute_clocks()); }

void Rcc::start_switch() {
    // The switch completes a few cycles of the running clock after the request.
    switch_.schedule_in(cycles_to_ps(4, ctx_.clocks.get().sysclk), [this] { try_switch(); });
}

void Rcc::try_switch() {
    const std::uint32_t cfgr = regs().stored("CFGR");
    const std::uint32_t sw = field(cfgr, 0, 2);
    if (field(cfgr, 2, 2) == sw || !source_ready(sw)) return;  // a source that is not ready is switched to once it is
    regs().set("CFGR", detail::with_field(cfgr, 2, 2, sw));
    publish();
}

void Rcc::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t) {
    if (decl.offset == kCr) {
        std::uint32_t cr = e.after;
        const std::uint32_t sws = field(regs().stored("CFGR"), 2, 2);
        const bool pll_on_hsi = !bit(regs().stored("CFGR"), 16) && (e.before & kPllon);
        // A clock that drives the system cannot be stopped.
        if (!(cr & kHsion) && (sws == 0 || (sws == 2 && pll_on_hsi))) cr |= kHsion;
        if (!(cr & kPllon) && sws == 2) cr |= kPllon;
        if (!(cr & kHseon) && sws == 1) cr |= kHseon;
        cr = (cr & kHsion) ? cr | kHsirdy : cr & ~kHsirdy;

        if ((cr & kPllon) && !(e.before & kPllon) && !options_.pll_never_locks) {
            pll_lock_.schedule_in(options_.pll_lock_time, [this] {
                regs().set_bits("CR", kPllrdy);
                try_switch();
            });
        } else if (!(cr & kPllon)) {
            pll_lock_.cancel();
            cr &= ~kPllrdy;
        }
        if ((cr & kHseon) && !(e.before & kHseon) && options_.hse_hz != 0) {
            hse_ready_.schedule_in(options_.hse_startup_time, [this] {
                regs().set_bits("CR", kHserdy);
                try_switch();
            });
        } else if (!(cr & kHseon)) {
            hse_ready_.cancel();
            cr &= ~kHserdy;
        }
        regs().set(decl, cr);
    } else if (decl.offset == kCfgr) {
        std::uint32_t cfgr = e.after;
        if (regs().stored("CR") & kPllon) {
            if ((cfgr ^ e.before) & kPllConfigMask)
                report(Diagnostic::Kind::FirmwareError,
                       "CFGR: PLLSRC/PLLXTPRE/PLLMUL written while the PLL is on; the write is ignored, switch the "
                       "PLL off first");
            cfgr = (cfgr & ~kPllConfigMask) | (e.before & kPllConfigMask);
        }
        regs().set(decl, cfgr);
        if (field(cfgr, 0, 2) != field(e.before, 0, 2)) start_switch();
        publish();
    }
}

void Rcc::on_reset() {
    pll_lock_.forget();
    hse_ready_.forget();
    switch_.forget();
    publish();
    if (reset_observer_) reset_observer_();
}

}  // namespace lumidrift::sim
