// The channels' inputs (filter, edge selection, capture prescaler, capture) and the slave mode
// controller, which acts on the counter at the edges of its trigger input TRGI: another timer's
// TRGO (ITR0-3) or the filtered TI1/TI2.
#include <string>

#include "lumidrift/sim/periph/timer.hpp"
#include "timer_counter.hpp"
#include "timer_registers.hpp"

namespace lumidrift::sim {

using namespace tim;

namespace {

constexpr unsigned kTrcInput = 4, kNoInput = 5;

// ICxF: the sampling clock's divider of the timer clock (1) or of f_DTS (the others), and how many
// samples in a row the new level must show.
struct FilterStep {
    bool from_dts;
    unsigned divider;
    unsigned samples;
};
constexpr FilterStep kFilters[16] = {{false, 1, 0}, {false, 1, 2}, {false, 1, 4}, {false, 1, 8},
                                     {true, 2, 6},  {true, 2, 8},  {true, 4, 6},  {true, 4, 8},
                                     {true, 8, 6},  {true, 8, 8},  {true, 16, 5}, {true, 16, 6},
                                     {true, 16, 8}, {true, 32, 5}, {true, 32, 6}, {true, 32, 8}};
constexpr unsigned kCkdDividers[4] = {1, 2, 4, 4};  // CKD 11 is reserved

constexpr unsigned kCaptureDividers[4] = {1, 2, 4, 8};  // ICxPSC

}  // namespace

unsigned Timer::input_of(unsigned index) const {
    switch (kCcs[index].get(reg(ccmr_of(index)))) {
        case kCcsDirect:
            return index;
        case kCcsCrossed:
            return index ^ 1u;  // the pair: channels 1 and 2, 3 and 4
        case kCcsTrc:
            return kTrcInput;
        default:
            return kNoInput;
    }
}

std::uint8_t Timer::inputs_used() const {
    std::uint8_t used = 0;
    for (unsigned i = 0; i < 4; ++i)
        if (const unsigned in = input_of(i); in < 4) used = static_cast<std::uint8_t>(used | (1u << in));
    const std::uint32_t smcr = reg(kSmcr);
    if (kSms.get(smcr) != kSmsOff) {
        const std::uint32_t ts = kTs.get(smcr);
        if (ts == kTsTi1Edge || ts == kTsTi1) used |= 1u;
        if (ts == kTsTi2) used |= 2u;
    }
    return used;
}

// The input filter of TIx is the one its own channel's ICxF sets.
std::uint64_t Timer::filter_cycles(unsigned input) const {
    if (kCcs[input].get(reg(ccmr_of(input))) == kCcsOutput) return 0;
    const FilterStep& f = kFilters[kIcf[input].get(reg(ccmr_of(input)))];
    const std::uint64_t dts = f.from_dts ? kCkdDividers[kCkd.get(reg(kCr1))] : 1;
    return std::uint64_t{f.samples} * f.divider * dts;
}

// A level change at the pin reaches TIxF once the filter has seen the new level for its number of
// samples; a pulse shorter than that is dropped. The samples are counted from the edge (the phase
// of the sampling clock is not kept).
void Timer::input_changed(unsigned channel, bool level, Picoseconds t) {
    const unsigned in = channel - 1;
    if (in >= 4 || !clock_enabled()) return;
    const std::uint64_t cycles = filter_cycles(in);
    if (cycles == 0 || hz_ == 0) {
        filter_[in].cancel();
        if (level != filtered_[in]) filtered_edge(in, level, t);
        return;
    }
    if (filter_[in].pending()) {
        filter_[in].cancel();  // the level went back before the filter took it
        if (level == filtered_[in]) return;
    }
    if (level == filtered_[in]) return;
    const Picoseconds at = t + cycles_to_ps(cycles, hz_);
    filter_[in].schedule_at(at, [this, in, level, at] { filtered_edge(in, level, at); });
}

void Timer::filtered_edge(unsigned input, bool level, Picoseconds t) {
    filtered_[input] = level;
    if (hook_) hook_(t);
    sync(t);
    const std::uint32_t ccer = reg(kCcer);
    for (unsigned i = 0; i < 4; ++i) {
        if (input_of(i) != input || !kCce[i].get(ccer)) continue;
        if (level == kCcp[i].get(ccer)) continue;  // CCxP: 0 captures rising edges, 1 falling ones
        const unsigned every = kCaptureDividers[kIcpsc[i].get(reg(ccmr_of(i)))];
        if (++captures_[i] < every) continue;
        captures_[i] = 0;
        capture(i, t);
    }
    // The slave mode controller's inputs from TI1 and TI2.
    const std::uint32_t smcr = reg(kSmcr);
    if (kSms.get(smcr) != kSmsOff) {
        const std::uint32_t ts = kTs.get(smcr);
        if (input == 0 && ts == kTsTi1Edge) trigger_in(true, true, t);
        if ((input == 0 && ts == kTsTi1) || (input == 1 && ts == kTsTi2)) {
            const bool trgi = level != (kCcp[input].get(ccer) != 0);
            trigger_in(trgi, trgi, t);
        }
    }
    reschedule();
    outputs_changed();
}

void Timer::capture(unsigned index, Picoseconds t) {
    const std::uint32_t flag = kCcif[index].mask();
    std::uint32_t raised = flag;
    if (reg(kSr) & flag) raised |= kCcof[index].mask();  // the last capture was not read yet
    regs().set(kCcr[index], counter_at(t));
    raise(raised);
    pulse_trigger(static_cast<Trigger>(1 + index), t);
    if (index == 0 && kMms.get(reg(kCr2)) == kMmsCompare) pulse_trigger(Trigger::trgo, t);
}

bool Timer::trgo_level(Picoseconds t) const {
    const std::uint32_t mms = kMms.get(reg(kCr2));
    if (mms == kMmsEnable) return is(kCr1, kCen);
    if (mms < kMmsOc1Ref) return false;
    return ref_level(mms - kMmsOc1Ref, ticks_at(t), walk());
}

// TRGI's level (for gated mode) and whether it rose at `t`.
void Timer::trigger_in(bool level, bool rising, Picoseconds t) {
    const std::uint32_t sms = kSms.get(reg(kSmcr));
    const std::uint32_t cr1 = reg(kCr1);
    // A channel on TRC captures at TRGI's rising edges.
    for (unsigned i = 0; i < 4; ++i)
        if (rising && input_of(i) == kTrcInput && kCce[i].get(reg(kCcer))) capture(i, t);
    switch (sms) {
        case kSmsReset:
            if (!rising) return;
            generate(kUg.mask(), t);  // the counter starts over, with an update event unless UDIS
            raise(kTif.mask());
            break;
        case kSmsGated:
            if (level == gate_open_) return;
            // The counter stops and resumes where it was; TIF is set at both.
            sync(t);
            gate_open_ = level;
            restart_at(t);
            raise(kTif.mask());
            break;
        case kSmsTrigger:
            if (!rising) return;
            if (!kCen.get(cr1)) {
                sync(t);
                regs().set_bits(kCr1, kCen.mask());
                restart_at(t);
                if (kMms.get(reg(kCr2)) == kMmsEnable) pulse_trigger(Trigger::trgo, t);
            }
            raise(kTif.mask());
            break;
        case kSmsExternalClock:
            if (!rising) return;
            raise(kTif.mask());
            external_tick(t);
            break;
        default:
            return;
    }
    reschedule();
    outputs_changed();
}

// One rising edge of TRGI in external clock mode 1: a tick once the prescaler has counted PSC + 1.
void Timer::external_tick(Picoseconds t) {
    if (!runs()) return;
    if (external_edges_++ < psc_) return;
    external_edges_ = 0;
    if (hook_) hook_(t);
    const CounterWalk w = walk();
    std::array<bool, kTriggers> due{};
    for (unsigned k = 0; k < kTriggers; ++k)
        if (wants(static_cast<Trigger>(k)))
            if (const auto m = next_trigger(static_cast<Trigger>(k), w)) due[k] = *m == 1;
    const bool trgo_before = !slaves_.empty() && trgo_level(t);
    const auto u = next_update_tick(w);
    segment(1, w);
    restart_at(t);
    if (u && *u == 1 && update_changes_state()) update_event();
    for (unsigned k = 0; k < kTriggers; ++k)
        if (due[k]) pulse_trigger(static_cast<Trigger>(k), t);
    if (!slaves_.empty() && !due[0] && trgo_before != trgo_level(t)) notify_slaves(false, t);
}

bool Timer::wants(Trigger trigger) const {
    return listeners_[static_cast<unsigned>(trigger)] || (trigger == Trigger::trgo && !slaves_.empty());
}

void Timer::notify_slaves(bool rising, Picoseconds t) {
    // A slave may relink while it is told (its handler writes nothing, but stay safe on a copy).
    const std::vector<Timer*> slaves = slaves_;
    for (Timer* s : slaves) s->master_changed(this, rising, t);
}

void Timer::master_changed(const Timer* master, bool rising, Picoseconds t) {
    if (master != master_ || !clock_enabled()) return;
    const bool level = kSms.get(reg(kSmcr)) == kSmsGated ? master->trgo_level(t) : rising;
    if (hook_) hook_(t);
    sync(t);
    trigger_in(level, rising, t);
}

Timer* Timer::selected_master() const {
    const std::uint32_t smcr = reg(kSmcr);
    const std::uint32_t ts = kTs.get(smcr);
    bool trc = false;
    for (unsigned i = 0; i < 4; ++i) trc = trc || input_of(i) == kTrcInput;
    if ((kSms.get(smcr) == kSmsOff && !trc) || ts >= 4) return nullptr;
    return itr_[ts];
}

void Timer::relink() {
    Timer* const m = selected_master();
    if (m == master_) return;
    if (master_) {
        master_->sync(ctx_.scheduler.now());
        std::erase(master_->slaves_, this);
        master_->reschedule();
    }
    master_ = m;
    if (m) {
        m->sync(ctx_.scheduler.now());
        m->slaves_.push_back(this);
        m->reschedule();
    }
}

void Timer::sample_inputs() {
    const std::uint8_t used = inputs_used();
    for (unsigned in = 0; in < 4; ++in)
        if ((used & (1u << in)) && input_source_ && !filter_[in].pending()) filtered_[in] = input_source_(in + 1);
}

// Gated mode's TRGI as it stands: the master's TRGO level, or TI1FP1/TI2FP2.
bool Timer::gate_level(Picoseconds t) const {
    const std::uint32_t ts = kTs.get(reg(kSmcr));
    if (ts < 4) return master_ && master_->trgo_level(t);
    if (ts == kTsTi1 || ts == kTsTi2) {
        const unsigned in = ts == kTsTi1 ? 0 : 1;
        return filtered_[in] != (kCcp[in].get(reg(kCcer)) != 0);
    }
    return false;
}

void Timer::check_slave_mode(std::uint32_t smcr) {
    const std::uint32_t sms = kSms.get(smcr), ts = kTs.get(smcr);
    if (sms != kSmsOff && sms < kSmsReset)
        report(Diagnostic::Kind::NotModelled, kSmcr, kSms,
               "SMCR.SMS = " + std::to_string(sms) +
                   " selects an encoder mode, which the simulator does not model: the counter ignores TI1 and TI2");
    if (sms == kSmsOff) return;
    if (ts == kTsEtr)
        report(Diagnostic::Kind::NotModelled, kSmcr, kTs,
               "SMCR.TS = 7 selects the external trigger input ETRF, which the simulator does not model: no trigger "
               "comes from it");
    else if (ts < 4 && !itr_[ts])
        report(Diagnostic::Kind::FirmwareError, kSmcr, kTs,
               "SMCR.TS = " + std::to_string(ts) + " selects ITR" + std::to_string(ts) +
                   ", whose timer (TIM5 or TIM8) " +
                   "this chip has not: no trigger comes; pick ITR0-3 from the internal trigger table");
    if (sms == kSmsGated && ts == kTsTi1Edge)
        report(Diagnostic::Kind::FirmwareError, kSmcr, kTs,
               "gated mode on TI1F_ED (TS = 4): the edge detector gives pulses, not a level to gate by; use TI1FP1");
    if (sms == kSmsGated && ts < 4 && itr_[ts]) {
        const std::uint32_t mms = kMms.get(itr_[ts]->reg(kCr2));
        if (mms != kMmsEnable && mms < kMmsOc1Ref)
            report(Diagnostic::Kind::NotModelled, kSmcr, kSms,
                   "gated mode on " + itr_[ts]->instance_.name +
                       "'s TRGO while that gives pulses (MMS = " + std::to_string(mms) +
                       "): the simulator keeps the gate closed, the chip opens it for each pulse's timer clock");
    }
}

// Returns CCMRx as the chip keeps it after the write.
std::uint32_t Timer::check_capture_config(unsigned index, std::uint32_t before, std::uint32_t after) {
    const std::string ch = std::to_string(index + 1);
    if (kCcs[index].get(after) == kCcsOutput) {
        // Output compare's fast enable and clear enable, which the simulator does not act on.
        for (const FieldSpec& f : {kOcfe[index], kOcce[index]})
            if (f.get(before) != f.get(after) || (kCcs[index].get(before) != kCcsOutput && f.get(after)))
                report(Diagnostic::Kind::NotModelled, std::string(ccmr_of(index).name) + "." + std::string(f.name),
                       std::string(ccmr_of(index).name) + "." + std::string(f.name) + " changed to " +
                           std::to_string(f.get(after)) +
                           ": the field is stored but the simulator does not act on it as the chip would");
    }
    if (kCcs[index].get(before) != kCcs[index].get(after) && kCce[index].get(reg(kCcer))) {
        report(Diagnostic::Kind::FirmwareError, std::string(ccmr_of(index).name) + ".CC" + ch + "S",
               "CC" + ch + "S written while CC" + ch +
                   "E = 1: the chip takes CCxS only while the channel is off and kept the old value; clear CC" + ch +
                   "E first");
        return kCcs[index].put(after, kCcs[index].get(before));
    }
    if (kCcs[index].get(after) == kCcsOutput) return after;
    if (kCcs[index].get(before) == kCcsOutput) captures_[index] = 0;
    if (kCcs[index].get(after) == kCcsTrc && kSms.get(reg(kSmcr)) == kSmsOff && kTs.get(reg(kSmcr)) >= 4)
        report(Diagnostic::Kind::NotModelled, std::string(ccmr_of(index).name) + ".CC" + ch + "S",
               "channel " + ch +
                   " captures TRC while the slave mode controller is off and TS selects no internal trigger: the "
                   "simulator captures TRC from ITR0-3 only, or with the slave mode controller on");
    return after;
}

}  // namespace lumidrift::sim
