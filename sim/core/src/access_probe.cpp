/*
 * Replays candidate instructions one by one on a private engine, built on first use, to see which
 * of them reproduces a given access. Each replay starts from the same registers; the
 * invalid-access callback leaves what stopped it in the hit fields, which the search then compares
 * with the wanted address and direction.
 */
#include "access_probe.hpp"

#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/core/thumb.hpp"

namespace lumidrift::sim {

AccessProbe::~AccessProbe() {
    if (uc_) uc_close(uc_);
}

bool AccessProbe::open() {
    if (uc_) return true;
    if (failed_) return false;
    // Set before the attempt and cleared only on full success, so after a failed setup later
    // searches return empty at once.
    failed_ = true;
    if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK) return false;
    // Sized before it is mapped: the engine works directly on this buffer, so it must not
    // reallocate while the engine is open.
    sram_.assign(kSramSize, 0);
    uc_hook h = 0;
    if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3) != UC_ERR_OK ||
        uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()) != UC_ERR_OK ||
        uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.data()) != UC_ERR_OK ||
        uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&AccessProbe::on_invalid), this, 1, 0) !=
            UC_ERR_OK) {
        uc_close(uc_);
        uc_ = nullptr;
        return false;
    }
    failed_ = false;
    return true;
}

bool AccessProbe::on_invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
    auto* self = static_cast<AccessProbe*>(user);
    if (!self->hit_) {
        self->hit_ = true;
        // Flash is mapped without write permission, so a store to it arrives as a protection
        // error.
        self->hit_write_ = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        self->hit_addr_ = address;
        self->hit_size_ = size;
    }
    return false;  // the candidate stops at its first such access
}

std::vector<std::size_t> AccessProbe::find(std::span<const std::uint32_t> pcs, const Registers& regs,
                                           std::uint32_t addr, bool write) {
    std::vector<std::size_t> found;
    if (!open()) return found;
    // The flash may have been programmed since the last look.
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    for (std::size_t i = 0; i < pcs.size(); ++i) {
        for (std::size_t r = 0; r < kRegs; ++r) uc_reg_write(uc_, kRegIds[r], &regs[r]);
        uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &regs[kRegs - 1]);
        hit_ = false;
        // One instruction (a count from the engine's first run on, so it counts every block).
        uc_emu_start(uc_, pcs[i] | 1u, 0, 0, 1);
        // A 4-byte hit at 0x40000004 matches 0x40000006 (offset 2) but not 0x40000008 (offset 4).
        const bool overlaps = hit_ && addr >= hit_addr_ && addr - hit_addr_ < static_cast<std::uint64_t>(hit_size_);
        if (overlaps && hit_write_ == write) found.push_back(i);
    }
    return found;
}

}  // namespace lumidrift::sim
