#include "commands.hpp"

#include <algorithm>

#include "frame.hpp"
#include "lumidrift/sim/peripheral.hpp"
#include "lumidrift/sim/register_names.hpp"
#include "lumidrift/sim/saturate.hpp"
#include "lumidrift/sim/web/session.hpp"

namespace lumidrift::sim::web {

namespace {

using nlohmann::json;

constexpr Picoseconds kPassLimit = 50 * kPsPerMs;  // a pass step gives up after this much board time
constexpr std::size_t kSerialWaiting = 16 * 1024;  // characters on their way to USART2's RX at most

}  // namespace

BoardControl::BoardControl(Board& board, const PassRecorder& passes, double speed, bool running, Hooks hooks)
    : board_(board), passes_(passes), hooks_(std::move(hooks)), speed_(speed), running_(running) {}

json BoardControl::state_json(Picoseconds origin, double achieved) const {
    json faults = json::array();
    for (Fault f : board_.faults()) faults.push_back(injected_fault_name(f));
    return {{"t", ns(origin + board_.machine().now())},
            {"since_reset", ns(board_.machine().now())},
            {"running", going()},
            {"speed", speed_ == kSpeedMax ? json("max") : json(speed_)},
            {"achieved", achieved},
            {"knob", board_.knob_at(board_.machine().now())},
            {"b1_held", button_held_},
            {"b1_irqs", board_.machine().exception_count(exc::irq(kButtonIrq))},
            {"passes", passes_.count()},
            {"faults", faults},
            {"stopped", stopped_},
            {"commands", commands_}};
}

json BoardControl::registers_json(const std::string& name) const {
    Peripheral* p = board_.machine().find_block(name);
    if (!p) return nullptr;
    const auto* rp = dynamic_cast<const RegisterPeripheral*>(p);
    json regs = json::array();
    for (const auto& [reg, value] : p->snapshot()) {
        json r = {{"name", reg}, {"value", value}};
        const RegisterSpec* decl = rp ? find_register(*rp, reg) : nullptr;
        if (decl) {
            r["offset"] = decl->offset;
            json fields = json::array();
            for (const FieldSpec& f : decl->fields)
                fields.push_back({{"name", f.name},
                                  {"lsb", f.lsb},
                                  {"width", f.width},
                                  {"value", f.get(value)},
                                  {"access", to_string(f.access)},
                                  {"modelled", f.modelled}});
            r["fields"] = std::move(fields);
        }
        regs.push_back(std::move(r));
    }
    return {{"ev", "registers"}, {"block", p->name()}, {"base", p->base()}, {"regs", regs}};
}

void BoardControl::board_reset() {
    serial_waiting_.clear();
    serial_next_ = 0;
    serial_posted_ = false;
    ++serial_round_;
}

void BoardControl::post_serial(Picoseconds at) {
    serial_posted_ = true;
    board_.machine().scheduler().schedule_at(at, [this, round = serial_round_] {
        if (round != serial_round_) return;
        serial_posted_ = false;
        if (serial_waiting_.empty()) return;
        board_.chip().usart2.receive(serial_waiting_.front());
        serial_waiting_.pop_front();
        serial_next_ = board_.machine().scheduler().now() + board_.serial_frame_time();
        if (!serial_waiting_.empty()) post_serial(serial_next_);
    });
}

std::string BoardControl::send_serial(const std::string& text) {
    if (serial_waiting_.size() + text.size() > kSerialWaiting)
        return "USART2's RX line has " + std::to_string(serial_waiting_.size()) + " characters still to go (at most " +
               std::to_string(kSerialWaiting) + " wait); send this again once the board has run them in";
    serial_waiting_.insert(serial_waiting_.end(), text.begin(), text.end());
    // From just after now, which is already past for the scheduler.
    if (!serial_posted_) post_serial(std::max(saturating_add(board_.machine().now(), kPsPerUs), serial_next_));
    return {};
}

void BoardControl::run(Picoseconds d) {
    const RunResult r = board_.run_for(d);
    if (r.reason != RunStop::TimeReached) stop_because(r);
    ran_ = true;
}

void BoardControl::stop_because(const RunResult& r) {
    stopped_ = std::string(to_string(r.reason)) + (r.message.empty() ? "" : ": " + r.message);
    running_ = false;
}

std::string BoardControl::step(const Step& s) {
    if (!stopped_.empty()) return "the board has stopped (" + stopped_ + "); reset it";
    running_ = false;
    for (unsigned n = 0; n < s.count; ++n) {
        // A long step keeps the pages up to date and gives way to a stop.
        if (!hooks_.between_steps()) return "the page server is stopping";
        if (s.unit == Step::Unit::Millisecond) {
            run(kPsPerMs);
            if (!stopped_.empty()) break;
            continue;
        }
        const std::uint64_t before = passes_.count();
        const RunResult r =
            board_.machine().run_until([this, before](Machine&) { return passes_.count() > before; }, kPassLimit);
        board_.flush();
        ran_ = true;
        if (r.reason == RunStop::TimeReached)
            return "no control pass began within " + format_time(kPassLimit) + " of board time";
        if (r.reason != RunStop::Predicate) {
            stop_because(r);
            break;
        }
    }
    return {};
}

void BoardControl::set_button(bool pressed) {
    button_held_ = pressed;
    board_.chip().port(kButtonPin.port).set_input(kButtonPin.pin, !pressed);  // pressed pulls PC13 low
}

std::string BoardControl::apply(const ParsedCommand& p) {
    std::string error;
    std::optional<json> answer;
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SetKnob>) {
                board_.set_knob(c.sample);
            } else if constexpr (std::is_same_v<T, Press>) {
                set_button(true);
            } else if constexpr (std::is_same_v<T, Release>) {
                set_button(false);
            } else if constexpr (std::is_same_v<T, Run>) {
                if (!stopped_.empty())
                    error = "the board has stopped (" + stopped_ + "); reset it";
                else
                    running_ = true;
            } else if constexpr (std::is_same_v<T, Pause>) {
                running_ = false;
            } else if constexpr (std::is_same_v<T, Step>) {
                error = step(c);
            } else if constexpr (std::is_same_v<T, Speed>) {
                speed_ = c.factor;
            } else if constexpr (std::is_same_v<T, Reset>) {
                board_.reset();
                stopped_.clear();
                if (button_held_) set_button(true);
            } else if constexpr (std::is_same_v<T, InjectFault>) {
                board_.inject(c.fault);
            } else if constexpr (std::is_same_v<T, SendSerial>) {
                error = send_serial(c.text);
            } else if constexpr (std::is_same_v<T, Flow> || std::is_same_v<T, Seen>) {
                // The server keeps each page's flow; nothing of the board's.
            } else if constexpr (std::is_same_v<T, ShowRegisters>) {
                json r = registers_json(c.block);
                if (r.is_null())
                    error = "no block \"" + c.block + "\"; the hello event lists the blocks";
                else
                    answer = std::move(r);
            }
        },
        *p.command);
    ++commands_;
    if (!error.empty()) {
        ParsedCommand e = p;
        e.command = Error{error};
        return error_event(e);
    }
    json a = answer ? std::move(*answer) : json{{"ev", "ack"}};
    a["cmd"] = p.cmd;
    a["t"] = ns(hooks_.now());  // when it took effect
    a["commands"] = commands_;  // states with at least this many have seen it
    if (p.id) a["id"] = json::parse(*p.id);
    return dump(a);
}

}  // namespace lumidrift::sim::web
