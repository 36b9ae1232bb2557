#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumidrift/sim/board/tool.hpp"
#include "lumidrift/sim/debug/vcd_recorder.hpp"
#include "lumidrift/sim/vcd.hpp"

// The debugging and viewing tools as lumidrift-sim registers them: --gdb, --vcd, --plot, --demo.
namespace lumidrift::sim::debug {

// --gdb PORT [--gdb-address ADDR] [--history SPAN]: waits for a debugger before the first instruction.
class GdbTool : public BoardRunner {
public:
    void add_options(OptionTable& table) override;
    Expected<> check(const ToolContext& ctx) const override;
    bool chosen() const override { return port_.has_value(); }
    Expected<int> run(Board& board, const ToolContext& ctx, int stop_fd) override;

private:
    std::optional<std::uint16_t> port_;
    std::optional<std::string> address_;
    std::optional<Picoseconds> history_;
};

// --vcd FILE [--vcd-pins PINS]: the board's pins and the knob as a waveform.
class VcdTool : public Tool {
public:
    void add_options(OptionTable& table) override;
    Expected<> check(const ToolContext& ctx) const override;
    void add_files(std::vector<FileUse>& inputs, std::vector<FileUse>& outputs) const override;
    Expected<> start(Board& board, const ToolContext& ctx) override;
    Expected<> finish(Board& board) override;

private:
    std::string file_;
    std::optional<std::vector<VcdPin>> pins_;  // unset: the default pins
    std::unique_ptr<VcdRecorder> recorder_;
};

// --plot FILE.svg: sweeps the knob and draws the brightness curves.
class PlotTool : public BoardRunner {
public:
    void add_options(OptionTable& table) override;
    Expected<> check(const ToolContext& ctx) const override;
    void add_files(std::vector<FileUse>& inputs, std::vector<FileUse>& outputs) const override;
    Expected<> start(Board& board, const ToolContext& ctx) override;
    bool chosen() const override { return !file_.empty(); }
    Expected<int> run(Board& board, const ToolContext& ctx, int stop_fd) override;

private:
    std::string file_;
};

// --demo and its settings: the knob swept end to end with the LEDs shown live.
class DemoTool : public BoardRunner {
public:
    void add_options(OptionTable& table) override;
    Expected<> check(const ToolContext& ctx) const override;
    bool chosen() const override { return demo_; }
    bool takes_stop_signals(const ToolContext& ctx) const override { return demo_ && ctx.terminal; }
    Expected<int> run(Board& board, const ToolContext& ctx, int stop_fd) override;

private:
    bool demo_ = false;
    std::optional<std::uint16_t> knob_fixed_;
    std::optional<Picoseconds> sweep_;
    std::optional<bool> paced_;  // --paced / --fast; unset: paced on a terminal
    std::optional<double> speed_;
};

}  // namespace lumidrift::sim::debug
