#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// Registers and fields by the names the register map gives them, for the tools (scenario checks,
// the page, the monitor, fault reports, tests): the one name lookup, over the blocks' declared
// registers. Models name their registers by declaration handle, never by string.

// Register `name` of `block`; null where the block declares none of that name.
const RegisterSpec* find_register(const Peripheral& block, std::string_view name);
// Field `name` of `reg`; null where the register declares none of that name.
const FieldSpec* find_field(const RegisterSpec& reg, std::string_view name);
// What a side-effect-free look at register `name` of `block` shows; empty without that register.
std::optional<std::uint32_t> peek_register(const Peripheral& block, std::string_view name);

}  // namespace lumidrift::sim
