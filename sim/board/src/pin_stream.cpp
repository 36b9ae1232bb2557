#include "lumidrift/sim/board/pin_stream.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "lumidrift/sim/board/wiring.hpp"

namespace lumidrift::sim {

namespace {

constexpr unsigned kPinsPerPort = 16;
constexpr unsigned kPorts = 4;  // A-D
std::uint32_t pin_key(BoardPin p) { return static_cast<std::uint32_t>(p.port - 'A') * kPinsPerPort + p.pin; }

}  // namespace

PinStream::PinStream(Machine& machine, Chip& chip, const std::vector<KnobPoint>& knob)
    : machine_(machine), chip_(chip), knob_(knob) {
    // A listener that leaves is told what happened up to now first; the last one stops the stream.
    // A handle may go from a destructor: a listener that throws then is removed all the same.
    auto leave = [this](bool before) {
        if (!before) return stop_if_unheard();
        try {
            flush();
        } catch (const std::exception&) {
        }
    };
    pin_listeners_.set_leave_hook(leave);
    knob_listeners_.set_leave_hook(leave);
    span_listeners_.set_leave_hook(leave);
    narrow_.set_leave_hook(leave);
    holders_.set_leave_hook(leave);
    time_ = machine_.on_time_advanced([this](Picoseconds t) {
        if (streaming_) flush_to(t);
    });
}

PinStream::~PinStream() = default;

Subscription PinStream::on_pin_change(PinCallback callback) {
    const bool narrow = streaming_ && !wide();
    if (narrow) flush();
    Subscription s = pin_listeners_.add(std::move(callback));
    if (!streaming_) start();
    if (narrow) watch(true);
    return s;
}

Subscription PinStream::on_knob_change(KnobCallback callback) {
    Subscription s = knob_listeners_.add(std::move(callback));
    if (!streaming_) start();
    return s;
}

Subscription PinStream::on_pin_span(SpanCallback callback) {
    const bool narrow = streaming_ && !wide();
    if (narrow) flush();
    Subscription s = span_listeners_.add(std::move(callback));
    if (!streaming_) start();
    if (narrow) watch(true);
    return s;
}

Subscription PinStream::on_pin_span(BoardPin pin, SpanCallback callback) {
    if (streaming_) flush();
    Subscription s = narrow_.add(std::move(callback), pin_key(pin));
    if (!streaming_)
        start();
    else if (!wide())
        watch(true);
    return s;
}

Subscription PinStream::on_pin_span_while_streaming(SpanCallback callback) {
    return span_bystanders_.add(std::move(callback));
}

Subscription PinStream::hold() {
    const bool narrow = streaming_ && !wide();
    if (narrow) flush();
    Subscription s = holders_.add([] {});
    if (!streaming_) start();
    if (narrow) watch(true);
    return s;
}

bool PinStream::heard() const {
    return !pin_listeners_.empty() || !knob_listeners_.empty() || !span_listeners_.empty() || !holders_.empty() ||
           !narrow_.empty();
}

void PinStream::stop_if_unheard() {
    if (!heard())
        streaming_ = false;
    else if (!wide())
        watch(true);
}

void PinStream::start() {
    streaming_ = true;
    cursor_ = machine_.now();
    watch(false);
    stale_ = true;
    last_knob_.reset();
}

bool PinStream::wide() const { return !pin_listeners_.empty() || !span_listeners_.empty() || !holders_.empty(); }

PinStream::PinSet PinStream::wanted() const {
    PinSet want{};
    if (wide()) {
        want.fill(true);
    } else {
        narrow_.keys([&want](std::uint32_t key) { want[key] = true; });
        // The bystanders hear the LEDs whenever the stream runs.
        if (!span_bystanders_.empty())
            for (const BoardPin& p : kLedPins) want[pin_key(p)] = true;
    }
    return want;
}

void PinStream::watch(bool keep_levels) {
    const PinSet want = wanted();
    // A pin watched before keeps the level its listeners were told; one added now starts from its
    // level at the cursor, as if the stream had watched it all along.
    std::vector<Watched> next;
    for (GpioPort* p : chip_.gpio)
        for (unsigned pin = 0; pin < kPinsPerPort; ++pin) {
            if (!want[pin_key({p->letter(), pin})]) continue;
            const auto old = std::find_if(watched_.begin(), watched_.end(),
                                          [&](const Watched& w) { return w.port == p && w.pin == pin; });
            next.push_back({p, pin,
                            !keep_levels            ? false
                            : old != watched_.end() ? old->level
                                                    : p->level(pin, cursor_)});
        }
    watched_ = std::move(next);
    stale_ = true;
}

void PinStream::save_state(StateWriter& w) const {
    w(streaming_, stale_, cursor_, last_knob_, watched_, dynamic_, changes_, next_, heads_, waved_);
}

void PinStream::restore_state(StateReader& r) {
    r(streaming_, stale_, cursor_, last_knob_, watched_, dynamic_, changes_, next_, heads_, waved_);
}

void PinStream::follow_listeners() {
    if (!heard()) {
        streaming_ = false;
        return;
    }
    // A listener that came after the save is told the levels from here on, as any new listener.
    if (!streaming_) return start();
    PinSet watching{};
    for (const Watched& w : watched_) watching[pin_key({w.port->letter(), w.pin})] = true;
    if (watching != wanted()) watch(true);
}

void PinStream::restart() {
    if (!streaming_) return;
    cursor_ = machine_.now();
    stale_ = true;
    last_knob_.reset();
}

void PinStream::flush() {
    if (streaming_) flush_to(machine_.now());
}

void PinStream::before_change(Picoseconds at) {
    if (!streaming_) return;
    flush_to(at);
    stale_ = true;
}

void PinStream::emit(Picoseconds t, Watched& w, bool level) {
    w.level = level;
    const char port = w.port->letter();
    if (!span_bystanders_.empty() || !span_listeners_.empty() || !narrow_.empty()) {
        const PinSpan change{t, t, port, w.pin, level, std::nullopt};
        span_bystanders_(change);
        span_listeners_(change);
        narrow_.to(pin_key({port, w.pin}), change);
    }
    pin_listeners_(t, port, w.pin, level);
}

void PinStream::emit_edge_only(Picoseconds t, Watched& w, bool level) {
    w.level = level;
    pin_listeners_(t, w.port->letter(), w.pin, level);
}

void PinStream::emit_knob(Picoseconds t, std::uint16_t sample) {
    last_knob_ = sample;
    knob_listeners_(t, sample, sample_to_volts(sample));
}

void PinStream::flush_to(Picoseconds until) {
    if (until < cursor_) return;
    // In spans of bounded length, so that one long run does not gather all its edges at once.
    constexpr Picoseconds kSpan = 10 * kPsPerMs;
    do {
        flush_span(std::min(until, cursor_ + kSpan));
    } while (cursor_ < until);
}

void PinStream::flush_span(Picoseconds until) {
    const Picoseconds from = cursor_;
    if (stale_) {
        for (auto& w : watched_) {
            const bool level = w.port->level(w.pin, from);
            if (level != w.level) emit(from, w, level);
        }
        dynamic_.clear();
        for (std::size_t i = 0; i < watched_.size(); ++i)
            if (watched_[i].port->driven_by_peripheral(watched_[i].pin)) dynamic_.push_back(i);
        stale_ = false;
    }
    const auto knob_from = std::upper_bound(knob_.begin(), knob_.end(), from,
                                            [](Picoseconds v, const KnobPoint& p) { return v < p.time; });
    if (const std::uint16_t v = knob_from == knob_.begin() ? knob_.front().sample : std::prev(knob_from)->sample;
        v != last_knob_)
        emit_knob(from, v);

    // Changes of the peripheral-driven pins and of the knob in [from, until), in time order; at the
    // same time the knob first, then the pins in port and pin order. Each change flips the pin.
    constexpr Picoseconds kNone = ~Picoseconds{0};
    // A pin that repeats a wave goes to the span listeners as one stretch; its edges are computed
    // only for the listeners of every edge.
    const bool spans = !span_listeners_.empty() || !span_bystanders_.empty() || !narrow_.empty();
    const bool edges = !pin_listeners_.empty();
    changes_.resize(dynamic_.size());
    next_.assign(dynamic_.size(), 0);
    heads_.assign(dynamic_.size(), kNone);
    waved_.assign(dynamic_.size(), 0);
    for (std::size_t k = 0; k < dynamic_.size(); ++k) {
        Watched& w = watched_[dynamic_[k]];
        const bool level = w.port->level(w.pin, from);
        if (level != w.level) emit(from, w, level);
        changes_[k].clear();
        // Stepping a wave is cheaper than asking the model edge by edge.
        const std::optional<PeriodicWave> wave = until > from ? w.port->wave_from(w.pin, from) : std::nullopt;
        if (wave) {
            waved_[k] = 1;
            const PinSpan stretch{from, until, w.port->letter(), w.pin, wave->level(until - 1), wave};
            if (spans) {
                span_bystanders_(stretch);
                span_listeners_(stretch);
                narrow_.to(pin_key({stretch.port, stretch.pin}), stretch);
            }
            if (edges)
                wave->changes_between(from, until, changes_[k]);
            else
                w.level = stretch.level;
        } else {
            w.port->changes_between(w.pin, from, until, changes_[k]);
        }
        if (!changes_[k].empty()) heads_[k] = changes_[k].front();
    }
    auto knob_it = knob_from;
    const Picoseconds knob_end = until;  // knob points at or after `until` belong to the next span
    for (;;) {
        // The earliest head; the first pin of equal ones.
        std::size_t best = 0;
        for (std::size_t k = 1; k < heads_.size(); ++k)
            if (heads_[k] < heads_[best]) best = k;
        const Picoseconds t = heads_.empty() ? kNone : heads_[best];
        if (knob_it != knob_.end() && knob_it->time < knob_end && knob_it->time <= t) {
            if (knob_it->sample != last_knob_) emit_knob(knob_it->time, knob_it->sample);
            ++knob_it;
            continue;
        }
        if (t == kNone) break;
        Watched& w = watched_[dynamic_[best]];
        if (waved_[best])
            emit_edge_only(t, w, !w.level);
        else
            emit(t, w, !w.level);
        const std::vector<Picoseconds>& c = changes_[best];
        heads_[best] = ++next_[best] < c.size() ? c[next_[best]] : kNone;
    }
    cursor_ = until;
}

}  // namespace lumidrift::sim
