#include "lumidrift/sim/periph/afio.hpp"

#include <string>

#include "afio_registers.hpp"

namespace lumidrift::sim {

using namespace afio;

namespace {

constexpr Field<Exticr> line_field(unsigned line) { return kExticr[line / 4].field(line % 4); }

// SWJ_CFG values and the debug pins (index in kDebugPins) each one releases.
constexpr unsigned kSwjFull = 0, kSwjNoNjtrst = 1, kSwjSwOnly = 2, kSwjOff = 4;

constexpr unsigned kPortA = 0, kPortB = 1, kPortC = 2, kPortD = 3, kPortE = 4;
using Pins4 = std::array<Afio::Pin, 4>;
// TIM1_REMAP: 00 and 01 (partial: only BKIN and the complementary outputs move) keep CH1-4 on
// PA8-PA11; 11 moves them to port E.
constexpr Pins4 kTim1Default = {{{kPortA, 8}, {kPortA, 9}, {kPortA, 10}, {kPortA, 11}}};
constexpr Pins4 kTim1Full = {{{kPortE, 9}, {kPortE, 11}, {kPortE, 13}, {kPortE, 14}}};
// TIM1 CH1N-CH3N: PB13-PB15, partial remap PA7/PB0/PB1, full remap port E.
using Pins3 = std::array<Afio::Pin, 3>;
constexpr Pins3 kTim1NDefault = {{{kPortB, 13}, {kPortB, 14}, {kPortB, 15}}};
constexpr Pins3 kTim1NPartial = {{{kPortA, 7}, {kPortB, 0}, {kPortB, 1}}};
constexpr Pins3 kTim1NFull = {{{kPortE, 8}, {kPortE, 10}, {kPortE, 12}}};
// TIM3_REMAP: 00 default, 10 partial, 11 full.
constexpr Pins4 kTim3Default = {{{kPortA, 6}, {kPortA, 7}, {kPortB, 0}, {kPortB, 1}}};
constexpr Pins4 kTim3Partial = {{{kPortB, 4}, {kPortB, 5}, {kPortB, 0}, {kPortB, 1}}};
constexpr Pins4 kTim3Full = {{{kPortC, 6}, {kPortC, 7}, {kPortC, 8}, {kPortC, 9}}};
// TIM2_REMAP: 00 default, 01 partial (CH1/ETR and CH2 move), 10 partial (CH3 and CH4 move), 11 full.
constexpr Pins4 kTim2Default = {{{kPortA, 0}, {kPortA, 1}, {kPortA, 2}, {kPortA, 3}}};
constexpr Pins4 kTim2Partial1 = {{{kPortA, 15}, {kPortB, 3}, {kPortA, 2}, {kPortA, 3}}};
constexpr Pins4 kTim2Partial2 = {{{kPortA, 0}, {kPortA, 1}, {kPortB, 10}, {kPortB, 11}}};
constexpr Pins4 kTim2Full = {{{kPortA, 15}, {kPortB, 3}, {kPortB, 10}, {kPortB, 11}}};
// TIM4_REMAP: 0 PB6-PB9, 1 PD12-PD15 (not bonded out on the 64-pin package).
constexpr Pins4 kTim4Default = {{{kPortB, 6}, {kPortB, 7}, {kPortB, 8}, {kPortB, 9}}};
constexpr Pins4 kTim4Remapped = {{{kPortD, 12}, {kPortD, 13}, {kPortD, 14}, {kPortD, 15}}};
constexpr Afio::Pin kUsart2TxDefault{kPortA, 2}, kUsart2TxRemap{kPortD, 5};
// SPI1_REMAP: NSS/SCK/MISO/MOSI on PA4-PA7, remapped to PA15/PB3/PB4/PB5. SPI2 has no remap.
constexpr Afio::SpiPins kSpi1Default{{kPortA, 4}, {kPortA, 5}, {kPortA, 6}, {kPortA, 7}};
constexpr Afio::SpiPins kSpi1Remapped{{kPortA, 15}, {kPortB, 3}, {kPortB, 4}, {kPortB, 5}};
constexpr Afio::SpiPins kSpi2Pins{{kPortB, 12}, {kPortB, 13}, {kPortB, 14}, {kPortB, 15}};
// I2C1_REMAP: SCL/SDA on PB6/PB7, remapped to PB8/PB9. I2C2 has no remap.
constexpr Afio::I2cPins kI2c1Default{{kPortB, 6}, {kPortB, 7}};
constexpr Afio::I2cPins kI2c1Remapped{{kPortB, 8}, {kPortB, 9}};
constexpr Afio::I2cPins kI2c2Pins{{kPortB, 10}, {kPortB, 11}};
constexpr Afio::Pin kUsart1TxDefault{kPortA, 9}, kUsart1TxRemap{kPortB, 6};
// USART3_REMAP: 00 PB10, 01 (partial) PC10, 11 (full) PD8, which the 64-pin package does not bond out.
constexpr Afio::Pin kUsart3TxDefault{kPortB, 10}, kUsart3TxPartial{kPortC, 10}, kUsart3TxFull{kPortD, 8};
constexpr std::uint32_t kUsart3PartialRemap = 1, kUsart3Reserved = 2, kUsart3FullRemap = 3;

}  // namespace

Afio::Afio(PeripheralContext ctx) : RegisterPeripheral("AFIO", kBase, 0x400, afio::registers(), ctx) {}

unsigned Afio::exti_port(unsigned line) const { return regs().get(kExticr[line / 4], line_field(line)); }

unsigned Afio::swj_cfg() const { return regs().get(kMapr, kSwjCfg); }

// Tells whether the debug port holds pin i of kDebugPins; the literals below depend on the order
// of that table. With SWJ_CFG = 2, pins 0 and 1 stay with the debugger and the others go to GPIO.
bool Afio::debug_owns(std::size_t i) const {
    switch (swj_cfg()) {
        case kSwjNoNjtrst:
            return i != 4;  // PB4 released
        case kSwjSwOnly:
            return i < 2;  // SWDIO and SWCLK stay
        case kSwjOff:
            return false;
        default:
            return true;  // full SWJ (the reserved values are reported and act as it)
    }
}

// The value 2, which on_write reports, falls back to the default pins along with 0 and 1.
std::array<Afio::Pin, 4> Afio::tim1_channel_pins() const {
    return regs().get(kMapr, kTim1Remap) == 3 ? kTim1Full : kTim1Default;
}

std::array<Afio::Pin, 3> Afio::tim1_complementary_pins() const {
    switch (regs().get(kMapr, kTim1Remap)) {
        case 1:
            return kTim1NPartial;
        case 3:
            return kTim1NFull;
        default:
            return kTim1NDefault;
    }
}

// The reserved value 1 takes the default branch, which agrees with the message on_write gives for
// it.
std::array<Afio::Pin, 4> Afio::tim3_channel_pins() const {
    switch (regs().get(kMapr, kTim3Remap)) {
        case 2:
            return kTim3Partial;
        case 3:
            return kTim3Full;
        default:
            return kTim3Default;
    }
}

std::array<Afio::Pin, 4> Afio::tim2_channel_pins() const {
    static constexpr std::array<Pins4, 4> kByRemap = {kTim2Default, kTim2Partial1, kTim2Partial2, kTim2Full};
    return kByRemap[regs().get(kMapr, kTim2Remap)];
}

std::array<Afio::Pin, 4> Afio::tim4_channel_pins() const {
    return regs().get(kMapr, kTim4Remap) ? kTim4Remapped : kTim4Default;
}

Afio::Pin Afio::usart2_tx_pin() const { return regs().get(kMapr, kUsart2Remap) ? kUsart2TxRemap : kUsart2TxDefault; }

Afio::SpiPins Afio::spi_pins(unsigned spi) const {
    if (spi == 2) return kSpi2Pins;
    return regs().get(kMapr, kSpi1Remap) ? kSpi1Remapped : kSpi1Default;
}

Afio::I2cPins Afio::i2c_pins(unsigned i2c) const {
    if (i2c == 2) return kI2c2Pins;
    return regs().get(kMapr, kI2c1Remap) ? kI2c1Remapped : kI2c1Default;
}

Afio::Pin Afio::usart1_tx_pin() const { return regs().get(kMapr, kUsart1Remap) ? kUsart1TxRemap : kUsart1TxDefault; }

Afio::Pin Afio::usart3_tx_pin() const {
    switch (regs().get(kMapr, kUsart3Remap)) {
        case kUsart3PartialRemap:
            return kUsart3TxPartial;
        case kUsart3FullRemap:
            return kUsart3TxFull;
        default:
            return kUsart3TxDefault;  // 10 is no remap: the pins stay
    }
}

void Afio::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t) {
    if (decl.offset >= kExticr[0].offset && decl.offset <= kExticr[3].offset && line_observer_) line_observer_();
    if (decl.offset != kMapr.offset) return;
    const std::uint32_t mapr = e.after;
    const auto changed = [&](const FieldSpec& f) { return f.get(e.before) != f.get(mapr); };
    if (changed(kTim1Remap)) {
        if (kTim1Remap.get(mapr) == 2)
            report(Diagnostic::Kind::FirmwareError,
                   "MAPR: TIM1_REMAP = 10 is not a remap of this chip; the pins stay where they are");
        else if (kTim1Remap.get(mapr) == 3)
            report(Diagnostic::Kind::FirmwareError,
                   "MAPR: TIM1_REMAP = 11 moves TIM1 CH1-CH4 and CH1N-CH3N to port E, which the 64-pin package "
                   "does not have; the channels reach no pin");
        else if (kTim1Remap.get(mapr) == 1)
            report(Diagnostic::Kind::NotModelled,
                   "MAPR: TIM1_REMAP = 01 moves CH1N-CH3N to PA7/PB0/PB1 and BKIN to PA6; the break input is "
                   "not taken from a pin in the simulator");
    }
    if (changed(kTim3Remap) && kTim3Remap.get(mapr) == 1)
        report(Diagnostic::Kind::FirmwareError,
               "MAPR: TIM3_REMAP = 01 is not a remap of this chip; the channels stay on PA6/PA7/PB0/PB1");
    if (changed(kTim4Remap) && kTim4Remap.get(mapr))
        report(Diagnostic::Kind::FirmwareError,
               "MAPR: TIM4_REMAP = 1 moves TIM4 CH1-CH4 to PD12-PD15, which the 64-pin package does not bond out; "
               "the channels reach no pin");
    if (changed(kUsart2Remap) && kUsart2Remap.get(mapr))
        report(Diagnostic::Kind::FirmwareError,
               "MAPR: USART2_REMAP = 1 moves TX/RX to PD5/PD6, which the 64-pin package does not bond out");
    if (changed(kUsart3Remap) && kUsart3Remap.get(mapr) == kUsart3Reserved)
        report(Diagnostic::Kind::FirmwareError,
               "MAPR: USART3_REMAP = 10 is not a remap of this chip; TX/RX stay on PB10/PB11");
    if (changed(kUsart3Remap) && kUsart3Remap.get(mapr) == kUsart3FullRemap)
        report(Diagnostic::Kind::FirmwareError,
               "MAPR: USART3_REMAP = 11 moves TX/RX to PD8/PD9, which the 64-pin package does not bond out; "
               "use 01 (PC10/PC11)");
    const unsigned swj = kSwjCfg.get(mapr);
    if (swj != kSwjFull && swj != kSwjNoNjtrst && swj != kSwjSwOnly && swj != kSwjOff)
        report(Diagnostic::Kind::FirmwareError, "MAPR: SWJ_CFG = " + std::to_string(swj) +
                                                    " is reserved; the simulator keeps every debug pin (full SWJ)");
    if (mapping_observer_) mapping_observer_();
}

void Afio::on_reset() {
    if (mapping_observer_) mapping_observer_();
    if (line_observer_) line_observer_();
}

}  // namespace lumidrift::sim
