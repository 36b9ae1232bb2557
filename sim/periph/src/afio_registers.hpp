#pragma once
// Registers and fields of the AFIO, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/periph/afio.hpp"
#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::afio {

using A = Access;

// EVCR
struct Evcr;
inline constexpr Field<Evcr> kEvPin{"PIN", 0, 4, A::rw, not_modelled};
inline constexpr Field<Evcr> kEvPort{"PORT", 4, 3, A::rw, not_modelled};
inline constexpr Field<Evcr> kEvoe{"EVOE", 7, 1, A::rw, not_modelled};
inline constexpr Reg<Evcr> kEvcr{"EVCR", 0x00, 0, {kEvPin, kEvPort, kEvoe}};

// MAPR
struct Mapr;
inline constexpr Field<Mapr> kSpi1Remap{"SPI1_REMAP", 0, 1, A::rw};
inline constexpr Field<Mapr> kI2c1Remap{"I2C1_REMAP", 1, 1, A::rw};
inline constexpr Field<Mapr> kUsart1Remap{"USART1_REMAP", 2, 1, A::rw};
inline constexpr Field<Mapr> kUsart2Remap{"USART2_REMAP", 3, 1, A::rw};
inline constexpr Field<Mapr> kUsart3Remap{"USART3_REMAP", 4, 2, A::rw};
inline constexpr Field<Mapr> kTim1Remap{"TIM1_REMAP", 6, 2, A::rw};
inline constexpr Field<Mapr> kTim2Remap{"TIM2_REMAP", 8, 2, A::rw};
inline constexpr Field<Mapr> kTim3Remap{"TIM3_REMAP", 10, 2, A::rw};
inline constexpr Field<Mapr> kTim4Remap{"TIM4_REMAP", 12, 1, A::rw};
inline constexpr Field<Mapr> kCanRemap{"CAN_REMAP", 13, 2, A::rw, not_modelled};
inline constexpr Field<Mapr> kPd01Remap{"PD01_REMAP", 15, 1, A::rw, not_modelled};
inline constexpr Field<Mapr> kSwjCfg{"SWJ_CFG", 24, 3, A::wo};
inline constexpr Reg<Mapr> kMapr{"MAPR",
                                 0x04,
                                 0,
                                 {kSpi1Remap, kI2c1Remap, kUsart1Remap, kUsart2Remap, kUsart3Remap, kTim1Remap,
                                  kTim2Remap, kTim3Remap, kTim4Remap, kCanRemap, kPd01Remap, kSwjCfg}};

// EXTICR1-4: the port of EXTI lines 0-15, four bits a line, four lines a register.
struct Exticr;
using LineNames = std::array<std::string_view, 4>;
inline constexpr std::array<Reg<Exticr>, 4> kExticr = {
    {Reg<Exticr>{"EXTICR1", 0x08}.with(
         field_row<Exticr>(LineNames{"EXTI0", "EXTI1", "EXTI2", "EXTI3"}, 0, 4, 4, A::rw)),
     Reg<Exticr>{"EXTICR2", 0x0C}.with(
         field_row<Exticr>(LineNames{"EXTI4", "EXTI5", "EXTI6", "EXTI7"}, 0, 4, 4, A::rw)),
     Reg<Exticr>{"EXTICR3", 0x10}.with(
         field_row<Exticr>(LineNames{"EXTI8", "EXTI9", "EXTI10", "EXTI11"}, 0, 4, 4, A::rw)),
     Reg<Exticr>{"EXTICR4", 0x14}.with(
         field_row<Exticr>(LineNames{"EXTI12", "EXTI13", "EXTI14", "EXTI15"}, 0, 4, 4, A::rw))}};

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kEvcr, kMapr, kExticr[0], kExticr[1], kExticr[2], kExticr[3]}; }

}  // namespace lumidrift::sim::afio
