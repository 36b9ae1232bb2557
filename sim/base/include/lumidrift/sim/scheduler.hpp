#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "lumidrift/sim/saved_state.hpp"
#include "lumidrift/sim/time.hpp"

namespace lumidrift::sim {

// The one place where virtual time lives. The core advances `now` as it executes; peripheral
// models read it at every bus access and post future events (a PLL that locks, a conversion that
// ends). Events at the same time run in the order they were posted, so runs are deterministic.
class Scheduler {
public:
    using EventId = std::uint64_t;
    using Action = std::function<void()>;

    Picoseconds now() const { return now_; }

    // Moves time forward without running events; the core calls this as instructions retire.
    // Time never goes backwards.
    void set_now(Picoseconds t) {
        if (t > now_) now_ = t;
    }

    EventId schedule_at(Picoseconds at, Action action) {
        const EventId id = next_id_++;
        queue_.emplace(Key{at < now_ ? now_ : at, id}, std::move(action));
        return id;
    }
    EventId schedule_in(Picoseconds delay, Action action) { return schedule_at(now_ + delay, std::move(action)); }

    // Cancels a pending event; a stale or already-run id is ignored.
    void cancel(EventId id) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->first.second == id) {
                queue_.erase(it);
                return;
            }
        }
    }

    std::optional<Picoseconds> next_event_time() const {
        if (queue_.empty()) return std::nullopt;
        return queue_.begin()->first.first;
    }

    // Runs every event due at or before `now`, in time order, including events they post for
    // a time that is already due.
    // Each event runs at its own time (the core may have got past it inside an instruction that
    // takes several cycles); what it schedules counts from there.
    void run_due() {
        const Picoseconds now = now_;
        while (!queue_.empty() && queue_.begin()->first.first <= now) {
            auto node = queue_.extract(queue_.begin());
            now_ = node.key().first;
            node.mapped()();
            now_ = now;
        }
    }

    std::size_t pending() const { return queue_.size(); }

private:
    using Key = std::pair<Picoseconds, EventId>;
    Picoseconds now_ = 0;
    EventId next_id_ = 1;
    std::map<Key, Action> queue_;

    // Time and the queue as they are: the actions keep what they captured (models, values).
    LUMIDRIFT_SAVED_FIELDS_PLAIN(now_, next_id_, queue_)
};

}  // namespace lumidrift::sim
