#include "cpu_engine.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace lumidrift::sim {

namespace {
// An address emulation never reaches, so that uc_emu_start runs until a hook stops it (an `until`
// the code can reach costs a flush of translations on every start).
constexpr std::uint64_t kNoUntil = 0xFFFF'FFFE;
constexpr std::size_t kMaxBatch = 32;

// The stub clear_exclusive_monitor runs: CLREX, then WFI, which ends the engine's run with PC past
// it. An instruction count or an `until` address would cost the engine its translations, a hook of
// its own a look at it on every instruction.
constexpr std::uint8_t kMonitorStubCode[] = {0xBF, 0xF3, 0x2F, 0x8F,  // F3BF 8F2F  CLREX
                                             0x30, 0xBF};             // BF30       WFI
constexpr std::uint32_t kMonitorStubEnd = CpuEngine::kMonitorStub + sizeof kMonitorStubCode;
}  // namespace

CpuEngine::CpuEngine() {
    if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK) throw std::runtime_error("cannot open the CPU engine");
    // Thumb mode alone with the M3 model: the M-class mode flag would build a v8-M core.
    if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3) != UC_ERR_OK) {
        uc_close(uc_);
        throw std::runtime_error("cannot select the Cortex-M3 CPU model");
    }
}

CpuEngine::~CpuEngine() {
    if (uc_) uc_close(uc_);
}

void CpuEngine::read_batch(std::span<const int> regs, std::span<std::uint32_t> out) const {
    std::array<void*, kMaxBatch> ptrs{};
    const std::size_t n = std::min({regs.size(), out.size(), kMaxBatch});
    for (std::size_t i = 0; i < n; ++i) ptrs[i] = &out[i];
    uc_reg_read_batch(uc_, const_cast<int*>(regs.data()), ptrs.data(), static_cast<int>(n));
}

void CpuEngine::write_batch(std::span<const int> regs, std::span<const std::uint32_t> values) {
    std::array<void*, kMaxBatch> ptrs{};
    const std::size_t n = std::min({regs.size(), values.size(), kMaxBatch});
    for (std::size_t i = 0; i < n; ++i) ptrs[i] = const_cast<std::uint32_t*>(&values[i]);
    uc_reg_write_batch(uc_, const_cast<int*>(regs.data()), ptrs.data(), static_cast<int>(n));
}

void CpuEngine::map_ram(std::uint32_t base, std::uint32_t size, std::uint32_t prot, void* host, const char* what) {
    check(uc_mem_map_ptr(uc_, base, size, prot, host), what);
}

void CpuEngine::map_mmio(std::uint32_t base, std::uint32_t size, uc_cb_mmio_read_t read, uc_cb_mmio_write_t write,
                         void* user) {
    check(uc_mmio_map(uc_, base, size, read, user, write, user), "map a peripheral page");
}

uc_hook CpuEngine::add_hook(int type, void* callback, void* user, std::uint64_t begin, std::uint64_t end,
                            const char* what) {
    uc_hook h = 0;
    check(uc_hook_add(uc_, &h, type, callback, user, begin, end), what);
    return h;
}

uc_err CpuEngine::start(std::uint32_t pc) { return uc_emu_start(uc_, pc | 1u, kNoUntil, 0, 0); }

void CpuEngine::clear_exclusive_monitor() {
    if (!stub_mapped_) {
        // Mapped the first time it is needed: code without exclusives does not pay for one more
        // region in the engine's lookups. Execute-only: the code's own loads and stores there
        // fault as on an empty address.
        std::copy(std::begin(kMonitorStubCode), std::end(kMonitorStubCode), stub_.begin());
        check(uc_mem_map_ptr(uc_, kMonitorStub, kMonitorStubSize, UC_PROT_EXEC, stub_.data()), "map the monitor stub");
        stub_mapped_ = true;
    }
    const std::uint32_t pc = read(UC_ARM_REG_PC);
    const std::uint32_t xpsr = read(UC_ARM_REG_XPSR);
    if (xpsr & kXpsrItMask) write_xpsr(xpsr & ~kXpsrItMask);  // a CLREX inside an IT block might not run
    internal_run_ = true;
    const uc_err e = uc_emu_start(uc_, kMonitorStub | 1u, kNoUntil, 0, 0);
    internal_run_ = false;
    check(e, "clear the exclusive monitor");
    if (read(UC_ARM_REG_PC) != kMonitorStubEnd)
        throw std::runtime_error("CPU engine: the CLREX that clears the exclusive monitor did not run");
    if (xpsr & kXpsrItMask) write_xpsr(xpsr);
    write(UC_ARM_REG_PC, pc);
}

void CpuEngine::check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("CPU engine: cannot ") + what + ": " + uc_strerror(e));
}

}  // namespace lumidrift::sim
