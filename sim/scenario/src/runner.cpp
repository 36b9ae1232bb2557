#include "lumidrift/sim/scenario/runner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "lumidrift/sim/board/pass_recorder.hpp"
#include "lumidrift/sim/core/state_json.hpp"
#include "lumidrift/sim/register_names.hpp"
#include "lumidrift/sim/saturate.hpp"
#include "pin_recorder.hpp"

namespace lumidrift::sim::scenario {

namespace {

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

std::string real(double v, int decimals = 2) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Passes that have stored all five values.
std::size_t completed_passes(const std::vector<PassRecord>& p) {
    // Records before the last are taken as complete, and led[4] as the value that completes one.
    // With three records of which the last lacks led[4], the result is 2.
    return p.empty() || p.back().led[4] ? p.size() : p.size() - 1;
}

// The firmware exited through semihosting: the scenario ends there, with its status.
struct FirmwareExited {};

// The program was asked to stop while a step ran the board.
struct Interrupted {};

struct Failure {
    std::string what;
    // The board cannot go on (the scenario's time is up, the simulator or --strict stopped it): the
    // groups after this one are not run, and this says why.
    std::string ends_scenario = {};
};

// What a register name leads to on this chip.
struct FoundRegister {
    const Peripheral* block = nullptr;
    const FieldSpec* field = nullptr;  // with a field name
};
// Fails with what is wrong with the name, and the names there are.
Expected<FoundRegister> lookup_register(Machine& m, const ExpectRegister& e) {
    FoundRegister out;
    out.block = m.find_block(e.block);
    if (!out.block) {
        std::string names;
        for (Peripheral* p : m.blocks()) names += (names.empty() ? "" : ", ") + std::string(p->name());
        return Error{"no block " + e.block + " on this chip; blocks: " + names};
    }
    const auto regs = out.block->registers();
    if (regs.empty())
        return Error{e.block + " is a block the simulator does not model: it has no registers to compare"};
    const RegisterSpec* decl = find_register(*out.block, e.reg);
    if (!decl) {
        std::string names;
        for (const RegisterSpec& r : regs) names += (names.empty() ? "" : ", ") + std::string(r.name);
        return Error{e.block + " has no register " + e.reg + "; registers: " + names};
    }
    if (e.field.empty()) return out;
    out.field = find_field(*decl, e.field);
    if (!out.field) {
        std::string names;
        for (const FieldSpec& x : decl->fields) names += (names.empty() ? "" : ", ") + std::string(x.name);
        return Error{e.block + "." + e.reg + " has no field " + e.field +
                     (names.empty() ? "; compare the register with a mask" : "; fields: " + names)};
    }
    return out;
}

// The LED pins' timers and channels.
struct PwmChannel {
    Timer* timer;
    unsigned channel;
};
PwmChannel pwm_of(Chip& chip, int led) {
    const LedWiring& w = kLeds[static_cast<std::size_t>(led)];
    return {w.timer == LedTimer::Tim1 ? &chip.tim1 : &chip.tim3, w.channel};
}

class StepRunner {
public:
    StepRunner(Board& board, const Scenario& sc, std::function<bool()> stop_asked)
        : b_(board), m_(board.machine()), sc_(sc), stop_asked_(std::move(stop_asked)), passes_(board), pins_(board) {
        // Subscribed after the pass recorder, so a pass is up to date when looked at; for as long
        // as this runner lives.
        auto poke = [this](Source s) {
            if (watch_.source == s && (!watch_.done || watch_.done())) m_.request_stop();
        };
        own_.push_back(board.on_conversion_start([poke](Picoseconds) { poke(Source::Passes); }));
        own_.push_back(board.on_led_compare([poke](unsigned, std::uint16_t, Picoseconds) { poke(Source::Passes); }));
        own_.push_back(board.on_outputs_changing([poke] { poke(Source::Outputs); }));
        own_.push_back(board.on_reset([poke] { poke(Source::Outputs); }));
        own_.push_back(board.chip().usart2.on_transmit([poke](const Usart::Frame&) { poke(Source::Serial); }));
        auto capture = [this, poke](OutputChannel::Kind kind, unsigned index, std::string_view bytes) {
            outputs_.text[{kind, index, {}}] += bytes;
            poke(Source::Output);
        };
        own_.push_back(board.chip().usart2.on_transmit([capture](const Usart::Frame& f) {
            const char c = static_cast<char>(f.data);
            capture(OutputChannel::Kind::Serial, 0, std::string_view(&c, 1));
        }));
        own_.push_back(m_.itm().add_port_listener([capture](unsigned port, std::span<const std::uint8_t> b) {
            capture(OutputChannel::Kind::Itm, port,
                    std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        }));
        bool semihosting = false, rtt = false;
        for (const Step& st : sc.steps) {
            const OutputChannel* c = nullptr;
            if (const auto* w = std::get_if<WaitOutput>(&st.action)) c = &w->channel;
            if (const auto* e = std::get_if<ExpectOutput>(&st.action)) c = &e->channel;
            semihosting |= c && c->kind == OutputChannel::Kind::Semihosting;
            rtt |= c && c->kind == OutputChannel::Kind::Rtt;
        }
        if (semihosting) {
            // Without a root directory the service cannot fail to open.
            if (!m_.semihosting()) static_cast<void>(m_.enable_semihosting({}));
            own_.push_back(m_.semihosting()->add_output(
                [capture](SemihostStream, std::string_view b) { capture(OutputChannel::Kind::Semihosting, 0, b); }));
        }
        if (rtt) {
            RttHost* host = m_.rtt() ? m_.rtt() : &m_.enable_rtt({});
            own_.push_back(host->add_output(
                [capture](unsigned ch, std::string_view b) { capture(OutputChannel::Kind::Rtt, ch, b); }));
        }
    }

    // Runs one step; a failure is thrown as Failure with what was expected and seen.
    void run(const Step& s) {
        // The overload is picked by the action's type, so a new kind of step needs its own act.
        std::visit([this](const auto& a) { act(a); }, s.action);
    }

private:
    // --- waiting -------------------------------------------------------------------------------

    // When a wait gives up: its own timeout, else the scenario's.
    struct Deadline {
        Picoseconds until;
        std::optional<Picoseconds> own;  // the step's timeout, when it ends first
    };
    Deadline deadline(std::optional<Picoseconds> timeout) const {
        if (timeout && saturating_add(m_.now(), *timeout) < sc_.timeout) return {m_.now() + *timeout, timeout};
        return {sc_.timeout, std::nullopt};
    }
    // A run of a step ends at least every kStopCheckSlice when a stop may be asked for, so that
    // the step can be interrupted in between.
    Picoseconds slice_end(Picoseconds until) const {
        return stop_asked_ ? std::min(until, saturating_add(m_.now(), kStopCheckSlice)) : until;
    }
    void interrupt_if_asked() const {
        if (stop_asked_ && stop_asked_()) throw Interrupted{};
    }
    std::string time_is_up() const { return "the scenario's timeout of " + format_time(sc_.timeout) + " ran out"; }
    Failure ran_out(const Deadline& d, const std::string& what) const {
        if (d.own) return Failure{"timed out after " + format_time(*d.own) + " waiting for " + what};
        return Failure{time_is_up() + " waiting for " + what, time_is_up()};
    }

    // What a wait listens to: the models tell it the moment its condition may have come to
    // hold, and it ends the run there (Machine::request_stop), so the core runs at full speed
    // in between.
    enum class Source {
        None,     // no wait is armed
        Passes,   // an ADC conversion started or an LED compare value was stored
        Outputs,  // something is about to change what drives the pins (or the board was reset)
        Serial,   // USART2 finished sending a character
        Output,   // a channel of the firmware's output got bytes
    };
    // What each output channel has carried, and how much of it earlier steps matched.
    struct Outputs {
        std::map<OutputChannel, std::string> text;
        std::map<OutputChannel, std::size_t> cursor;
    };
    struct Watch {
        Source source = Source::None;
        std::function<bool()> done;  // empty: every event of the source ends the run
    };
    // Disarms the watch however the wait ends, also by a throw. The condition refers to locals of
    // the waiting step, so it must not stay callable once that step has returned.
    struct Armed {
        Watch& w;
        ~Armed() { w = Watch{}; }
    };

    // Runs until `done` holds, the step's timeout or the scenario's ends. `what` completes
    // "timed out ... waiting for ...". `next_change` gives the next time a level changes that a
    // model computes from time: the run stops there too, as the level changes between instructions.
    //
    // The run ends at each event of `source` after which `done` holds (with `settle`, at every
    // event: the condition can only be judged once the event's instruction or model update is
    // over), then `done` is checked again. So a wait ends at the same instruction boundary as if
    // `done` were checked before each instruction.
    template <class Done>
    void wait(const Done& done, Source source, bool settle, std::optional<Picoseconds> timeout, const std::string& what,
              const std::function<std::optional<Picoseconds>()>& next_change = {}) {
        const Deadline d = deadline(timeout);
        const Armed armed{watch_};
        watch_.source = source;
        if (!settle) watch_.done = [&done] { return done(); };
        while (!done()) {
            const Picoseconds now = m_.now();
            if (now >= d.until) throw ran_out(d, what);
            Picoseconds stop = slice_end(d.until);
            if (next_change)
                if (auto t = next_change(); t && *t > now && *t < stop) stop = *t;
            const RunResult r = m_.run_for(stop - now);
            b_.flush();
            if (r.reason == RunStop::Exited && !done())
                throw Failure{"the firmware exited (" + r.message + ") before " + what + " came"};
            check_run(r, what);
            if (!done()) interrupt_if_asked();
        }
    }

    // A run that --strict or the simulator stopped ends the scenario; one that locked up ends the
    // step (later groups may check the lockup).
    void check_stopped(const RunResult& r, const std::string& during) {
        if (r.reason == RunStop::Strict)
            throw Failure{"--strict: the board stopped at " + format_board_time(r.time) + during + ": " + r.message,
                          std::string(kStrictStop) + " at " + format_board_time(r.time)};
        if (r.reason == RunStop::Error)
            throw Failure{"the simulator stopped" + during + ": " + r.message, "the simulator stopped"};
    }
    void check_run(const RunResult& r, const std::string& what) {
        check_stopped(r, " waiting for " + what);
        if (r.reason == RunStop::Exited) throw FirmwareExited{};
        if (r.reason == RunStop::Lockup) throw Failure{"the core locked up waiting for " + what + ": " + r.message};
    }

    // Runs the board to `t` (for measurements); the scenario's timeout bounds it.
    void run_to(Picoseconds t, const std::string& what) {
        if (t > sc_.timeout)
            throw Failure{"the scenario's timeout of " + format_time(sc_.timeout) + " ends before " + what +
                          " would (at " + format_time(t) + ")"};
        while (t > m_.now()) {
            const RunResult r = b_.run_for(slice_end(t) - m_.now());
            check_run(r, what);
            if (r.reason != RunStop::TimeReached || m_.now() >= t) break;
            interrupt_if_asked();
        }
    }

    void act(const Delay& d) {
        if (saturating_add(m_.now(), d.time) > sc_.timeout) {
            run_to(sc_.timeout, "the delay");
            throw Failure{"the delay of " + format_time(d.time) + " goes past the scenario's timeout of " +
                              format_time(sc_.timeout),
                          time_is_up()};
        }
        // A core that has locked up stays so: time cannot move, and the next checks say what is wrong.
        const Picoseconds end = m_.now() + d.time;
        for (;;) {
            const RunResult r = b_.run_for(slice_end(end) - m_.now());
            check_stopped(r, "");
            if (r.reason == RunStop::Exited) throw FirmwareExited{};
            if (r.reason != RunStop::TimeReached || m_.now() >= end) break;
            interrupt_if_asked();
        }
    }

    void act(const WaitPin& w) {
        GpioPort& port = b_.chip().port(w.pin.pin.port);
        const unsigned n = w.pin.pin.pin;
        // The Outputs event comes before the level changes, so the wait has to settle. next_change
        // adds the edges that follow from time alone, for which no event is reported.
        wait([&] { return port.level(n) == w.value; }, Source::Outputs, true, w.timeout,
             w.pin.label + " = " + std::to_string(w.value), [&] { return port.next_change(n, m_.now()); });
    }

    void act(const WaitPass& w) {
        const std::vector<PassRecord>& p = passes_.passes();
        // Counting from the completed passes makes a pass already under way the next one. With
        // four records, the last unfinished, and a count of 1, the target is 3 + 1 = 4 and the
        // wait ends when that fourth record is complete.
        const std::size_t target = completed_passes(p) + w.count;
        // More records than the target mean a later pass has begun, so the target pass is over;
        // with exactly the target number, the last record still has to show led[4].
        auto done = [&p, target] { return p.size() >= target && (p.size() > target || p.back().led[4]); };
        wait(done, Source::Passes, false, w.timeout,
             w.count == 1 ? std::string("the next control pass") : std::to_string(w.count) + " control passes");
    }

    void act(const WaitSerial& w) {
        const auto& frames = b_.serial_received();
        // One more than the size can't match it, so the first call searches even if no character
        // arrives; text received earlier but not yet consumed can end the wait at once.
        std::size_t seen = frames.size() + 1;  // nothing searched yet
        std::size_t found = std::string::npos;
        auto done = [&] {
            // Without new characters the earlier answer stands, which avoids building the text
            // again.
            if (frames.size() == seen) return found != std::string::npos;
            seen = frames.size();
            std::string text;
            // The text starts at the cursor, so the position found is relative to it. All of it is
            // searched again each time, as a match may span characters that arrived in separate
            // runs.
            for (std::size_t i = serial_cursor_; i < frames.size(); ++i) text += static_cast<char>(frames[i].data);
            found = text.find(w.text);
            return found != std::string::npos;
        };
        wait(done, Source::Serial, false, w.timeout, "\"" + w.text + "\" on the serial line");
        // Moves past the match, so the next wait for the same text needs a new occurrence. With
        // the cursor at 10 and "ok" found at 3, it becomes 15. A wait that fails throws before
        // this and leaves the cursor alone.
        serial_cursor_ += found + w.text.size();
    }

    // The channel's output after what earlier output steps matched; `found` where `text` starts in it.
    std::string_view unmatched(const OutputChannel& c) {
        const std::string& all = outputs_.text[c];
        return std::string_view(all).substr(std::min(outputs_.cursor[c], all.size()));
    }
    static std::string shown(std::string_view s) {
        constexpr std::size_t kShown = 200;
        std::string out = s.size() > kShown ? "..." + std::string(s.substr(s.size() - kShown)) : std::string(s);
        std::string esc;
        for (char c : out) esc += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
        return "\"" + esc + "\"";
    }

    void act(const WaitOutput& w) {
        std::size_t found = std::string::npos;
        auto done = [&] {
            found = unmatched(w.channel).find(w.text);
            return found != std::string::npos;
        };
        wait(done, Source::Output, false, w.timeout, "\"" + w.text + "\" on " + w.channel.label);
        outputs_.cursor[w.channel] += found + w.text.size();
    }

    void act(const ExpectOutput& e) {
        const std::string_view seen = unmatched(e.channel);
        const std::size_t found = seen.find(e.text);
        if (found == std::string::npos)
            throw Failure{"expected \"" + e.text + "\" on " + e.channel.label + ", it carried " +
                          (seen.empty() ? std::string("nothing more") : shown(seen))};
        outputs_.cursor[e.channel] += found + e.text.size();
    }

    void act(const WaitSymbol& w) {
        const auto addr = m_.symbol(w.symbol);
        if (!addr) throw Failure{"the image has no symbol '" + w.symbol + "'"};
        const std::uint32_t a = *addr & ~1u;
        const std::string what = "the core to reach " + w.symbol + " (" + hex(a) + ")";
        const Deadline d = deadline(w.timeout);
        // The core compares the PC with the address at every instruction boundary itself.
        while ((m_.read_reg(DebugTarget::Reg::PC) & ~1u) != a) {
            if (m_.now() >= d.until) throw ran_out(d, what);
            const RunResult r = m_.run_until_address(a, slice_end(d.until) - m_.now());
            b_.flush();
            check_run(r, what);
            if (r.reason == RunStop::AddressReached) return;
            interrupt_if_asked();
        }
    }

    // --- stimuli -------------------------------------------------------------------------------

    void act(const SetKnob& k) { b_.set_knob(k.sample); }

    // The board keeps the presses with its other stimuli: they outlive the steps and a reset.
    void act(const Button& btn) {
        const Picoseconds now = m_.now();
        switch (btn.action) {
            case Button::Action::Click:
                b_.add_button_press({now, saturating_add(now, btn.hold), btn.bounces});
                break;
            case Button::Action::Press:
                if (b_.button_held()) throw Failure{"the button is held already; release it first"};
                b_.add_button_press({now, kStillHeld, btn.bounces});
                break;
            case Button::Action::Release:
                if (!b_.release_button(now, btn.bounces))
                    throw Failure{"the button is not held; a release needs a press before it"};
                break;
        }
    }

    // The board's second master on I2C1 runs the transaction; the step ends with its STOP.
    void act(const I2cTransfer& t) {
        if (!i2c_master_) i2c_master_ = &b_.add_i2c_master(kI2cMemoryWiring);
        I2cScriptedMaster& master = *i2c_master_;
        const std::size_t before = master.results().size();
        master.add({m_.now(), t.address, t.write, t.read});
        char address[8];
        std::snprintf(address, sizeof address, "0x%02x", t.address);
        const std::string what = std::string("the I2C transaction with ") + address + " to end";
        const Picoseconds poll = 10 * kPsPerUs;  // while the slave stretches SCL, a look every byte or so
        wait([&] { return master.results().size() > before; }, Source::None, true, t.timeout, what,
             [&]() -> std::optional<Picoseconds> {
                 // The run stops at the master's next step (an event due now: just after it).
                 return std::max(master.next_step_at().value_or(m_.now() + poll), m_.now() + 1);
             });
        const I2cScriptedMaster::Result& r = master.results().back();
        if (!r.address_acked)
            throw Failure{std::string("no acknowledge of address ") + address +
                          " on I2C1: the chip's controller answers only when enabled with ACK set, that address in "
                          "OAR1 (or OAR2 with ENDUAL) and PB6/PB7 in alternate-function open-drain mode"};
        if (r.written_acked < t.write.size())
            throw Failure{"the slave acknowledged " + std::to_string(r.written_acked) + " of the " +
                          std::to_string(t.write.size()) + " bytes written"};
        if (t.expect && r.read != *t.expect) {
            const auto list = [](const std::vector<std::uint8_t>& bytes) {
                std::string out;
                for (std::uint8_t b : bytes) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "%s0x%02x", out.empty() ? "" : " ", b);
                    out += buf;
                }
                return out;
            };
            const std::string seen = list(r.read), wanted = list(*t.expect);
            throw Failure{"expected the bytes " + wanted + " from " + address + ", read " + seen};
        }
    }

    void act(const WriteSerial& w) {
        // A character frame at the USART's settings, one after the other from now.
        const Picoseconds frame = b_.chip().usart2.frame_time();
        if (frame == 0)
            throw Failure{"USART2 has no baud rate yet (BRR is 0): the firmware has not set up the serial port"};
        Picoseconds at = m_.now();
        for (unsigned char c : w.text) b_.send_serial(c, at += frame);
    }

    void act(const InjectFault& f) { b_.inject(f.fault); }

    void act(const Snapshot& s) {
        std::ofstream out(s.file, std::ios::binary | std::ios::trunc);
        out << dump_json(m_);
        if (!out.flush()) throw Failure{"cannot write the snapshot " + s.file + "; check that its directory exists"};
    }

    // --- checks --------------------------------------------------------------------------------

    void act(const ExpectPin& e) {
        const bool level = b_.pin(e.pin.pin);
        if (level != e.value)
            throw Failure{"expected " + e.pin.label + " = " + std::to_string(e.value) + ", the pin is " +
                          std::to_string(level)};
    }

    void act(const ExpectDuty& e) {
        const std::string what = "the duty of " + e.pin.label;
        std::optional<PwmChannel> pwm;
        if (e.pin.led >= 0) pwm = pwm_of(b_.chip(), e.pin.led);
        Picoseconds from = m_.now(), length = 0;
        std::uint32_t counts = 0;
        if (pwm) {
            const Timer& t = *pwm->timer;
            counts = std::uint32_t{t.active_reload()} + 1;
            length = t.reload_period();
            if (!e.window) {
                const auto update = t.next_update();
                if (!update || length == 0)
                    throw Failure{"expected " + what + " " + e.value.text() + ", but " + t.instance().name +
                                  " is not counting: no PWM period to measure (give a window to measure the level)"};
                // The timer computes its next update lazily: it may lie in the past by whole periods.
                from = *update;
                if (from < m_.now()) from += (m_.now() - from + length - 1) / length * length;
            }
        }
        if (e.window) length = *e.window;
        if (!pwm && !e.window) throw Failure{e.pin.label + " is no PWM output: give a window to measure its duty over"};
        if (!e.value.percent && !pwm)
            throw Failure{e.pin.label + " is no timer channel: give its duty in % instead of counts"};

        pins_.start(e.pin.pin);
        run_to(from + length, what);
        const PinHistory h = pins_.stop();
        const double duty = static_cast<double>(h.high_time(from, from + length)) / static_cast<double>(length);
        const Duty tol = e.tolerance.value_or(Duty{e.value.percent, e.value.percent ? 0.1 : 0.0});
        const double seen = e.value.percent ? duty * 100 : duty * counts;
        constexpr double kSlack = 1e-6;  // rounding of the period to whole picoseconds
        if (std::fabs(seen - e.value.value) > tol.value + kSlack * (e.value.percent ? 100 : counts)) {
            throw Failure{"expected " + what + " " + e.value.text() + " ± " + tol.text() + ", measured " +
                          (e.value.percent ? real(seen) + "%" : real(seen) + " counts (" + real(duty * 100) + "%)") +
                          " over " + format_board_time(from) + "-" + format_board_time(from + length)};
        }
    }

    void act(const ExpectFrequency& e) {
        const Picoseconds from = m_.now();
        pins_.start(e.pin.pin);
        run_to(from + e.window, "the frequency of " + e.pin.label);
        const PinHistory h = pins_.stop();
        const auto rises = h.rises(from, from + e.window);
        // Averages over the whole periods between the first and last rising edge, so the cut-off
        // periods at the window's ends do not distort it: 101 edges spread over 100 ms enclose 100
        // periods and give 1000 Hz. Fewer than two edges count as 0 Hz, so a still pin meets an
        // expectation of 0 Hz.
        const double hz = rises.size() < 2 ? 0.0
                                           : static_cast<double>(rises.size() - 1) * static_cast<double>(kPsPerS) /
                                                 static_cast<double>(rises.back() - rises.front());
        const double allowed = e.tolerance.allowed(e.hz);
        if (std::fabs(hz - e.hz) > allowed) {
            throw Failure{"expected the frequency of " + e.pin.label + " " + format_frequency(e.hz) + " ± " +
                          format_frequency(allowed) + ", measured " +
                          (rises.size() < 2
                               ? std::string("no period (") + std::to_string(rises.size()) + " rising edges)"
                               : format_frequency(hz) + " from " + std::to_string(rises.size()) + " rising edges") +
                          " over " + format_board_time(from) + "-" + format_board_time(from + e.window)};
        }
    }

    void act(const ExpectPass& e) {
        const auto& all = passes_.passes();
        // Judges the latest completed pass; one still storing its values is passed over.
        const std::size_t n = completed_passes(all);
        if (n == 0) throw Failure{"expected a control pass, but none has stored its five values yet"};
        const PassRecord& p = all[n - 1];
        // Signed 64-bit values let a difference of two terms go below zero without wrapping. A
        // value the pass lacks fails the step at once, since there is nothing to compare.
        auto value = [&](int i) -> std::int64_t {
            if (i == kPassSample) {
                if (!p.sample)
                    throw Failure{"the last pass (at " + format_board_time(p.time) + ") converted no sample"};
                return *p.sample;
            }
            const auto& v = p.led[static_cast<unsigned>(i)];
            if (!v)
                throw Failure{"the last pass (at " + format_board_time(p.time) + ") stored no value for led" +
                              std::to_string(i)};
            return *v;
        };
        std::string wrong;
        for (const PassTerm& t : e.terms) {
            // A negative b marks a term with a single operand. For a = 300, b = 450 and sign -1
            // the value compared is -150.
            const std::int64_t seen = value(t.a) + (t.b < 0 ? 0 : t.sign * value(t.b));
            // Mismatches are gathered over all terms, so one failure shows every term that is off.
            if (!t.expected.holds(seen))
                wrong += (wrong.empty() ? "" : "; ") + t.text + ": expected " + t.expected.text() + ", seen " +
                         std::to_string(seen);
        }
        if (!wrong.empty()) {
            std::string stored;
            for (unsigned i = 0; i < 5; ++i) stored += " " + (p.led[i] ? std::to_string(*p.led[i]) : std::string("-"));
            throw Failure{wrong + " (pass at " + format_board_time(p.time) + ", sample " +
                          (p.sample ? std::to_string(*p.sample) : std::string("none")) + ", stored" + stored + ")"};
        }
    }

    void act(const ExpectRegister& e) {
        const std::string name = e.block + "." + e.reg + (e.field.empty() ? "" : "." + e.field);
        const Expected<FoundRegister> found = lookup_register(m_, e);
        if (!found) throw Failure{found.error()};
        std::uint32_t v = peek_register(*found->block, e.reg).value_or(0);
        if (found->field) v = (v & found->field->mask()) >> found->field->lsb;
        v &= e.mask;
        if (!e.expected.holds(v))
            throw Failure{"expected " + name + (e.mask != 0xFFFF'FFFFu ? " & " + hex(e.mask) : "") + " " +
                          e.expected.text() + ", read " + std::to_string(v) + " (" + hex(v) + ")"};
    }

    void act(const ExpectMemory& e) {
        std::uint32_t addr = e.address;
        unsigned size = e.size;
        std::string name = hex(e.address);
        if (!e.symbol.empty()) {
            const auto a = m_.symbol(e.symbol);
            if (!a) throw Failure{"the image has no symbol '" + e.symbol + "'"};
            addr = *a + e.offset;
            name = e.symbol + (e.offset ? "+" + std::to_string(e.offset) : "");
            // Without a given size the symbol's own size is used if it is 1 or 2 bytes. Anything
            // else, including an unknown size, is read as one 32-bit word, so for a 20-byte object
            // the word at the offset is compared.
            if (!e.size_given) {
                const std::uint32_t s = m_.symbol_size(e.symbol).value_or(4);
                size = s == 1 || s == 2 ? s : 4;
            }
        }
        std::optional<std::uint32_t> v;
        if (size == 1) v = m_.read_u8(addr);
        if (size == 2) v = m_.read_u16(addr);
        if (size == 4) v = m_.read_u32(addr);
        if (!v) throw Failure{"cannot read " + std::to_string(size) + " bytes at " + hex(addr) + ": no memory there"};
        if (!e.expected.holds(*v))
            throw Failure{"expected " + name + " " + e.expected.text() + ", read " + std::to_string(*v) + " (" +
                          hex(*v) + ", " + std::to_string(size) + " bytes at " + hex(addr) + ")"};
    }

    static std::string kind_name(Diagnostic::Kind k) { return std::string(to_string(k)); }

    static std::string describe(const Diagnostic& d) {
        std::string out = format_board_time(d.time) + " " + d.block + (d.reg.empty() ? "" : "." + d.reg) + " (" +
                          kind_name(d.kind) + (d.count > 1 ? ", " + std::to_string(d.count) + " times" : "") + ")";
        if (d.pc) out += " at " + hex(*d.pc) + (d.symbol.empty() ? "" : " in " + d.symbol);
        return out + ": " + d.message;
    }

    void act(const ExpectDiagnostics& e) {
        const auto& all = m_.diagnostics().entries();
        std::vector<const Diagnostic*> match;
        // A filter left empty lets everything through, and those given must all match. No position
        // is kept between steps, so entries from before the previous step count as well.
        for (const Diagnostic& d : all)
            if ((!e.kind || d.kind == *e.kind) && (e.block.empty() || d.block == e.block) &&
                (e.contains.empty() || d.message.find(e.contains) != std::string::npos))
                match.push_back(&d);
        if (e.none && !match.empty()) {
            std::string list;
            // At most three matches are described: with twelve, the message gives the number 12,
            // the first three and "...".
            for (std::size_t i = 0; i < match.size() && i < 3; ++i) list += (i ? "; " : "") + describe(*match[i]);
            throw Failure{"expected no diagnostics, " + std::to_string(match.size()) + " reported: " + list +
                          (match.size() > 3 ? "; ..." : "")};
        }
        if (!e.none && match.empty())
            throw Failure{"expected a diagnostic" + (e.kind ? " of kind " + kind_name(*e.kind) : "") +
                          (e.block.empty() ? "" : " from " + e.block) +
                          (e.contains.empty() ? "" : " containing \"" + e.contains + "\"") + ", none among the " +
                          std::to_string(all.size()) + " reported"};
    }

    std::string where() {
        const std::uint32_t pc = m_.read_reg(DebugTarget::Reg::PC) & ~1u;
        const auto fn = m_.symbol_at(pc);
        return "PC " + hex(pc) + (fn ? " in " + *fn : "") +
               (m_.ipsr() ? ", exception " + std::to_string(m_.ipsr()) + " active" : ", thread mode");
    }

    void act(const ExpectFault& e) {
        const unsigned active = m_.ipsr();
        // With no exception number given, an active handler from HardFault to UsageFault will do;
        // an interrupt handler or thread mode does not. A given number must match exactly.
        const bool fault = active >= exc::kHardFault && active <= exc::kUsageFault;
        if (e.exception ? active != *e.exception : !fault)
            throw Failure{"expected the core in " +
                          (e.exception ? "exception " + std::to_string(*e.exception) : std::string("a fault handler")) +
                          ", it is at " + where()};
    }

    // Usually reached after a delay, because a delay lets a locked-up core pass while the waits
    // turn a lockup into a failure.
    void act(const ExpectLockup&) {
        if (!m_.locked_up()) throw Failure{"expected the core locked up, it runs at " + where()};
    }

    void act(const ExpectExceptionCount& e) {
        const std::uint64_t n = m_.exception_count(e.exception);
        if (!e.expected.holds(static_cast<std::int64_t>(n)))
            throw Failure{"expected " + e.label + " taken " + e.expected.text() + " times, taken " + std::to_string(n)};
    }

    Board& b_;
    I2cScriptedMaster* i2c_master_ = nullptr;  // made by the first i2c-transfer
    Machine& m_;
    const Scenario& sc_;
    std::function<bool()> stop_asked_;  // empty: nobody can ask
    PassRecorder passes_;
    PinRecorder pins_;
    Watch watch_;
    Outputs outputs_;
    std::vector<Subscription> own_;  // to the board and the core, gone first
    std::size_t serial_cursor_ = 0;
};

}  // namespace

ScenarioResult run_steps(Board& board, const Scenario& sc, const RunOptions& options) {
    ScenarioResult result;
    result.name = sc.name;
    result.file = sc.file;
    result.steps_total = sc.steps.size();
    StepRunner runner(board, sc, options.stop_asked);
    Machine& m = board.machine();
    bool exited = false;  // the firmware ended the run: the steps after it are not run
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
        const Step& s = sc.steps[i];
        if (s.group || result.groups.empty()) {
            if (!result.groups.empty()) result.groups.back().end = m.now();
            GroupResult g;
            g.name = s.group.value_or("start");
            g.pos = s.pos;
            g.start = m.now();
            if (!result.stopped.empty()) {
                g.status = GroupResult::Status::Skipped;
                g.message = "not run: " + result.stopped;
            }
            result.groups.push_back(g);
        }
        GroupResult& g = result.groups.back();
        ++g.steps;
        // A group ends at its first failure; the next group starts afresh on the board as it is.
        if (g.status != GroupResult::Status::Passed || exited) continue;
        ++result.steps_run;
        try {
            runner.run(s);
        } catch (const FirmwareExited&) {
            exited = true;
            result.stopped = m.firmware_exit()->describe();
        } catch (const Interrupted&) {
            result.interrupted = true;
            result.stopped = kInterruptedStop;
            g.status = GroupResult::Status::Interrupted;
            g.step = s.keyword;
            g.message = format_board_time(m.now()) + ": " + s.action_pos.where() + ": " + s.keyword +
                        ": interrupted: " + std::string(kInterruptedStop);
        } catch (const Failure& f) {
            const std::string message =
                format_board_time(m.now()) + ": " + s.action_pos.where() + ": " + s.keyword + ": " + f.what;
            if (result.failure.empty()) result.failure = message;
            if (options.on_failure) g.details = options.on_failure(board, message);
            result.failures.push_back(g.details.empty() ? message : message + "\n" + g.details);
            result.stopped = f.ends_scenario;
            g.status = GroupResult::Status::Failed;
            g.step = s.keyword;
            g.message = message;
        }
        if (options.progress) options.progress(i, m.now());
    }
    if (!result.groups.empty()) result.groups.back().end = m.now();
    for (auto& g : result.groups)
        if (g.status == GroupResult::Status::Skipped) g.start = g.end = m.now();
    result.end = m.now();
    result.exit = m.firmware_exit();
    return result;
}

bool ScenarioResult::stopped_by_strict() const { return stopped.starts_with(kStrictStop); }

Expected<> check_registers(const Scenario& sc, Machine& machine) {
    for (const Step& s : sc.steps)
        if (const auto* e = std::get_if<ExpectRegister>(&s.action))
            if (const Expected<FoundRegister> found = lookup_register(machine, *e); !found)
                return Error{e->pos.text() + ": " + found.error()};
    return {};
}

RunOutcome run_scenario(const Scenario& sc, const std::string& image, const RunOptions& options) {
    RunOutcome out;
    Board::Options o;
    o.machine.fast_idle = options.fast_idle;
    o.knob = sc.knob;
    o.bounce_interval = sc.bounce_interval;
    Board board(o);
    board.machine().set_strict(options.strict);
    for (Fault f : sc.faults) board.inject(f);
    if (const Expected<> r = board.load(image); !r) {
        out.image_error = r.error();
        return out;
    }
    if (options.on_loaded) options.on_loaded(board);
    out.result = run_steps(board, sc, options);
    if (options.on_finished) options.on_finished(board);
    return out;
}

}  // namespace lumidrift::sim::scenario
