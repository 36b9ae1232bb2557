#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "lumidrift/sim/core/machine.hpp"

namespace lumidrift::sim {

// What the core has learnt of the code in flash, so that it can let the engine run a translated
// block at a time and account for its time in one step. Instructions are known by their flash
// address (0x0800_0000 onwards; code at the alias or in SRAM runs an instruction at a time).
//
// An instruction is "seen" once it ran an instruction at a time. It is "hooked" when the core has to
// act before it runs even in a block: it touched a peripheral or faulted ("side"), it follows one
// (an interrupt it pends is taken before it), it may change the interrupt masks or follows such an
// instruction, it sleeps (WFI, WFE) or sends an event (SEV), it takes aligned addresses only, or an event fell inside
// its block, or it is inside an IT block (the engine calls no hook for an instruction whose condition fails: such an
// instruction takes no time as the core counts it, so the hook must count those that run). The engine calls the core's
// code hook for hooked instructions only.
class BlockMap {
public:
    // kWanted: the instruction's block ran a block at a time, so its hook is installed (hooks of
    // code that ran only once, such as the start-up, would just make the list longer).
    // kInIt: made conditional by an IT before it.
    enum Flag : std::uint8_t { kSeen = 1, kHook = 2, kSide = 4, kWanted = 8, kInIt = 16 };

    static bool in_flash(std::uint32_t addr) { return addr - kFlashBase < kFlashSize; }

    // A translated block as the engine runs it: `count` instructions, `last` the address of the last.
    struct Block {
        std::uint32_t addr = 0;
        std::uint32_t size = 0;
        std::uint32_t count = 0;
        std::uint32_t last = 0;
        std::uint32_t uncovered = 0;       // instructions without a code hook: they run whenever the block does
        std::uint32_t last_uncovered = 0;  // the last of them
        std::uint32_t generation = 0;      // of the map when taken
        std::uint32_t cover_generation = 0;
        bool seen = false;         // every instruction of it ran an instruction at a time before
        bool needs_cover = false;  // it has hooked instructions not yet wanted
    };

    explicit BlockMap(const std::vector<std::uint8_t>& flash) : flash_(flash) {}

    std::uint8_t flags(std::uint32_t addr) const { return flags_[(addr - kFlashBase) >> 1]; }
    bool hooked(std::uint32_t addr) const { return in_flash(addr) && (flags(addr) & kHook); }
    bool side(std::uint32_t addr) const { return in_flash(addr) && (flags(addr) & kSide); }
    bool in_it(std::uint32_t addr) const { return in_flash(addr) && (flags(addr) & kInIt); }
    // Whether [addr, addr + size) may run from the boot alias, an instruction at a time: nothing in it
    // reads PC as a value, and its last instruction (the one that branches) is not in an IT block.
    bool runs_from_alias(std::uint32_t addr, std::uint32_t size) const;

    // The instruction at `addr` runs (an instruction at a time): true the first time.
    bool see(std::uint32_t addr) {
        if (!in_flash(addr)) return false;
        std::uint8_t& f = flags_[(addr - kFlashBase) >> 1];
        if (f & kSeen) return false;
        f |= kSeen;
        learn_statically(addr);
        return true;
    }
    // The instruction at `addr` touched a peripheral or faulted: it and the next one are hooked
    // (and wanted, when its block runs a block at a time).
    void mark_side(std::uint32_t addr, bool wanted);
    // Every instruction of [addr, addr + size) is hooked and wanted.
    void hook_range(std::uint32_t addr, std::uint32_t size);
    // The hooked instructions of [addr, addr + size) are wanted.
    void want(std::uint32_t addr, std::uint32_t size);

    // The block the engine starts at `addr` with `size` bytes.
    const Block& block(std::uint32_t addr, std::uint32_t size);
    // Address of the instruction after the one at `addr` (a first halfword of 0b11101, 0b11110 or
    // 0b11111 in bits 15:11 starts a 32-bit one).
    std::uint32_t next(std::uint32_t addr) const {
        const std::uint32_t off = addr - kFlashBase + 1;
        return addr + (off < kFlashSize && (flash_[off] >> 3) >= 0x1D ? 4 : 2);
    }
    // Addresses of the instructions of [from, to).
    std::vector<std::uint32_t> instructions(std::uint32_t from, std::uint32_t to) const;

    // Hooked instructions as at most `max` address ranges [first, last] (neighbouring ranges are
    // merged first: each range is one hook the engine checks for every hooked instruction).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> hook_ranges(std::size_t max) const;
    // The ranges the engine's code hooks cover now (merged ranges cover more than the hooked
    // instructions): the code hook runs for exactly these.
    void cover(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges);
    bool covered(std::uint32_t addr) const { return in_flash(addr) && covered_[(addr - kFlashBase) >> 1]; }
    // Whether hooks changed since `taken()`.
    bool changed() const { return changed_; }
    void taken() { changed_ = false; }

    // Flash bytes in [from, to) (offsets) changed: what was learnt of them is gone.
    void forget(std::uint32_t from, std::uint32_t to);

private:
    std::uint16_t halfword(std::uint32_t addr) const {
        const std::uint32_t off = addr - kFlashBase;
        return off + 1 < kFlashSize ? static_cast<std::uint16_t>(flash_[off] | (flash_[off + 1] << 8)) : 0;
    }
    void hook(std::uint32_t addr, bool wanted = false) {
        if (!in_flash(addr)) return;
        std::uint8_t& f = flags_[(addr - kFlashBase) >> 1];
        const std::uint8_t before = f;
        f |= kHook | (wanted ? kWanted : 0);
        if (installed(f) && !installed(before)) changed_ = true;
    }
    static bool installed(std::uint8_t f) { return (f & (kHook | kWanted)) == (kHook | kWanted); }
    void learn_statically(std::uint32_t addr);

    const std::vector<std::uint8_t>& flash_;
    std::vector<std::uint8_t> flags_ = std::vector<std::uint8_t>(kFlashSize / 2, 0);
    std::vector<std::uint8_t> covered_ = std::vector<std::uint8_t>(kFlashSize / 2, 0);
    std::vector<Block> blocks_ = std::vector<Block>(kFlashSize / 2);
    std::uint32_t generation_ = 1;
    std::uint32_t cover_generation_ = 1;
    bool changed_ = false;
};

}  // namespace lumidrift::sim
