#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// Alternate-function I/O: the pin remaps of the timers, the USARTs, SPI1 and I2C1, the debug port's pin selection
// (SWJ_CFG) and the EXTI line to port selection. The other remaps and the event output are stored
// but not modelled.
class Afio : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x4001'0000;
    explicit Afio(PeripheralContext ctx);

    // A pin of the chip: port index (0 = A ... 4 = E) and number.
    struct Pin {
        unsigned port;
        unsigned pin;
        bool operator==(const Pin&) const = default;
    };
    // A debug-port pin and the function it keeps until SWJ_CFG releases it.
    struct DebugPin {
        Pin pin;
        std::string_view function;
        bool pulled_up;  // the internal pull the function enables (JTCK/SWCLK pulls down)
    };
    static constexpr std::array<DebugPin, 5> kDebugPins = {{{{0, 13}, "JTMS/SWDIO", true},
                                                            {{0, 14}, "JTCK/SWCLK", false},
                                                            {{0, 15}, "JTDI", true},
                                                            {{1, 3}, "JTDO/TRACESWO", false},
                                                            {{1, 4}, "NJTRST", true}}};

    // Port index (0 = A, 1 = B, ...) that EXTI line `line` (0-15) takes its pin from. The selection
    // works whether or not the AFIO clock is on; only the register access needs it.
    unsigned exti_port(unsigned line) const;
    // Last SWJ_CFG written (the field reads back as 0 on the bus).
    unsigned swj_cfg() const;
    // True while SWJ_CFG leaves debug pin `i` (index in kDebugPins) to the debug port.
    bool debug_owns(std::size_t i) const;

    // Pins of the timer channels CH1-CH4 and of USART2 TX under the current remap.
    std::array<Pin, 4> tim1_channel_pins() const;
    std::array<Pin, 3> tim1_complementary_pins() const;  // CH1N-CH3N
    std::array<Pin, 4> tim3_channel_pins() const;
    std::array<Pin, 4> tim2_channel_pins() const;
    std::array<Pin, 4> tim4_channel_pins() const;
    Pin usart2_tx_pin() const;
    // Pins of SPI1 or SPI2 (`spi` 1 or 2) and of I2C1 or I2C2 under the current remap.
    struct SpiPins {
        Pin nss, sck, miso, mosi;
    };
    struct I2cPins {
        Pin scl, sda;
    };
    SpiPins spi_pins(unsigned spi) const;
    I2cPins i2c_pins(unsigned i2c) const;
    Pin usart1_tx_pin() const;  // PA9, remapped PB6
    Pin usart3_tx_pin() const;  // PB10, remapped PC10 or PD8

    // Told after every MAPR write and reset (the chip moves the pins then). Replaces the handler
    // set before.
    void set_mapping_handler(std::function<void()> f) { mapping_observer_ = std::move(f); }
    // Told after every EXTICR write and reset (the EXTI lines take other pins then). Replaces the
    // handler set before.
    void set_line_handler(std::function<void()> f) { line_observer_ = std::move(f); }

protected:
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    std::function<void()> mapping_observer_;
    std::function<void()> line_observer_;
};

}  // namespace lumidrift::sim
