#include "lumidrift/sim/periph/unmodelled.hpp"

namespace lumidrift::sim {

namespace {

constexpr std::uint32_t kBlock = 0x400;  // every APB and AHB block spans 1 KB

}  // namespace

std::vector<PlaceholderBlock::Layout> unmodelled_chip_blocks() {
    return {
        {"SYSMEM", 0x1FFF'F000, 0x7E0, "system memory (factory boot loader)"},
        {"SIGNATURE", kSignatureBase, 0x20, "device signature", {{"F_SIZE", 0x00, kFlashSizeKb}}},
        // The option bytes of an erased part: no read protection (RDP 0xA5), every user option,
        // data byte and write-protection bit at 1; each byte with its complement above it.
        {"OPTION_BYTES",
         0x1FFF'F800,
         0x10,
         "option bytes",
         {{"RDP_USER", 0x00, 0x00FF'5AA5},
          {"DATA", 0x04, 0x00FF'00FF},
          {"WRP0_1", 0x08, 0x00FF'00FF},
          {"WRP2_3", 0x0C, 0x00FF'00FF}}},
        // APB1
        {"USB", 0x4000'5C00, kBlock, "USB device controller"},
        {"USB_CAN_SRAM", 0x4000'6000, kBlock, "USB/CAN packet memory", {}, "so the value is not kept"},
        {"CAN1", 0x4000'6400, kBlock, "CAN controller"},
        // APB2
        {"GPIOE", 0x4001'1800, kBlock, "GPIO port (not bonded out on this package)"},
    };
}

}  // namespace lumidrift::sim
