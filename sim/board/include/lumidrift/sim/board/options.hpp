#pragma once
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/board/pass_recorder.hpp"

// The board's command-line options, for whichever program parses the command line: it hands each
// of these flags with its value to parse_board_option, applies the result to the loaded board and,
// when the run is over, calls finish_board_options.
namespace lumidrift::sim {

struct BoardOptionInfo {
    std::string_view flag;   // "--adc"
    std::string_view value;  // placeholder for help: "VALUE"
    std::string_view help;
};

// --adc VALUE, --knob FILE, --button TIMES, --fault NAME (repeatable), --passes-csv FILE.
std::span<const BoardOptionInfo> board_options();
bool is_board_option(std::string_view flag);

struct BoardSettings {
    std::optional<std::uint16_t> adc;
    std::optional<std::string> knob_file;
    std::vector<ButtonPress> button;
    std::vector<Fault> faults;
    std::optional<std::string> passes_csv;
};

// Takes one flag and its value. Fails with a message for the user.
Expected<> parse_board_option(std::string_view flag, std::string_view value, BoardSettings& settings);

// Puts the settings on a board (after load): reads and checks the knob file, schedules the button,
// injects the faults. Fails with a message for the user.
Expected<> apply_board_options(const BoardSettings& settings, Board& board);

// The outputs the settings ask for (the passes file), recording from construction on. Only what
// an output needs is kept, so a long run stays in flat memory.
class BoardOutputs {
public:
    BoardOutputs(const BoardSettings& settings, Board& board);
    ~BoardOutputs();
    // Fails with why an output cannot be written (checked right after opening).
    Expected<> error() const;
    // After the run: completes and closes every output. Fails with "cannot write FILE: reason".
    Expected<> finish();

private:
    std::unique_ptr<PassRecorder> recorder_;
    std::unique_ptr<PassesCsvWriter> csv_;
};

}  // namespace lumidrift::sim
