// Regression tests of the CPU engine's behaviour the core is built on, one per measured fact it relies
// on. They drive Unicorn directly, so a change of the engine shows here first.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <vector>

namespace {

constexpr std::uint64_t kBase = 0x0800'0000;
constexpr std::uint64_t kRam = 0x2000'0000;
constexpr std::uint64_t kNoUntil = 0xFFFF'FFFE;

// An M3 engine with 4 KB of code at kBase, 4 KB of RAM, a counting code hook and an interrupt log.
struct Engine {
    uc_engine* uc = nullptr;
    std::vector<std::uint8_t> code = std::vector<std::uint8_t>(4096, 0);
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(4096, 0);
    std::vector<std::uint64_t> hooked;      // addresses the code hook saw
    std::vector<std::uint32_t> interrupts;  // interrupt numbers
    std::vector<std::uint32_t> intr_pc;
    std::uint64_t stop_at_hook = ~0ull;  // uc_emu_stop from the n-th code hook call (0-based)
    std::function<void(std::uint32_t)> on_intr;

    explicit Engine(std::initializer_list<std::uint16_t> halfwords, int mode = UC_MODE_THUMB) {
        EXPECT_EQ(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(mode), &uc), UC_ERR_OK);
        EXPECT_EQ(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), UC_ERR_OK);
        std::size_t i = 0;
        for (std::uint16_t h : halfwords) {
            code[i++] = static_cast<std::uint8_t>(h);
            code[i++] = static_cast<std::uint8_t>(h >> 8);
        }
        uc_mem_map_ptr(uc, kBase, code.size(), UC_PROT_READ | UC_PROT_EXEC, code.data());
        uc_mem_map_ptr(uc, kRam, ram.size(), UC_PROT_ALL, ram.data());
        uc_hook h;
        uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&code_cb), this, 1, 0);
        uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&intr_cb), this, 1, 0);
        set(UC_ARM_REG_SP, static_cast<std::uint32_t>(kRam + 0x800));
    }
    ~Engine() { uc_close(uc); }
    static void code_cb(uc_engine* uc, std::uint64_t a, std::uint32_t, void* u) {
        auto* e = static_cast<Engine*>(u);
        if (e->hooked.size() == e->stop_at_hook) uc_emu_stop(uc);
        e->hooked.push_back(a);
    }
    static void intr_cb(uc_engine*, std::uint32_t n, void* u) {
        auto* e = static_cast<Engine*>(u);
        e->interrupts.push_back(n);
        e->intr_pc.push_back(e->get(UC_ARM_REG_PC));
        if (e->on_intr)
            e->on_intr(n);
        else
            uc_emu_stop(e->uc);
    }
    std::uint32_t get(int r) const {
        std::uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void set(int r, std::uint32_t v) { uc_reg_write(uc, r, &v); }
    uc_err run(std::uint64_t from = kBase, std::size_t count = 0) {
        return uc_emu_start(uc, from | 1, kNoUntil, 0, count);
    }
};

// Point 1: Thumb mode with the M3 model is a v7-M core: a v8-M instruction (TT) and a DSP
// instruction (QADD) are undefined.
TEST(UnicornNotes, M3ModelRejectsV8mAndDspInstructions) {
    Engine tt({0xe841, 0xf000, 0xe7fe});  // tt r0, r1
    EXPECT_EQ(tt.run(), UC_ERR_INSN_INVALID);
    EXPECT_EQ(tt.get(UC_ARM_REG_PC), kBase);
    Engine qadd({0xfa82, 0xf081, 0xe7fe});  // qadd r0, r1, r2
    EXPECT_EQ(qadd.run(), UC_ERR_INSN_INVALID);
    Engine udf({0xde00});
    EXPECT_EQ(udf.run(), UC_ERR_INSN_INVALID) << "UDF is an error of uc_emu_start, not an interrupt";
    EXPECT_TRUE(udf.interrupts.empty());
}

// Points 2 and 3: after an IPSR write refreshed by an APSR write, a branch to EXC_RETURN arrives at
// the interrupt hook as number 8 with PC = EXC_RETURN & ~1, and emulation goes on from a PC written
// there within the same uc_emu_start.
TEST(UnicornNotes, ExceptionReturnArrivesAsInterrupt8) {
    // handler: adds r7, #1; bx lr       thread (at +0x10): adds r6, #1; b .
    Engine e({0x3701, 0x4770, 0, 0, 0, 0, 0, 0, 0x3601, 0xe7fe});
    e.set(UC_ARM_REG_IPSR, 15);
    e.set(UC_ARM_REG_APSR_NZCV, 0);
    e.set(UC_ARM_REG_LR, 0xFFFF'FFF9);
    e.on_intr = [&](std::uint32_t n) {
        if (n != 8) return uc_emu_stop(e.uc), void();
        e.set(UC_ARM_REG_XPSR, 0x0100'0000);
        e.set(UC_ARM_REG_APSR_NZCV, 0x0100'0000);
        e.set(UC_ARM_REG_PC, static_cast<std::uint32_t>(kBase + 0x10) | 1u);
    };
    e.stop_at_hook = 4;
    EXPECT_EQ(e.run(), UC_ERR_OK);
    ASSERT_EQ(e.interrupts.size(), 1u);
    EXPECT_EQ(e.interrupts[0], 8u);
    EXPECT_EQ(e.intr_pc[0], 0xFFFF'FFF8u);
    EXPECT_EQ(e.get(UC_ARM_REG_R7), 1u);
    EXPECT_EQ(e.get(UC_ARM_REG_R6), 1u) << "the thread code ran in the same uc_emu_start";
    EXPECT_EQ(e.get(UC_ARM_REG_IPSR), 0u);
}

// Point 4: uc_emu_stop from a code hook stops before that instruction executes.
TEST(UnicornNotes, StopFromCodeHookIsBeforeTheInstruction) {
    Engine e({0x3001, 0x3001, 0x3001, 0x3001, 0xe7fe});  // adds r0, #1 (x4)
    e.stop_at_hook = 2;
    EXPECT_EQ(e.run(), UC_ERR_OK);
    EXPECT_EQ(e.get(UC_ARM_REG_R0), 2u);
    EXPECT_EQ(e.get(UC_ARM_REG_PC), kBase + 4);
}

// Point 5: inside an IT block a stop request is dropped until the block ends, but the code hook still
// sees every instruction, which is how the core counts what ran.
TEST(UnicornNotes, StopInsideItBlockWaitsForItsEnd) {
    // cmp r0, r0; itttt eq; adds r2,#1 (x4 as addeq); adds r6, #1; b .
    Engine e({0x4280, 0xbf01, 0x3201, 0x3201, 0x3201, 0x3201, 0x3601, 0xe7fe});
    e.stop_at_hook = 2;  // the first instruction inside the block
    EXPECT_EQ(e.run(), UC_ERR_OK);
    EXPECT_EQ(e.get(UC_ARM_REG_R2), 4u) << "the whole block ran";
    EXPECT_EQ(e.get(UC_ARM_REG_PC), kBase + 12);
    EXPECT_EQ(e.hooked.size(), 7u) << "every instruction of the block was hooked, then the stop took";
}

// Point 6: with a code hook installed, PC inside an MMIO callback is the accessing instruction.
TEST(UnicornNotes, PcInMmioCallbackIsExactWithACodeHook) {
    // ldr r1, =0x40000400 (literal at +8); nop; ldr r2, [r1]; b .; literal
    Engine e({0x4901, 0xbf00, 0x680a, 0xe7fe, 0x0400, 0x4000});
    std::uint32_t pc_seen = 0;
    auto read = [](uc_engine* uc, std::uint64_t, unsigned, void* u) -> std::uint64_t {
        uc_reg_read(uc, UC_ARM_REG_PC, u);
        return 7;
    };
    uc_mmio_map(e.uc, 0x4000'0400, 0x400, read, &pc_seen, nullptr, nullptr);
    e.stop_at_hook = 3;
    e.run();
    EXPECT_EQ(pc_seen, kBase + 4);
    EXPECT_EQ(e.get(UC_ARM_REG_R2), 7u);
}

// Point 7: WFI returns from uc_emu_start with PC past it; WFE is an invalid instruction (PC past it); SVC is
// interrupt 2 with PC past it; BKPT is interrupt 7 with PC at it.
TEST(UnicornNotes, SpecialInstructions) {
    Engine wfi({0xbf30, 0xe7fe});
    EXPECT_EQ(wfi.run(), UC_ERR_OK);
    EXPECT_EQ(wfi.get(UC_ARM_REG_PC), kBase + 2);
    Engine wfe({0xbf20, 0xe7fe});
    EXPECT_EQ(wfe.run(), UC_ERR_INSN_INVALID);
    EXPECT_EQ(wfe.get(UC_ARM_REG_PC), kBase + 2) << "past the WFE, unlike a truly undefined instruction";
    Engine svc({0xdf03, 0xe7fe});
    svc.run();
    ASSERT_EQ(svc.interrupts.size(), 1u);
    EXPECT_EQ(svc.interrupts[0], 2u);
    EXPECT_EQ(svc.intr_pc[0], kBase + 2);
    Engine bkpt({0xbe00, 0xe7fe});
    bkpt.run();
    ASSERT_EQ(bkpt.interrupts.size(), 1u);
    EXPECT_EQ(bkpt.interrupts[0], 7u);
    EXPECT_EQ(bkpt.intr_pc[0], kBase);
}

// SEV runs as a no-op: the code hook sees it, nothing is raised, the run goes on after it. The core
// keeps the event register itself, from the code hook.
TEST(UnicornNotes, SevIsANoOp) {
    for (auto sev : {std::vector<std::uint16_t>{0xbf40}, std::vector<std::uint16_t>{0xf3af, 0x8004}}) {
        Engine e({0xbf00, 0xbf00, 0xbf00, 0xe7fe});
        for (std::size_t i = 0; i < sev.size(); ++i) {
            e.code[2 * i] = static_cast<std::uint8_t>(sev[i]);
            e.code[2 * i + 1] = static_cast<std::uint8_t>(sev[i] >> 8);
        }
        EXPECT_EQ(e.run(kBase, 2), UC_ERR_OK);
        EXPECT_TRUE(e.interrupts.empty());
        ASSERT_EQ(e.hooked.size(), 2u);
        EXPECT_EQ(e.hooked[0], kBase);
        EXPECT_EQ(e.get(UC_ARM_REG_PC), kBase + 2 * sev.size() + 2) << "past the SEV and the NOP after it";
    }
}

// The default memory map makes the device region execute-never: a fetch there is a prefetch abort
// (interrupt 3), not a memory error. Calls return through such an address.
TEST(UnicornNotes, FetchFromExecuteNeverIsInterrupt3) {
    Engine e({0x4700 | (1 << 3), 0xe7fe});  // bx r1
    e.set(UC_ARM_REG_R1, 0xDEAD'0001);
    EXPECT_EQ(e.run(), UC_ERR_OK);
    ASSERT_EQ(e.interrupts.size(), 1u);
    EXPECT_EQ(e.interrupts[0], 3u);
    EXPECT_EQ(e.intr_pc[0], 0xDEAD'0000u);
}

// Performance facts: a store into RAM write-protected after mapping arrives at the protection
// hook, exclusive stores included, and the engine drops its own write once the hook has handled
// it: what lands is what the hook wrote (here the complement, to tell the two apart).
TEST(UnicornNotes, StoreToWriteProtectedRamIsLeftToTheProtectionHook) {
    // ldr r0..r2 literals; str; strb; strh; strd; adds r3; stmia; push; ldrex/strex;
    // adds r3; ldrexb/strexb; adds r3; ldrexh/strexh; b .
    Engine e({0x480e, 0x490f, 0x4a0f, 0x6001, 0x7102, 0x80c2, 0xe9c0, 0x1202, 0xf110, 0x0310, 0xc306, 0xb406,
              0xe850, 0x4f06, 0xe840, 0x1506, 0xf110, 0x031c, 0xe8d3, 0x4f4f, 0xe8c3, 0x2f46, 0xf110, 0x031e,
              0xe8d3, 0x4f5f, 0xe8c3, 0x2f57, 0xe7fe, 0x0000, 0x0100, 0x2000, 0x3344, 0x1122, 0x7788, 0x5566});
    ASSERT_EQ(uc_mem_protect(e.uc, kRam, e.ram.size(), UC_PROT_READ | UC_PROT_EXEC), UC_ERR_OK);
    struct Seen {
        std::vector<std::uint8_t>* ram;
        unsigned calls = 0;
    } seen{&e.ram};
    auto hook = [](uc_engine*, uc_mem_type, std::uint64_t a, int size, std::int64_t v, void* u) -> bool {
        auto* s = static_cast<Seen*>(u);
        const std::uint64_t flipped = ~static_cast<std::uint64_t>(v);
        std::memcpy(s->ram->data() + (a - kRam), &flipped, static_cast<std::size_t>(size));
        ++s->calls;
        return true;
    };
    uc_hook h;
    ASSERT_EQ(uc_hook_add(e.uc, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(+hook), &seen, kRam,
                          kRam + e.ram.size() - 1),
              UC_ERR_OK);
    ASSERT_EQ(e.run(kBase, 19), UC_ERR_OK);
    EXPECT_EQ(seen.calls, 12u);
    auto word = [&](std::size_t off) {
        std::uint32_t w;
        std::memcpy(&w, e.ram.data() + off, 4);
        return w;
    };
    EXPECT_EQ(word(0x100), ~0x1122'3344u);  // STR
    EXPECT_EQ(word(0x118), ~0x1122'3344u);  // STREX
    EXPECT_EQ(word(0x7F8), ~0x1122'3344u);  // PUSH
    EXPECT_EQ(e.get(UC_ARM_REG_R5), 0u) << "STREX succeeded";
    EXPECT_EQ(e.get(UC_ARM_REG_R6), 0u) << "STREXB succeeded";
    EXPECT_EQ(e.get(UC_ARM_REG_R7), 0u) << "STREXH succeeded";
}

}  // namespace
