// The board's saved state: a run continued from a restored state gives every output byte for byte
// as the run that never stopped, on our firmware and on images that use many blocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/board/pass_recorder.hpp"
#include "lumidrift/sim/cli/cli.hpp"
#include "lumidrift/sim/debug/vcd.hpp"

namespace lumidrift::sim {
namespace {

constexpr Picoseconds kMs = kPsPerMs;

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
        if (const LoadResult r = board_.load(elf); !r) throw std::runtime_error(r.error);
        stimuli(board_);
        csv_ = std::string(kPassesCsvHeader);
        recorder_.on_complete([this](const PassRecord& p) {
            if (!muted) csv_ += passes_csv_row(p);
        });
        vcd_ = std::make_unique<debug::BoardVcd>(vcd_text_, debug::default_vcd_pins(), [](char port, unsigned pin) {
            return std::string(1, port) + std::to_string(pin);
        });
        board_.on_pin_change([this](Picoseconds t, char port, unsigned pin, bool level) {
            if (!muted) vcd_->pin(t, port, pin, level);
        });
        board_.on_knob_change([this](Picoseconds t, std::uint16_t, double volts) {
            if (!muted) vcd_->knob(t, volts);
        });
        board_.machine().diagnostics().add_listener([this](const Diagnostic& d) {
            if (!muted) diagnostics_ += to_json(d) + "\n";
        });
    }

    Board& board() { return board_; }
    void run(Picoseconds t) { board_.run_for(t); }

    Outputs finish() {
        recorder_.finish();
        vcd_->finish(board_.machine().now());
        Outputs o{csv_, vcd_text_.str(), "", diagnostics_ + to_json(board_.machine().diagnostics()),
                  cli::dump_json(board_.machine())};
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
    std::unique_ptr<debug::BoardVcd> vcd_;
    std::string diagnostics_;
};

// Every register of every block as it reads without side effects.
std::vector<std::pair<std::string, std::uint32_t>> all_registers(Machine& m) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (Peripheral* p : m.blocks())
        for (auto& [reg, v] : p->snapshot()) out.emplace_back(std::string(p->name()) + "." + reg, v);
    return out;
}

struct Case {
    const char* name;
    std::string elf;
    Picoseconds save_at, taken_back, after;  // the run: save_at, save, taken_back, restore, after
    std::function<void(Board&)> stimuli = [](Board&) {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SavedStateRun : public ::testing::TestWithParam<Case> {};

// 1: straight on. 2: saved, run on (outputs muted), restored, run on again, saved once more where
// the first went: the two states are the same bytes (a field no save holds shows here, named by
// its part), the registers read the same, and every output is the same as the straight run's.
TEST_P(SavedStateRun, RestoredRunIsTheRunThatNeverStopped) {
    const Case& c = GetParam();
    Rig straight(c.elf, c.stimuli);
    straight.run(c.save_at);
    straight.run(c.after);
    const Outputs expected = straight.finish();

    Rig rig(c.elf, c.stimuli);
    rig.run(c.save_at);
    const BoardState saved = rig.board().save_state();
    rig.muted = true;
    rig.run(c.taken_back);
    const BoardState ahead = rig.board().save_state();
    const auto ahead_registers = all_registers(rig.board().machine());
    ASSERT_NE(saved.first_difference(ahead), "") << "the run taken back changed nothing: the case shows nothing";
    rig.board().restore_state(saved);
    rig.muted = false;
    EXPECT_EQ(rig.board().save_state().first_difference(saved), "");
    rig.run(c.taken_back);
    EXPECT_EQ(rig.board().save_state().first_difference(ahead), "");
    EXPECT_EQ(all_registers(rig.board().machine()), ahead_registers);
    rig.run(c.after - c.taken_back);
    const Outputs got = rig.finish();

    EXPECT_EQ(got.passes_csv, expected.passes_csv);
    EXPECT_EQ(got.vcd, expected.vcd);
    EXPECT_EQ(got.serial, expected.serial);
    EXPECT_EQ(got.diagnostics, expected.diagnostics);
    EXPECT_EQ(got.dump_json, expected.dump_json);
}

std::string periph_image(const char* name) { return std::string(LUMIDRIFT_PERIPH_IMAGES) + "/" + name + ".elf"; }
std::string chip_image(const char* name) { return std::string(LUMIDRIFT_CHIP_IMAGES) + "/" + name + ".elf"; }
std::string truth_image(const char* name) { return std::string(LUMIDRIFT_TRUTH_IMAGES) + "/" + name + ".elf"; }

// Our firmware with the knob turning, the button pressed across the save and a line of serial
// input on the way.
void firmware_stimuli(Board& b) {
    b.set_knob_schedule({{0, 400}, {600 * kMs, 1800}, {1200 * kMs, 3900}, {1700 * kMs, 900}});
    b.add_button_press({900 * kMs, 1300 * kMs, 2});
    b.send_serial_text("hello\r", 1000 * kMs);
}

INSTANTIATE_TEST_SUITE_P(
    Images, SavedStateRun,
    ::testing::Values(Case{"firmware", LUMIDRIFT_FIRMWARE_ELF, 1000 * kMs, 500 * kMs, 1000 * kMs, firmware_stimuli},
                      Case{"adc_dma", periph_image("adc_dma"), kMs / 2, kMs / 2, 2 * kMs},
                      Case{"tim3_update", periph_image("tim3_update"), 3 * kMs, 2 * kMs, 5 * kMs},
                      Case{"spi_loopback", periph_image("spi_loopback"), 2 * kMs, 2 * kMs, 10 * kMs},
                      Case{"i2c_memory", periph_image("i2c_memory"), 2 * kMs, 2 * kMs, 10 * kMs},
                      Case{"usart_ports", chip_image("usart_ports"), kMs / 2, kMs / 2, 2 * kMs},
                      Case{"rtc_alarm", chip_image("rtc_alarm"), 1500 * kMs, 1000 * kMs, 3000 * kMs},
                      Case{"wwdg_reset", chip_image("wwdg_reset"), 10 * kMs, 15 * kMs, 30 * kMs},
                      Case{"timer_links", truth_image("timer_links"), 2 * kMs, 2 * kMs, 5 * kMs},
                      Case{"adc_dual", truth_image("adc_dual"), kMs, kMs, 3 * kMs}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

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
