#include "lumidrift/sim/debug/history.hpp"

#include <algorithm>
#include <cstring>

namespace lumidrift::sim::debug {

namespace {

// Pages of a snapshot: small enough that a changed variable costs little, large enough that the
// page table is small beside the state.
constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t kActionBytes = sizeof(std::function<void()>);

}  // namespace

bool History::due(Position now) const {
    if (snapshots_.empty()) return true;
    const Position& last = snapshots_.back().at;
    if (now.instructions <= last.instructions) return false;
    return now.instructions - last.instructions >= options_.snapshot_instructions ||
           now.time - last.time >= options_.snapshot_time;
}

void History::add(Position at, const SavedState& state, std::uint64_t next_input) {
    Snapshot s;
    s.at = at;
    s.next_input = next_input;
    s.actions = state.actions;
    s.parts = state.parts;
    s.byte_count = state.bytes.size();
    const Snapshot* previous = snapshots_.empty() ? nullptr : &snapshots_.back();
    for (std::size_t offset = 0, page = 0; offset < state.bytes.size(); offset += kPageBytes, ++page) {
        const std::size_t n = std::min(kPageBytes, state.bytes.size() - offset);
        const std::uint8_t* bytes = state.bytes.data() + offset;
        if (previous && page < previous->pages.size() && previous->pages[page]->size() == n &&
            std::memcmp(previous->pages[page]->data(), bytes, n) == 0) {
            s.pages.push_back(previous->pages[page]);
            continue;
        }
        s.pages.push_back(std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + n));
        bytes_ += n;
    }
    bytes_ += s.actions.size() * kActionBytes;
    snapshots_.push_back(std::move(s));
    trim();
}

void History::drop_at(std::size_t index) {
    Snapshot& s = snapshots_[index];
    for (const auto& page : s.pages)
        if (page.use_count() == 1) bytes_ -= page->size();
    bytes_ -= s.actions.size() * kActionBytes;
    snapshots_.erase(snapshots_.begin() + static_cast<std::ptrdiff_t>(index));
}

void History::drop_front() {
    drop_at(0);
    const std::uint64_t first_needed = snapshots_.front().next_input;
    while (!inputs_.empty() && inputs_.front().seq < first_needed) inputs_.pop_front();
}

void History::trim() {
    // The span: the oldest snapshot kept is the newest one at or before its start.
    const Picoseconds newest = snapshots_.back().at.time;
    const Picoseconds start = newest > options_.span ? newest - options_.span : 0;
    while (snapshots_.size() > 1 && snapshots_[1].at.time <= start) drop_front();
    // The memory: every other snapshot of the older half goes (re-execution from the older half
    // takes longer), the oldest only when two are left.
    while (bytes_ > options_.memory && snapshots_.size() > 1) {
        if (snapshots_.size() <= 2) {
            drop_front();
            continue;
        }
        const std::size_t before = bytes_;
        for (std::size_t i = 1; i < snapshots_.size() / 2 + 1 && bytes_ > options_.memory; ++i) drop_at(i);
        if (bytes_ == before) drop_front();
    }
}

const History::Snapshot& History::at_or_before(std::uint64_t instructions) const {
    auto it = std::upper_bound(snapshots_.begin(), snapshots_.end(), instructions,
                               [](std::uint64_t v, const Snapshot& s) { return v < s.at.instructions; });
    return it == snapshots_.begin() ? snapshots_.front() : *std::prev(it);
}

const History::Snapshot& History::at_or_before_time(Picoseconds time) const {
    auto it = std::upper_bound(snapshots_.begin(), snapshots_.end(), time,
                               [](Picoseconds v, const Snapshot& s) { return v < s.at.time; });
    return it == snapshots_.begin() ? snapshots_.front() : *std::prev(it);
}

SavedState History::state_of(const Snapshot& s) const {
    SavedState state;
    state.bytes.reserve(s.byte_count);
    for (const auto& page : s.pages) state.bytes.insert(state.bytes.end(), page->begin(), page->end());
    state.actions = s.actions;
    state.parts = s.parts;
    return state;
}

std::uint64_t History::add_input(std::uint64_t at, std::function<void()> apply) {
    inputs_.push_back({next_seq_, at, std::move(apply)});
    return next_seq_++;
}

const History::Input* History::input(std::uint64_t seq) const {
    if (inputs_.empty() || seq < inputs_.front().seq || seq > inputs_.back().seq) return nullptr;
    return &inputs_[seq - inputs_.front().seq];
}

void History::forget_after(std::uint64_t at, std::uint64_t seq) {
    while (snapshots_.size() > 1 && snapshots_.back().at.instructions > at) drop_at(snapshots_.size() - 1);
    while (!inputs_.empty() && inputs_.back().seq >= seq) inputs_.pop_back();
    next_seq_ = std::min(next_seq_, seq);
}

void History::clear() {
    snapshots_.clear();
    inputs_.clear();
    bytes_ = 0;
}

}  // namespace lumidrift::sim::debug
