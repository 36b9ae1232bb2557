#pragma once
#include <cstdint>
#include <vector>

#include "lumidrift/sim/board/wiring.hpp"
#include "lumidrift/sim/periph/signal.hpp"
#include "lumidrift/sim/time.hpp"

// Pin changes from the pin stream's spans in the order its listeners of every edge hear them: by
// time, at one time by port and pin. A stretch's edges wait here; a change that comes later lets
// out first the waiting edges before it.
namespace lumidrift::sim::web {

struct PinEdge {
    Picoseconds time;
    char port;
    std::uint8_t pin;
    bool level;
};

// Rises and falls of `w` in the open interval (a, b).
inline std::uint64_t wave_edges_between(const PeriodicWave& w, Picoseconds a, Picoseconds b) {
    if (b <= a + 1 || w.period == 0 || w.high == 0 || w.high >= w.period) return 0;
    // Times r + kP with a < r + kP < b, counted as floor((b - 1 - r) / P) - floor((a - r) / P).
    const auto floor_div = [](std::int64_t x, std::int64_t p) { return x >= 0 ? x / p : -((-x + p - 1) / p); };
    const auto count = [&](Picoseconds r) {
        const auto p = static_cast<std::int64_t>(w.period);
        return static_cast<std::uint64_t>(
            floor_div(static_cast<std::int64_t>(b - 1) - static_cast<std::int64_t>(r), p) -
            floor_div(static_cast<std::int64_t>(a) - static_cast<std::int64_t>(r), p));
    };
    return count(w.rise % w.period) + count((w.rise + w.high) % w.period);
}

class EdgeMerge {
public:
    static unsigned key(char port, unsigned pin) { return static_cast<unsigned>(port - 'A') * 16u + pin; }
    bool empty() const { return pending_.empty(); }
    void clear() { pending_.clear(); }
    // `w`'s edges in (from, until), board times, each heard at `offset` + its time.
    void stretch(Picoseconds offset, Picoseconds from, Picoseconds until, BoardPin p, const PeriodicWave& w) {
        if (wave_edges_between(w, from, until) == 0) return;
        pending_.push_back({w.next_change(from), until, offset, w, p.port, static_cast<std::uint8_t>(p.pin)});
    }
    // Hands `out` the waiting edges before (`t`, pin `k`), in order, while it returns true.
    template <class Out>
    void drain_before(Picoseconds t, unsigned k, Out&& out) {
        while (!pending_.empty()) {
            std::size_t best = 0;
            for (std::size_t i = 1; i < pending_.size(); ++i)
                if (earlier(pending_[i], pending_[best])) best = i;
            Pending& e = pending_[best];
            const Picoseconds at = e.offset + e.next;
            if (at > t || (at == t && key(e.port, e.pin) >= k)) return;
            if (!out(PinEdge{at, e.port, e.pin, e.wave.level(e.next)})) return;
            e.next = e.wave.next_change(e.next);
            if (e.next >= e.until) pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(best));
        }
    }
    template <class Out>
    void drain(Out&& out) {
        drain_before(~Picoseconds{0}, 0, out);
    }

private:
    struct Pending {
        Picoseconds next, until, offset;
        PeriodicWave wave;
        char port;
        std::uint8_t pin;
    };
    static bool earlier(const Pending& a, const Pending& b) {
        const Picoseconds ta = a.offset + a.next, tb = b.offset + b.next;
        return ta < tb || (ta == tb && key(a.port, a.pin) < key(b.port, b.pin));
    }
    std::vector<Pending> pending_;
};

}  // namespace lumidrift::sim::web
