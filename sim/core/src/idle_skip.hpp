#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "bus.hpp"
#include "cpu.hpp"
#include "lumidrift/sim/saved_state.hpp"
#include "run_state.hpp"

namespace lumidrift::sim {

// Finds loops that wait for an event without changing anything: the same instructions from the
// same registers, with no side effects on the bus, no event run and no exception pending. Such
// an iteration leaves the state as it found it, so every further iteration up to the next event
// would too, and the run loop may account for them without executing them.
//
// The detector watches backward jumps. The target of one is the candidate loop head; each
// arrival at it ends one iteration. After a few arrivals it snapshots the registers (and SRAM if
// the loop stores) at the head and records the next iteration's addresses; at the next arrival
// it compares. A loop that fails is looked at again after exponentially more arrivals, so a busy
// loop costs little.
class IdleLoopDetector {
public:
    IdleLoopDetector(Cpu& cpu, Bus& bus, RunState& run) : cpu_(cpu), bus_(bus), run_(run) {}

    bool enabled = true;

    // Control went somewhere else than by a backward jump (exception entry or return): the next
    // backward jump starts a new candidate.
    void forget() { have_candidate_ = false; }
    void reset() {
        have_candidate_ = false;
        other_.reset();
        phase_ = Phase::Counting;
    }

    // Called on arriving at `addr` by a backward jump, before it executes. Returns the length of
    // the loop's iteration when the one just completed was shown to be idle, else kNotIdle (a
    // plain number: an optional's flag byte read back with its value stalls the caller).
    static constexpr std::uint64_t kNotIdle = 0;
    std::uint64_t arrive(std::uint32_t addr);
    // While kIdleRecord is set: the addresses of the iteration being recorded, one for each
    // instruction as it runs (up to one more than kMaxIteration).
    std::vector<std::uint32_t>& recording() { return pcs_; }
    // Addresses of the iteration shown to be idle.
    const std::vector<std::uint32_t>& iteration() const { return pcs_; }
    // The run loop accounted for skipped iterations: they count as arrivals already seen.
    void skipped() { cand_last_ = run_.clock.insns; }

    static constexpr std::uint64_t kMaxIteration = 512;  // longest loop body the detector looks at

private:
    static constexpr std::uint64_t kFirstTry = 2;       // arrivals before the first look
    static constexpr std::uint64_t kMaxBackoff = 4096;  // most arrivals between looks at a busy loop
    static constexpr std::size_t kRegCount = 16;
    using Regs = std::array<std::uint32_t, kRegCount>;

    enum class Phase {
        Counting,   // counting arrivals until the next look
        Recording,  // snapshot taken at the head; the iteration under way is recorded
    };

    void read_regs(Regs& out);
    void give_up();  // this look failed: look again after a longer wait

    Cpu& cpu_;
    Bus& bus_;
    RunState& run_;

    bool have_candidate_ = false;
    std::uint32_t cand_ = 0;              // loop head: target of the backward jump
    std::uint64_t cand_last_ = 0;         // instruction count at the last arrival
    std::optional<std::uint32_t> other_;  // the last other target since the candidate's last arrival
    std::uint64_t arrivals_ = 0;
    std::uint64_t next_try_ = kFirstTry;
    std::uint64_t backoff_ = kFirstTry;
    Phase phase_ = Phase::Counting;
    Regs regs_{};
    std::uint64_t events_mark_ = 0;
    std::vector<std::uint32_t> pcs_;  // addresses of the iteration being checked
    bool compare_ram_ = false;        // the loop stores: compare SRAM too
    std::uint32_t ram_loop_ = 0;      // the last loop that needed it (loops come back after each interrupt)
    std::vector<std::uint8_t> ram_;

    LUMIDRIFT_SAVED_FIELDS_PLAIN(have_candidate_, cand_, cand_last_, other_, arrivals_, next_try_, backoff_, phase_,
                                 regs_, events_mark_, pcs_, compare_ram_, ram_loop_, ram_)
};

}  // namespace lumidrift::sim
