// Fuzz entry for the ELF reader the simulator loads images with.
#include <cstddef>
#include <cstdint>

#include "lumidrift/sim/core/elf_image.hpp"
#include "lumidrift/sim/core/machine.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

int lumidrift_fuzz_elf(const std::uint8_t* data, std::size_t size) {
    using namespace lumidrift::sim;
    const MemoryRegion regions[] = {{kFlashBase, kFlashSize, "flash", true}, {kSramBase, kSramSize, "SRAM", false}};
    const auto result = parse_elf({data, size}, regions);
    if (!result) {
        check(!result.error().empty());  // a refusal always says why
        return 0;
    }
    // What is accepted fits the memory map.
    for (const auto& seg : result->segments) {
        const std::uint64_t len = std::uint64_t{seg.data.size()} + seg.zero_fill;
        bool inside = false;
        for (const auto& r : regions) inside |= seg.address >= r.base && seg.address - r.base + len <= r.size;
        check(inside);
    }
    return 0;
}

#ifdef LUMIDRIFT_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return lumidrift_fuzz_elf(data, size);
}
#endif
