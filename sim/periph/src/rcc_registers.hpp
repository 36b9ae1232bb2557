#pragma once
// Registers and fields of the RCC, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::rcc {

using A = Access;

// CR
struct Cr;
inline constexpr Field<Cr> kHsion{"HSION", 0, 1, A::rw};
inline constexpr Field<Cr> kHsirdy{"HSIRDY", 1, 1, A::ro};
inline constexpr Field<Cr> kHsitrim{"HSITRIM", 3, 5, A::rw, not_modelled};
inline constexpr Field<Cr> kHsical{"HSICAL", 8, 8, A::ro};
inline constexpr Field<Cr> kHseon{"HSEON", 16, 1, A::rw};
inline constexpr Field<Cr> kHserdy{"HSERDY", 17, 1, A::ro};
inline constexpr Field<Cr> kHsebyp{"HSEBYP", 18, 1, A::rw, not_modelled};
inline constexpr Field<Cr> kCsson{"CSSON", 19, 1, A::rw, not_modelled};
inline constexpr Field<Cr> kPllon{"PLLON", 24, 1, A::rw};
inline constexpr Field<Cr> kPllrdy{"PLLRDY", 25, 1, A::ro};
// The reset value without HSICAL, the part's factory calibration.
inline constexpr Reg<Cr> kCr{"CR",
                             0x00,
                             kHsion.mask() | kHsirdy.mask() | kHsitrim.value(16),
                             {kHsion, kHsirdy, kHsitrim, kHsical, kHseon, kHserdy, kHsebyp, kCsson, kPllon, kPllrdy}};

// CFGR
struct Cfgr;
inline constexpr Field<Cfgr> kSw{"SW", 0, 2, A::rw};
inline constexpr Field<Cfgr> kSws{"SWS", 2, 2, A::ro};
inline constexpr Field<Cfgr> kHpre{"HPRE", 4, 4, A::rw};
inline constexpr Field<Cfgr> kPpre1{"PPRE1", 8, 3, A::rw};
inline constexpr Field<Cfgr> kPpre2{"PPRE2", 11, 3, A::rw};
inline constexpr Field<Cfgr> kAdcpre{"ADCPRE", 14, 2, A::rw};
inline constexpr Field<Cfgr> kPllsrc{"PLLSRC", 16, 1, A::rw};
inline constexpr Field<Cfgr> kPllxtpre{"PLLXTPRE", 17, 1, A::rw};
inline constexpr Field<Cfgr> kPllmul{"PLLMUL", 18, 4, A::rw};
inline constexpr Field<Cfgr> kUsbpre{"USBPRE", 22, 1, A::rw, not_modelled};
inline constexpr Field<Cfgr> kMco{"MCO", 24, 3, A::rw, not_modelled};
inline constexpr Reg<Cfgr> kCfgr{
    "CFGR", 0x04, 0, {kSw, kSws, kHpre, kPpre1, kPpre2, kAdcpre, kPllsrc, kPllxtpre, kPllmul, kUsbpre, kMco}};

// CIR: ready interrupts and the clock security system are not modelled. Each clock's ready flag,
// interrupt enable and clear sit at the same place in their byte: LSI, LSE, HSI, HSE, PLL.
struct Cir;
inline constexpr std::array<Field<Cir>, 5> kRdyf = {{{"LSIRDYF", 0, 1, A::ro, not_modelled},
                                                     {"LSERDYF", 1, 1, A::ro, not_modelled},
                                                     {"HSIRDYF", 2, 1, A::ro, not_modelled},
                                                     {"HSERDYF", 3, 1, A::ro, not_modelled},
                                                     {"PLLRDYF", 4, 1, A::ro, not_modelled}}};
inline constexpr Field<Cir> kCssf{"CSSF", 7, 1, A::ro, not_modelled};
inline constexpr std::array<Field<Cir>, 5> kRdyie = {{{"LSIRDYIE", 8, 1, A::rw, not_modelled},
                                                      {"LSERDYIE", 9, 1, A::rw, not_modelled},
                                                      {"HSIRDYIE", 10, 1, A::rw, not_modelled},
                                                      {"HSERDYIE", 11, 1, A::rw, not_modelled},
                                                      {"PLLRDYIE", 12, 1, A::rw, not_modelled}}};
inline constexpr std::array<Field<Cir>, 5> kRdyc = {{{"LSIRDYC", 16, 1, A::wo, not_modelled},
                                                     {"LSERDYC", 17, 1, A::wo, not_modelled},
                                                     {"HSIRDYC", 18, 1, A::wo, not_modelled},
                                                     {"HSERDYC", 19, 1, A::wo, not_modelled},
                                                     {"PLLRDYC", 20, 1, A::wo, not_modelled}}};
inline constexpr Field<Cir> kCssc{"CSSC", 23, 1, A::wo, not_modelled};
inline constexpr auto kCir = Reg<Cir>{"CIR", 0x08}.with(kRdyf).with({kCssf}).with(kRdyie).with(kRdyc).with({kCssc});

// One block's bit in its bus's enable and reset registers (both use the same bit), and whether the
// chip model has the block.
struct BusBit {
    std::string_view enable;
    std::string_view reset;
    unsigned bit;
    bool modelled;
};

// The blocks of each bus, by bit; the enable and the reset register of a bus use the same bits.
inline constexpr std::array<BusBit, 11> kApb2Bits = {{{"AFIOEN", "AFIORST", 0, true},
                                                      {"IOPAEN", "IOPARST", 2, true},
                                                      {"IOPBEN", "IOPBRST", 3, true},
                                                      {"IOPCEN", "IOPCRST", 4, true},
                                                      {"IOPDEN", "IOPDRST", 5, true},
                                                      {"IOPEEN", "IOPERST", 6, false},
                                                      {"ADC1EN", "ADC1RST", 9, true},
                                                      {"ADC2EN", "ADC2RST", 10, true},
                                                      {"TIM1EN", "TIM1RST", 11, true},
                                                      {"SPI1EN", "SPI1RST", 12, true},
                                                      {"USART1EN", "USART1RST", 14, true}}};
inline constexpr std::array<BusBit, 13> kApb1Bits = {{{"TIM2EN", "TIM2RST", 0, true},
                                                      {"TIM3EN", "TIM3RST", 1, true},
                                                      {"TIM4EN", "TIM4RST", 2, true},
                                                      {"WWDGEN", "WWDGRST", 11, true},
                                                      {"SPI2EN", "SPI2RST", 14, true},
                                                      {"USART2EN", "USART2RST", 17, true},
                                                      {"USART3EN", "USART3RST", 18, true},
                                                      {"I2C1EN", "I2C1RST", 21, true},
                                                      {"I2C2EN", "I2C2RST", 22, true},
                                                      {"USBEN", "USBRST", 23, false},
                                                      {"CANEN", "CANRST", 25, false},
                                                      {"BKPEN", "BKPRST", 27, true},
                                                      {"PWREN", "PWRRST", 28, true}}};

// A bus's enable (`reset` false) or reset register's fields.
template <class R, std::size_t N>
inline constexpr std::array<Field<R>, N> bus_fields(const std::array<BusBit, N>& bits, bool reset) {
    std::array<Field<R>, N> f{};
    for (std::size_t i = 0; i < N; ++i)
        f[i] = {reset ? bits[i].reset : bits[i].enable, bits[i].bit, 1, A::rw, bits[i].modelled};
    return f;
}
struct Apb2rstr;
struct Apb1rstr;
struct Apb2enr;
struct Apb1enr;
inline constexpr auto kApb2rstr = Reg<Apb2rstr>{"APB2RSTR", 0x0C}.with(bus_fields<Apb2rstr>(kApb2Bits, true));
inline constexpr auto kApb1rstr = Reg<Apb1rstr>{"APB1RSTR", 0x10}.with(bus_fields<Apb1rstr>(kApb1Bits, true));
inline constexpr auto kApb2enr = Reg<Apb2enr>{"APB2ENR", 0x18}.with(bus_fields<Apb2enr>(kApb2Bits, false));
inline constexpr auto kApb1enr = Reg<Apb1enr>{"APB1ENR", 0x1C}.with(bus_fields<Apb1enr>(kApb1Bits, false));

// AHBENR: DMA1's clock gates it; the clocks of SRAM, flash interface and CRC are not modelled (those
// blocks always run).
struct Ahbenr;
inline constexpr Field<Ahbenr> kDma1en{"DMA1EN", 0, 1, A::rw};
inline constexpr Field<Ahbenr> kSramen{"SRAMEN", 2, 1, A::rw, not_modelled};
inline constexpr Field<Ahbenr> kFlitfen{"FLITFEN", 4, 1, A::rw, not_modelled};
inline constexpr Field<Ahbenr> kCrcen{"CRCEN", 6, 1, A::rw, not_modelled};
inline constexpr Reg<Ahbenr> kAhbenr{"AHBENR", 0x14, 0x14, {kDma1en, kSramen, kFlitfen, kCrcen}};

// BDCR: the backup domain's clock (LSE, the RTC's clock selection) and its reset. An external
// clock in place of the crystal (LSEBYP) is not modelled.
struct Bdcr;
inline constexpr Field<Bdcr> kLseon{"LSEON", 0, 1, A::rw};
inline constexpr Field<Bdcr> kLserdy{"LSERDY", 1, 1, A::ro};
inline constexpr Field<Bdcr> kLsebyp{"LSEBYP", 2, 1, A::rw, not_modelled};
inline constexpr Field<Bdcr> kRtcsel{"RTCSEL", 8, 2, A::rw};
inline constexpr Field<Bdcr> kRtcen{"RTCEN", 15, 1, A::rw};
inline constexpr Field<Bdcr> kBdrst{"BDRST", 16, 1, A::rw};
inline constexpr Reg<Bdcr> kBdcr{"BDCR", 0x20, 0, {kLseon, kLserdy, kLsebyp, kRtcsel, kRtcen, kBdrst}};
// RTCSEL values.
inline constexpr std::uint32_t kRtcselNone = 0, kRtcselLse = 1, kRtcselLsi = 2, kRtcselHse = 3;
inline constexpr std::uint32_t kRtcHseDivider = 128;

// CSR: the internal low-speed oscillator and the reset-cause flags (kept over a system reset,
// cleared by RMVF or a power-on reset).
struct Csr;
inline constexpr Field<Csr> kLsion{"LSION", 0, 1, A::rw};
inline constexpr Field<Csr> kLsirdy{"LSIRDY", 1, 1, A::ro};
inline constexpr Field<Csr> kRmvf{"RMVF", 24, 1, A::rw};
inline constexpr Field<Csr> kPinrstf{"PINRSTF", 26, 1, A::ro};
inline constexpr Field<Csr> kPorrstf{"PORRSTF", 27, 1, A::ro};
inline constexpr Field<Csr> kSftrstf{"SFTRSTF", 28, 1, A::ro};
inline constexpr Field<Csr> kIwdgrstf{"IWDGRSTF", 29, 1, A::ro};
inline constexpr Field<Csr> kWwdgrstf{"WWDGRSTF", 30, 1, A::ro};
inline constexpr Field<Csr> kLpwrrstf{"LPWRRSTF", 31, 1, A::ro};
inline constexpr Reg<Csr> kCsr{"CSR",
                               0x24,
                               kPinrstf.mask() | kPorrstf.mask(),
                               {kLsion, kLsirdy, kRmvf, kPinrstf, kPorrstf, kSftrstf, kIwdgrstf, kWwdgrstf, kLpwrrstf}};
inline constexpr std::uint32_t kResetFlags =
    kPinrstf.mask() | kPorrstf.mask() | kSftrstf.mask() | kIwdgrstf.mask() | kWwdgrstf.mask() | kLpwrrstf.mask();

// The declared registers; CR's reset value carries this part's factory calibration.
std::vector<RegisterSpec> registers(std::uint8_t hsical);

}  // namespace lumidrift::sim::rcc
