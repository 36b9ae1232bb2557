#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lumidrift/sim/core/machine.hpp"

namespace {

using namespace lumidrift::sim;

constexpr Picoseconds kSlice = 100 * kPsPerMs;  // board time run per benchmark iteration

void run_image(benchmark::State& state, const char* name, bool fast_idle) {
    Machine m;
    m.set_fast_idle(fast_idle);
    const Expected<> r = m.load_elf(std::string(LUMIDRIFT_BENCH_IMAGES) + "/" + name + ".elf");
    if (!r) {
        state.SkipWithError(r.error().c_str());
        return;
    }
    std::uint64_t executed = 0;
    for (auto _ : state) {
        const std::uint64_t before = m.instructions() - m.idle_skipped_instructions();
        const RunResult res = m.run_for(kSlice);
        if (res.reason != RunStop::TimeReached) {
            state.SkipWithError(res.message.c_str());
            return;
        }
        executed += m.instructions() - m.idle_skipped_instructions() - before;
    }
    const double sim_seconds = static_cast<double>(state.iterations()) * kSlice / kPsPerS;
    state.counters["sim_s_per_s"] = benchmark::Counter(sim_seconds, benchmark::Counter::kIsRate);
    state.counters["executed_insn_per_s"] =
        benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
}

// The firmware's usual state: spinning on the tick counter, SysTick at 1 kHz, 8 MHz.
void BM_WaitingOnTick(benchmark::State& state) { run_image(state, "wait", true); }
void BM_WaitingOnTickNoFastIdle(benchmark::State& state) { run_image(state, "wait", false); }
// The same wait as unoptimised code writes it: a call with push and pop in every iteration.
void BM_WaitingOnTickThroughCalls(benchmark::State& state) { run_image(state, "wait_calls", true); }
// A core that computes without pause.
void BM_Computing(benchmark::State& state) { run_image(state, "compute", true); }

// The engine alone on a plain counted loop, no hooks: the ceiling for everything above.
void BM_RawUnicornLoop(benchmark::State& state) {
    uc_engine* uc = nullptr;
    uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc);
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
    // subs r0, #1; bne .-2; b .
    static std::uint8_t code[1024] = {0x01, 0x38, 0xfd, 0xd1, 0xfe, 0xe7};
    uc_mem_map_ptr(uc, 0x0800'0000, sizeof code, UC_PROT_READ | UC_PROT_EXEC, code);
    constexpr std::uint32_t kLoops = 50'000'000;
    for (auto _ : state) {
        std::uint32_t n = kLoops;
        uc_reg_write(uc, UC_ARM_REG_R0, &n);
        uc_emu_start(uc, 0x0800'0001, 0x0800'0004, 0, 0);
    }
    state.counters["insn_per_s"] =
        benchmark::Counter(2.0 * kLoops * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    uc_close(uc);
}

BENCHMARK(BM_WaitingOnTick)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WaitingOnTickNoFastIdle)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WaitingOnTickThroughCalls)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Computing)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawUnicornLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
