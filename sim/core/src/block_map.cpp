#include "block_map.hpp"

#include <algorithm>
#include <bit>

#include "lumidrift/sim/core/thumb.hpp"
#include "traps.hpp"

namespace lumidrift::sim {

void BlockMap::learn_statically(std::uint32_t addr) {
    const std::uint16_t first = halfword(addr);
    const std::uint16_t second = halfword(addr + 2);
    // The engine ends its run at a WFI and reports WFE as invalid: the core must know which one ran.
    // It runs SEV as a no-op: the core sets the event register itself.
    if (thumb::wfi_size(first, second) || thumb::wfe_size(first, second) || thumb::sev_size(first, second)) hook(addr);
    // An exception the new masks let through is taken before the next instruction.
    if (thumb::may_change_masks(first)) {
        hook(addr);
        hook(next(addr));
    }
    // Checked for alignment before it runs (the engine does not fault on these by itself).
    if (takes_aligned_only(first)) hook(addr);
    // IT: the instructions it makes conditional (1 to 4, from the lowest set bit of its mask).
    if ((first & 0xFF00u) == 0xBF00u && (first & 0x000Fu) != 0) {
        const unsigned n = 4 - static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(first & 0x000Fu)));
        std::uint32_t a = addr;
        for (unsigned i = 0; i < n; ++i) {
            a = next(a);
            if (!in_flash(a)) break;
            flags_[(a - kFlashBase) >> 1] |= kSeen | kInIt;
            hook(a);
        }
    }
}

bool BlockMap::runs_from_alias(std::uint32_t addr, std::uint32_t size) const {
    std::uint32_t last = addr;
    for (std::uint32_t a = addr; a - addr < size && in_flash(a); a = next(a)) {
        if (thumb::reads_pc(halfword(a))) return false;
        last = a;
    }
    return !in_it(last);
}

void BlockMap::mark_side(std::uint32_t addr, bool wanted) {
    if (!in_flash(addr)) return;
    flags_[(addr - kFlashBase) >> 1] |= kSide;
    hook(addr, wanted);
    hook(next(addr), wanted);
}

void BlockMap::hook_range(std::uint32_t addr, std::uint32_t size) {
    for (std::uint32_t a = addr; a - addr < size; a = next(a)) hook(a, true);
}

void BlockMap::want(std::uint32_t addr, std::uint32_t size) {
    for (std::uint32_t a = addr; a - addr < size && in_flash(a); a = next(a)) {
        std::uint8_t& f = flags_[(a - kFlashBase) >> 1];
        if ((f & kHook) && !(f & kWanted)) {
            f |= kWanted;
            changed_ = true;
        }
    }
}

const BlockMap::Block& BlockMap::block(std::uint32_t addr, std::uint32_t size) {
    Block& b = blocks_[(addr - kFlashBase) >> 1];
    if (b.generation == generation_ && b.cover_generation == cover_generation_ && b.addr == addr && b.size == size &&
        b.seen)
        return b;
    b = Block{addr, size, 0, addr, 0, addr, generation_, cover_generation_, true, false};
    for (std::uint32_t a = addr; a - addr < size && in_flash(a); a = next(a)) {
        ++b.count;
        b.last = a;
        if (!covered(a)) {
            ++b.uncovered;
            b.last_uncovered = a;
        }
        if (!(flags(a) & kSeen)) b.seen = false;
        if ((flags(a) & kHook) && !(flags(a) & kWanted)) b.needs_cover = true;
    }
    return b;
}

std::vector<std::uint32_t> BlockMap::instructions(std::uint32_t from, std::uint32_t to) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t a = from; a < to && in_flash(a); a = next(a)) out.push_back(a);
    return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> BlockMap::hook_ranges(std::size_t max) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> r;
    for (std::uint32_t i = 0; i < flags_.size(); ++i) {
        if (!installed(flags_[i])) continue;
        const std::uint32_t a = kFlashBase + 2 * i;
        if (!r.empty() && r.back().second + 2 == a)
            r.back().second = a;
        else
            r.emplace_back(a, a);
    }
    // Too many: close the smallest gaps (a few more hooked instructions cost less than a longer
    // list of hooks, which the engine walks for each hooked instruction).
    while (r.size() > max && r.size() > 1) {
        std::size_t best = 0;
        for (std::size_t i = 1; i + 1 < r.size(); ++i)
            if (r[i + 1].first - r[i].second < r[best + 1].first - r[best].second) best = i;
        r[best].second = r[best + 1].second;
        r.erase(r.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    // A range ends at the last byte of its last instruction.
    for (auto& [first, last] : r) last = next(last) - 1;
    return r;
}

void BlockMap::cover(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
    std::fill(covered_.begin(), covered_.end(), 0);
    ++cover_generation_;
    for (const auto& [first, last] : ranges)
        for (std::uint32_t a = first; a <= last && in_flash(a); a += 2) covered_[(a - kFlashBase) >> 1] = 1;
}

void BlockMap::forget(std::uint32_t from, std::uint32_t to) {
    from &= ~1u;
    for (std::uint32_t off = from; off < to && off < kFlashSize; off += 2) flags_[off >> 1] = 0;
    ++generation_;
    changed_ = true;
}

}  // namespace lumidrift::sim
