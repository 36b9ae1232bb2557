#pragma once
#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace lumidrift::sim {

// Finds which instruction of a translated block made a data access. The engine tells a peripheral
// callback or a failed access only the block's start; its registers, though, are those the
// accessing instruction started from. Run from them, an instruction makes the same access: each
// candidate runs once, alone, on a second engine that has the flash (read-only) and a scratch SRAM
// and nothing else, so its access to any other address stops it there without side effects.
class AccessProbe {
public:
    // r0-r12, SP, LR, xPSR.
    static constexpr std::size_t kRegs = 16;
    using Registers = std::array<std::uint32_t, kRegs>;
    static constexpr std::array<int, kRegs> kRegIds = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                                       UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                                       UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                                       UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};

    explicit AccessProbe(std::vector<std::uint8_t>& flash) : flash_(flash) {}
    ~AccessProbe();
    AccessProbe(const AccessProbe&) = delete;
    AccessProbe& operator=(const AccessProbe&) = delete;

    // Indices into `pcs` of the instructions that, started from `regs`, read (`write` false) or
    // write the byte at `addr` with their first access outside flash and SRAM (or their first
    // write to flash). Empty if none does.
    std::vector<std::size_t> find(std::span<const std::uint32_t> pcs, const Registers& regs, std::uint32_t addr,
                                  bool write);

private:
    static bool on_invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user);
    bool open();

    std::vector<std::uint8_t>& flash_;
    std::vector<std::uint8_t> sram_;
    uc_engine* uc_ = nullptr;
    bool failed_ = false;
    // The first access that stopped the candidate.
    bool hit_ = false;
    bool hit_write_ = false;
    std::uint64_t hit_addr_ = 0;
    int hit_size_ = 0;
};

}  // namespace lumidrift::sim
