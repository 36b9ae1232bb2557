#include "lumidrift/sim/board/pass_recorder.hpp"

#include "lumidrift/sim/files.hpp"

namespace lumidrift::sim {

std::string passes_csv_row(const PassRecord& p) {
    // Whole nanoseconds, rounded down. A pass at 2,000,500 ps with sample 2048 and only LED 0
    // stored, at 100, gives "2000,2048,100,,,,".
    std::string out = std::to_string(p.time / kPsPerNs);
    out += ',';
    if (p.sample) out += std::to_string(*p.sample);
    for (const auto& v : p.led) {
        out += ',';
        if (v) out += std::to_string(*v);
    }
    out += '\n';
    return out;
}

std::string passes_csv(const std::vector<PassRecord>& passes) {
    std::string out(kPassesCsvHeader);
    for (const auto& p : passes) out += passes_csv_row(p);
    return out;
}

struct PassRecorder::State : SavedPart {
    Keep keep = Keep::All;
    std::vector<PassRecord> passes;          // Keep::Latest: at most the pass in progress
    std::optional<PassRecord> last_sampled;  // Keep::Latest: the latest complete pass with a sample
    std::uint64_t count = 0;
    bool open = false;  // passes.back() is in progress
    Subscribers<const PassRecord&> sinks;

    void complete() {
        if (!open) return;
        open = false;
        const PassRecord& p = passes.back();
        sinks(p);
        if (keep == Keep::Latest) {
            if (p.sample) last_sampled = p;
            passes.clear();
        }
    }
    void begin(Picoseconds t, bool started) {
        complete();
        PassRecord p;
        p.time = t;
        p.started = started;
        passes.push_back(p);
        open = true;
        ++count;
    }
    void save_state(StateWriter& w) const override { w(passes, last_sampled, count, open); }
    void restore_state(StateReader& r) override { r(passes, last_sampled, count, open); }
};

PassRecorder::PassRecorder(Board& board, Keep keep) : state_(std::make_shared<State>()) {
    State* s = state_.get();
    s->keep = keep;
    board.add_saved_part(state_);
    subscriptions_.push_back(board.on_conversion_start([s](Picoseconds t) { s->begin(t, true); }));
    subscriptions_.push_back(board.on_conversion_end([s](Picoseconds, std::uint16_t sample) {
        if (s->open) s->passes.back().sample = sample;
    }));
    subscriptions_.push_back(board.on_led_compare([s](unsigned led, std::uint16_t value, Picoseconds t) {
        // A store the current pass has already made: the loop went on without starting a conversion.
        if (!s->open || s->passes.back().led[led]) s->begin(t, false);
        s->passes.back().led[led] = value;
    }));
    subscriptions_.push_back(board.on_reset([s] {
        s->complete();
        s->passes.clear();
        s->last_sampled.reset();
        s->count = 0;
    }));
}

PassRecorder::~PassRecorder() = default;

const std::vector<PassRecord>& PassRecorder::passes() const { return state_->passes; }

std::optional<PassRecord> PassRecorder::last_sampled() const {
    // Searches from the newest pass, including the one in progress. Under Keep::Latest the
    // finished passes are gone, so the saved copy answers instead; under Keep::All that copy stays
    // empty.
    for (auto it = state_->passes.rbegin(); it != state_->passes.rend(); ++it)
        if (it->sample) return *it;
    return state_->last_sampled;
}

std::optional<std::uint16_t> PassRecorder::last_compare(unsigned led) const {
    // An LED number out of range gives no value.
    if (led >= std::tuple_size_v<decltype(PassRecord::led)>) return std::nullopt;
    for (auto it = state_->passes.rbegin(); it != state_->passes.rend(); ++it)
        if (it->led[led]) return it->led[led];
    return state_->last_sampled ? state_->last_sampled->led[led] : std::nullopt;
}

std::uint64_t PassRecorder::count() const { return state_->count; }

Subscription PassRecorder::on_complete(Sink sink) { return state_->sinks.add(std::move(sink)); }

void PassRecorder::finish() { state_->complete(); }

struct PassesCsvWriter::State {
    OutputFile file;
    bool open = true;
    explicit State(const std::string& path) : file(path) {}
};

PassesCsvWriter::PassesCsvWriter(PassRecorder& recorder, const std::string& path)
    : state_(std::make_unique<State>(path)), recorder_(recorder) {
    state_->file.stream() << kPassesCsvHeader;
    sink_ = recorder.on_complete([s = state_.get()](const PassRecord& p) {
        if (s->open) s->file.stream() << passes_csv_row(p);
    });
}

// A caller that wants to hear of a failed write calls finish() itself before.
PassesCsvWriter::~PassesCsvWriter() { static_cast<void>(finish()); }

bool PassesCsvWriter::ok() const { return !state_->file.failed(); }

std::string PassesCsvWriter::error() const { return state_->file.error(); }

Expected<> PassesCsvWriter::finish() {
    if (state_->open) {
        recorder_.finish();
        state_->open = false;
        state_->file.close();
    }
    return expected_from(state_->file.error());
}

}  // namespace lumidrift::sim
