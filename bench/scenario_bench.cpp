// Benchmark (not a test): scenarios against plain runs of the same board time on the same image,
// a fresh board each. A scenario's overhead is the difference of the two times; the goal is under
// 10 %. Checks read model state, duty and frequency checks listen to the pins only over their
// windows, and waits stop where their condition can change, so the overhead is what the steps
// cost, not a slower way of running.
//
// The cases, each about a second of board time:
//   checks   50 groups: move the knob, wait for the pass, check its values, a register, a symbol
//   duty     the same with a duty check in each group
//   pins     wait-pin on a PWM pin (its edges) and on the button (a press), wait-symbol
//   serial   the echo image: write 100 characters, wait-serial for their echo (the plain run gets
//            the same characters at the same times)
#include <benchmark/benchmark.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumidrift/sim/scenario/runner.hpp"

namespace {

using namespace lumidrift::sim;

const std::string kFirmware = LUMIDRIFT_FIRMWARE_ELF;
const std::string kEcho = LUMIDRIFT_SERIAL_ECHO_ELF;
// The echo image's character frame: ten bits at 115200 baud from 8 MHz (BRR 69).
const Picoseconds kEchoFrame = cycles_to_ps(10ull * 69, 8'000'000);

std::string header(const char* knob) {
    return std::string("name: bench\nversion: 1\ntimeout: 2s\nboard:\n  knob: ") + knob + "\nsteps:\n";
}

// 50 groups of 20 ms. `duty` adds a duty check to each group.
std::string checks_text(bool duty) {
    std::string s = header("0");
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

// 50 groups of about 20 ms: PWM edges of led0, a click of B1 seen at its pin (press and, 15 ms
// later, release), the loop's delay function reached, the next pass.
std::string pins_text() {
    std::string s = header("1024");
    for (int i = 0; i < 50; ++i) {
        s += "  - name: group " + std::to_string(i) + "\n";
        s += "    wait-pin: {pin: led0, value: 1}\n";
        s += "  - wait-pin: {pin: led0, value: 0}\n";
        s += "  - click: {hold: 15ms}\n";
        s += "  - wait-pin: {pin: b1, value: 0}\n";
        s += "  - wait-symbol: HAL_Delay\n";
        s += "  - wait-pin: {pin: b1, value: 1}\n";
        s += "  - wait-pass: 2\n";
    }
    return s;
}

// The echo image: 50 groups of 100 characters out and back (about 9 ms each way at 115200 baud),
// then a pause.
const std::string kLine = [] {
    std::string l;
    for (int i = 0; i < 100; ++i) l += static_cast<char>('a' + i % 26);
    return l;
}();
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(c & ~0x20);
    return s;
}
std::string serial_text() {
    std::string s = header("0");
    s += "  - wait-serial: \"hi\\n\"\n";
    for (int i = 0; i < 50; ++i) {
        s += "  - name: line " + std::to_string(i) + "\n";
        s += "    write-serial: " + kLine + "\n";
        s += "  - wait-serial: " + upper(kLine) + "\n";
        s += "  - delay: 10ms\n";
    }
    return s;
}

struct Case {
    std::string image;
    scenario::Scenario scenario;
    Picoseconds length = 0;                                   // board time it covers
    std::vector<std::pair<std::string, Picoseconds>> serial;  // what it writes, and when
};

Case make_case(const std::string& image, const std::string& text) {
    auto r = scenario::parse_scenario(text, "bench.yaml");
    if (!r.ok()) throw std::runtime_error(r.error());
    Case c{image, *r, 0, {}};
    // One run to learn its length and when it writes to the serial line.
    scenario::RunOptions o;
    Picoseconds step_start = 0;
    o.progress = [&](std::size_t i, Picoseconds now) {
        if (const auto* w = std::get_if<scenario::WriteSerial>(&c.scenario.steps[i].action))
            c.serial.emplace_back(w->text, step_start);
        step_start = now;
    };
    const scenario::RunOutcome out = scenario::run_scenario(c.scenario, image, o);
    if (!out.image_error.empty() || !out.result.passed())
        throw std::runtime_error(out.image_error + out.result.failure + " (build the images first: make all)");
    c.length = out.result.end;
    return c;
}

const Case& get(const std::string& name) {
    static const std::map<std::string, Case> cases = {
        {"checks", make_case(kFirmware, checks_text(false))},
        {"duty", make_case(kFirmware, checks_text(true))},
        {"pins", make_case(kFirmware, pins_text())},
        {"serial", make_case(kEcho, serial_text())},
    };
    return cases.at(name);
}

void report(benchmark::State& state, Picoseconds board_time) {
    state.counters["sim_s_per_s"] =
        benchmark::Counter(static_cast<double>(board_time) / kPsPerS, benchmark::Counter::kIsRate);
}

void scenario_run(benchmark::State& state, const std::string& name) {
    const Case& c = get(name);
    Picoseconds board_time = 0;
    for (auto _ : state) {
        const scenario::RunOutcome r = scenario::run_scenario(c.scenario, c.image);
        if (!r.image_error.empty() || !r.result.passed()) {
            state.SkipWithError((r.image_error + r.result.failure).c_str());
            return;
        }
        board_time += r.result.end;
    }
    report(state, board_time);
}

// The same image for the same board time, with the scenario's knob and serial input, no steps.
void plain_run(benchmark::State& state, const std::string& name) {
    const Case& c = get(name);
    Picoseconds board_time = 0;
    for (auto _ : state) {
        Board::Options o;
        o.knob = c.scenario.knob;
        Board board(o);
        if (const Expected<> r = board.load(c.image); !r) {
            state.SkipWithError((r.error() + " (build the images first: make all)").c_str());
            return;
        }
        for (const auto& [text, at] : c.serial) {
            Picoseconds t = at;  // as write-serial sends: each character a frame after the one before
            for (unsigned char ch : text) board.send_serial(ch, t += kEchoFrame);
        }
        board.run_for(c.length);
        board_time += c.length;
    }
    report(state, board_time);
}

}  // namespace

#define LUMIDRIFT_SCENARIO_CASE(name)                                                     \
    BENCHMARK_CAPTURE(plain_run, name, #name)->Unit(benchmark::kMillisecond)->MinTime(2); \
    BENCHMARK_CAPTURE(scenario_run, name, #name)->Unit(benchmark::kMillisecond)->MinTime(2);

LUMIDRIFT_SCENARIO_CASE(checks)
LUMIDRIFT_SCENARIO_CASE(duty)
LUMIDRIFT_SCENARIO_CASE(pins)
LUMIDRIFT_SCENARIO_CASE(serial)

BENCHMARK_MAIN();
