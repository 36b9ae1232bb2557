// Our Thumb executor's raw rate (not a test): guest instructions per wall second on a busy
// image, with the memory as plain arrays and no exception model, timers or board around it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "lockstep.hpp"
#include "lumidrift/sim/core/elf_image.hpp"

namespace {

using namespace lumidrift::sim;
using namespace lumidrift::sim::thumb;
using namespace lumidrift::sim::thumb::test;

// Loads `path` into `mem` and returns the reset state.
CpuState load(const std::string& path, FlatMemory& mem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("no image " + path + "; build the bench images first");
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    const MemoryRegion regions[] = {{kCodeBase, kCodeSize, "flash", true}, {kRamBase, kRamSize, "SRAM", false}};
    const auto parsed = parse_elf(bytes, regions);
    if (!parsed) throw std::runtime_error(parsed.error());
    for (const auto& seg : parsed->segments) {
        auto& target = seg.address >= kRamBase ? mem.ram : mem.code;
        const std::uint32_t base = seg.address >= kRamBase ? kRamBase : kCodeBase;
        std::memcpy(&target[seg.address - base], seg.data.data(), seg.data.size());
    }
    CpuState s;
    std::memcpy(&s.r[kSp], &mem.code[0], 4);
    std::memcpy(&s.r[kPc], &mem.code[4], 4);
    s.r[kPc] &= ~1u;
    return s;
}

void run_image(benchmark::State& state, const std::string& path) {
    FlatMemory mem;
    mem.devices = true;  // the blocks as plain memory
    const CpuState reset = load(path, mem);
    CpuState s = reset;
    Executor exec(s, mem);
    exec.set_code_region(kCodeBase, kCodeSize);
    exec.map_direct(kCodeBase, kCodeSize, mem.code.data(), false);
    exec.map_direct(kRamBase, kRamSize, mem.ram.data(), true);
    constexpr int kBatch = 1'000'000;
    std::uint64_t executed = 0;
    for (auto _ : state) {
        std::uint64_t done = 0;
        while (done < kBatch) {
            std::uint64_t n = 0;
            if (exec.run(kBatch - done, n).exit != Exit::None) s = reset;  // a sleep or fault: from reset again
            done += n ? n : 1;
        }
        executed += done;
    }
    state.counters["guest_insns_per_s"] =
        benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
}

void BM_ExecutorCompute(benchmark::State& state) {
    run_image(state, std::string(LUMIDRIFT_BENCH_IMAGES) + "/compute.elf");
}
void BM_ExecutorFirmware(benchmark::State& state) { run_image(state, LUMIDRIFT_FIRMWARE_ELF); }

BENCHMARK(BM_ExecutorCompute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecutorFirmware)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
