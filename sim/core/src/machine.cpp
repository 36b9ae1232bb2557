#include "lumidrift/sim/core/machine.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

#include "lumidrift/sim/core/core_blocks.hpp"
#include "lumidrift/sim/core/elf_image.hpp"

namespace lumidrift::sim {

namespace {

// Cost model, the one place it is written down: every instruction takes one HCLK cycle, and taking
// an exception takes kEntryCycles more. Ignored: flash wait states and the prefetch buffer, pipeline
// refills after taken branches, multi-cycle loads, stores, LDM/STM and multiplies, divide time,
// exception return and tail-chaining time, and bus contention. WFI sleeps until the next event.
constexpr std::uint64_t kEntryCycles = 12;
constexpr std::string_view kCostModel =
    "1 HCLK cycle per instruction; exception entry 12 cycles; ignores flash wait states, branch refills, "
    "multi-cycle loads/stores/LDM/STM/multiplies, divide time, exception return time, bus contention; "
    "WFI sleeps until the next event";

// Return address of `call`: a fetch from here ends the call. Unmapped, below the EXC_RETURN range.
constexpr std::uint32_t kCallReturn = 0xDEAD'0000;
// An address emulation never reaches, so that uc_emu_start runs until we stop it.
constexpr std::uint64_t kNoUntil = 0xFFFF'FFFE;

constexpr Picoseconds kForever = std::numeric_limits<Picoseconds>::max();
constexpr std::size_t kExceptionLogMax = 100'000;
constexpr std::uint64_t kIdleMaxIteration = 512;  // longest loop body the idle fast path looks at
constexpr std::uint64_t kIdleFirstTry = 2;
constexpr std::uint64_t kIdleMaxBackoff = 4096;

constexpr std::uint32_t kPageSize = 0x400;

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

Picoseconds add_sat(Picoseconds a, Picoseconds b) { return a > kForever - b ? kForever : a + b; }

// Regions where the default memory map forbids instruction fetches (peripheral, device, system).
bool execute_never(std::uint32_t addr) { return (addr >= 0x4000'0000 && addr < 0x6000'0000) || addr >= 0xA000'0000; }

// Registers compared between iterations of an idle loop.
constexpr std::array<int, 21> kIdleRegs = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,       UC_ARM_REG_R3,   UC_ARM_REG_R4,      UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,       UC_ARM_REG_R9,   UC_ARM_REG_R10,     UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,       UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
    UC_ARM_REG_PSP, UC_ARM_REG_MSP, UC_ARM_REG_FAULTMASK};

int uc_reg_of(DebugTarget::Reg r) {
    using R = DebugTarget::Reg;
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
        default:
            return UC_ARM_REG_R0 + static_cast<int>(r);
    }
}

}  // namespace

std::string_view to_string(RunStop s) {
    switch (s) {
        case RunStop::TimeReached:
            return "time reached";
        case RunStop::AddressReached:
            return "address reached";
        case RunStop::Predicate:
            return "predicate true";
        case RunStop::ExceptionCount:
            return "exception count reached";
        case RunStop::Breakpoint:
            return "breakpoint";
        case RunStop::Watchpoint:
            return "watchpoint";
        case RunStop::InstructionBudget:
            return "instruction budget used up";
        case RunStop::Lockup:
            return "lockup";
        case RunStop::NoImage:
            return "no image loaded";
        case RunStop::Error:
            return "error";
    }
    return "?";
}

// A fault detected while executing, taken before the next instruction.
struct PendingFault {
    unsigned exception;  // 4 MemManage, 5 BusFault, 6 UsageFault, 3 HardFault (direct)
    std::uint32_t cfsr = 0;
    std::uint32_t hfsr = 0;
    std::optional<std::uint32_t> mmfar;
    std::optional<std::uint32_t> bfar;
    std::uint32_t return_address = 0;
    std::string what;
};

struct Machine::Impl {
    // Why the current slice of emulation stopped.
    enum class Why {
        None,
        Time,
        Address,
        Predicate,
        Breakpoint,
        Watchpoint,
        Budget,
        Deliver,
        Fault,
        CallReturn,
        Reset
    };

    struct Page {
        Impl* impl;
        std::uint32_t base;
        std::vector<Peripheral*> blocks;
    };

    // Slow-path reasons checked before an instruction.
    enum Slow : std::uint32_t {
        kIrqCheck = 1,
        kMaskedPending = 2,
        kTrace = 4,
        kBreakpoints = 8,
        kAddress = 16,
        kPredicate = 32,
        kBudget = 64,
        kIdleRecord = 128,
    };

    Machine& self;
    MachineOptions options;
    uc_engine* uc = nullptr;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize, 0xFF);
    std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(kSramSize, 0);

    Scheduler sched;
    ClockTree clocks;
    Diagnostics diag;
    ExceptionState exc;
    Nvic* nvic = nullptr;
    Scb* scb = nullptr;
    SysTick* systick = nullptr;
    std::vector<std::unique_ptr<Peripheral>> blocks;
    std::vector<std::unique_ptr<Page>> pages;

    std::optional<ElfImage> image;
    std::map<std::string, ElfSymbol, std::less<>> symbols;
    std::vector<const ElfSymbol*> by_address;

    // Time: `next_time` is when the next instruction starts.
    Picoseconds period = period_ps(8'000'000);
    Picoseconds next_time = 0;
    std::uint64_t cycles = 0;
    std::uint64_t insns = 0;
    std::uint64_t idle_skipped = 0;

    // Current run.
    Picoseconds limit_time = kForever;
    Picoseconds next_event = kForever;
    Picoseconds check_time = kForever;
    std::uint64_t budget_end = std::numeric_limits<std::uint64_t>::max();
    std::optional<std::uint32_t> stop_address;
    const std::function<bool(Machine&)>* predicate = nullptr;
    std::optional<std::uint32_t> skip_first;  // PC the run resumed at: its breakpoint/address does not stop it
    bool call_active = false;
    std::uint32_t slow = kIrqCheck;
    Why why = Why::None;
    bool stopping = false;
    bool declined_valid = false;
    std::uint32_t declined_pc = 0;
    std::uint32_t cur_pc = 0;
    std::uint32_t prev_pc = 0;
    std::optional<PendingFault> fault;
    std::uint32_t watch_hit = 0;
    std::uint32_t unmapped_addr = 0;
    bool reset_requested = false;

    bool locked = false;
    std::string lockup_message;
    std::uint32_t lockup_pc = 0;

    // Debugger.
    std::vector<std::uint32_t> breakpoints;
    struct Watch {
        std::uint32_t addr, len;
    };
    std::vector<Watch> watchpoints;
    uc_hook ram_write_hook = 0;
    bool ram_hook_installed = false;

    // Logs and hooks.
    bool log_writes = false;
    std::vector<BusWrite> writes;
    std::vector<ExceptionEntryRecord> exc_log;
    std::array<std::uint64_t, ExceptionState::kCount> exc_counts{};
    TraceHook trace;
    std::vector<TimeHook> time_hooks;
    MonitorHandler monitor_handler;

    // Idle fast path.
    bool fast_idle = true;
    bool cand_valid = false;
    std::uint32_t cand = 0;
    std::uint64_t cand_last = 0;
    std::uint64_t arrivals = 0;
    std::uint64_t next_try = kIdleFirstTry;
    std::uint64_t backoff = kIdleFirstTry;
    int idle_state = 0;
    std::array<std::uint32_t, kIdleRegs.size()> idle_regs{};
    bool mmio_dirty = false;
    std::uint64_t events_run = 0;
    std::uint64_t idle_events_mark = 0;
    std::vector<std::uint32_t> idle_pcs;  // addresses of the iteration being checked
    bool idle_ram_mode = false;           // the loop stores: compare RAM too
    std::uint32_t idle_ram_loop = 0;      // the last loop that needed it (loops come back after each interrupt)
    std::vector<std::uint8_t> idle_ram;

    explicit Impl(Machine& m, MachineOptions o) : self(m), options(o), fast_idle(o.fast_idle) {}
    ~Impl() {
        if (uc) uc_close(uc);
    }

    // --- registers ----------------------------------------------------------------------------
    std::uint32_t rd(int r) const {
        std::uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void wr(int r, std::uint32_t v) { uc_reg_write(uc, r, &v); }

    // The core's handler-mode flags follow IPSR only after an APSR write (see the regression tests).
    void write_xpsr(std::uint32_t xpsr) {
        wr(UC_ARM_REG_XPSR, xpsr);
        wr(UC_ARM_REG_APSR_NZCV, xpsr);
    }

    // --- memory (host view, no side effects) ------------------------------------------------------
    std::uint8_t* host(std::uint32_t addr, std::uint32_t len) {
        auto in = [&](std::uint32_t base, std::uint32_t size) {
            return addr >= base && len <= size && addr - base <= size - len;
        };
        if (in(kFlashBase, kFlashSize)) return flash.data() + (addr - kFlashBase);
        if (in(kFlashAlias, kFlashSize)) return flash.data() + (addr - kFlashAlias);
        if (in(kSramBase, kSramSize)) return sram.data() + (addr - kSramBase);
        return nullptr;
    }
    std::optional<std::uint32_t> host_u32(std::uint32_t addr) {
        const std::uint8_t* p = host(addr, 4);
        if (!p) return std::nullopt;
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    bool write_stack_word(std::uint32_t addr, std::uint32_t v) {
        if (addr < kSramBase || addr - kSramBase > kSramSize - 4) return false;  // frames live in SRAM only
        std::memcpy(sram.data() + (addr - kSramBase), &v, 4);
        return true;
    }
    std::uint16_t halfword_at(std::uint32_t addr) {
        const std::uint8_t* p = host(addr, 2);
        return p ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : 0;
    }
    unsigned insn_size(std::uint32_t addr) {
        const std::uint16_t hw = halfword_at(addr);
        return (hw >> 11) >= 0x1D ? 4 : 2;
    }

    Peripheral* block_at(std::uint32_t addr) {
        for (auto& b : blocks)
            if (addr >= b->base() && addr - b->base() < b->size()) return b.get();
        return nullptr;
    }

    // --- set-up ---------------------------------------------------------------------------------
    void open() {
        if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc) != UC_ERR_OK)
            throw std::runtime_error("cannot open the CPU engine");
        // Thumb mode alone with the M3 model: the M-class mode flag would build a v8-M core.
        if (uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3) != UC_ERR_OK)
            throw std::runtime_error("cannot select the Cortex-M3 CPU model");
        check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "map flash");
        check(uc_mem_map_ptr(uc, kFlashAlias, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
              "map flash alias");
        check(uc_mem_map_ptr(uc, kSramBase, kSramSize, UC_PROT_ALL, sram.data()), "map SRAM");
        uc_hook h;
        check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::code_cb), this, 1, 0), "add code hook");
        check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::intr_cb), this, 1, 0), "add intr hook");
        check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Impl::invalid_cb), this, 1, 0),
              "add memory hook");
        exc.on_change = [this] { slow |= kIrqCheck; };
        clocks.subscribe([this](const Clocks&, const Clocks& after) {
            if (after.hclk != 0) period = period_ps(after.hclk);
        });
        const PeripheralContext ctx = context();
        auto st = std::make_unique<SysTick>(ctx, exc);
        auto nv = std::make_unique<Nvic>(ctx, exc);
        auto sc = std::make_unique<Scb>(ctx, exc);
        systick = st.get();
        nvic = nv.get();
        scb = sc.get();
        scb->on_system_reset = [this] { request_stop(Why::Reset); };
        attach(std::move(st));
        attach(std::move(nv));
        attach(std::move(sc));
    }
    static void check(uc_err e, const char* what) {
        if (e != UC_ERR_OK) throw std::runtime_error(std::string("CPU engine: cannot ") + what + ": " + uc_strerror(e));
    }

    PeripheralContext context() { return PeripheralContext{sched, clocks, *nvic_or_placeholder(), diag}; }
    InterruptController* nvic_or_placeholder() {
        // The NVIC is created with the context; until then the context's interrupt input is never used.
        return nvic ? static_cast<InterruptController*>(nvic) : &placeholder_irq;
    }
    struct NullIrq final : InterruptController {
        void set_irq_level(unsigned, bool) override {}
        void pulse_irq(unsigned) override {}
    } placeholder_irq;

    Peripheral& attach(std::unique_ptr<Peripheral> b) {
        if (!b) throw std::invalid_argument("attach: no block given");
        const std::uint64_t lo = b->base(), hi = std::uint64_t{b->base()} + b->size();
        auto overlaps = [&](std::uint64_t base, std::uint64_t size) { return lo < base + size && base < hi; };
        if (b->size() == 0 || hi > 0x1'0000'0000ull)
            throw std::invalid_argument("attach: block " + std::string(b->name()) + " has an empty or wrapping range");
        if (overlaps(kFlashBase, kFlashSize) || overlaps(kFlashAlias, kFlashSize) || overlaps(kSramBase, kSramSize))
            throw std::invalid_argument("attach: block " + std::string(b->name()) + " overlaps flash or SRAM");
        for (auto& o : blocks)
            if (overlaps(o->base(), o->size()) || o->name() == b->name())
                throw std::invalid_argument("attach: block " + std::string(b->name()) + " overlaps block " +
                                            std::string(o->name()) + " or has its name");
        for (std::uint64_t p = lo & ~std::uint64_t{kPageSize - 1}; p < hi; p += kPageSize) {
            Page* page = nullptr;
            for (auto& pg : pages)
                if (pg->base == p) page = pg.get();
            if (!page) {
                pages.push_back(std::make_unique<Page>(Page{this, static_cast<std::uint32_t>(p), {}}));
                page = pages.back().get();
                check(uc_mmio_map(uc, p, kPageSize, &Impl::mmio_read_cb, page, &Impl::mmio_write_cb, page),
                      "map a peripheral page");
            }
            page->blocks.push_back(b.get());
        }
        blocks.push_back(std::move(b));
        return *blocks.back();
    }

    // --- reset ------------------------------------------------------------------------------------
    // Writes the image's segments into flash (erased first) or SRAM (`flash_too` false: SRAM only).
    // Flash keeps its contents over a reset, so what a debugger loaded survives; SRAM starts from
    // zeros and the image's SRAM segments at every power-on reset, so runs repeat exactly.
    void load_memory(bool flash_too) {
        if (flash_too) std::fill(flash.begin(), flash.end(), 0xFF);
        std::fill(sram.begin(), sram.end(), 0);
        if (image)
            for (const auto& s : image->segments) {
                const bool in_flash = s.address >= kFlashBase && s.address - kFlashBase < kFlashSize;
                if (in_flash && !flash_too) continue;
                if (std::uint8_t* p = host(s.address, static_cast<std::uint32_t>(s.data.size() + s.zero_fill))) {
                    std::copy(s.data.begin(), s.data.end(), p);
                    std::fill_n(p + s.data.size(), s.zero_fill, 0);
                }
            }
        uc_ctl_remove_cache(uc, kFlashAlias, kFlashAlias + kFlashSize);
        uc_ctl_remove_cache(uc, kFlashBase, kFlashBase + kFlashSize);
        uc_ctl_remove_cache(uc, kSramBase, kSramBase + kSramSize);
    }

    void power_on_reset() {
        sched = Scheduler{};
        next_time = 0;
        cycles = insns = idle_skipped = 0;
        writes.clear();
        exc_log.clear();
        exc_counts.fill(0);
        diag.clear();
        clocks.set(Clocks{});
        period = period_ps(clocks.get().hclk);
        load_memory(false);
        core_reset();
    }

    // Core and blocks back to their reset state, time going on (power-on reset also zeroes time).
    void core_reset() {
        locked = false;
        lockup_message.clear();
        fault.reset();
        // Events of the blocks' old state go; the blocks post new ones from their reset.
        Scheduler fresh;
        fresh.set_now(next_time);
        sched = std::move(fresh);
        exc.reset();
        for (auto& b : blocks) b->reset();
        refresh_events();
        for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) wr(r, 0);
        wr(UC_ARM_REG_LR, 0xFFFF'FFFF);
        wr(UC_ARM_REG_CONTROL, 0);
        wr(UC_ARM_REG_PRIMASK, 0);
        wr(UC_ARM_REG_FAULTMASK, 0);
        wr(UC_ARM_REG_BASEPRI, 0);
        write_xpsr(0x0100'0000);
        const std::uint32_t vtor = scb->vtor();
        const std::uint32_t sp = host_u32(vtor).value_or(0);
        const std::uint32_t pc = host_u32(vtor + 4).value_or(0);
        wr(UC_ARM_REG_MSP, sp & ~3u);
        wr(UC_ARM_REG_SP, sp & ~3u);
        wr(UC_ARM_REG_PC, pc | 1u);
        prev_pc = cur_pc = pc & ~1u;
        cand_valid = false;
        idle_state = 0;
        slow |= kIrqCheck;
    }

    // --- exceptions -------------------------------------------------------------------------------
    bool primask() const { return rd(UC_ARM_REG_PRIMASK) & 1u; }
    bool faultmask() const { return rd(UC_ARM_REG_FAULTMASK) & 1u; }
    std::uint8_t basepri() const { return static_cast<std::uint8_t>(rd(UC_ARM_REG_BASEPRI)); }
    int execution_priority() const { return exc.execution_priority(primask(), faultmask(), basepri()); }

    void enter_lockup(std::uint32_t pc, const std::string& what) {
        locked = true;
        lockup_pc = pc;
        lockup_message = what + " at " + hex32(pc) + " while the core ran at priority " +
                         std::to_string(execution_priority()) + " (HardFault, NMI or FAULTMASK): lockup";
        diag.report({Diagnostic::Kind::FirmwareError, next_time, "CPU", lockup_message});
    }

    // ExceptionEntry: PushStack, then ExceptionTaken. False if the core locked up instead.
    bool exception_entry(unsigned n, std::uint32_t return_address) {
        const bool handler = exc.current() != 0;
        const std::uint32_t control = rd(UC_ARM_REG_CONTROL);
        const bool on_psp = !handler && (control & 2u);
        // PushStack.
        const std::uint32_t sp = on_psp ? rd(UC_ARM_REG_PSP) : rd(UC_ARM_REG_SP);
        const bool forcealign = scb->stkalign();
        const std::uint32_t frameptralign = forcealign ? (sp >> 2) & 1u : 0u;
        const std::uint32_t frame = (sp - 0x20) & (forcealign ? ~4u : ~0u);
        const std::uint32_t xpsr = rd(UC_ARM_REG_XPSR);
        const std::array<std::uint32_t, 8> words = {
            rd(UC_ARM_REG_R0),  rd(UC_ARM_REG_R1), rd(UC_ARM_REG_R2),    rd(UC_ARM_REG_R3),
            rd(UC_ARM_REG_R12), rd(UC_ARM_REG_LR), return_address & ~1u, (xpsr & ~(1u << 9)) | (frameptralign << 9)};
        bool stacked = true;
        for (unsigned i = 0; i < 8; ++i) stacked = write_stack_word(frame + 4 * i, words[i]) && stacked;
        if (!stacked) {
            if (n == exc::kHardFault || execution_priority() < 0) {
                enter_lockup(return_address, "stacking error (SP " + hex32(sp) + " outside SRAM) on exception entry");
                return false;
            }
            // A derived fault: HardFault is taken without stacking again.
            scb->record_fault(Scb::kStkerr);
            scb->record_hardfault(Scb::kForced);
            n = exc::kHardFault;
        }
        if (on_psp) {
            wr(UC_ARM_REG_PSP, frame);
            wr(UC_ARM_REG_CONTROL, control & ~2u);
        } else {
            wr(UC_ARM_REG_SP, frame);
        }
        wr(UC_ARM_REG_LR, handler ? 0xFFFF'FFF1u : (on_psp ? 0xFFFF'FFFDu : 0xFFFF'FFF9u));
        // ExceptionTaken.
        const auto vector = host_u32(scb->vtor() + 4 * n);
        if (!vector) {
            if (n == exc::kHardFault) {
                enter_lockup(return_address, "vector table read at " + hex32(scb->vtor() + 4 * n) + " failed");
                return false;
            }
            scb->record_hardfault(Scb::kVecttbl);
            return exception_entry(exc::kHardFault, return_address);
        }
        exc.set_pending(n, false);
        exc.set_active(n, true);
        exc.set_current(n);
        write_xpsr((xpsr & 0xF800'0000u) | (1u << 24) | n);
        wr(UC_ARM_REG_PC, *vector | 1u);
        if (exc_log.size() < kExceptionLogMax) exc_log.push_back({n, next_time, cycles});
        ++exc_counts[n];
        next_time += kEntryCycles * period;
        cycles += kEntryCycles;
        sched.set_now(next_time);
        cand_valid = false;
        cur_pc = *vector & ~1u;
        prev_pc = 0;  // entering a handler is not a backward jump
        if (!(*vector & 1u)) {
            // A handler address without the Thumb bit faults on its first instruction.
            fault = PendingFault{exc::kUsageFault,
                                 Scb::kInvstate,
                                 0,
                                 {},
                                 {},
                                 *vector & ~1u,
                                 "vector " + std::to_string(n) + " without the Thumb bit"};
        }
        return true;
    }

    // Takes a fault as the core escalates it. False on lockup.
    bool take_fault(const PendingFault& f) {
        const int prio = execution_priority();
        if (prio < 0) {
            scb->record_fault(f.cfsr, f.mmfar, f.bfar);
            enter_lockup(f.return_address, f.what);
            return false;
        }
        scb->record_fault(f.cfsr, f.mmfar, f.bfar);
        if (f.exception != exc::kHardFault && exc.enabled(f.exception) &&
            exc.group_priority(exc.priority(f.exception)) < prio)
            return exception_entry(f.exception, f.return_address);
        scb->record_hardfault(f.exception == exc::kHardFault ? f.hfsr : (f.hfsr | Scb::kForced));
        return exception_entry(exc::kHardFault, f.return_address);
    }

    // Synchronous exception request of an instruction (SVC): taken now, or escalated to HardFault.
    bool take_synchronous(unsigned n, std::uint32_t return_address) {
        const int prio = execution_priority();
        if (exc.group_priority(exc.priority(n)) < prio) return exception_entry(n, return_address);
        if (prio < 0) {
            enter_lockup(return_address, "SVC at a priority that cannot take it");
            return false;
        }
        scb->record_hardfault(Scb::kForced);
        return exception_entry(exc::kHardFault, return_address);
    }

    // ExceptionReturn with the EXC_RETURN value branched to. An invalid return raises INVPC.
    void exception_return(std::uint32_t excret) {
        const unsigned n = exc.current();
        auto invalid = [&](const std::string& why_text) {
            fault = PendingFault{exc::kUsageFault,
                                 Scb::kInvpc,
                                 0,
                                 {},
                                 {},
                                 excret,
                                 "invalid exception return " + hex32(excret) + ": " + why_text};
            // Leave the core at a harmless address; the fault is taken before anything runs.
            wr(UC_ARM_REG_PC, cur_pc | 1u);
            request_stop(Why::Fault);
        };
        if ((excret & 0x0FFF'FFF0u) != 0x0FFF'FFF0u) return invalid("not an EXC_RETURN value");
        if (n == 0 || !exc.active(n)) return invalid("the exception in IPSR is not active");
        const unsigned nested = exc.active_count();
        const unsigned kind = excret & 0xFu;
        bool to_thread = false, use_psp = false;
        switch (kind) {
            case 0x1:
                if (nested == 1) return invalid("return to handler mode with no other active exception");
                break;
            case 0x9:
                to_thread = true;
                break;
            case 0xD:
                to_thread = use_psp = true;
                break;
            default:
                return invalid("bits 3:0 select no return mode");
        }
        if (to_thread && nested != 1) return invalid("return to thread mode with other exceptions active");
        const std::uint32_t frame = use_psp ? rd(UC_ARM_REG_PSP) : rd(UC_ARM_REG_MSP);
        std::array<std::uint32_t, 8> w{};
        for (unsigned i = 0; i < 8; ++i) {
            const auto v = host_u32(frame + 4 * i);
            if (!v) {
                fault = PendingFault{exc::kBusFault,
                                     Scb::kUnstkerr,
                                     0,
                                     {},
                                     {},
                                     excret,
                                     "unstacking error: frame at " + hex32(frame) + " outside memory"};
                wr(UC_ARM_REG_PC, cur_pc | 1u);
                request_stop(Why::Fault);
                return;
            }
            w[i] = *v;
        }
        const std::uint32_t xpsr = w[7];
        const unsigned ipsr = xpsr & 0x1FFu;
        if (to_thread != (ipsr == 0)) return invalid("the stacked IPSR does not match the return mode");
        exc.set_active(n, false);
        exc.set_current(ipsr);
        wr(UC_ARM_REG_R0, w[0]);
        wr(UC_ARM_REG_R1, w[1]);
        wr(UC_ARM_REG_R2, w[2]);
        wr(UC_ARM_REG_R3, w[3]);
        wr(UC_ARM_REG_R12, w[4]);
        wr(UC_ARM_REG_LR, w[5]);
        const std::uint32_t align = ((xpsr >> 9) & 1u) && scb->stkalign() ? 4u : 0u;
        const std::uint32_t sp = (frame + 0x20) | align;
        if (use_psp) {
            wr(UC_ARM_REG_PSP, sp);
        } else {
            wr(UC_ARM_REG_MSP, sp);
        }
        write_xpsr(xpsr & ~(1u << 9));
        if (use_psp) wr(UC_ARM_REG_CONTROL, rd(UC_ARM_REG_CONTROL) | 2u);
        wr(UC_ARM_REG_PC, w[6] | 1u);
        if (!((xpsr >> 24) & 1u)) {
            fault = PendingFault{
                exc::kUsageFault, Scb::kInvstate, 0, {}, {}, w[6] & ~1u, "return to a frame with the Thumb bit clear"};
            request_stop(Why::Fault);
        }
        cand_valid = false;
        prev_pc = 0;        // returning is not a backward jump
        slow |= kIrqCheck;  // a lower execution priority may let a pending exception in
    }

    // --- stopping ---------------------------------------------------------------------------------
    void request_stop(Why w) {
        if (why == Why::None || w == Why::Fault) why = w;
        if (!stopping) {
            stopping = true;
            uc_emu_stop(uc);
        }
    }

    void refresh_events() {
        next_event = sched.next_event_time().value_or(kForever);
        check_time = std::min(limit_time, next_event);
    }

    // --- hooks ------------------------------------------------------------------------------------
    static void code_cb(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
        static_cast<Impl*>(user)->on_code(static_cast<std::uint32_t>(address));
    }
    static void intr_cb(uc_engine*, std::uint32_t intno, void* user) { static_cast<Impl*>(user)->on_intr(intno); }
    static bool invalid_cb(uc_engine*, uc_mem_type, std::uint64_t address, int, std::int64_t, void* user) {
        static_cast<Impl*>(user)->unmapped_addr = static_cast<std::uint32_t>(address);
        return false;
    }
    static std::uint64_t mmio_read_cb(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
        auto* page = static_cast<Page*>(user);
        return page->impl->mmio_read(page->base + static_cast<std::uint32_t>(offset), size);
    }
    static void mmio_write_cb(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
        auto* page = static_cast<Page*>(user);
        page->impl->mmio_write(page->base + static_cast<std::uint32_t>(offset), size,
                               static_cast<std::uint32_t>(value));
    }
    static void ram_write_cb(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value, void* user) {
        static_cast<Impl*>(user)->on_ram_write(static_cast<std::uint32_t>(address), static_cast<unsigned>(size),
                                               static_cast<std::uint32_t>(value));
    }

    void decline(std::uint32_t addr) {
        declined_valid = true;
        declined_pc = addr;
        stopping = true;
        uc_emu_stop(uc);
    }

    void account(std::uint32_t addr) {
        cur_pc = addr;
        prev_pc = addr;
        next_time += period;
        ++cycles;
        ++insns;
    }

    void on_code(std::uint32_t addr) {
        if (stopping) {
            // Inside an IT block a stop request is dropped: the declined instruction ran after all.
            if (declined_valid) account(declined_pc);
            decline(addr);
            return;
        }
        if (fast_idle && addr <= prev_pc) idle_arrival(addr);
        sched.set_now(next_time);
        if ((slow || next_time >= check_time) && slow_path(addr)) {
            decline(addr);
            return;
        }
        account(addr);
    }

    // True if the run must stop before the instruction at `addr`.
    bool slow_path(std::uint32_t addr) {
        if (next_time >= next_event) {
            const std::size_t before = sched.pending();
            sched.run_due();
            events_run += 1 + before;  // any change of the count tells the idle path an event ran
            refresh_events();
        }
        if (slow & kMaskedPending) {
            const std::uint16_t hw = halfword_at(prev_pc);
            if ((hw & 0xFFE8u) == 0xB660u || (hw & 0xFFF0u) == 0xF380u) slow |= kIrqCheck;  // CPS, MSR
        }
        if (slow & kIrqCheck) {
            slow &= ~(kIrqCheck | kMaskedPending);
            if (fault || (exc.any_pending() && exc.deliverable(primask(), faultmask(), basepri()))) {
                why = Why::Deliver;
                return true;
            }
            if (exc.any_pending() && exc.deliverable(false, false, 0)) slow |= kMaskedPending;
        }
        if (next_time >= limit_time) {
            why = Why::Time;
            return true;
        }
        const bool resumed = skip_first && *skip_first == addr;
        skip_first.reset();
        if ((slow & kBudget) && insns >= budget_end) {
            why = Why::Budget;
            return true;
        }
        if ((slow & kAddress) && stop_address && *stop_address == addr && !resumed) {
            why = Why::Address;
            return true;
        }
        if ((slow & kBreakpoints) && !resumed &&
            std::find(breakpoints.begin(), breakpoints.end(), addr) != breakpoints.end()) {
            why = Why::Breakpoint;
            return true;
        }
        if ((slow & kPredicate) && predicate && (*predicate)(self)) {
            why = Why::Predicate;
            return true;
        }
        if ((slow & kIdleRecord) && idle_pcs.size() <= kIdleMaxIteration) idle_pcs.push_back(addr);
        if (slow & kTrace) emit_trace(addr, next_time);
        return false;
    }

    void emit_trace(std::uint32_t addr, Picoseconds t) {
        const unsigned size = insn_size(addr);
        const std::uint8_t* p = host(addr, size);
        if (p)
            trace(addr, std::span<const std::uint8_t>(p, size), t);
        else
            trace(addr, {}, t);
    }

    // --- idle fast path ---------------------------------------------------------------------------
    void read_idle_regs(std::array<std::uint32_t, kIdleRegs.size()>& out) {
        void* ptrs[kIdleRegs.size()];
        for (std::size_t i = 0; i < kIdleRegs.size(); ++i) ptrs[i] = &out[i];
        uc_reg_read_batch(uc, const_cast<int*>(kIdleRegs.data()), ptrs, static_cast<int>(kIdleRegs.size()));
    }

    // Whether any of the instructions may write memory. An iteration without stores leaves RAM as it
    // found it without comparing 20 KB each time.
    bool stores(const std::vector<std::uint32_t>& pcs) {
        for (std::uint32_t pc : pcs) {
            const std::uint16_t hw = halfword_at(pc);
            if ((hw >> 11) >= 0x1D) {
                if ((hw & 0xFE10u) == 0xE800u) return true;  // STM, STMDB, STRD, STREX
                if ((hw & 0xFF10u) == 0xF800u) return true;  // STR, STRB, STRH (wide)
                continue;
            }
            if (hw >= 0x5000u && hw < 0x5600u) return true;  // STR, STRH, STRB (register)
            if ((hw & 0xF800u) == 0x6000u || (hw & 0xF800u) == 0x7000u || (hw & 0xF800u) == 0x8000u ||
                (hw & 0xF800u) == 0x9000u || (hw & 0xF800u) == 0xC000u)
                return true;                             // STR, STRB, STRH immediate; STR SP-relative; STM
            if ((hw & 0xFE00u) == 0xB400u) return true;  // PUSH
        }
        return false;
    }

    void idle_fail() {
        idle_state = 0;
        slow &= ~kIdleRecord;
        next_try = arrivals + backoff;
        backoff = std::min(backoff * 2, kIdleMaxBackoff);
    }

    // Called on arriving at `addr` by a backward jump, before it executes.
    void idle_arrival(std::uint32_t addr) {
        if (!cand_valid || addr != cand) {
            if (!cand_valid || insns - cand_last > kIdleMaxIteration) {
                cand_valid = true;
                cand = addr;
                cand_last = insns;
                arrivals = 0;
                idle_state = 0;
                idle_ram_mode = addr == idle_ram_loop;
                slow &= ~kIdleRecord;
                next_try = kIdleFirstTry;
                backoff = kIdleFirstTry;
            }
            return;
        }
        const std::uint64_t len = insns - cand_last;
        cand_last = insns;
        ++arrivals;
        if (len == 0 || len > kIdleMaxIteration) {
            idle_state = 0;
            slow &= ~kIdleRecord;
            return;
        }
        if (idle_state == 0) {
            if (arrivals < next_try) return;
            read_idle_regs(idle_regs);
            if (idle_ram_mode) idle_ram = sram;
            mmio_dirty = false;
            idle_events_mark = events_run;
            idle_pcs.clear();
            idle_state = 1;
            slow |= kIdleRecord;
            return;
        }
        slow &= ~kIdleRecord;
        // One iteration since the snapshot: did it leave every input of the loop as it found it?
        std::array<std::uint32_t, kIdleRegs.size()> now_regs;
        read_idle_regs(now_regs);
        if (now_regs != idle_regs || mmio_dirty || events_run != idle_events_mark || fault || idle_pcs.size() != len ||
            (slow & (kIrqCheck | kMaskedPending))) {
            idle_fail();
            return;
        }
        // A loop that stores is idle only if RAM is as it was (a push and pop of the same words):
        // look again, this time comparing RAM.
        if (stores(idle_pcs)) {
            if (!idle_ram_mode) {
                idle_ram_mode = true;
                idle_ram_loop = cand;
                idle_state = 0;
                next_try = arrivals + 1;
                return;
            }
            if (idle_ram != sram) {
                idle_fail();
                return;
            }
        }
        idle_skip(len);
        // Look again soon: after the next event the loop may be idle again.
        idle_state = 0;
        next_try = arrivals + 1;
        backoff = kIdleFirstTry;
    }

    // Jumps over whole iterations of `len` instructions that all start before the next event, the
    // run's time limit and its instruction budget. The state after them equals the state now.
    void idle_skip(std::uint64_t len) {
        const Picoseconds span = len * period;
        const Picoseconds bound = std::min(limit_time, next_event);
        if (bound == kForever && !(slow & kBudget)) return;  // nothing to wake the core: run it plainly
        if (next_time >= bound || span == 0) return;
        std::uint64_t k = (bound - next_time) / span;
        if (slow & kBudget) k = std::min(k, budget_end > insns ? (budget_end - insns) / len : 0);
        if (k == 0) return;
        if (slow & kTrace) {
            Picoseconds t = next_time;
            for (std::uint64_t i = 0; i < k; ++i)
                for (std::uint32_t pc : idle_pcs) {
                    emit_trace(pc, t);
                    t += period;
                }
        }
        next_time += k * span;
        cycles += k * len;
        insns += k * len;
        idle_skipped += k * len;
        cand_last = insns;
    }

    // --- bus --------------------------------------------------------------------------------------
    void bus_fault(std::uint32_t addr, const char* what) {
        fault = PendingFault{exc::kBusFault,
                             Scb::kPreciserr,
                             0,
                             {},
                             addr,
                             cur_pc,
                             std::string(what) + " " + hex32(addr) + ", where no block answers that access"};
        request_stop(Why::Fault);
    }

    std::uint32_t mmio_read(std::uint32_t addr, unsigned size) {
        Peripheral* b = block_at(addr);
        if (!b || !b->accepts(size) || addr % size != 0) {
            bus_fault(addr, "read of");
            return 0;
        }
        const std::uint32_t off = addr - b->base();
        if (!b->read_is_stable(off)) mmio_dirty = true;
        const std::uint32_t v = b->read(off, size);
        refresh_events();
        return v;
    }

    void mmio_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
        Peripheral* b = block_at(addr);
        if (!b || !b->accepts(size) || addr % size != 0) {
            bus_fault(addr, "write to");
            return;
        }
        mmio_dirty = true;
        if (size < 4) value &= (1u << (8 * size)) - 1u;
        if (log_writes) writes.push_back({sched.now(), addr, static_cast<std::uint8_t>(size), value});
        check_watch(addr, size);
        b->write(addr - b->base(), value, size);
        refresh_events();
    }

    void on_ram_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
        if (log_writes && options.log_ram_writes) {
            if (size < 4) value &= (1u << (8 * size)) - 1u;
            writes.push_back({next_time - period, addr, static_cast<std::uint8_t>(size), value});
        }
        check_watch(addr, size);
    }

    void check_watch(std::uint32_t addr, unsigned size) {
        for (const auto& w : watchpoints)
            if (addr < w.addr + w.len && w.addr < addr + size) {
                watch_hit = addr;
                request_stop(Why::Watchpoint);
                return;
            }
    }

    void update_ram_hook() {
        const bool want = !watchpoints.empty() || (log_writes && options.log_ram_writes);
        if (want == ram_hook_installed) return;
        if (want) {
            check(uc_hook_add(uc, &ram_write_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Impl::ram_write_cb),
                              this, kSramBase, kSramBase + kSramSize - 1),
                  "add RAM write hook");
        } else {
            uc_hook_del(uc, ram_write_hook);
        }
        ram_hook_installed = want;
    }

    void on_intr(std::uint32_t intno) {
        const std::uint32_t pc = rd(UC_ARM_REG_PC);
        switch (intno) {
            case 8:  // branch to EXC_RETURN in handler mode
                exception_return(pc | 1u);
                return;
            case 2:  // SVC; PC is past the instruction
                svc_return = pc;
                request_stop(Why::Fault);
                svc_pending = true;
                return;
            case 7:  // BKPT with no debugger halting the core
                fault = PendingFault{exc::kHardFault, 0, Scb::kDebugevt, {}, {}, pc, "BKPT instruction"};
                request_stop(Why::Fault);
                return;
            case 3:  // prefetch abort: fetch from an execute-never region
                if (call_active && pc == kCallReturn) {
                    request_stop(Why::CallReturn);
                    return;
                }
                fault = PendingFault{exc::kMemManage,
                                     Scb::kIaccviol,
                                     0,
                                     {},
                                     {},
                                     pc,
                                     "instruction fetch from the execute-never address " + hex32(pc)};
                request_stop(Why::Fault);
                return;
            case 1:
                fault = PendingFault{exc::kUsageFault, Scb::kUndefinstr, 0, {}, {}, pc, "undefined instruction"};
                request_stop(Why::Fault);
                return;
            default:
                fault = PendingFault{exc::kUsageFault,
                                     Scb::kUndefinstr,
                                     0,
                                     {},
                                     {},
                                     pc,
                                     "CPU exception " + std::to_string(intno) + " the core does not model"};
                request_stop(Why::Fault);
                return;
        }
    }
    bool svc_pending = false;
    std::uint32_t svc_return = 0;

    // Turns an error of uc_emu_start into the fault the core would raise.
    void fault_from_error(uc_err err, std::uint32_t pc) {
        const std::uint32_t a = unmapped_addr;
        switch (err) {
            case UC_ERR_READ_UNMAPPED:
            case UC_ERR_READ_PROT:
                fault = PendingFault{
                    exc::kBusFault, Scb::kPreciserr, 0, {}, a, cur_pc, "read of unmapped address " + hex32(a)};
                break;
            case UC_ERR_WRITE_UNMAPPED:
            case UC_ERR_WRITE_PROT:
                fault = PendingFault{
                    exc::kBusFault,
                    Scb::kPreciserr,
                    0,
                    {},
                    a,
                    cur_pc,
                    (err == UC_ERR_WRITE_PROT ? "write to flash at " : "write to unmapped address ") + hex32(a)};
                break;
            case UC_ERR_FETCH_UNMAPPED:
            case UC_ERR_FETCH_PROT:
                if (execute_never(pc))
                    fault = PendingFault{exc::kMemManage,
                                         Scb::kIaccviol,
                                         0,
                                         {},
                                         {},
                                         pc,
                                         "instruction fetch from the execute-never address " + hex32(pc)};
                else
                    fault = PendingFault{exc::kBusFault,
                                         Scb::kIbuserr,
                                         0,
                                         {},
                                         {},
                                         pc,
                                         "instruction fetch from unmapped address " + hex32(pc)};
                break;
            case UC_ERR_READ_UNALIGNED:
            case UC_ERR_WRITE_UNALIGNED:
            case UC_ERR_FETCH_UNALIGNED:
                fault = PendingFault{exc::kUsageFault, Scb::kUnaligned, 0, {}, {}, cur_pc, "unaligned access"};
                break;
            default:
                fault = PendingFault{exc::kUsageFault,
                                     Scb::kUndefinstr,
                                     0,
                                     {},
                                     {},
                                     pc,
                                     "undefined instruction " + hex32(halfword_at(pc)) + " at " + hex32(pc)};
                break;
        }
    }

    // --- the run loop -----------------------------------------------------------------------------
    struct Limits {
        Picoseconds duration = kForever;
        std::optional<std::uint32_t> address;
        const std::function<bool(Machine&)>* predicate = nullptr;
        std::optional<std::pair<unsigned, std::uint64_t>> exceptions;  // number, count to reach
        std::optional<std::uint64_t> instructions;
    };

    RunResult result(RunStop r, std::string message = {}, std::uint32_t address = 0) {
        const std::uint32_t pc = locked ? lockup_pc : rd(UC_ARM_REG_PC) & ~1u;
        return RunResult{r, next_time, pc, address, std::move(message)};
    }

    void notify_time() {
        for (auto& h : time_hooks) h(next_time);
    }

    // Sleeps (WFI) until an exception would wake the core or the run's time limit.
    bool sleep() {
        for (;;) {
            if (exc.deliverable(false, faultmask(), basepri())) return true;
            const Picoseconds wake = std::min(limit_time, next_event);
            if (wake == kForever) return false;
            if (wake > next_time) {
                const std::uint64_t k = (wake - next_time + period - 1) / period;
                next_time += k * period;
                cycles += k;
            }
            sched.set_now(next_time);
            if (next_time >= limit_time) return true;
            sched.run_due();
            ++events_run;
            refresh_events();
        }
    }

    RunResult run(const Limits& lim) {
        if (!image) return RunResult{RunStop::NoImage, next_time, 0, 0, "no image loaded; load an ELF file first"};
        if (locked) return result(RunStop::Lockup, lockup_message, lockup_pc);
        limit_time = add_sat(next_time, lim.duration);
        stop_address = lim.address;
        predicate = lim.predicate;
        budget_end = lim.instructions ? insns + *lim.instructions : std::numeric_limits<std::uint64_t>::max();
        slow &= kIrqCheck | kMaskedPending;
        slow |= kIrqCheck;
        if (trace) slow |= kTrace;
        if (!breakpoints.empty()) slow |= kBreakpoints;
        if (stop_address) slow |= kAddress;
        if (predicate) slow |= kPredicate;
        if (lim.instructions) slow |= kBudget;
        skip_first = rd(UC_ARM_REG_PC) & ~1u;
        const std::uint64_t exc_target =
            lim.exceptions ? exc_counts[lim.exceptions->first] + lim.exceptions->second : 0;
        sched.set_now(next_time);

        for (;;) {
            // Between slices: faults, SVC, pending exceptions.
            if (svc_pending) {
                svc_pending = false;
                if (!take_synchronous(exc::kSvCall, svc_return))
                    return result(RunStop::Lockup, lockup_message, lockup_pc);
            }
            if (fault) {
                const PendingFault f = *fault;
                fault.reset();
                if (!take_fault(f)) return result(RunStop::Lockup, lockup_message, lockup_pc);
            }
            while (exc.any_pending()) {
                const auto n = exc.deliverable(primask(), faultmask(), basepri());
                if (!n) break;
                if (!exception_entry(*n, rd(UC_ARM_REG_PC) & ~1u))
                    return result(RunStop::Lockup, lockup_message, lockup_pc);
                if (fault) break;
            }
            if (fault) continue;
            if (lim.exceptions && exc_counts[lim.exceptions->first] >= exc_target) {
                notify_time();
                return result(RunStop::ExceptionCount);
            }
            slow |= kIrqCheck;
            refresh_events();
            stopping = false;
            declined_valid = false;
            why = Why::None;
            unmapped_addr = 0;
            const std::uint32_t start = rd(UC_ARM_REG_PC) & ~1u;
            prev_pc = 0;  // resuming is not a backward jump
            const uc_err err = uc_emu_start(uc, start | 1u, kNoUntil, 0, 0);
            const std::uint32_t pc = rd(UC_ARM_REG_PC) & ~1u;
            if (declined_valid && pc != declined_pc && err == UC_ERR_OK) account(declined_pc);
            sched.set_now(next_time);
            notify_time();
            if (err != UC_ERR_OK && !fault) {
                if (err == UC_ERR_FETCH_UNMAPPED && call_active && pc == kCallReturn)
                    return result(RunStop::AddressReached);
                // WFE ends emulation as an invalid instruction with PC past it (an undefined
                // instruction leaves PC on itself). No event register is modelled: it sleeps like WFI.
                const std::uint16_t hw = halfword_at(cur_pc);
                const bool wfe = err == UC_ERR_INSN_INVALID && cur_pc != pc &&
                                 (hw == 0xBF20u || (hw == 0xF3AFu && halfword_at(cur_pc + 2) == 0x8002u));
                if (wfe) {
                    if (!sleep()) return result(RunStop::Error, "the core sleeps (WFE) with nothing to wake it");
                    continue;
                }
                fault_from_error(err, pc);
                continue;
            }
            switch (why) {
                case Why::Time:
                    return result(RunStop::TimeReached);
                case Why::Address:
                    return result(RunStop::AddressReached);
                case Why::Predicate:
                    return result(RunStop::Predicate);
                case Why::Breakpoint:
                    return result(RunStop::Breakpoint, {}, pc);
                case Why::Watchpoint:
                    return result(RunStop::Watchpoint, {}, watch_hit);
                case Why::Budget:
                    return result(RunStop::InstructionBudget);
                case Why::Reset:
                    core_reset();
                    continue;
                case Why::Deliver:
                case Why::Fault:
                    continue;
                case Why::CallReturn:
                    return result(RunStop::AddressReached);
                case Why::None:
                    break;
            }
            // Emulation ended by itself: WFI leaves PC past it.
            const bool wfi =
                halfword_at(pc - 2) == 0xBF30u || (halfword_at(pc - 4) == 0xF3AFu && halfword_at(pc - 2) == 0x8003u);
            if (wfi) {
                if (!sleep()) return result(RunStop::Error, "the core sleeps (WFI) with nothing to wake it");
                continue;
            }
            return result(RunStop::Error, "emulation stopped at " + hex32(pc) + " for no known reason");
        }
    }
};

// --- Machine --------------------------------------------------------------------------------------

Machine::Machine(MachineOptions options) : impl_(std::make_unique<Impl>(*this, options)) {
    impl_->open();
    impl_->power_on_reset();
}

Machine::~Machine() = default;

LoadResult Machine::load_elf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {false, "cannot open " + path + ": " + std::strerror(errno)};
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {false, "cannot read " + path};
    LoadResult r = load_elf_bytes(bytes);
    if (!r.ok) r.error = path + ": " + r.error;
    return r;
}

LoadResult Machine::load_elf_bytes(std::span<const std::uint8_t> bytes) {
    static constexpr MemoryRegion kRegions[] = {{kFlashBase, kFlashSize, "flash", true},
                                                {kSramBase, kSramSize, "SRAM", false}};
    ElfParseResult parsed = parse_elf(bytes, kRegions);
    if (!parsed.image) return {false, parsed.error};
    impl_->image = std::move(*parsed.image);
    impl_->symbols.clear();
    impl_->by_address.clear();
    for (const auto& s : impl_->image->symbols) impl_->symbols.emplace(s.name, s);
    for (const auto& [name, s] : impl_->symbols) impl_->by_address.push_back(&s);
    std::sort(impl_->by_address.begin(), impl_->by_address.end(),
              [](const ElfSymbol* a, const ElfSymbol* b) { return a->value < b->value; });
    impl_->load_memory(true);
    reset();
    return {true, {}};
}

bool Machine::has_image() const { return impl_->image.has_value(); }

void Machine::reset() { impl_->power_on_reset(); }

Peripheral& Machine::attach(std::unique_ptr<Peripheral> block) { return impl_->attach(std::move(block)); }
PeripheralContext Machine::context() { return impl_->context(); }
Scheduler& Machine::scheduler() { return impl_->sched; }
ClockTree& Machine::clocks() { return impl_->clocks; }
Diagnostics& Machine::diagnostics() { return impl_->diag; }
InterruptController& Machine::nvic() { return *impl_->nvic; }

Peripheral* Machine::find_block(std::string_view name) {
    for (auto& b : impl_->blocks)
        if (b->name() == name) return b.get();
    return nullptr;
}
const Peripheral* Machine::find_block(std::string_view name) const {
    for (auto& b : impl_->blocks)
        if (b->name() == name) return b.get();
    return nullptr;
}
std::vector<Peripheral*> Machine::blocks() {
    std::vector<Peripheral*> out;
    for (auto& b : impl_->blocks) out.push_back(b.get());
    return out;
}
std::optional<std::uint32_t> Machine::read_register(std::string_view block, std::string_view reg) const {
    const Peripheral* b = find_block(block);
    return b ? b->peek(reg) : std::nullopt;
}

RunResult Machine::run_for(Picoseconds duration) {
    Impl::Limits l;
    l.duration = duration;
    return impl_->run(l);
}
RunResult Machine::run_until_address(std::uint32_t address, Picoseconds limit) {
    Impl::Limits l;
    l.duration = limit;
    l.address = address & ~1u;
    return impl_->run(l);
}
RunResult Machine::run_until_symbol(std::string_view name, Picoseconds limit) {
    const auto a = symbol(name);
    if (!a) return RunResult{RunStop::Error, now(), 0, 0, "no symbol named " + std::string(name) + " in the image"};
    return run_until_address(*a, limit);
}
RunResult Machine::run_until(const std::function<bool(Machine&)>& predicate, Picoseconds limit) {
    Impl::Limits l;
    l.duration = limit;
    l.predicate = &predicate;
    return impl_->run(l);
}
RunResult Machine::run_until_exceptions(unsigned exception_number, std::uint64_t count, Picoseconds limit) {
    if (exception_number >= ExceptionState::kCount)
        return RunResult{RunStop::Error, now(), 0, 0, "no exception number " + std::to_string(exception_number)};
    Impl::Limits l;
    l.duration = limit;
    l.exceptions = std::make_pair(exception_number, count);
    return impl_->run(l);
}

Picoseconds Machine::now() const { return impl_->next_time; }
std::uint64_t Machine::cycles() const { return impl_->cycles; }
std::uint64_t Machine::instructions() const { return impl_->insns; }
bool Machine::locked_up() const { return impl_->locked; }
std::string_view Machine::cost_model() { return kCostModel; }
void Machine::set_fast_idle(bool on) { impl_->fast_idle = on; }
bool Machine::fast_idle() const { return impl_->fast_idle; }
std::uint64_t Machine::idle_skipped_instructions() const { return impl_->idle_skipped; }

std::uint32_t Machine::read_reg(Reg r) {
    if (r >= Reg::Count) return 0;
    return impl_->rd(uc_reg_of(r)) & (r == Reg::PC ? ~1u : ~0u);
}
void Machine::write_reg(Reg r, std::uint32_t value) {
    if (r >= Reg::Count) return;
    if (r == Reg::PC) value |= 1u;
    if (r == Reg::XPSR) {
        impl_->write_xpsr(value);
        return;
    }
    impl_->wr(uc_reg_of(r), value);
    impl_->slow |= Impl::kIrqCheck;
}
CoreMode Machine::mode() const { return impl_->exc.current() ? CoreMode::Handler : CoreMode::Thread; }
unsigned Machine::ipsr() const { return impl_->exc.current(); }

bool Machine::read_memory(std::uint32_t addr, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
        if (const std::uint8_t* p = impl_->host(a, 1)) {
            out[i] = *p;
            continue;
        }
        Peripheral* b = impl_->block_at(a);
        if (!b) return false;
        // Block registers from the side-effect-free snapshot.
        std::uint32_t word = 0;
        if (auto* rp = dynamic_cast<RegisterPeripheral*>(b)) {
            if (const RegisterSpec* s = rp->regs().find((a - b->base()) & ~3u)) word = b->peek(s->name).value_or(0);
        }
        out[i] = static_cast<std::uint8_t>(word >> (8 * (a & 3u)));
    }
    return true;
}

bool Machine::write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
        if (!impl_->host(a, 1) && !impl_->block_at(a)) return false;
    }
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
        if (std::uint8_t* p = impl_->host(a, 1)) {
            *p = in[i];
            continue;
        }
        Peripheral* b = impl_->block_at(a);
        const std::uint32_t off = a - b->base();
        if (b->accepts(1)) b->write(off, in[i], 1);
    }
    uc_ctl_remove_cache(impl_->uc, addr, std::uint64_t{addr} + in.size());
    if (addr < kFlashSize)
        uc_ctl_remove_cache(impl_->uc, kFlashBase + addr, kFlashBase + std::uint64_t{addr} + in.size());
    if (addr >= kFlashBase && addr < kFlashBase + kFlashSize)
        uc_ctl_remove_cache(impl_->uc, addr - kFlashBase, addr - kFlashBase + std::uint64_t{in.size()});
    return true;
}

std::optional<std::uint32_t> Machine::read_u32(std::uint32_t addr) {
    std::array<std::uint8_t, 4> b{};
    if (!read_memory(addr, b)) return std::nullopt;
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}
std::optional<std::uint16_t> Machine::read_u16(std::uint32_t addr) {
    std::array<std::uint8_t, 2> b{};
    if (!read_memory(addr, b)) return std::nullopt;
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::optional<std::uint8_t> Machine::read_u8(std::uint32_t addr) {
    std::array<std::uint8_t, 1> b{};
    if (!read_memory(addr, b)) return std::nullopt;
    return b[0];
}
bool Machine::write_u32(std::uint32_t addr, std::uint32_t value) {
    const std::array<std::uint8_t, 4> b = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                           static_cast<std::uint8_t>(value >> 16),
                                           static_cast<std::uint8_t>(value >> 24)};
    Peripheral* blk = impl_->block_at(addr);
    if (blk && !impl_->host(addr, 4)) {
        if (!blk->accepts(4) || addr % 4) return false;
        blk->write(addr - blk->base(), value, 4);
        return true;
    }
    return write_memory(addr, b);
}

std::optional<std::uint32_t> Machine::symbol(std::string_view name) const {
    auto it = impl_->symbols.find(name);
    if (it == impl_->symbols.end()) return std::nullopt;
    return it->second.value;
}
std::optional<std::uint32_t> Machine::symbol_size(std::string_view name) const {
    auto it = impl_->symbols.find(name);
    if (it == impl_->symbols.end()) return std::nullopt;
    return it->second.size;
}
std::optional<std::string> Machine::symbol_at(std::uint32_t addr) const {
    // A sized symbol that covers `addr`, else the nearest unsized one below it (assembly labels).
    const ElfSymbol* sized = nullptr;
    const ElfSymbol* nearest = nullptr;
    for (const ElfSymbol* s : impl_->by_address) {
        if (s->value > addr) break;
        if (s->size != 0 && addr - s->value < s->size) sized = s;
        if (s->size == 0) nearest = s;
    }
    if (sized) return sized->name;
    if (nearest) return nearest->name;
    return std::nullopt;
}

CallResult Machine::call(std::string_view function, std::initializer_list<std::uint32_t> args, Picoseconds limit) {
    const auto a = symbol(function);
    if (!a) {
        CallResult r;
        r.error = "no function named " + std::string(function) + " in the image";
        r.stop = RunResult{RunStop::Error, now(), 0, 0, r.error};
        return r;
    }
    return call(*a, args, limit);
}

CallResult Machine::call(std::uint32_t address, std::initializer_list<std::uint32_t> args, Picoseconds limit) {
    CallResult r;
    if (args.size() > 4) {
        r.error = "call: at most four arguments are passed in registers";
        r.stop = RunResult{RunStop::Error, now(), 0, 0, r.error};
        return r;
    }
    Impl& m = *impl_;
    constexpr int kSaved[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                              UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                              UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC};
    std::array<std::uint32_t, std::size(kSaved)> saved{};
    for (std::size_t i = 0; i < saved.size(); ++i) saved[i] = m.rd(kSaved[i]);
    const std::uint32_t sp = m.rd(UC_ARM_REG_SP);
    const std::uint32_t xpsr = m.rd(UC_ARM_REG_XPSR);
    unsigned i = 0;
    for (std::uint32_t v : args) m.wr(UC_ARM_REG_R0 + static_cast<int>(i++), v);
    m.wr(UC_ARM_REG_SP, (sp - 64) & ~7u);  // a fresh frame below whatever the caller had
    m.wr(UC_ARM_REG_LR, kCallReturn | 1u);
    m.wr(UC_ARM_REG_PC, address | 1u);
    m.call_active = true;
    Impl::Limits l;
    l.duration = limit;
    r.stop = m.run(l);
    m.call_active = false;
    const std::uint32_t pc = m.rd(UC_ARM_REG_PC) & ~1u;
    if (r.stop.reason == RunStop::AddressReached && pc == kCallReturn) {
        r.ok = true;
        r.r0 = m.rd(UC_ARM_REG_R0);
        r.r1 = m.rd(UC_ARM_REG_R1);
    } else {
        r.error = "the function at " + hex32(address) + " did not return: " + std::string(to_string(r.stop.reason)) +
                  (r.stop.message.empty() ? "" : " (" + r.stop.message + ")");
    }
    if (!m.locked) {
        for (std::size_t k = 0; k < saved.size(); ++k)
            m.wr(kSaved[k], kSaved[k] == UC_ARM_REG_PC ? saved[k] | 1u : saved[k]);
        m.wr(UC_ARM_REG_SP, sp);
        m.write_xpsr(xpsr);
    }
    return r;
}

void Machine::enable_bus_write_log(bool on) {
    impl_->log_writes = on;
    impl_->update_ram_hook();
}
const std::vector<BusWrite>& Machine::bus_writes() const { return impl_->writes; }
void Machine::clear_bus_writes() { impl_->writes.clear(); }
const std::vector<ExceptionEntryRecord>& Machine::exception_log() const { return impl_->exc_log; }
std::uint64_t Machine::exception_count(unsigned n) const {
    return n < ExceptionState::kCount ? impl_->exc_counts[n] : 0;
}
void Machine::clear_exception_log() {
    impl_->exc_log.clear();
    impl_->exc_counts.fill(0);
}
void Machine::set_trace_hook(TraceHook hook) { impl_->trace = std::move(hook); }
void Machine::on_time_advanced(TimeHook hook) { impl_->time_hooks.push_back(std::move(hook)); }
void Machine::set_monitor_handler(MonitorHandler handler) { impl_->monitor_handler = std::move(handler); }

DebugTarget::Stop Machine::step() { return run(1); }

DebugTarget::Stop Machine::run(std::uint64_t max_instructions) {
    Impl::Limits l;
    l.instructions = max_instructions;
    const RunResult r = impl_->run(l);
    switch (r.reason) {
        case RunStop::Breakpoint:
            return {StopReason::Breakpoint, r.pc};
        case RunStop::Watchpoint:
            return {StopReason::Watchpoint, r.address};
        case RunStop::InstructionBudget:
            return {max_instructions == 1 ? StopReason::Step : StopReason::Budget, r.pc};
        case RunStop::Lockup:
            return {StopReason::Lockup, r.pc};
        default:
            return {StopReason::Halted, r.pc};
    }
}

bool Machine::add_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    auto& b = impl_->breakpoints;
    if (std::find(b.begin(), b.end(), addr) == b.end()) b.push_back(addr);
    return true;
}
bool Machine::remove_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    auto& b = impl_->breakpoints;
    auto it = std::find(b.begin(), b.end(), addr);
    if (it == b.end()) return false;
    b.erase(it);
    return true;
}
bool Machine::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    if (kind != WatchKind::Write || len == 0) return false;
    impl_->watchpoints.push_back({addr, len});
    impl_->update_ram_hook();
    return true;
}
bool Machine::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    if (kind != WatchKind::Write) return false;
    auto& w = impl_->watchpoints;
    auto it = std::find_if(w.begin(), w.end(), [&](const Impl::Watch& x) { return x.addr == addr && x.len == len; });
    if (it == w.end()) return false;
    w.erase(it);
    impl_->update_ram_hook();
    return true;
}

std::string Machine::monitor(std::string_view command) {
    if (impl_->monitor_handler)
        if (auto r = impl_->monitor_handler(command)) return *r;
    std::istringstream in{std::string(command)};
    std::string verb, arg;
    in >> verb >> arg;
    std::ostringstream out;
    if (verb == "help" || verb.empty()) {
        out << "time              virtual time, cycles and instructions\n"
               "blocks            names of the register blocks\n"
               "regs BLOCK        registers of BLOCK\n";
    } else if (verb == "time") {
        out << "time_ns " << now() / kPsPerNs << " cycles " << cycles() << " instructions " << instructions() << "\n";
    } else if (verb == "blocks") {
        for (auto* b : blocks()) out << b->name() << " " << hex32(b->base()) << "\n";
    } else if (verb == "regs") {
        Peripheral* b = find_block(arg);
        if (!b) return "error: no block named " + arg + "; try 'monitor blocks'\n";
        for (auto& [name, v] : b->snapshot()) out << name << " " << hex32(v) << "\n";
    } else {
        return "error: unknown command '" + verb + "'; try 'monitor help'\n";
    }
    return out.str();
}

}  // namespace lumidrift::sim
