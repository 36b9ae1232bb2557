#pragma once
#include <cstdint>
#include <functional>
#include <utility>

#include "lumidrift/sim/saved_state.hpp"
#include "lumidrift/sim/scheduler.hpp"

namespace lumidrift::sim {

// One pending event a model may have at a time (a PLL lock, the end of a conversion). Rescheduling
// replaces it; an event that was replaced or forgotten does nothing if it still runs, so a reset
// never leaves a stale action behind.
class EventSlot {
public:
    explicit EventSlot(Scheduler& scheduler) : scheduler_(scheduler) {}
    EventSlot(const EventSlot&) = delete;
    EventSlot& operator=(const EventSlot&) = delete;

    void schedule_at(Picoseconds at, std::function<void()> action) {
        cancel();
        const std::uint64_t gen = generation_;
        at_ = at;
        action_ = std::move(action);
        // The queued event carries only what fits in the scheduler's action without an allocation.
        id_ = scheduler_.schedule_at(at, [this, gen] {
            if (gen != generation_) return;
            id_ = 0;
            ++generation_;
            const std::function<void()> run = std::move(action_);  // the action may schedule the slot again
            run();
        });
    }
    void schedule_in(Picoseconds delay, std::function<void()> action) {
        schedule_at(scheduler_.now() + delay, std::move(action));
    }
    void cancel() {
        if (id_) scheduler_.cancel(id_);
        forget();
    }
    // For a scheduler that was emptied (machine reset): drop the id without touching the queue.
    void forget() {
        id_ = 0;
        ++generation_;
        action_ = nullptr;
    }
    bool pending() const { return id_ != 0; }
    Picoseconds at() const { return at_; }

private:
    Scheduler& scheduler_;
    Scheduler::EventId id_ = 0;
    std::uint64_t generation_ = 0;
    Picoseconds at_ = 0;
    std::function<void()> action_;  // of the pending event

    // The queued event finds the slot by its address and generation: both survive a restore.
    LUMIDRIFT_SAVED_FIELDS_PLAIN(id_, generation_, at_, action_)
};

}  // namespace lumidrift::sim
