// The board's saved state: a run continued from a restored state gives every output byte for byte
// as the run that never stopped, on our firmware and on images that use many blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/board/pass_recorder.hpp"
#include "lumidrift/sim/core/state_json.hpp"
#include "lumidrift/sim/vcd.hpp"

namespace lumidrift::sim {
namespace {

constexpr Picoseconds kMs = kPsPerMs;
constexpr Picoseconds kSlice = 10 * kMs;

// Every output lumidrift-sim writes, as text.
struct Outputs {
    std::string passes_csv, vcd, serial, diagnostics, dump_json;
};

// A board with the outputs attached as the program attaches them. While `muted`, the outputs take
// nothing: the run then is one a restore takes back.
class Rig {
public:
    explicit Rig(const std::string& elf, const std::function<void(Board&)>& stimuli) : recorder_(board_) {
        if (!std::filesystem::exists(elf)) throw std::runtime_error(elf + " is missing: build it first (make test)");
        if (const Expected<> r = board_.load(elf); !r) throw std::runtime_error(r.error());
        stimuli(board_);
        csv_ = std::string(kPassesCsvHeader);
        subscriptions_.push_back(recorder_.on_complete([this](const PassRecord& p) {
            if (!muted) csv_ += passes_csv_row(p);
        }));
        vcd_ = std::make_unique<BoardVcd>(vcd_text_, default_vcd_pins(), [](char port, unsigned pin) {
            return std::string(1, port) + std::to_string(pin);
        });
        subscriptions_.push_back(board_.on_pin_change([this](Picoseconds t, char port, unsigned pin, bool level) {
            if (!muted) vcd_->pin(t, port, pin, level);
        }));
        subscriptions_.push_back(board_.on_knob_change([this](Picoseconds t, std::uint16_t, double volts) {
            if (!muted) vcd_->knob(t, volts);
        }));
        subscriptions_.push_back(board_.machine().diagnostics().add_listener([this](const Diagnostic& d) {
            if (!muted) diagnostics_ += to_json(d) + "\n";
        }));
    }

    Board& board() { return board_; }
    // Up to board time `t`, in slices as the program runs (the pin stream holds a slice's edges),
    // each ending at the same times whatever stopped the run before.
    void run_to(Picoseconds t) {
        while (board_.machine().now() < t) {
            const Picoseconds now = board_.machine().now();
            board_.run_for(std::min(t, (now / kSlice + 1) * kSlice) - now);
        }
    }

    Outputs finish() {
        recorder_.finish();
        vcd_->finish(board_.machine().now());
        Outputs o{csv_, vcd_text_.str(), "", diagnostics_ + to_json(board_.machine().diagnostics()),
                  dump_json(board_.machine())};
        for (unsigned port = 1; port <= 3; ++port)
            for (const Usart::Frame& f : board_.serial_received(port))
                o.serial += std::to_string(port) + "," + std::to_string(f.start) + "," + std::to_string(f.data) + "\n";
        return o;
    }

    bool muted = false;

private:
    Board board_;
    PassRecorder recorder_;
    std::string csv_;
    std::ostringstream vcd_text_;
    std::unique_ptr<BoardVcd> vcd_;
    std::string diagnostics_;
    std::vector<Subscription> subscriptions_;  // the outputs' listeners, gone before what they write to
};

// Every register of every block as it reads without side effects.
std::vector<std::pair<std::string, std::uint32_t>> all_registers(Machine& m) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (Peripheral* p : m.blocks())
        for (auto& [reg, v] : p->snapshot()) out.emplace_back(std::string(p->name()) + "." + reg, v);
    return out;
}

// "" when both texts are the same, else their first line that differs (texts too long for a diff).
std::string first_difference(const std::string& got, const std::string& expected) {
    std::istringstream g(got), e(expected);
    std::string gl, el;
    for (std::size_t line = 1;; ++line) {
        const bool more_g = static_cast<bool>(std::getline(g, gl)), more_e = static_cast<bool>(std::getline(e, el));
        if (!more_g && !more_e) return {};
        if (more_g != more_e || gl != el)
            return "line " + std::to_string(line) + ": got '" + (more_g ? gl : "(end)") + "', expected '" +
                   (more_e ? el : "(end)") + "'";
    }
}

struct Case {
    const char* name;
    std::string elf;
    Picoseconds total, taken_back;  // the run's length; how much of it a restore takes back
    unsigned saves = 7;             // save points spread evenly over the run, one run each
    std::function<void(Board&)> stimuli = [](Board&) {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SavedStateRun : public ::testing::TestWithParam<Case> {};

// Straight on, against: up to a save point, saved, run on (outputs muted), restored, run on again
// and saved once more where the first went: the two states are the same bytes (a field no save
// holds shows here, named by its part) and the registers read the same; then reset, run, restored
// there; at the end every output is the straight run's, byte for byte.
TEST_P(SavedStateRun, RestoredRunIsTheRunThatNeverStopped) {
    const Case& c = GetParam();
    Rig straight(c.elf, c.stimuli);
    straight.run_to(c.total);
    const Outputs expected = straight.finish();

    for (unsigned i = 1; i <= c.saves; ++i) {
        const Picoseconds save_at = (c.total - c.taken_back) * i / (c.saves + 1);
        SCOPED_TRACE("saved at " + std::to_string(save_at / kPsPerUs) + " us");
        Rig rig(c.elf, c.stimuli);
        rig.run_to(save_at);
        const BoardState saved = rig.board().save_state();
        rig.muted = true;
        rig.run_to(save_at + c.taken_back);
        const BoardState ahead = rig.board().save_state();
        const auto ahead_registers = all_registers(rig.board().machine());
        ASSERT_NE(saved.first_difference(ahead), "") << "the run taken back changed nothing: the case shows nothing";
        rig.board().restore_state(saved);
        rig.muted = false;
        EXPECT_EQ(rig.board().save_state().first_difference(saved), "");
        rig.run_to(save_at + c.taken_back);
        EXPECT_EQ(rig.board().save_state().first_difference(ahead), "");
        EXPECT_EQ(all_registers(rig.board().machine()), ahead_registers);
        // Harder: the board reset and run a while before the restore. A field a save leaves out
        // then holds what a fresh start gave it, which the rest of the run and its outputs show.
        rig.muted = true;
        rig.board().reset();
        rig.run_to(c.taken_back);
        rig.board().restore_state(ahead);
        rig.muted = false;
        EXPECT_EQ(all_registers(rig.board().machine()), ahead_registers);
        rig.run_to(c.total);
        const Outputs got = rig.finish();

        EXPECT_EQ(first_difference(got.passes_csv, expected.passes_csv), "") << "pass CSV";
        EXPECT_EQ(first_difference(got.vcd, expected.vcd), "") << "VCD";
        EXPECT_EQ(first_difference(got.serial, expected.serial), "") << "serial";
        EXPECT_EQ(first_difference(got.diagnostics, expected.diagnostics), "") << "diagnostics";
        EXPECT_EQ(first_difference(got.dump_json, expected.dump_json), "") << "dump JSON";
    }
}

std::string periph_image(const char* name) { return std::string(LUMIDRIFT_PERIPH_IMAGES) + "/" + name + ".elf"; }
std::string chip_image(const char* name) { return std::string(LUMIDRIFT_CHIP_IMAGES) + "/" + name + ".elf"; }
std::string core_image(const char* name) { return std::string(LUMIDRIFT_CORE_IMAGES) + "/" + name + ".elf"; }
std::string truth_image(const char* name) { return std::string(LUMIDRIFT_TRUTH_IMAGES) + "/" + name + ".elf"; }

// Our firmware with the knob turning, the button pressed across the save and a line of serial
// input on the way.
void firmware_stimuli(Board& b) {
    b.set_knob_schedule({{0, 400}, {600 * kMs, 1800}, {1200 * kMs, 3900}, {1700 * kMs, 900}});
    b.add_button_press({900 * kMs, 1300 * kMs, 2});
    b.send_serial_text("hello\r", 1000 * kMs);
}

constexpr Picoseconds kUs = kPsPerUs;

INSTANTIATE_TEST_SUITE_P(Images, SavedStateRun,
                         // Each image's stretch covers what it does: set-up, transfers, interrupts, resets.
                         ::testing::Values(Case{"firmware", LUMIDRIFT_FIRMWARE_ELF, 2000 * kMs, 500 * kMs, 2,
                                                firmware_stimuli},
                                           Case{"adc_dma", periph_image("adc_dma"), 200 * kUs, 20 * kUs},
                                           Case{"tim3_update", periph_image("tim3_update"), 5 * kMs, 300 * kUs},
                                           Case{"spi_loopback", periph_image("spi_loopback"), 40 * kUs, 4 * kUs},
                                           Case{"i2c_memory", periph_image("i2c_memory"), 1200 * kUs, 100 * kUs},
                                           Case{"usart_ports", chip_image("usart_ports"), 400 * kUs, 40 * kUs},
                                           Case{"rtc_alarm", chip_image("rtc_alarm"), 6000 * kMs, 1000 * kMs},
                                           Case{"wwdg_reset", chip_image("wwdg_reset"), 40 * kMs, 4 * kMs},
                                           Case{"timer_links", truth_image("timer_links"), 400 * kUs, 40 * kUs},
                                           Case{"adc_dual", truth_image("adc_dual"), 40 * kUs, 4 * kUs},
                                           Case{"watchdog", truth_image("watchdog"), 30 * kMs, 2 * kMs},
                                           Case{"sleep_on_exit", truth_image("sleep_on_exit"), 1500 * kUs, 100 * kUs},
                                           Case{"flash_store", periph_image("flash_store"), 8 * kUs, 1 * kUs},
                                           Case{"flash_key", periph_image("flash_key"), 20 * kUs, 2 * kUs},
                                           Case{"preempt", core_image("preempt"), 40 * kUs, 4 * kUs},
                                           Case{"exclusive", core_image("exclusive"), 20 * kUs, 2 * kUs},
                                           Case{"psp", core_image("psp"), 20 * kUs, 2 * kUs},
                                           Case{"faults", core_image("faults"), 20 * kUs, 2 * kUs},
                                           Case{"systick", core_image("systick"), 5 * kMs, 300 * kUs}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Breakpoints are the debugger's set-up, not state: a state taken while they were set restores,
// after a run without them, as the same bytes.
TEST(SavedState, BreakpointsAreNoState) {
    Board board;
    ASSERT_TRUE(board.load(core_image("systick")).ok());
    board.machine().add_breakpoint(0x0801'FFF0);  // never reached
    board.run_for(20 * kUs);
    const BoardState with = board.save_state();
    board.machine().remove_breakpoint(0x0801'FFF0);
    board.run_for(20 * kUs);
    board.restore_state(with);
    EXPECT_EQ(board.save_state().first_difference(with), "");
}

// Listeners are wiring, not state: one that came after the save hears the run on from the
// restore, and the stream stops when the only listener there was at the save has gone.
TEST(SavedState, TheStreamFollowsTheListenersOfTheRestore) {
    Board board;
    ASSERT_TRUE(board.load(LUMIDRIFT_FIRMWARE_ELF).ok()) << "build the firmware first (make test)";
    board.set_knob(2000);
    board.run_for(100 * kMs);
    const BoardState quiet = board.save_state();  // nobody listens: the stream is off
    std::vector<Picoseconds> edges;
    std::optional<BoardState> heard;
    {
        const Subscription s = board.on_pin_change([&](Picoseconds t, char port, unsigned pin, bool) {
            if (BoardPin{port, pin} == kLedPins[0]) edges.push_back(t);
        });
        board.run_for(kMs);
        heard = board.save_state();  // the stream runs for the listener
        board.restore_state(quiet);
        edges.clear();
        board.run_for(20 * kMs);
        ASSERT_TRUE(board.streaming());
        ASSERT_GT(edges.size(), 2u) << "the LED's PWM reaches a listener that came after the save";
        EXPECT_GE(edges.front(), 100 * kMs);
    }
    board.restore_state(*heard);
    EXPECT_FALSE(board.streaming()) << "a stream nobody hears goes on after the restore";
}

// A state saved by one board is not another's: restoring it says so instead of running on garbage.
TEST(SavedState, AnotherBoardsStateIsRefused) {
    Board with_memory;
    Board::Options no_memory_options;
    no_memory_options.i2c_memory = std::nullopt;
    Board without_memory(no_memory_options);
    const BoardState s = with_memory.save_state();
    EXPECT_THROW(without_memory.restore_state(s), std::logic_error);
    BoardState cut = s;
    cut.bytes.resize(cut.bytes.size() / 2);
    EXPECT_THROW(with_memory.restore_state(cut), std::logic_error);
}

}  // namespace
}  // namespace lumidrift::sim
