#include "lumidrift/sim/board/board.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "buses.hpp"
#include "lumidrift/sim/core/dbgmcu_registers.hpp"
#include "lumidrift/sim/core/debug_blocks.hpp"
#include "lumidrift/sim/saturate.hpp"

namespace lumidrift::sim {

namespace {

// A character's time on a USART's line; before the firmware sets a baud rate, 10 bits at 115200 baud.
Picoseconds frame_or_fallback(const Usart& u) {
    constexpr Picoseconds kFallbackFrame = 10 * kPsPerS / 115'200;
    const Picoseconds frame = u.frame_time();
    return frame ? frame : kFallbackFrame;
}

constexpr std::pair<Fault, std::string_view> kFaults[] = {
    {Fault::PllNeverLocks, "pll-never-locks"},
    {Fault::AdcNeverEnds, "adc-never-ends"},
    {Fault::AdcNeverPowersUp, "adc-never-powers-up"},
};

}  // namespace

std::optional<Fault> parse_fault(std::string_view name) {
    for (auto [f, n] : kFaults)
        if (n == name) return f;
    return std::nullopt;
}

std::string_view injected_fault_name(Fault f) {
    for (auto [g, n] : kFaults)
        if (g == f) return n;
    return "?";
}

Board::Board(Options options)
    : options_(options),
      machine_(std::make_unique<Machine>(options.machine)),
      chip_(std::make_unique<Chip>(machine_->context(), options.chip)),
      stream_(*machine_, *chip_, knob_),
      meters_(stream_, *chip_, *machine_) {
    Chip& c = *chip_;
    for (Adc* adc : {&c.adc1, &c.adc2})
        adc->set_analog_input([this](unsigned channel, Picoseconds t) -> std::uint16_t {
            return channel == kKnob.adc_channel ? knob_at(t) : 0;  // the other analog inputs are not wired here
        });
    c.adc1.set_conversion_start_handler([this](Picoseconds t) { conversion_start_(t); });
    c.adc1.set_conversion_end_handler([this](Picoseconds t, std::uint16_t sample) { conversion_end_(t, sample); });
    // A compare value stored for an LED's channel while its timer counts.
    for (const LedTimer which : {LedTimer::Tim1, LedTimer::Tim3}) {
        Timer& timer = which == LedTimer::Tim1 ? c.tim1 : c.tim3;
        timer.set_compare_write_handler([this, which, &timer](unsigned ch, std::uint16_t v, Picoseconds t) {
            const auto led = led_on(which, ch);
            if (led && timer.counting()) led_compare_(static_cast<unsigned>(*led), v, t);
        });
    }
    const ChangeHook hook = [this](Picoseconds at) {
        outputs_changing_();
        stream_.before_change(at);
    };
    for (GpioPort* p : c.gpio) p->set_change_hook(hook);
    c.tim1.set_change_hook(hook);
    c.tim2.set_change_hook(hook);
    c.tim3.set_change_hook(hook);
    c.tim4.set_change_hook(hook);
    for (Usart* u : {&c.usart1, &c.usart2, &c.usart3}) u->set_change_hook(hook);
    c.rcc.set_change_hook(hook);
    c.rcc.set_reset_handler([this] { arm(); });
    c.dma1.set_bus({[this](std::uint32_t addr, unsigned size) { return machine_->master_read(addr, size); },
                    [this](std::uint32_t addr, std::uint32_t value, unsigned size) {
                        return machine_->master_write(addr, value, size);
                    }});
    c.iwdg.set_expiry_handler([this] { machine_->request_reset(ResetKind::IndependentWatchdog); });
    c.wwdg.set_reset_handler([this] { machine_->request_reset(ResetKind::WindowWatchdog); });
    c.spi1.set_change_hook(hook);
    c.spi2.set_change_hook(hook);
    buses_ = std::make_unique<BoardBuses>(c, machine_->diagnostics(), machine_->scheduler());
    if (options.spi_loopback) buses_->add_spi_part(kSpiLoopbackWiring, std::make_unique<SpiLoopback>());
    if (options.i2c_memory) {
        auto memory = std::make_unique<I2cMemory>(*options.i2c_memory);
        memory_ = memory.get();
        buses_->add_i2c_part(kI2cMemoryWiring, std::move(memory));
        // The memory's pull-up resistors hold both lines high while nobody pulls them low. The
        // board applies them only while I2C1 is enabled, so that a firmware which leaves the bus
        // off sees PB6/PB7 as on the board without the memory.
        i2c_enable_ = c.i2c1.on_enable_changed([this] {
            const bool live = chip_->i2c1.enabled();
            for (BoardPin p : {kI2cMemoryWiring.scl, kI2cMemoryWiring.sda})
                chip_->port(p.port).set_input(p.pin, live ? std::optional<bool>(true) : std::nullopt);
        });
    }
    // The flash controller programs and erases the core's flash array.
    c.flash.set_array(
        {[this](std::uint32_t off) { return machine_->read_u16(FlashInterface::kArrayBase + off).value_or(0xFFFF); },
         [this](std::uint32_t off, std::span<const std::uint8_t> bytes) {
             machine_->write_memory(FlashInterface::kArrayBase + off, bytes);
         }});
    machine_->set_flash_write_handler([this](std::uint32_t addr, std::uint32_t value, unsigned size) {
        return chip_->flash.cpu_write(addr, value, size);
    });
    for (auto& block : c.take_blocks()) machine_->attach(std::move(block));
    deep_sleep_.chip = &c;
    machine_->set_deep_sleep_listener(&deep_sleep_);
    debug_halt_.chip = &c;
    machine_->set_debug_halt_listener(&debug_halt_);
    c.set_debug_config([this] {
        using namespace dbgmcu;
        const std::uint32_t cr = machine_->read_u32(Dbgmcu::kBase + kCr.offset).value_or(0);
        return Chip::DebugConfig{kDbgStop.get(cr) != 0,
                                 kDbgIwdgStop.get(cr) != 0,
                                 kDbgWwdgStop.get(cr) != 0,
                                 {kDbgTim1Stop.get(cr) != 0, kDbgTim2Stop.get(cr) != 0, kDbgTim3Stop.get(cr) != 0,
                                  kDbgTim4Stop.get(cr) != 0}};
    });
    knob_ = {{0, options.knob}};
    c.port(kButtonPin.port).set_input(kButtonPin.pin, true);  // released: the pull-up holds it high
}

Board::~Board() = default;

void Board::add_spi_part(SpiWiring wiring, std::unique_ptr<SpiPart> part) {
    buses_->add_spi_part(wiring, std::move(part));
}
void Board::add_i2c_part(I2cWiring wiring, std::unique_ptr<I2cPart> part) {
    buses_->add_i2c_part(wiring, std::move(part));
}

I2cScriptedMaster& Board::add_i2c_master(I2cWiring wiring, std::uint32_t scl_hz) {
    i2c_masters_.push_back(
        std::make_unique<I2cScriptedMaster>(*chip_, machine_->scheduler(), machine_->diagnostics(), wiring, scl_hz));
    return *i2c_masters_.back();
}

Expected<> Board::load(const std::string& elf_path) { return machine_->load_elf(elf_path); }
Expected<> Board::load_bytes(std::span<const std::uint8_t> elf) { return machine_->load_elf_bytes(elf); }

// The closing flush delivers the changes up to the moment the run stopped. If a listener throws
// there, a run that had already ended in an error keeps its own report.
RunResult Board::run_for(Picoseconds duration) {
    RunResult r = machine_->run_for(duration);
    try {
        flush();
    } catch (const std::exception& e) {
        // A listener gave up on the changes after the run's last slice: the run ends as it would
        // have inside it.
        if (r.reason != RunStop::Error) r = RunResult{RunStop::Error, r.time, r.pc, 0, e.what()};
    }
    return r;
}

void Board::reset() {
    note(input::Reset{});
    flush();  // what the pins did up to the reset reaches the listeners first
    // Counted before the reset, so its listeners already see the time it puts behind the board.
    time_before_reset_ = saturating_add(time_before_reset_, machine_->now());
    machine_->reset();
}

Subscription Board::on_conversion_start(std::function<void(Picoseconds)> callback) {
    return conversion_start_.add(std::move(callback));
}
Subscription Board::on_conversion_end(std::function<void(Picoseconds, std::uint16_t)> callback) {
    return conversion_end_.add(std::move(callback));
}
Subscription Board::on_led_compare(std::function<void(unsigned, std::uint16_t, Picoseconds)> callback) {
    return led_compare_.add(std::move(callback));
}
Subscription Board::on_reset(std::function<void()> callback) { return reset_.add(std::move(callback)); }
Subscription Board::on_outputs_changing(std::function<void()> callback) {
    return outputs_changing_.add(std::move(callback));
}
void Board::on_input(InputCallback callback) { input_callbacks_.push_back(std::move(callback)); }

void Board::note(const BoardInput& in) {
    const Picoseconds t = saturating_add(time_before_reset_, machine_->now());
    for (auto& cb : input_callbacks_) cb(t, in);
}

void Board::arm() {
    const Picoseconds now = machine_->now();
    stream_.restart();
    meters_.clear();
    bool level = true;
    for (auto [t, l] : button_transitions())
        if (t <= now) level = l;
    chip_->port(kButtonPin.port).set_input(kButtonPin.pin, level);
    post_button(now);
    for (const SerialChar& c : serial_in_)
        if (c.at > now) machine_->scheduler().schedule_at(c.at, [p = c.port, d = c.data] { p->receive(d); });
    for (std::size_t i = 0; i < serial_text_.size(); ++i)
        if (serial_text_[i].at > now) post_serial_text(i, 0, serial_text_[i].at);
    for (auto& m : i2c_masters_) m->rearm();
    reset_();
}

// --- potentiometer -------------------------------------------------------------------------------

void Board::set_knob(std::uint16_t sample) {
    if (!input_callbacks_.empty()) note(input::Knob{sample});
    const Picoseconds now = machine_->now();
    std::erase_if(knob_, [now](const KnobPoint& p) { return p.time >= now; });
    knob_.push_back({now, std::min(sample, kKnobMax)});
}

void Board::set_knob_schedule(std::vector<KnobPoint> points) {
    if (!input_callbacks_.empty()) note(input::KnobSchedule{points});
    std::stable_sort(points.begin(), points.end(),
                     [](const KnobPoint& a, const KnobPoint& b) { return a.time < b.time; });
    if (points.empty()) points.push_back({0, 0});
    if (points.front().time > 0) points.insert(points.begin(), KnobPoint{0, points.front().sample});
    for (auto& p : points) p.sample = std::min(p.sample, kKnobMax);
    knob_ = std::move(points);
}

std::uint16_t Board::knob_at(Picoseconds t) const {
    // Finds the first point after `t`; the one before it is in force. A point at exactly 10 ms
    // therefore already counts at 10 ms.
    auto it =
        std::upper_bound(knob_.begin(), knob_.end(), t, [](Picoseconds v, const KnobPoint& p) { return v < p.time; });
    return it == knob_.begin() ? knob_.front().sample : std::prev(it)->sample;
}

// --- button --------------------------------------------------------------------------------------

namespace {

// The levels of PC13 as the contact closes (low) or opens (high) at `at`: each bounce opens and
// closes it once more. Near the end of time the bounces pile up on the last picosecond rather
// than wrap to 0.
void contact_edges(std::vector<std::pair<Picoseconds, bool>>& out, Picoseconds at, unsigned bounces, bool closing,
                   Picoseconds interval) {
    bounces = std::min(bounces, kMaxBounces);
    for (unsigned i = 0; i <= 2 * bounces; ++i)
        out.emplace_back(saturating_add(at, saturating_mul(i, interval)), (i % 2 == 1) == closing);
}

}  // namespace

std::vector<std::pair<Picoseconds, bool>> Board::button_transitions() const {
    std::vector<std::pair<Picoseconds, bool>> out;
    const Picoseconds d = options_.bounce_interval;
    for (const auto& p : presses_) {
        contact_edges(out, p.press, p.bounces, true, d);
        if (p.release != kStillHeld) contact_edges(out, p.release, p.release_bounces.value_or(p.bounces), false, d);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

void Board::post_button(Picoseconds after) {
    for (auto [t, level] : button_transitions())
        if (t > after)
            machine_->scheduler().schedule_at(
                t, [this, l = level] { chip_->port(kButtonPin.port).set_input(kButtonPin.pin, l); });
}

// Transitions given now: one due now still takes effect, at the start of the next run.
void Board::post_transitions(const std::vector<std::pair<Picoseconds, bool>>& transitions, Picoseconds from) {
    for (auto [t, level] : transitions)
        if (t >= from)
            machine_->scheduler().schedule_at(
                t, [this, l = level] { chip_->port(kButtonPin.port).set_input(kButtonPin.pin, l); });
}

void Board::add_button_press(const ButtonPress& press) { add_button_presses({press}); }

void Board::add_button_presses(const std::vector<ButtonPress>& presses) {
    if (!input_callbacks_.empty())
        for (const ButtonPress& p : presses) note(input::Press{p});
    const Picoseconds now = machine_->now();
    const auto old = presses_;
    presses_ = presses;
    const auto fresh = button_transitions();
    presses_.insert(presses_.begin(), old.begin(), old.end());
    post_transitions(fresh, now);
}

bool Board::button_held() const {
    return std::any_of(presses_.begin(), presses_.end(), [](const ButtonPress& p) { return p.release == kStillHeld; });
}

bool Board::release_button(Picoseconds at, unsigned bounces) {
    const auto held =
        std::find_if(presses_.rbegin(), presses_.rend(), [](const ButtonPress& p) { return p.release == kStillHeld; });
    if (held == presses_.rend()) return false;
    if (!input_callbacks_.empty()) note(input::Release{at, bounces});
    held->release = at;
    held->release_bounces = bounces;
    std::vector<std::pair<Picoseconds, bool>> fresh;
    contact_edges(fresh, at, bounces, false, options_.bounce_interval);
    post_transitions(fresh, machine_->now());
    return true;
}

// The contact pulls the pin low, so low means pressed. A pin without an input value counts as
// released.
bool Board::button_pressed() const { return !chip_->port(kButtonPin.port).input(kButtonPin.pin).value_or(true); }

// --- serial, faults, outputs -----------------------------------------------------------------------

Usart& Board::serial_port(unsigned usart) const {
    Usart* port = chip_->usart(usart);
    if (!port)
        throw std::out_of_range("USART" + std::to_string(usart) +
                                " is no serial port of this chip; name USART1, USART2 or USART3");
    return *port;
}

void Board::send_serial(std::uint16_t data, Picoseconds at, unsigned usart) {
    Usart* port = &serial_port(usart);
    if (!input_callbacks_.empty()) note(input::SerialChar{data, at, usart});
    serial_in_.push_back({data, at, port});
    machine_->scheduler().schedule_at(at, [port, data] { port->receive(data); });
}

void Board::send_serial_text(std::string text, Picoseconds at, unsigned usart) {
    Usart* port = &serial_port(usart);
    if (text.empty()) return;
    if (!input_callbacks_.empty()) note(input::SerialText{text, at, usart});
    serial_text_.push_back({std::move(text), at, port});
    post_serial_text(serial_text_.size() - 1, 0, at);
}

void Board::post_serial_text(std::size_t index, std::size_t from, Picoseconds at) {
    machine_->scheduler().schedule_at(at, [this, index, from] {
        const SerialText& s = serial_text_[index];
        s.port->receive(static_cast<std::uint8_t>(s.text[from]));
        if (from + 1 < s.text.size())
            post_serial_text(index, from + 1, machine_->scheduler().now() + frame_or_fallback(*s.port));
    });
}

Picoseconds Board::serial_frame_time(unsigned usart) const { return frame_or_fallback(serial_port(usart)); }

void Board::inject(Fault fault) {
    if (!input_callbacks_.empty()) note(input::Inject{fault});
    if (std::find(faults_.begin(), faults_.end(), fault) == faults_.end()) faults_.push_back(fault);
    switch (fault) {
        case Fault::PllNeverLocks:
            chip_->rcc.set_pll_never_locks(true);
            break;
        case Fault::AdcNeverEnds:
            chip_->adc1.set_never_ends(true);
            break;
        case Fault::AdcNeverPowersUp:
            chip_->adc1.set_never_powers_up(true);
            break;
    }
}

bool Board::pin(BoardPin p) const { return chip_->port(p.port).level(p.pin); }

// --- saved state -------------------------------------------------------------------------------

void Board::add_saved_part(std::weak_ptr<SavedPart> part) { saved_parts_.push_back(std::move(part)); }

void Board::save_fields(StateWriter& w) const {
    w(knob_, presses_, serial_in_, serial_text_, faults_, time_before_reset_);
    stream_.save_state(w);
    meters_.save_state(w);
}

void Board::restore_fields(StateReader& r) {
    r(knob_, presses_, serial_in_, serial_text_, faults_, time_before_reset_);
    stream_.restore_state(r);
    meters_.restore_state(r);
}

BoardState Board::save_state() const {
    BoardState s;
    s.bytes.reserve(saved_size_);
    StateWriter w(s);
    machine_->save_state(w);
    w.part("chip wiring");
    chip_->save_state(w);
    w.part("board");
    buses_->save_state(w);
    save_fields(w);
    std::size_t live = 0;
    for (const auto& p : saved_parts_) live += !p.expired();
    w(live);
    for (const auto& weak : saved_parts_)
        if (auto p = weak.lock()) {
            w.part("recorder");
            p->save_state(w);
        }
    saved_size_ = s.bytes.size();
    return s;
}

void Board::restore_state(const BoardState& state) {
    std::erase_if(saved_parts_, [](const std::weak_ptr<SavedPart>& p) { return p.expired(); });
    std::optional<StateReader> r(state);
    machine_->restore_state(*r);
    if (chip_->restore_state(*r, true)) {
        r.emplace(state);  // the pins were routed for the restored settings: the models once more
        machine_->restore_state(*r);
        chip_->restore_state(*r, false);
    }
    buses_->restore_state(*r);
    restore_fields(*r);
    std::size_t live = 0;
    (*r)(live);
    if (live != saved_parts_.size())
        throw std::logic_error("the saved state holds " + std::to_string(live) + " recorder(s) of the run, the board " +
                               std::to_string(saved_parts_.size()) +
                               ": restore it with the recorders it was saved with");
    for (const auto& weak : saved_parts_) weak.lock()->restore_state(*r);
    if (!r->done()) throw std::logic_error("the saved state holds more than this board: it is another board's");
#ifndef NDEBUG
    // What was restored saves as the same bytes: a part whose restore leaves out what its save
    // holds shows here, by name, in every build with assertions (the sanitizer build).
    if (const std::string part = save_state().first_difference(state); !part.empty())
        throw std::logic_error("the state restored into " + part +
                               " is not the state saved: its restore misses a field");
#endif
    stream_.follow_listeners();
}

}  // namespace lumidrift::sim
