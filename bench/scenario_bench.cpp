// Benchmark (not a test): a scenario against a plain run of the same board time on the same
// image, a fresh board each. The scenario's overhead is the difference of their times; the goal
// is under 10 %. Checks read model state and waits stop on cheap conditions, so the overhead is
// what the steps cost, not a slower way of running.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "lumidrift/sim/scenario/runner.hpp"

namespace {

using namespace lumidrift::sim;

// 50 groups of 20 ms: move the knob, wait for the pass, check its values and registers, wait on.
// `duty` adds a duty check to each group, which switches the board's pin stream on.
std::string scenario_text(bool duty) {
    std::string s = "name: bench\nversion: 1\ntimeout: 2s\nsteps:\n";
    for (int i = 0; i < 50; ++i) {
        const int sample = i * 80;
        s += "  - name: sample " + std::to_string(sample) + "\n";
        s += "    set-control: {part: knob, sample: " + std::to_string(sample) + "}\n";
        s += "  - wait-pass: 1\n";
        s += "  - expect-pass: {sample: " + std::to_string(sample) + ", \"led0 + led4\": 255, \"led1 + led3\": 140}\n";
        s += "  - expect-register: {register: RCC.CFGR.SWS, value: 2}\n";
        s += "  - expect-symbol: {symbol: uwTick, value: \">= 0\"}\n";
        if (duty) s += "  - expect-duty: {pin: led0, value: 50%, tolerance: 50%}\n";
        s += "  - wait-pass: 9\n";
    }
    return s;
}

const scenario::Scenario& parsed(bool duty) {
    auto parse = [](bool d) {
        auto r = scenario::parse_scenario(scenario_text(d), "bench.yaml");
        if (!r.value) throw std::runtime_error(r.error);
        return *r.value;
    };
    static const scenario::Scenario plain = parse(false), with_duty = parse(true);
    return duty ? with_duty : plain;
}

void report(benchmark::State& state, Picoseconds board_time) {
    state.counters["sim_s_per_s"] =
        benchmark::Counter(static_cast<double>(board_time) / kPsPerS, benchmark::Counter::kIsRate);
}

void scenario_run(benchmark::State& state, bool duty) {
    Picoseconds board_time = 0;
    for (auto _ : state) {
        const scenario::RunOutcome r = scenario::run_scenario(parsed(duty), LUMIDRIFT_FIRMWARE_ELF);
        if (!r.image_error.empty() || !r.result.passed()) {
            state.SkipWithError((r.image_error + r.result.failure).c_str());
            return;
        }
        board_time += r.result.end;
    }
    report(state, board_time);
}

// The board time the scenario covers, from one run of it.
Picoseconds scenario_length(bool duty) {
    return scenario::run_scenario(parsed(duty), LUMIDRIFT_FIRMWARE_ELF).result.end;
}

void plain_run(benchmark::State& state, bool duty) {
    const Picoseconds length = scenario_length(duty);
    Picoseconds board_time = 0;
    for (auto _ : state) {
        Board board;
        if (const LoadResult r = board.load(LUMIDRIFT_FIRMWARE_ELF); !r) {
            state.SkipWithError((r.error + " (build the firmware first: make firmware)").c_str());
            return;
        }
        board.run_for(length);
        board_time += length;
    }
    report(state, board_time);
}

void BM_PlainRun(benchmark::State& state) { plain_run(state, false); }
void BM_Scenario(benchmark::State& state) { scenario_run(state, false); }
void BM_PlainRunDutyLength(benchmark::State& state) { plain_run(state, true); }
void BM_ScenarioWithDuty(benchmark::State& state) { scenario_run(state, true); }

}  // namespace

BENCHMARK(BM_PlainRun)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Scenario)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_PlainRunDutyLength)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ScenarioWithDuty)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_MAIN();
