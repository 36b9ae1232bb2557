#pragma once
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "decode.hpp"
#include "memory.hpp"
#include "state.hpp"

namespace lumidrift::sim::thumb {

// What ended an instruction other than running to its end.
enum class Exit : std::uint8_t {
    None,
    Fault,  // the instruction did not complete; PC is its address
    Svc,    // SVC: PC is past it
    Bkpt,   // BKPT: PC is its address
    Wfi,    // WFI, WFE and SEV complete; PC is past them
    Wfe,
    Sev,
    ExceptionReturn,  // a branch to an EXC_RETURN value in handler mode; `address` is the value
    Backward,         // with `stop_on_backward`: a branch to its own address or below; `address` is the branch's
};

// The faults an instruction raises itself (the exception model above decides where they go).
enum class FaultKind : std::uint8_t {
    Undefinstr,      // UsageFault: UNDEFINED, or an encoding this core leaves UNPREDICTABLE
    Invstate,        // UsageFault: executed with EPSR.T = 0
    Unaligned,       // UsageFault: an unaligned access the instruction does not allow
    Divbyzero,       // UsageFault: SDIV/UDIV by zero with CCR.DIV_0_TRP
    Nocp,            // UsageFault: a coprocessor instruction
    DataBus,         // precise BusFault of a data access at `address`
    InstructionBus,  // BusFault of the instruction fetch
    ExecuteNever,    // MemManage: fetch from an execute-never region
};

struct Step {
    Exit exit = Exit::None;
    FaultKind fault = FaultKind::Undefinstr;
    std::uint32_t address = 0;
};

// Regions of the default memory map where instruction fetches fault (peripherals, devices, system).
constexpr bool execute_never(std::uint32_t addr) {
    return (addr >= 0x4000'0000 && addr < 0x6000'0000) || addr >= 0xA000'0000;
}

// The ARMv7-M Thumb instruction set without floating point, one instruction a step, on a CpuState
// and a Memory. Instructions of the code region are decoded once and kept.
class Executor {
public:
    Executor(CpuState& state, Memory& memory) : s_(state), mem_(memory) {}

    bool unalign_trp = false;          // CCR.UNALIGN_TRP
    bool div0_trp = false;             // CCR.DIV_0_TRP
    std::uint8_t basepri_bits = 0xFF;  // the implemented bits of BASEPRI
    // A taken branch to its own address or below ends run() after it (Exit::Backward): the run loop
    // looks there for loops that wait.
    bool stop_on_backward = false;
    // From inside run() (by Memory): run() ends after the instruction under way completes.
    void stop_after_current() { limit_ = done_ + 1; }
    // Of the run under way: the instructions completed so far, and the address of the one under way
    // (or of the last one, once run() returned).
    std::uint64_t completed() const { return done_; }
    std::uint32_t current_pc() const { return pc_; }

    // Runs the instruction at PC.
    Step step() {
        std::uint64_t n = 0;
        return run(1, n);
    }
    // Runs up to `max` instructions, stopping after one that ends other than by running to its end;
    // `executed` counts those that ran (a faulting one does not).
    Step run(std::uint64_t max, std::uint64_t& executed);
    // The same, appending the address of each instruction it runs to `trail` while it holds fewer
    // than `cap`.
    Step run(std::uint64_t max, std::uint64_t& executed, std::vector<std::uint32_t>& trail, std::size_t cap);
    // Memory the core reads and writes directly, bypassing Memory: [base, base + size) inside one
    // 16 MB window, backed by `host` (nullptr: that window through Memory again).
    void map_direct(std::uint32_t base, std::uint32_t size, std::uint8_t* host, bool writable);
    // Addresses [base, base + size) keep their decoded instructions until `invalidate` (code
    // memory: no part of it may be execute-never).
    void set_code_region(std::uint32_t base, std::uint32_t size);
    void invalidate(std::uint32_t from, std::uint32_t to);
    // Passes over the instructions at PC of an IT block whose condition fails, as step() does
    // before the instruction it runs (false: one of them cannot be fetched; step() faults on it).
    bool skip_untaken();
    // Decodes the instruction at `addr` as step() would (false if it cannot be fetched).
    bool decode_at(std::uint32_t addr, Insn& out);

private:
    using Handler = void (*)(Executor&, const Insn&);
    struct Cached {
        Insn insn;
        Handler run = nullptr;  // null: not decoded yet
    };
    static Handler handler(Op op);
    static Handler handler(const Insn& insn);  // a faster handler for the common forms of some

public:
    // LDR and STR of the common forms (see handler): what LDR and STR do for them.
    template <unsigned kSize, bool kStore, bool kRegOffset>
    void load_store_offset(const Insn& i) {
        const std::uint32_t address = s_.r[i.n] + (kRegOffset ? s_.r[i.m] << i.shift_n : i.imm);
        if ((address & (kSize - 1u)) && unalign_trp) return fault(FaultKind::Unaligned);
        if constexpr (kStore) {
            write(address, kSize, s_.r[i.d]);
        } else {
            std::uint32_t v = 0;
            if (read(address, kSize, v)) s_.r[i.d] = i.d == kSp ? v & ~3u : v;
        }
    }

    // Data processing of the common forms (see handler): no register is PC, the second operand is
    // an immediate or a register without shift. What the operation's own function does for them.
    enum class Dp : std::uint8_t { Add, Sub, Cmp, Cmn, Mov, Mvn, And, Orr, Eor, Bic, Tst };
    template <Dp kOp, bool kReg>
    void data_processing(const Insn& i) {
        constexpr bool kArith = kOp == Dp::Add || kOp == Dp::Sub || kOp == Dp::Cmp || kOp == Dp::Cmn;
        constexpr bool kCompare = kOp == Dp::Cmp || kOp == Dp::Cmn || kOp == Dp::Tst;
        const std::uint32_t a = s_.r[i.n];
        const std::uint32_t b = kReg ? s_.r[i.m] : i.imm;
        if constexpr (kArith) {
            constexpr bool kSubtract = kOp == Dp::Sub || kOp == Dp::Cmp;
            const std::uint32_t y = kSubtract ? ~b : b;
            const std::uint64_t wide = std::uint64_t{a} + y + (kSubtract ? 1u : 0u);
            const auto r = static_cast<std::uint32_t>(wide);
            if constexpr (!kCompare) set_R(i.d, r);
            if (kCompare || setflags(i)) {
                s_.n = r >> 31;
                s_.z = r == 0;
                s_.c = (wide >> 32) != 0;
                s_.v = (((a ^ r) & (y ^ r)) >> 31) != 0;
            }
        } else {
            std::uint32_t r = 0;
            if constexpr (kOp == Dp::Mov) r = b;
            if constexpr (kOp == Dp::Mvn) r = ~b;
            if constexpr (kOp == Dp::And || kOp == Dp::Tst) r = a & b;
            if constexpr (kOp == Dp::Orr) r = a | b;
            if constexpr (kOp == Dp::Eor) r = a ^ b;
            if constexpr (kOp == Dp::Bic) r = a & ~b;
            if constexpr (!kCompare) set_R(i.d, r);
            if (kCompare || setflags(i)) {
                s_.n = r >> 31;
                s_.z = r == 0;
                if (!kReg && i.carry != kNoCarry) s_.c = i.carry != 0;
            }
        }
    }

private:
    bool fetch_uncached(Cached& out);  // decodes the instruction at pc_ (false: the fetch faulted)
    Cached* lookup();                  // the decoded instruction at pc_ (null: the fetch faulted)
    void pass_untaken();               // skip_untaken() from next_pc_ on

#define LUMIDRIFT_THUMB_OP_DECL(name) void name(const Insn& i);
    LUMIDRIFT_THUMB_OPS(LUMIDRIFT_THUMB_OP_DECL)
#undef LUMIDRIFT_THUMB_OP_DECL
    void execute(const Insn& i);

    // --- the manual's helpers ---
    std::uint32_t R(unsigned n) const { return n == kPc ? pc_ + 4 : s_.r[n]; }
    void set_R(unsigned n, std::uint32_t v) { s_.r[n] = n == kSp ? v & ~3u : v; }
    bool condition_passed(unsigned cond) const;
    bool setflags(const Insn& i) const { return i.setflags == kFlags || (i.setflags == kFlagsOutsideIt && !in_it_); }
    void branch_write_pc(std::uint32_t address) {
        next_pc_ = address & ~1u;
        note_branch();
    }
    void note_branch() {
        if (stop_on_backward && next_pc_ <= pc_ && step_.exit == Exit::None) {
            step_.exit = Exit::Backward;
            step_.address = pc_;
        }
    }
    void bx_write_pc(std::uint32_t address);
    void blx_write_pc(std::uint32_t address);
    void load_write_pc(std::uint32_t address) { bx_write_pc(address); }
    std::uint32_t operand2(const Insn& i, bool& carry) const;  // shifted register or immediate
    void write_result(const Insn& i, std::uint32_t result, bool carry, bool overflow, bool arith);
    void write_logical(const Insn& i, std::uint32_t result, bool carry);
    void add_with_carry_op(const Insn& i, std::uint32_t a, std::uint32_t b, bool carry_in);

    bool read(std::uint32_t addr, unsigned size, std::uint32_t& v, bool unprivileged = false);
    bool write(std::uint32_t addr, unsigned size, std::uint32_t v, bool unprivileged = false);
    bool check_aligned(std::uint32_t addr, unsigned size, bool always);
    void fault(FaultKind k, std::uint32_t address = 0) {
        if (step_.exit == Exit::Fault) return;
        step_.exit = Exit::Fault;
        step_.fault = k;
        step_.address = address;
    }
    bool faulted() const { return step_.exit == Exit::Fault; }
    bool load_multiple(std::uint32_t address, std::uint32_t list, std::uint32_t* values);

    template <bool kTrail>
    Step run_impl(std::uint64_t max, std::uint64_t& executed, std::vector<std::uint32_t>* trail, std::size_t cap);
    bool step_one(std::uint32_t& pc);
    // step_one inside an IT block or with EPSR.T = 0, from PC in r15 (true when the instruction
    // ended other than by running to its end).
    bool step_general();
    bool step_in_it(std::uint32_t& pc);

    struct Direct {
        std::uint8_t* host = nullptr;
        std::uint32_t base = 0, size = 0;
        bool writable = false;
    };
    std::array<Direct, 256> direct_{};  // by address bits 31:24

    CpuState& s_;
    Memory& mem_;
    std::uint32_t code_base_ = 0, code_size_ = 0;
    // Zeroed memory from the allocator (untouched pages stay unmapped until code there runs): a
    // null handler is an instruction not decoded yet.
    struct FreeCache {
        void operator()(Cached* p) const { std::free(p); }
    };
    std::unique_ptr<Cached[], FreeCache> cache_;
    void clear_cache();
    std::size_t cache_entries_ = 0;
    bool cache_used_ = false;  // an instruction was decoded into cache_ since it was made
    Cached scratch_;           // an instruction outside the code region, decoded each time it runs
    // The instruction under way.
    std::uint32_t pc_ = 0;
    std::uint32_t next_pc_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t limit_ = 0;  // run() ends when done_ reaches it
    bool in_it_ = false;
    Step step_;
};

}  // namespace lumidrift::sim::thumb
