#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/saved_state.hpp"

namespace lumidrift::sim {

// What one pass of the control loop did: when it started its conversion, the sample that
// conversion produced, and the five compare values it stored (LED order).
struct PassRecord {
    Picoseconds time = 0;  // the ADC start; without one (the converter never woke) the first store
    bool started = false;  // an ADC conversion was started in this pass
    std::optional<std::uint16_t> sample;
    std::array<std::optional<std::uint16_t>, 5> led{};

    LUMIDRIFT_SAVED_FIELDS_PLAIN(time, started, sample, led)
};

// Header "time_ns,sample,led0,...,led4", then one row per pass; a missing value is an empty field.
inline constexpr std::string_view kPassesCsvHeader = "time_ns,sample,led0,led1,led2,led3,led4\n";
std::string passes_csv_row(const PassRecord& pass);
std::string passes_csv(const std::vector<PassRecord>& passes);

// Our firmware's control loop as the board's parts see it: a pass begins with an ADC conversion
// (or, when the loop goes on without one, with a compare store the current pass has already made)
// and stores the five LED compare values. Several recorders may watch one board; each lives no
// longer than it.
class PassRecorder {
public:
    enum class Keep {
        All,     // every pass since the last reset (tests, the plot, the demo summary)
        Latest,  // the pass in progress and the latest one with a sample: flat memory on long runs
    };

    explicit PassRecorder(Board& board, Keep keep = Keep::All);
    ~PassRecorder();
    PassRecorder(const PassRecorder&) = delete;
    PassRecorder& operator=(const PassRecorder&) = delete;

    // The passes kept, oldest first; a reset of the board starts the record again.
    const std::vector<PassRecord>& passes() const;
    // The latest pass that has a sample, kept under either policy.
    std::optional<PassRecord> last_sampled() const;
    // LED `led`'s latest stored compare value: from the pass in progress once it has stored it,
    // else from the pass before (a look in the middle of a pass shows what the timers hold).
    std::optional<std::uint16_t> last_compare(unsigned led) const;
    // Passes begun since the last reset, kept or not.
    std::uint64_t count() const;

    // Called once for each pass when it is over: the next one began, the board was reset, or
    // finish() was called; for as long as the handle lives.
    using Sink = std::function<void(const PassRecord&)>;
    Subscription on_complete(Sink sink);
    // The pass in progress is over (the run ended); delivers it to the sinks.
    void finish();

private:
    struct State;
    std::shared_ptr<State> state_;             // the board saves it while it lives (a weak reference)
    std::vector<Subscription> subscriptions_;  // to the board, gone before the state
};

// --passes-csv FILE: streams one row per completed pass into the file as the board runs.
class PassesCsvWriter {
public:
    // Opens (truncates) the file; `ok()` false and `error()` set when it cannot be written.
    PassesCsvWriter(PassRecorder& recorder, const std::string& path);
    ~PassesCsvWriter();
    PassesCsvWriter(const PassesCsvWriter&) = delete;
    PassesCsvWriter& operator=(const PassesCsvWriter&) = delete;
    bool ok() const;
    std::string error() const;  // "" while ok()
    // Delivers the pass in progress, flushes and closes the file; fails with what went wrong
    // ("cannot write FILE: reason").
    Expected<> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
    PassRecorder& recorder_;
    Subscription sink_;
};

}  // namespace lumidrift::sim
