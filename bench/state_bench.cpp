// Saving and restoring the whole board's state (not a test): the time of each and the state's size,
// on our firmware's board as a debugging session has it (a pass recorder, a pin listener).
#include <benchmark/benchmark.h>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/board/pass_recorder.hpp"

namespace {

using namespace lumidrift::sim;

constexpr Picoseconds kSettle = 1 * kPsPerS;  // bring-up and passes with the knob moving, not timed
constexpr Picoseconds kStep = 1 * kPsPerMs;   // run between restores: the run after one pays for it

struct FirmwareBoard {
    Board board;
    PassRecorder recorder{board, PassRecorder::Keep::Latest};
    std::uint64_t edges = 0;
    Subscription counting;

    bool start(benchmark::State& state) {
        const Expected<> r = board.load(LUMIDRIFT_FIRMWARE_ELF);
        if (!r) {
            state.SkipWithError((r.error() + " (build the firmware first: make firmware)").c_str());
            return false;
        }
        board.set_knob_schedule({{0, 500}, {kSettle / 2, 3000}});
        counting = board.on_pin_change([this](Picoseconds, char, unsigned, bool) { ++edges; });
        board.run_for(kSettle);
        return true;
    }
};

void size_counters(benchmark::State& state, const BoardState& s) {
    state.counters["bytes"] = static_cast<double>(s.bytes.size());
    state.counters["actions"] = static_cast<double>(s.actions.size());
}

void BM_Save(benchmark::State& state) {
    FirmwareBoard f;
    if (!f.start(state)) return;
    BoardState s;
    for (auto _ : state) {
        s = f.board.save_state();
        benchmark::DoNotOptimize(s.bytes.data());
    }
    size_counters(state, s);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMicrosecond);

void BM_Restore(benchmark::State& state) {
    FirmwareBoard f;
    if (!f.start(state)) return;
    const BoardState s = f.board.save_state();
    for (auto _ : state) f.board.restore_state(s);
    size_counters(state, s);
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMicrosecond);

// A restore and 1 ms of board time after it, against the same run without the restore: what going
// back costs the run that follows (the engine translates the code anew).
void BM_RestoreThenRun(benchmark::State& state) {
    FirmwareBoard f;
    if (!f.start(state)) return;
    const BoardState s = f.board.save_state();
    const bool restore = state.range(0) != 0;
    for (auto _ : state) {
        if (restore) f.board.restore_state(s);
        f.board.run_for(kStep);
    }
}
BENCHMARK(BM_RestoreThenRun)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
