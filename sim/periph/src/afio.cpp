#include "lumidrift/sim/periph/afio.hpp"

#include "bits.hpp"

namespace lumidrift::sim {

namespace {

RegisterSpec exticr(std::string_view name, std::uint32_t offset, unsigned first) {
    static constexpr std::string_view kNames[16] = {"EXTI0",  "EXTI1",  "EXTI2",  "EXTI3", "EXTI4",  "EXTI5",
                                                    "EXTI6",  "EXTI7",  "EXTI8",  "EXTI9", "EXTI10", "EXTI11",
                                                    "EXTI12", "EXTI13", "EXTI14", "EXTI15"};
    RegisterSpec s{name, offset, 0, Access::rw};
    for (unsigned i = 0; i < 4; ++i) s.fields.push_back({kNames[first + i], 4 * i, 4, Access::rw});
    return s;
}

}  // namespace

Afio::Afio(PeripheralContext ctx)
    : RegisterPeripheral("AFIO", kBase, 0x400,
                         {
                             {"EVCR",
                              0x00,
                              0,
                              Access::rw,
                              {{"PIN", 0, 4, Access::rw, false},
                               {"PORT", 4, 3, Access::rw, false},
                               {"EVOE", 7, 1, Access::rw, false}}},
                             {"MAPR",
                              0x04,
                              0,
                              Access::rw,
                              {{"SPI1_REMAP", 0, 1, Access::rw, false},
                               {"I2C1_REMAP", 1, 1, Access::rw, false},
                               {"USART1_REMAP", 2, 1, Access::rw, false},
                               {"USART2_REMAP", 3, 1, Access::rw, false},
                               {"USART3_REMAP", 4, 2, Access::rw, false},
                               {"TIM1_REMAP", 6, 2, Access::rw, false},
                               {"TIM2_REMAP", 8, 2, Access::rw, false},
                               {"TIM3_REMAP", 10, 2, Access::rw, false},
                               {"TIM4_REMAP", 12, 1, Access::rw, false},
                               {"CAN_REMAP", 13, 2, Access::rw, false},
                               {"PD01_REMAP", 15, 1, Access::rw, false},
                               {"SWJ_CFG", 24, 3, Access::wo}}},
                             exticr("EXTICR1", 0x08, 0),
                             exticr("EXTICR2", 0x0C, 4),
                             exticr("EXTICR3", 0x10, 8),
                             exticr("EXTICR4", 0x14, 12),
                         },
                         ctx) {}

unsigned Afio::exti_port(unsigned line) const {
    const std::uint32_t reg = regs().stored(*regs().find(0x08 + 4 * (line / 4)));
    return detail::field(reg, 4 * (line % 4), 4);
}

unsigned Afio::swj_cfg() const { return detail::field(regs().stored("MAPR"), 24, 3); }

}  // namespace lumidrift::sim
