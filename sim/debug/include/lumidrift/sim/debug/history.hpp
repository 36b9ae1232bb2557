#pragma once
#include <any>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumidrift/sim/saved_state.hpp"
#include "lumidrift/sim/time.hpp"

// What a debug session keeps of the run behind it: snapshots of the whole board taken now and
// then, and every input that came from outside with the position it came at. Any earlier position
// is the nearest snapshot before it plus re-execution, the inputs applied where they came.
namespace lumidrift::sim::debug {

struct HistoryOptions {
    Picoseconds span = 10 * kPsPerS;                  // board time kept behind the newest position
    std::size_t memory = std::size_t{256} << 20;      // bytes the snapshots may hold
    std::uint64_t snapshot_instructions = 5'000'000;  // a snapshot at least every so many instructions
    Picoseconds snapshot_time = 1 * kPsPerS;          // and every so much board time
};

// A position in the run: instructions executed since power-on, and the board time then.
struct Position {
    std::uint64_t instructions = 0;
    Picoseconds time = 0;
};

class History {
public:
    explicit History(HistoryOptions options = {}) : options_(options) {}

    struct Snapshot {
        Position at;
        std::uint64_t next_input = 0;  // sequence number of the first input not in the state
        // The state's bytes in pages; a page equal to the previous snapshot's is shared with it
        // (flash, and whatever else did not change).
        std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> pages;
        std::size_t byte_count = 0;
        std::vector<std::any> actions;
        std::vector<std::pair<std::string, std::size_t>> parts;
    };
    struct Input {
        std::uint64_t seq;
        std::uint64_t at;  // instructions
        std::function<void()> apply;
    };

    const HistoryOptions& options() const { return options_; }
    void set_span(Picoseconds span) { options_.span = span; }

    // True when a snapshot at `now` is due (none yet, or the newest is far enough behind).
    bool due(Position now) const;
    // Keeps `state` as the snapshot at `at`, then drops or thins old ones to the span and memory.
    void add(Position at, const SavedState& state, std::uint64_t next_input);
    // The newest snapshot at or before `instructions` (or at or before board time `time`); the
    // oldest one when none is.
    const Snapshot& at_or_before(std::uint64_t instructions) const;
    const Snapshot& at_or_before_time(Picoseconds time) const;
    SavedState state_of(const Snapshot& s) const;
    bool empty() const { return snapshots_.empty(); }
    const Snapshot& oldest() const { return snapshots_.front(); }
    const Snapshot& newest() const { return snapshots_.back(); }
    std::size_t snapshot_count() const { return snapshots_.size(); }
    std::size_t bytes() const { return bytes_; }

    // An input at `at`, numbered after every input kept; returns its number.
    std::uint64_t add_input(std::uint64_t at, std::function<void()> apply);
    // The input numbered `seq`, or nullptr when there is none (yet).
    const Input* input(std::uint64_t seq) const;
    std::uint64_t next_seq() const { return next_seq_; }
    std::size_t input_count() const { return inputs_.size(); }
    // A new timeline from `at` on: the snapshots after it and the inputs from `seq` on go.
    void forget_after(std::uint64_t at, std::uint64_t seq);
    void clear();

private:
    void drop_front();
    void drop_at(std::size_t index);
    void trim();

    HistoryOptions options_;
    std::deque<Snapshot> snapshots_;
    std::deque<Input> inputs_;
    std::uint64_t next_seq_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace lumidrift::sim::debug
