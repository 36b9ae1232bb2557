// Fuzz entry for our Thumb executor: fuzzed code and registers run on it and on Unicorn side by
// side; any difference but the named ones where Unicorn is wrong for the M3 is a finding.
//
// Input: 16 register words and a flags word (68 bytes), then the code, placed in flash from its
// start and run from there for as long as each next instruction can be compared.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lockstep.hpp"

int lumidrift_fuzz_thumb(const std::uint8_t* data, std::size_t size) {
    using namespace lumidrift::sim::thumb;
    using namespace lumidrift::sim::thumb::test;
    constexpr std::size_t kHeader = 17 * 4;
    constexpr int kMaxSteps = 256;
    if (size < kHeader + 2 || size - kHeader > kCodeSize) return 0;
    Lockstep l;
    std::uint32_t words[17];
    std::memcpy(words, data, kHeader);
    for (unsigned i = 0; i < 13; ++i)  // half the registers point into RAM
        l.ours.r[i] = (i & 1u) ? words[i] : kRamBase + words[i] % kRamSize;
    l.ours.r[kSp] = kRamBase + kRamSize / 2 + (words[13] % 256) * 4;
    l.ours.r[kLr] = words[14];
    l.ours.r[kPc] = kCodeBase;
    l.ours.set_apsr(words[16] & 0xF800'0000u);
    l.ours.banked_sp = kRamBase + kRamSize / 4;
    l.put_code(kCodeBase, data + kHeader, size - kHeader);
    l.sync_to_engine();
    for (int n = 0; n < kMaxSteps; ++n) {
        const std::uint32_t pc = l.ours.r[kPc];
        std::uint16_t hw1 = 0, hw2 = 0;
        if (!l.ours_mem.fetch(pc, hw1)) return 0;
        l.ours_mem.fetch(pc + 2, hw2);
        const Insn i = decode(hw1, hw2);
        if (!comparable(l.ours, i, hw1, hw2) || i.op == Op::IT) return 0;  // blocks: see the stream test
        const auto diff = l.step();
        if (diff) {
            std::fprintf(stderr, "at 0x%08x: %04x %04x\n%s", pc, hw1, hw2, diff->c_str());
            __builtin_trap();
        }
        if (l.last_ours.kind != Outcome::Completed || l.known || !l.ours.t) return 0;
    }
    return 0;
}

#ifdef LUMIDRIFT_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return lumidrift_fuzz_thumb(data, size);
}
#endif
