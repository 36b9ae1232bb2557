// Our executor against Unicorn, instruction by instruction: the core's test images from reset, and
// streams of random valid instructions of every encoding, condition and IT block, with accesses
// inside, outside and across the memory and unaligned ones. Where Unicorn is wrong for the M3, the
// case is named with the rule our executor follows.
#include "lockstep.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "lumidrift/sim/core/elf_image.hpp"

namespace lumidrift::sim::thumb::test {
namespace {

// Random instructions at PC, each one valid where it is: no UNPREDICTABLE encoding, and the IT
// rules kept (no branch but the last in an IT block, no IT or CBZ inside one).
class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    std::uint32_t word() { return static_cast<std::uint32_t>(rng_()); }
    // A value for a register: often an address in RAM (aligned or not), sometimes near its ends.
    std::uint32_t reg_value() {
        switch (word() % 6) {
            case 0:
            case 1:
                return kRamBase + (word() % kRamSize & ~3u);
            case 2:
                return kRamBase + word() % kRamSize;
            case 3:
                return word() % 64;
            case 4:
                return kRamBase + kRamSize - word() % 16;
            default:
                return word();
        }
    }
    // Fresh registers in thread mode, on the main stack, PC somewhere in the code window.
    void randomise(CpuState& s) {
        for (unsigned i = 0; i < 13; ++i) s.r[i] = reg_value();
        s.r[kSp] = kRamBase + kRamSize / 2 + (word() % 256) * 4;
        s.r[kLr] = word() | 1u;
        s.r[kPc] = kCodeBase + (word() % (kCodeSize / 2 - 64)) * 2;
        s.banked_sp = kRamBase + kRamSize / 4;
        s.set_apsr(word() & 0xF800'0000u);
        s.t = true;
        s.it = 0;
        s.ipsr = 0;
        s.control = 0;
        s.primask = s.faultmask = false;
        s.basepri = 0;
        s.exclusive_open = false;
    }
    // An instruction valid at this point of `s` (its bytes in `out`, its size returned).
    unsigned instruction(const CpuState& s, std::uint8_t out[4]) {
        for (;;) {
            std::uint16_t hw1 = static_cast<std::uint16_t>(word()), hw2 = static_cast<std::uint16_t>(word());
            if (word() % 2) hw1 = static_cast<std::uint16_t>((hw1 & 0x07FFu) | (0xE8u + word() % 3 * 8) << 8);
            const Insn i = decode(hw1, hw2);
            hw1_ = hw1;
            hw2_ = hw2;
            if (!acceptable(s, i)) continue;
            std::memcpy(out, &hw1, 2);
            std::memcpy(out + 2, &hw2, 2);
            return i.size;
        }
    }

private:
    bool acceptable(const CpuState& s, const Insn& i) {
        if (!comparable(s, i, hw1_, hw2_)) return false;
        // Exceptions are the business of the exception model, which this test does not have: a few.
        if (i.op == Op::SVC || i.op == Op::BKPT) return word() % 8 == 0;
        return true;
    }
    std::mt19937 rng_;
    std::uint16_t hw1_ = 0, hw2_ = 0;
};

std::string context(Lockstep& l, std::uint32_t pc) {
    std::uint16_t hw[2] = {};
    l.ours_mem.fetch(pc, hw[0]);
    l.ours_mem.fetch(pc + 2, hw[1]);
    const Insn i = decode(hw[0], hw[1]);
    char buf[96];
    std::snprintf(buf, sizeof buf, "at 0x%08x: %04x %04x (%s)\n", pc, hw[0], hw[1], op_name(i.op));
    return buf;
}

struct StreamCase {
    const char* name;
    std::uint32_t seed;
};
class RandomStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(RandomStream, EveryInstructionLeavesBothEnginesTheSame) {
    Lockstep l;
    Generator gen(GetParam().seed);
    std::vector<std::uint8_t> ram(kRamSize);
    for (auto& b : ram) b = static_cast<std::uint8_t>(gen.word());
    l.put_ram(ram);
    gen.randomise(l.ours);
    l.sync_to_engine();
    constexpr int kSteps = 40'000;
    int compared = 0, faults = 0;
    std::string history;  // the last instructions, for the message of a difference
    for (int n = 0; n < kSteps; ++n) {
        const std::uint32_t pc = l.ours.r[kPc];
        std::uint8_t bytes[4];
        const unsigned size = gen.instruction(l.ours, bytes);
        l.put_code(pc, bytes, size);
        // The rest of an IT block: valid instructions after it, written before the engine runs it whole.
        if (l.ours.it != 0 || (bytes[1] == 0xBF && (bytes[0] & 0xF))) {
            // ITSTATE as the instruction after the one at PC sees it.
            auto advance = [](std::uint8_t it) {
                return (it & 7u) == 0 ? std::uint8_t{0} : static_cast<std::uint8_t>((it & 0xE0u) | ((it << 1) & 0x1Fu));
            };
            CpuState probe = l.ours;
            std::uint32_t at = pc + size;
            const Insn first = decode(static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8), 0);
            probe.it = first.op == Op::IT ? static_cast<std::uint8_t>(first.imm) : advance(probe.it);
            while (probe.in_it_block() && at + 4 < kCodeBase + kCodeSize) {
                std::uint8_t more[4];
                const unsigned s2 = gen.instruction(probe, more);
                l.put_code(at, more, s2);
                at += s2;
                probe.it = advance(probe.it);
            }
        }
        const auto diff = l.step();
        ASSERT_FALSE(diff.has_value()) << "step " << n << " " << context(l, pc) << *diff << "after:\n" << history;
        ++compared;
        history = history.substr(history.size() > 400 ? history.find('\n', history.size() - 400) + 1 : 0) +
                  context(l, pc).substr(0, 40) + " -> " + l.last_ours.describe() + (l.known ? " (named case)" : "") +
                  "\n";
        const bool off = l.ours.r[kPc] - kCodeBase >= kCodeSize - 64;
        if (l.last_ours.kind != Outcome::Completed || l.known || off || !l.ours.t || l.ours.in_it_block()) {
            ++faults;
            gen.randomise(l.ours);
            l.sync_to_engine();
        }
    }
    EXPECT_EQ(compared, kSteps);
    for (const auto& [name, count] : l.known_counts) std::printf("  %s: %d\n", name.c_str(), count);
    EXPECT_GT(faults, 0) << "the stream reaches faulting accesses and undefined encodings too";
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomStream,
                         ::testing::Values(StreamCase{"A", 1}, StreamCase{"B", 20260102}, StreamCase{"C", 777},
                                           StreamCase{"D", 424242}, StreamCase{"E", 72271}, StreamCase{"F", 143521},
                                           StreamCase{"G", 159359}, StreamCase{"H", 1000003}),
                         [](const auto& info) { return std::string(info.param.name); });

// The rules our executor follows where Unicorn differs, on our executor alone: one instruction from
// a known state and what the M3 does with it.
struct RuleCase {
    const char* name;
    std::uint16_t hw1, hw2;
    std::uint32_t r0, r1;  // r2 is an aligned RAM address, r3 one byte past it
    bool div0_trp;
    Exit exit;
    FaultKind fault;
    unsigned check_reg;  // without a fault: this register's value afterwards
    std::uint32_t expect;
    std::uint8_t it = 0;  // ITSTATE before it (Z is clear: EQ fails)
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }
class ArchitectureRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ArchitectureRule, TheInstructionDoesWhatTheM3Does) {
    const RuleCase& c = GetParam();
    FlatMemory mem;
    CpuState s;
    Executor exec(s, mem);
    exec.div0_trp = c.div0_trp;
    std::memcpy(&mem.code[0], &c.hw1, 2);
    std::memcpy(&mem.code[2], &c.hw2, 2);
    s.r[0] = c.r0;
    s.r[1] = c.r1;
    s.r[2] = kRamBase + 0x100;
    s.r[3] = kRamBase + 0x101;
    s.r[kSp] = kRamBase + 0x800;
    s.r[kPc] = kCodeBase;
    s.exclusive_open = true;  // as after an LDREX somewhere else
    s.exclusive_address = kRamBase + 0x200;
    s.it = c.it;
    const Step st = exec.step();
    ASSERT_EQ(st.exit, c.exit);
    if (c.exit == Exit::Fault) {
        EXPECT_EQ(st.fault, c.fault);
        EXPECT_EQ(s.r[kPc], kCodeBase) << "a faulting instruction leaves PC on itself";
    } else {
        EXPECT_EQ(s.r[c.check_reg], c.expect);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArchitectureRule,
    ::testing::Values(
        RuleCase{"LdrdNeedsWordAlignment", 0xE9D3, 0x0100, 0, 0, false, Exit::Fault, FaultKind::Unaligned, 0, 0},
        RuleCase{"LdmNeedsWordAlignment", 0xCB03, 0, 0, 0, false, Exit::Fault, FaultKind::Unaligned, 0, 0},
        RuleCase{"UnalignedLdrIsAllowed", 0x6818, 0, 5, 0, false, Exit::None, FaultKind::Undefinstr, 0, 0},
        RuleCase{"StrexSucceedsAfterAnLdrexElsewhere", 0xE842, 0x1000, 7, 0x55, false, Exit::None,
                 FaultKind::Undefinstr, 0, 0},
        RuleCase{"BlxImmediateIsUndefined", 0xF000, 0xC000, 0, 0, false, Exit::Fault, FaultKind::Undefinstr, 0, 0},
        RuleCase{"StoreToPcRelativeIsUndefined", 0xF8CF, 0x0004, 0, 0, false, Exit::Fault, FaultKind::Undefinstr, 0, 0},
        RuleCase{"CoprocessorTakesNocp", 0xEE00, 0x0A10, 0, 0, false, Exit::Fault, FaultKind::Nocp, 0, 0},
        RuleCase{"SetendIsUndefined", 0xB650, 0, 0, 0, false, Exit::Fault, FaultKind::Undefinstr, 0, 0},
        RuleCase{"StrexdIsUndefined", 0xE8C2, 0x0171, 0, 0, false, Exit::Fault, FaultKind::Undefinstr, 0, 0},
        RuleCase{"UnallocatedHintIsANop", 0xF3AF, 0x8005, 7, 0, false, Exit::None, FaultKind::Undefinstr, 0, 7},
        RuleCase{"BkptIsUnconditionalInAnItBlock", 0xBE01, 0, 0, 0, false, Exit::Bkpt, FaultKind::Undefinstr, kPc,
                 kCodeBase, 0x08},
        RuleCase{"YieldCompletes", 0xBF10, 0, 7, 0, false, Exit::None, FaultKind::Undefinstr, kPc, kCodeBase + 2},
        RuleCase{"DivideByZeroGivesZero", 0xFBB0, 0xF0F1, 9, 0, false, Exit::None, FaultKind::Undefinstr, 0, 0},
        RuleCase{"DivideByZeroTraps", 0xFBB0, 0xF0F1, 9, 0, true, Exit::Fault, FaultKind::Divbyzero, 0, 0},
        RuleCase{"SpIgnoresBits1And0", 0x4685, 0, kRamBase + 0x403, 0, false, Exit::None, FaultKind::Undefinstr, kSp,
                 kRamBase + 0x400}),
    [](const auto& info) { return std::string(info.param.name); });

// Each core test image from its reset vector, its blocks plain memory, until it first needs the
// exception model (a fault, SVC, a sleep) or for 200,000 instructions.
class CoreImage : public ::testing::TestWithParam<const char*> {};

TEST_P(CoreImage, RunsTheSameOnBothEnginesUntilItNeedsTheBoard) {
    const std::string path = std::string(LUMIDRIFT_TEST_IMAGES) + "/" + GetParam() + ".elf";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "no image " << path << "; build the core_test_images target";
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    const MemoryRegion regions[] = {{kCodeBase, kCodeSize, "flash", true}, {kRamBase, kRamSize, "SRAM", false}};
    const auto parsed = parse_elf(bytes, regions);
    ASSERT_TRUE(parsed) << parsed.error();
    Lockstep l;
    l.map_devices();
    std::vector<std::uint8_t> ram(kRamSize, 0);
    for (const auto& seg : parsed->segments) {
        if (seg.address >= kRamBase)
            std::memcpy(&ram[seg.address - kRamBase], seg.data.data(), seg.data.size());
        else
            l.put_code(seg.address, seg.data.data(), seg.data.size());
    }
    l.put_ram(ram);
    std::uint32_t sp = 0, reset = 0;
    std::memcpy(&sp, &l.ours_mem.code[0], 4);
    std::memcpy(&reset, &l.ours_mem.code[4], 4);
    l.ours.r[kSp] = sp;
    l.ours.r[kPc] = reset & ~1u;
    l.ours.r[kLr] = 0xFFFF'FFFFu;
    l.sync_to_engine();
    int n = 0;
    for (; n < 200'000; ++n) {
        const std::uint32_t pc = l.ours.r[kPc];
        const auto diff = l.step();
        ASSERT_FALSE(diff.has_value()) << GetParam() << " step " << n << " " << context(l, pc) << *diff;
        if (l.last_ours.kind != Outcome::Completed) break;
    }
    EXPECT_EQ(l.devices_differ(), "") << GetParam() << ": what the image wrote to its blocks differs";
}

INSTANTIATE_TEST_SUITE_P(Images, CoreImage,
                         ::testing::Values("tick_wait", "faults", "frame", "preempt", "systick", "wfi", "api", "lockup",
                                           "psp", "call_wait", "stores", "stuck", "blocks", "exclusive", "events"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace lumidrift::sim::thumb::test
