#pragma once
// The SVD file's descriptions: a short one of our own for each block, register and field the
// simulator declares, found by the block's kind (GPIOA -> GPIO, TIM3 -> TIM) and the name. A `#` in
// a name stands for the number of a pin, channel, line or bus and is given back in the text.
#include <optional>
#include <string>
#include <string_view>

namespace lumidrift::sim::insight {

// "GPIO" for GPIOA..GPIOD, "TIM" for TIM1 and TIM3, "ADC" for ADC1, "USART" for USART2; else the name.
std::string block_kind(std::string_view block);

std::optional<std::string> block_description(std::string_view kind);
std::optional<std::string> register_description(std::string_view kind, std::string_view reg);
std::optional<std::string> field_description(std::string_view kind, std::string_view field);

}  // namespace lumidrift::sim::insight
