#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumidrift/sim/expected.hpp"

namespace lumidrift::sim {

// A region of the target's memory map a loadable segment may land in.
struct MemoryRegion {
    std::uint32_t base;
    std::uint32_t size;
    const char* name;
    bool is_flash;
    bool contains(std::uint32_t addr, std::uint32_t len) const {
        return addr >= base && len <= size && addr - base <= size - len;
    }
};

struct ElfSegment {
    std::uint32_t address;  // load (physical) address
    std::vector<std::uint8_t> data;
    std::uint32_t zero_fill;  // bytes of zeros after `data` (memory size beyond the file size)
};

struct ElfSymbol {
    std::string name;
    std::uint32_t value;  // functions without the Thumb bit
    std::uint32_t size;
    bool is_function;
};

struct ElfImage {
    std::uint32_t entry = 0;
    std::vector<ElfSegment> segments;
    std::vector<ElfSymbol> symbols;
};

// Reads a 32-bit little-endian ARM executable from a byte span: its PT_LOAD segments, each of which
// must lie inside one of `regions` with at least one in flash, and its symbol table. Any malformed
// input fails with what is wrong with the file, never a crash.
Expected<ElfImage> parse_elf(std::span<const std::uint8_t> bytes, std::span<const MemoryRegion> regions);

}  // namespace lumidrift::sim
