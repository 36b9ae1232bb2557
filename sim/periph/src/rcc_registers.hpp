#pragma once
// Registers and fields of the RCC, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::rcc {

using A = Access;

// CR
constexpr Field kHsion{"HSION", 0, 1, A::rw};
constexpr Field kHsirdy{"HSIRDY", 1, 1, A::ro};
constexpr Field kHsitrim{"HSITRIM", 3, 5, A::rw, not_modelled};
constexpr Field kHsical{"HSICAL", 8, 8, A::ro};
constexpr Field kHseon{"HSEON", 16, 1, A::rw};
constexpr Field kHserdy{"HSERDY", 17, 1, A::ro};
constexpr Field kHsebyp{"HSEBYP", 18, 1, A::rw, not_modelled};
constexpr Field kCsson{"CSSON", 19, 1, A::rw, not_modelled};
constexpr Field kPllon{"PLLON", 24, 1, A::rw};
constexpr Field kPllrdy{"PLLRDY", 25, 1, A::ro};

// CFGR
constexpr Field kSw{"SW", 0, 2, A::rw};
constexpr Field kSws{"SWS", 2, 2, A::ro};
constexpr Field kHpre{"HPRE", 4, 4, A::rw};
constexpr Field kPpre1{"PPRE1", 8, 3, A::rw};
constexpr Field kPpre2{"PPRE2", 11, 3, A::rw};
constexpr Field kAdcpre{"ADCPRE", 14, 2, A::rw};
constexpr Field kPllsrc{"PLLSRC", 16, 1, A::rw};
constexpr Field kPllxtpre{"PLLXTPRE", 17, 1, A::rw};
constexpr Field kPllmul{"PLLMUL", 18, 4, A::rw};
constexpr Field kUsbpre{"USBPRE", 22, 1, A::rw, not_modelled};
constexpr Field kMco{"MCO", 24, 3, A::rw, not_modelled};

// CIR: ready interrupts and the clock security system are not modelled. Each clock's ready flag,
// interrupt enable and clear sit at the same place in their byte: LSI, LSE, HSI, HSE, PLL.
constexpr std::array<Field, 5> kRdyf = {{{"LSIRDYF", 0, 1, A::ro, not_modelled},
                                         {"LSERDYF", 1, 1, A::ro, not_modelled},
                                         {"HSIRDYF", 2, 1, A::ro, not_modelled},
                                         {"HSERDYF", 3, 1, A::ro, not_modelled},
                                         {"PLLRDYF", 4, 1, A::ro, not_modelled}}};
constexpr Field kCssf{"CSSF", 7, 1, A::ro, not_modelled};
constexpr std::array<Field, 5> kRdyie = {{{"LSIRDYIE", 8, 1, A::rw, not_modelled},
                                          {"LSERDYIE", 9, 1, A::rw, not_modelled},
                                          {"HSIRDYIE", 10, 1, A::rw, not_modelled},
                                          {"HSERDYIE", 11, 1, A::rw, not_modelled},
                                          {"PLLRDYIE", 12, 1, A::rw, not_modelled}}};
constexpr std::array<Field, 5> kRdyc = {{{"LSIRDYC", 16, 1, A::wo, not_modelled},
                                         {"LSERDYC", 17, 1, A::wo, not_modelled},
                                         {"HSIRDYC", 18, 1, A::wo, not_modelled},
                                         {"HSERDYC", 19, 1, A::wo, not_modelled},
                                         {"PLLRDYC", 20, 1, A::wo, not_modelled}}};
constexpr Field kCssc{"CSSC", 23, 1, A::wo, not_modelled};

// One block's bit in its bus's enable and reset registers (both use the same bit), and whether the
// chip model has the block.
struct BusBit {
    std::string_view enable;
    std::string_view reset;
    unsigned bit;
    bool modelled;
    constexpr Field enable_field() const { return {enable, bit, 1, A::rw, modelled}; }
    constexpr Field reset_field() const { return {reset, bit, 1, A::rw, modelled}; }
};

// The blocks of each bus, by bit; the enable and the reset register of a bus use the same bits.
constexpr std::array<BusBit, 11> kApb2Bits = {{{"AFIOEN", "AFIORST", 0, true},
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
constexpr std::array<BusBit, 13> kApb1Bits = {{{"TIM2EN", "TIM2RST", 0, true},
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

// AHBENR: DMA1's clock gates it; the clocks of SRAM, flash interface and CRC are not modelled (those
// blocks always run).
constexpr Field kDma1en{"DMA1EN", 0, 1, A::rw};
constexpr Field kSramen{"SRAMEN", 2, 1, A::rw, not_modelled};
constexpr Field kFlitfen{"FLITFEN", 4, 1, A::rw, not_modelled};
constexpr Field kCrcen{"CRCEN", 6, 1, A::rw, not_modelled};

// BDCR: the backup domain's clock (LSE, the RTC's clock selection) and its reset. An external
// clock in place of the crystal (LSEBYP) is not modelled.
constexpr Field kLseon{"LSEON", 0, 1, A::rw};
constexpr Field kLserdy{"LSERDY", 1, 1, A::ro};
constexpr Field kLsebyp{"LSEBYP", 2, 1, A::rw, not_modelled};
constexpr Field kRtcsel{"RTCSEL", 8, 2, A::rw};
constexpr Field kRtcen{"RTCEN", 15, 1, A::rw};
constexpr Field kBdrst{"BDRST", 16, 1, A::rw};
// RTCSEL values.
constexpr std::uint32_t kRtcselNone = 0, kRtcselLse = 1, kRtcselLsi = 2, kRtcselHse = 3;
constexpr std::uint32_t kRtcHseDivider = 128;

// CSR: the internal low-speed oscillator and the reset-cause flags (kept over a system reset,
// cleared by RMVF or a power-on reset).
constexpr Field kLsion{"LSION", 0, 1, A::rw};
constexpr Field kLsirdy{"LSIRDY", 1, 1, A::ro};
constexpr Field kRmvf{"RMVF", 24, 1, A::rw};
constexpr Field kPinrstf{"PINRSTF", 26, 1, A::ro};
constexpr Field kPorrstf{"PORRSTF", 27, 1, A::ro};
constexpr Field kSftrstf{"SFTRSTF", 28, 1, A::ro};
constexpr Field kIwdgrstf{"IWDGRSTF", 29, 1, A::ro};
constexpr Field kWwdgrstf{"WWDGRSTF", 30, 1, A::ro};
constexpr Field kLpwrrstf{"LPWRRSTF", 31, 1, A::ro};
constexpr std::uint32_t kResetFlags =
    kPinrstf.mask() | kPorrstf.mask() | kSftrstf.mask() | kIwdgrstf.mask() | kWwdgrstf.mask() | kLpwrrstf.mask();

constexpr Reg kCr{"CR", 0x00};
constexpr Reg kCfgr{"CFGR", 0x04};
constexpr Reg kCir{"CIR", 0x08};
constexpr Reg kApb2rstr{"APB2RSTR", 0x0C};
constexpr Reg kApb1rstr{"APB1RSTR", 0x10};
constexpr Reg kAhbenr{"AHBENR", 0x14, 0x14};
constexpr Reg kApb2enr{"APB2ENR", 0x18};
constexpr Reg kApb1enr{"APB1ENR", 0x1C};
constexpr Reg kBdcr{"BDCR", 0x20};
constexpr Reg kCsr{"CSR", 0x24, kPinrstf.mask() | kPorrstf.mask()};

// The declared registers; CR's reset value carries this part's factory calibration.
std::vector<RegisterSpec> registers(std::uint8_t hsical);

}  // namespace lumidrift::sim::rcc
