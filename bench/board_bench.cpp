#include <benchmark/benchmark.h>

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/debug/board_tools.hpp"

namespace {

using namespace lumidrift::sim;

constexpr Picoseconds kRun = 1 * kPsPerS;        // board time per iteration
constexpr Picoseconds kSettle = 100 * kPsPerMs;  // bring-up and the first passes, not timed
constexpr std::uint16_t kKnob = 1500;            // a constant knob position, neither end of the range

// Discards what the demo draws.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

bool load(benchmark::State& state, Board& board) {
    const Expected<> r = board.load(LUMIDRIFT_FIRMWARE_ELF);
    if (!r) state.SkipWithError((r.error() + " (build the firmware first: make firmware)").c_str());
    return r.ok();
}

void report(benchmark::State& state, Picoseconds board_time, std::uint64_t executed, std::uint64_t edges) {
    state.counters["sim_s_per_s"] =
        benchmark::Counter(static_cast<double>(board_time) / kPsPerS, benchmark::Counter::kIsRate);
    state.counters["executed_insn_per_s"] =
        benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
    if (edges)
        state.counters["pin_edges_per_s"] = benchmark::Counter(static_cast<double>(edges), benchmark::Counter::kIsRate);
}

// The firmware's normal run: a control pass every 2 ms with the knob still, after bring-up (which
// runs once, untimed, so that the engine's first translation of the code is not counted).
// `stream` adds a listener of every pin change, as waveform recording and the live view use.
void firmware_run(benchmark::State& state, bool stream) {
    Board::Options o;
    o.knob = kKnob;
    Board board(o);
    if (!load(state, board)) return;
    std::uint64_t edges = 0;
    Subscription listening;
    if (stream) listening = board.on_pin_change([&edges](Picoseconds, char, unsigned, bool) { ++edges; });
    board.run_for(kSettle);
    const Picoseconds t0 = board.machine().now();
    const Machine::Statistics s0 = board.machine().statistics();
    const std::uint64_t e0 = edges;
    for (auto _ : state) {
        const RunResult r = board.run_for(kRun);
        if (r.reason != RunStop::TimeReached) {
            state.SkipWithError(
                ("the firmware stopped: " + std::string(to_string(r.reason)) + " " + r.message).c_str());
            return;
        }
    }
    const Machine::Statistics s1 = board.machine().statistics();
    const Picoseconds board_time = board.machine().now() - t0;
    report(state, board_time, s1.executed - s0.executed, edges - e0);
    // The core's work per board millisecond.
    const double ms = static_cast<double>(board_time) / kPsPerMs;
    auto per_ms = [&](std::uint64_t n) { return benchmark::Counter(static_cast<double>(n) / ms); };
    state.counters["executed_per_ms"] = per_ms(s1.executed - s0.executed);
    state.counters["skipped_per_ms"] = per_ms(s1.idle_skipped - s0.idle_skipped);
    state.counters["starts_per_ms"] = per_ms(s1.engine_starts - s0.engine_starts);
    state.counters["exceptions_per_ms"] = per_ms(s1.exceptions - s0.exceptions);
    state.counters["mmio_per_ms"] = per_ms(s1.mmio_accesses - s0.mmio_accesses);
}

void BM_FirmwareRun(benchmark::State& state) { firmware_run(state, false); }

// Busy speed: the same run with the idle fast path off, so that every instruction of the wait
// loops executes. executed_insn_per_s is the core's rate of guest instructions.
void BM_FirmwareBusy(benchmark::State& state) {
    Board::Options o;
    o.knob = kKnob;
    o.machine.fast_idle = false;
    Board board(o);
    if (!load(state, board)) return;
    board.run_for(kSettle);
    const Picoseconds t0 = board.machine().now();
    const std::uint64_t e0 = board.machine().statistics().executed;
    for (auto _ : state) {
        const RunResult r = board.run_for(kRun / 10);
        if (r.reason != RunStop::TimeReached) {
            state.SkipWithError(("the firmware stopped: " + std::string(to_string(r.reason))).c_str());
            return;
        }
    }
    report(state, board.machine().now() - t0, board.machine().statistics().executed - e0, 0);
}

// Start-up inside the process: a board made, the firmware loaded and run for 1 ms of board time
// (what a `--run-for 1ms` process does besides starting the program itself).
void BM_StartUp(benchmark::State& state) {
    for (auto _ : state) {
        Board board;
        if (!load(state, board)) return;
        const RunResult r = board.run_for(kPsPerMs);
        if (r.reason != RunStop::TimeReached) {
            state.SkipWithError(("the firmware stopped: " + std::string(to_string(r.reason))).c_str());
            return;
        }
    }
}
void BM_FirmwareRunPinStream(benchmark::State& state) { firmware_run(state, true); }
// What `make run` does, unpaced: the knob swept 0 -> 4095 with the live view measuring the LEDs.
void BM_Demo(benchmark::State& state) {
    NullBuffer null;
    std::ostream out(&null);
    Picoseconds board_time = 0;
    std::uint64_t executed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Board board;
        if (!load(state, board)) return;
        debug::DemoOptions o;
        o.paced = false;
        state.ResumeTiming();
        const debug::DemoResult r = debug::run_demo(board, o, out);
        if (r.last_run.reason != RunStop::TimeReached) {
            state.SkipWithError(("the demo stopped early: " + r.last_run.message).c_str());
            return;
        }
        board_time += board.machine().now();
        executed += board.machine().instructions() - board.machine().idle_skipped_instructions();
    }
    report(state, board_time, executed, 0);
}

BENCHMARK(BM_FirmwareRun)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FirmwareBusy)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StartUp)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FirmwareRunPinStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Demo)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
