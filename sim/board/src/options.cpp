#include "lumidrift/sim/board/options.hpp"

#include "lumidrift/sim/files.hpp"

namespace lumidrift::sim {

namespace {

// Serves the help text and is_board_option(). parse_board_option() has its own chain of
// comparisons, so a new flag has to be added in both places.
constexpr BoardOptionInfo kOptions[] = {
    {"--adc", "VALUE", "potentiometer on PA0 held at a sample 0-4095 or a voltage such as 1.65V"},
    {"--knob", "FILE", "potentiometer schedule: one 'TIME SAMPLE' a line (e.g. '10ms 2048'), '#' comments"},
    {"--button", "TIMES", "presses of B1: PRESS[-RELEASE][/BOUNCES],... e.g. 10ms-30ms,50ms/3"},
    {"--fault", "NAME", "inject a fault: pll-never-locks, adc-never-ends or adc-never-powers-up (repeatable)"},
    {"--passes-csv", "FILE", "write one row per control-loop pass: time_ns,sample,led0..led4"},
};

}  // namespace

std::span<const BoardOptionInfo> board_options() { return kOptions; }

bool is_board_option(std::string_view flag) {
    for (const auto& o : kOptions)
        if (o.flag == flag) return true;
    return false;
}

Expected<> parse_board_option(std::string_view flag, std::string_view value, BoardSettings& s) {
    if (flag == "--adc") {
        if (s.knob_file) return Error{"--adc and --knob both set the potentiometer; give only one"};
        const auto v = parse_knob_value(value);
        if (!v) return Error{"--adc: " + v.error()};
        s.adc = *v;
    } else if (flag == "--knob") {
        if (s.adc) return Error{"--adc and --knob both set the potentiometer; give only one"};
        if (value.empty()) return Error{"--knob needs a file name"};
        s.knob_file = std::string(value);
    } else if (flag == "--button") {
        const auto v = parse_button_times(value);
        if (!v) return Error{"--button: " + v.error()};
        if (!s.button.empty() && !v->empty() && v->front().press <= s.button.back().release)
            return Error{"--button: the presses of a later --button must come after those of the earlier one"};
        s.button.insert(s.button.end(), v->begin(), v->end());
    } else if (flag == "--fault") {
        const auto f = parse_fault(value);
        if (!f)
            return Error{"--fault: unknown fault '" + std::string(value) + "'; choose one of " +
                         std::string(kFaultNames)};
        s.faults.push_back(*f);
    } else if (flag == "--passes-csv") {
        if (value.empty()) return Error{"--passes-csv needs a file name"};
        s.passes_csv = std::string(value);
    } else {
        return Error{"unknown board option " + std::string(flag)};
    }
    return {};
}

Expected<> apply_board_options(const BoardSettings& s, Board& board) {
    if (s.adc) board.set_knob(*s.adc);
    if (s.knob_file) {
        const auto text = read_input_file(*s.knob_file, kMaxTextBytes);
        if (!text) return Error{"--knob: cannot read " + *s.knob_file + ": " + text.error()};
        const auto points = parse_knob_schedule(*text);
        if (!points) return Error{*s.knob_file + ": " + points.error()};
        if (points->empty()) return Error{*s.knob_file + ": no 'TIME SAMPLE' line; add at least one, e.g. '0ms 2048'"};
        board.set_knob_schedule(*points);
    }
    if (!s.button.empty()) board.add_button_presses(s.button);
    for (Fault f : s.faults) board.inject(f);
    return {};
}

BoardOutputs::BoardOutputs(const BoardSettings& s, Board& board) {
    if (!s.passes_csv) return;
    // The writer gets each pass as it completes, so the recorder need not keep the history.
    recorder_ = std::make_unique<PassRecorder>(board, PassRecorder::Keep::Latest);
    csv_ = std::make_unique<PassesCsvWriter>(*recorder_, *s.passes_csv);
}

// The members go in reverse order, the writer before the recorder. That matters because the
// writer's destructor still calls the recorder to deliver the last pass.
BoardOutputs::~BoardOutputs() = default;

Expected<> BoardOutputs::error() const { return expected_from(csv_ ? csv_->error() : std::string{}); }

Expected<> BoardOutputs::finish() { return csv_ ? csv_->finish() : Expected<>{}; }

}  // namespace lumidrift::sim
