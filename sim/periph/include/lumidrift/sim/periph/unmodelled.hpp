#pragma once
#include <vector>

#include "lumidrift/sim/placeholder.hpp"

namespace lumidrift::sim {

// The STM32F103RB's blocks outside the core that the simulator does not model, each at its place
// in the memory map: they read 0 (or their documented fixed value), ignore writes and report the
// access. A block that gets a model leaves this list.
std::vector<PlaceholderBlock::Layout> unmodelled_chip_blocks();

// Fixed values of the device signature.
inline constexpr std::uint32_t kSignatureBase = 0x1FFF'F7E0;
inline constexpr std::uint32_t kFlashSizeKb = 0x0080;  // F_SIZE: 128 KB of main flash

}  // namespace lumidrift::sim
