#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "lumidrift/sim/web/server.hpp"
#include "lumidrift/sim/web/session.hpp"
#include "ws_client.hpp"

// The board behind the page server, as fast as it goes: without a page, and with pages that read
// every event as a browser would; and paced at speeds a page may ask for. Board seconds per wall second, measured in
// board time.
namespace {

using namespace lumidrift::sim;
using namespace std::chrono_literals;

constexpr auto kWindow = 1s;  // wall time per iteration

void web_run(benchmark::State& state, unsigned pages, double speed = web::kSpeedMax) {
    Board board;
    if (const Expected<> r = board.load(LUMIDRIFT_FIRMWARE_ELF); !r) {
        state.SkipWithError((r.error() + " (build the firmware first: make firmware)").c_str());
        return;
    }
    board.set_knob(1500);
    web::BoardSession::Options o;
    o.speed = speed;
    web::BoardSession session(board, o);
    web::ServerOptions so;
    so.port = 0;
    web::WebServer server(session, so);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> bytes{0};
    std::vector<std::thread> readers;
    for (unsigned i = 0; i < pages; ++i)
        readers.emplace_back([&, port = server.port()] {
            web::test::WsClient c(port);
            while (!stop.load())
                if (auto m = c.receive(200ms)) bytes += m->size();
        });
    session.start();
    std::this_thread::sleep_for(300ms);  // bring-up and the pages' hello
    Picoseconds board_time = 0;
    double wall = 0;
    const std::uint64_t bytes0 = bytes.load();
    for (auto _ : state) {
        const Picoseconds b0 = session.board_time();
        const auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        const Picoseconds b1 = session.board_time();
        const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        state.SetIterationTime(w);
        board_time += b1 - b0;
        wall += w;
    }
    stop = true;
    for (auto& r : readers) r.join();
    state.counters["sim_s_per_s"] = static_cast<double>(board_time) / kPsPerS / wall;
    state.counters["event_MB_per_s"] = static_cast<double>(bytes.load() - bytes0) / 1e6 / wall;
}

void BM_WebNoPage(benchmark::State& state) { web_run(state, 0); }
void BM_WebOnePage(benchmark::State& state) { web_run(state, 1); }
void BM_WebTwoPages(benchmark::State& state) { web_run(state, 2); }

// Paced at 10x, 30x and 1000x with one page: sim_s_per_s is the speed held (up to flat out).
void BM_WebPaced(benchmark::State& state) { web_run(state, 1, static_cast<double>(state.range(0))); }

BENCHMARK(BM_WebPaced)->Arg(10)->Arg(30)->Arg(1000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// A command's round trip: a page asks for a block's registers and waits for the answer, with the
// board running at 1x and frames going to the page as well.
void BM_WebAnswerRoundTrip(benchmark::State& state) {
    Board board;
    if (const Expected<> r = board.load(LUMIDRIFT_FIRMWARE_ELF); !r) {
        state.SkipWithError((r.error() + " (build the firmware first: make firmware)").c_str());
        return;
    }
    web::BoardSession session(board, {});
    web::ServerOptions so;
    so.port = 0;
    web::WebServer server(session, so);
    session.start();
    web::test::WsClient c(server.port());
    if (!c.wait_for_event("hello")) {
        state.SkipWithError("no hello from the server");
        return;
    }
    std::int64_t id = 0;
    for (auto _ : state) {
        ++id;
        c.send_text(R"({"cmd":"registers","block":"TIM1","id":)" + std::to_string(id) + "}");
        if (!c.wait_for([id](const nlohmann::json& j) { return j.value("id", std::int64_t{0}) == id; })) {
            state.SkipWithError("no answer");
            return;
        }
    }
}

BENCHMARK(BM_WebAnswerRoundTrip)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebNoPage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebOnePage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebTwoPages)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
