/*
 * Replays a recorded firmware run on a bare Unicorn Cortex-M3 and counts the segments whose final
 * PC differs from the recorded one. The constructor maps the object's own flash and SRAM buffers
 * into the engine and hooks SRAM stores, block accesses and interrupts. For each segment, run()
 * first applies the recorded SRAM writes due by then, loads the registers and lets the engine
 * execute the recorded number of instructions. The callbacks reach the buffers and the read cursor
 * through the object's pointer.
 */
#include "engine_replay.hpp"

#include <cstring>
#include <stdexcept>

namespace lumidrift::sim::bench {

namespace {

using R = DebugTarget::Reg;
// Stop address for uc_emu_start, above the system space, so that the instruction count is what
// bounds a segment.
constexpr std::uint64_t kNoUntil = 0xFFFF'FFFE;
// Peripheral and system-control space the firmware's blocks live in.
constexpr std::uint32_t kPeripheralBase = 0x4000'0000, kPeripheralSize = 0x3'0000;
constexpr std::uint32_t kSystemBase = 0xE000'0000, kSystemSize = 0x10'0000;

int uc_reg(R r) {
    switch (r) {
        case R::SP:
            return UC_ARM_REG_SP;
        case R::LR:
            return UC_ARM_REG_LR;
        case R::PC:
            return UC_ARM_REG_PC;
        case R::XPSR:
            return UC_ARM_REG_XPSR;
        case R::MSP:
            return UC_ARM_REG_MSP;
        case R::PSP:
            return UC_ARM_REG_PSP;
        case R::PRIMASK:
            return UC_ARM_REG_PRIMASK;
        case R::BASEPRI:
            return UC_ARM_REG_BASEPRI;
        case R::FAULTMASK:
            return UC_ARM_REG_FAULTMASK;
        case R::CONTROL:
            return UC_ARM_REG_CONTROL;
        // R0 to R12 are consecutive in both enumerations, so R5 (value 5) becomes UC_ARM_REG_R0 +
        // 5.
        default:
            return UC_ARM_REG_R0 + static_cast<int>(r);
    }
}

// Stack selection and masks first, the current SP after the banked ones, PC last.
constexpr R kWriteOrder[] = {R::CONTROL, R::MSP, R::PSP, R::PRIMASK, R::BASEPRI, R::FAULTMASK, R::R0, R::R1,
                             R::R2,      R::R3,  R::R4,  R::R5,      R::R6,      R::R7,        R::R8, R::R9,
                             R::R10,     R::R11, R::R12, R::SP,      R::LR,      R::XPSR,      R::PC};

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("engine replay: ") + what + ": " + uc_strerror(e));
}

}  // namespace

// The recording is held by reference and must outlive this object; flash and SRAM are copied.
EngineReplay::EngineReplay(const Machine::EngineRecording& recording, const std::vector<std::uint8_t>& flash)
    : rec_(recording), flash_(flash), sram_(recording.sram) {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    // The model has to be chosen before the first mapping, which initialises the engine and fixes
    // the CPU.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select the Cortex-M3");
    check(uc_mem_map_ptr(uc_, kFlashBase, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash");
    // Same host buffer as above, so both address ranges show the same bytes.
    check(uc_mem_map_ptr(uc_, kFlashAlias, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "map the flash alias");
    check(uc_mem_map_ptr(uc_, kSramBase, sram_.size(), UC_PROT_ALL, sram_.data()), "map SRAM");
    for (auto [base, size] : {std::pair{kPeripheralBase, kPeripheralSize}, std::pair{kSystemBase, kSystemSize}})
        check(uc_mmio_map(uc_, base, size, &EngineReplay::mmio_read, this, &EngineReplay::mmio_write, nullptr),
              "map the blocks");
    uc_hook h;
    // SRAM stores take the path the core gives them: write-protected SRAM, the store done by the
    // protection callback (the engine's own RAM store path is several times slower).
    check(uc_mem_protect(uc_, kSramBase, sram_.size(), UC_PROT_READ | UC_PROT_EXEC), "write-protect SRAM");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&EngineReplay::store), this, kSramBase,
                      kSramBase + sram_.size() - 1),
          "add the store hook");
    // A begin above the end (1, 0) makes the hook apply at every address.
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&EngineReplay::intr), nullptr, 1, 0),
          "add the interrupt hook");
}

// Runs before the vectors are destroyed, so the engine never outlives the memory mapped into it.
EngineReplay::~EngineReplay() { uc_close(uc_); }

// Answers by order alone, ignoring the address: one extra read shifts every later answer, and
// reads past the end give 0.
std::uint64_t EngineReplay::mmio_read(uc_engine*, std::uint64_t, unsigned, void* user) {
    auto* self = static_cast<EngineReplay*>(user);
    const auto& reads = self->rec_.mmio_reads;
    return self->next_read_ < reads.size() ? reads[self->next_read_++] : 0;
}

bool EngineReplay::store(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value, void* user) {
    auto* self = static_cast<EngineReplay*>(user);
    const std::uint64_t off = address - kSramBase;
    const auto bits = static_cast<std::uint64_t>(value);
    // A store that would run past the end of SRAM is dropped, yet still reported as handled so the
    // engine goes on.
    if (off + static_cast<std::uint64_t>(size) <= self->sram_.size())
        std::memcpy(self->sram_.data() + off, &bits, static_cast<std::size_t>(size));
    return true;
}

void EngineReplay::start_segment(const Machine::EngineRecording::Segment& seg) {
    for (R r : kWriteOrder) {
        const std::uint32_t v = seg.regs[static_cast<std::size_t>(r)];
        uc_reg_write(uc_, uc_reg(r), &v);
        // The handler-mode flags follow an IPSR write only after an APSR write.
        if (r == R::XPSR) uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &v);
    }
}

std::uint64_t EngineReplay::run() {
    // Copies into the existing buffer, because the engine keeps a pointer to it.
    std::memcpy(sram_.data(), rec_.sram.data(), sram_.size());
    next_read_ = 0;
    std::size_t written = 0;
    std::uint64_t diverged = 0;
    for (const auto& seg : rec_.segments) {
        // `written` carries over between segments, since sram_writes_end is a running index: ends
        // of 3, 3 and 5 apply writes 0 to 2, none, then 3 and 4.
        for (; written < seg.sram_writes_end; ++written) {
            const auto [addr, word] = rec_.sram_writes[written];
            if (addr >= kSramBase && addr - kSramBase <= sram_.size() - 4)
                std::memcpy(sram_.data() + (addr - kSramBase), &word, 4);
        }
        // Unicorn takes a count of 0 as no limit, so an empty segment must not be started; its
        // SRAM writes are already in.
        if (seg.instructions == 0) continue;
        start_segment(seg);
        // Bit 0 of the start address selects Thumb state.
        uc_emu_start(uc_, seg.regs[static_cast<std::size_t>(R::PC)] | 1u, kNoUntil, 0, seg.instructions);
        std::uint32_t pc = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
        // Only the PC is compared; differing registers or memory go unnoticed here unless they
        // change where a segment ends.
        if ((pc & ~1u) != seg.end_pc) ++diverged;
    }
    return diverged;
}

std::uint64_t EngineReplay::instructions() const {
    std::uint64_t n = 0;
    for (const auto& seg : rec_.segments) n += seg.instructions;
    return n;
}

}  // namespace lumidrift::sim::bench
