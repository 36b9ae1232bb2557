// What keeping the history for going backwards costs a debug session running our firmware forward
// (not a test): the same board behind the debugger, run in the GDB server's chunks straight on the
// core against through the recording target, and what the history holds after it.
#include <benchmark/benchmark.h>

#include "lumidrift/sim/debug/board_debug_target.hpp"

namespace {

using namespace lumidrift::sim;

constexpr std::uint64_t kChunk = 20'000;           // instructions per run call, as the GDB server runs
constexpr Picoseconds kSpan = 1 * kPsPerS;         // board time per iteration
constexpr Picoseconds kKnobStep = 250 * kPsPerMs;  // the knob moves now and then, so passes differ

bool load(Board& board, benchmark::State& state) {
    const Expected<> r = board.load(LUMIDRIFT_FIRMWARE_ELF);
    if (!r) state.SkipWithError((r.error() + " (build the firmware first: make firmware)").c_str());
    std::vector<KnobPoint> knob;
    for (Picoseconds t = 0; t < 40 * kPsPerS; t += kKnobStep)
        knob.push_back({t, static_cast<std::uint16_t>((t / kKnobStep * 997) % 4096)});
    board.set_knob_schedule(knob);
    return static_cast<bool>(r);
}

template <class Run>
void run_seconds(benchmark::State& state, Machine& core, Run run) {
    double board_seconds = 0;
    for (auto _ : state) {
        const Picoseconds until = core.now() + kSpan;
        while (core.now() < until) run();
        board_seconds += 1.0;
    }
    state.counters["board_s_per_s"] = benchmark::Counter(board_seconds, benchmark::Counter::kIsRate);
}

void BM_ForwardWithoutHistory(benchmark::State& state) {
    Board board;
    if (!load(board, state)) return;
    debug::BoardDebugTarget target(board);
    Machine& core = board.machine();
    run_seconds(state, core, [&] { core.run(kChunk); });
}
BENCHMARK(BM_ForwardWithoutHistory)->Unit(benchmark::kMillisecond)->Iterations(12);

void BM_ForwardRecording(benchmark::State& state) {
    Board board;
    if (!load(board, state)) return;
    debug::BoardDebugTarget target(board);
    run_seconds(state, board.machine(), [&] { target.run(kChunk); });
    const debug::History& h = target.history();
    state.counters["snapshots"] = static_cast<double>(h.snapshot_count());
    state.counters["history_MB"] = static_cast<double>(h.bytes()) / (1 << 20);
    state.counters["kept_s"] = static_cast<double>(board.machine().now() - h.oldest().at.time) / kPsPerS;
}
BENCHMARK(BM_ForwardRecording)->Unit(benchmark::kMillisecond)->Iterations(12);

}  // namespace

BENCHMARK_MAIN();
