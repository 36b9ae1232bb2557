#include "lumidrift/sim/web/protocol.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace lumidrift::sim::web {

namespace {

using nlohmann::json;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

constexpr std::string_view kCommands =
    "set-control, press, release, run, pause, step, speed, reset, fault, registers, serial";

// The member `name` as an unsigned integer in [lo, hi], or an error naming it.
std::optional<std::uint64_t> unsigned_member(const json& j, const char* name, std::uint64_t lo, std::uint64_t hi,
                                             std::string& error) {
    // The lookup goes through find because operator[] on a const json needs the key to exist. Only
    // JSON integers pass, so 5.0 is refused. An unsigned value above the signed 64-bit range turns
    // negative in the first get and is refused there. A "window" of 65 against 0-64 gives:
    // "window" must be a whole number 0-64.
    const auto it = j.find(name);
    if (it == j.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::uint64_t>() < lo ||
        it->get<std::uint64_t>() > hi) {
        error = std::string("\"") + name + "\" must be a whole number " + std::to_string(lo) + "-" + std::to_string(hi);
        return std::nullopt;
    }
    return it->get<std::uint64_t>();
}

std::optional<Command> knob_command(const json& j, std::string& error) {
    if (const auto c = j.find("control"); c != j.end() && *c != "knob") {
        error = "\"control\" names what to set; the board has one control: \"knob\"";
        return std::nullopt;
    }
    const auto v = j.find("value");
    if (v != j.end() && v->is_string()) {
        const auto k = parse_knob_value(v->get<std::string>());
        if (!k) {
            error = "\"value\": " + k.error();
            return std::nullopt;
        }
        return SetKnob{*k};
    }
    const auto n = unsigned_member(j, "value", 0, kKnobMax, error);
    if (!n) {
        error += ", or a voltage such as \"1.65V\"";
        return std::nullopt;
    }
    return SetKnob{static_cast<std::uint16_t>(*n)};
}

std::optional<Command> step_command(const json& j, std::string& error) {
    Step s;
    if (const auto u = j.find("unit"); u != j.end()) {
        if (*u == "pass")
            s.unit = Step::Unit::Pass;
        else if (*u == "ms")
            s.unit = Step::Unit::Millisecond;
        else {
            error = "\"unit\" is \"pass\" (one control pass) or \"ms\" (one millisecond of board time)";
            return std::nullopt;
        }
    }
    // An absent count keeps the default of 1; without this test unsigned_member would report it as
    // an error.
    if (j.contains("count")) {
        const auto n = unsigned_member(j, "count", 1, 1000, error);
        if (!n) return std::nullopt;
        s.count = static_cast<unsigned>(*n);
    }
    return s;
}

std::optional<Command> speed_command(const json& j, std::string& error) {
    const auto v = j.find("value");
    // kSpeedMax is 0.0, but a numeric 0 fails the range test below, so the string "max" is the one
    // way to ask for it.
    if (v != j.end() && *v == "max") return Speed{kSpeedMax};
    if (v != j.end() && v->is_number()) {
        const double x = v->get<double>();
        if (std::isfinite(x) && x >= kSpeedMin && x <= kSpeedLimit) return Speed{x};
    }
    error = "\"value\" is board seconds per wall second, 0.01-1000, or \"max\" for as fast as it goes";
    return std::nullopt;
}

std::optional<Command> fault_command(const json& j, std::string& error) {
    const auto n = j.find("name");
    if (n != j.end() && n->is_string())
        if (const auto f = parse_fault(n->get<std::string>())) return InjectFault{*f};
    error = "\"name\" is one of " + std::string(kFaultNames);
    return std::nullopt;
}

std::optional<Command> registers_command(const json& j, std::string& error) {
    const auto b = j.find("block");
    // Only an empty or non-string name is refused here; whether the block exists is not checked at
    // this point.
    if (b != j.end() && b->is_string() && !b->get<std::string>().empty()) return ShowRegisters{b->get<std::string>()};
    error = "\"block\" names a block, e.g. \"TIM1\"";
    return std::nullopt;
}

std::optional<Command> serial_command(const json& j, std::string& error) {
    const auto t = j.find("text");
    if (t != j.end() && t->is_string() && !t->get<std::string>().empty()) return SendSerial{t->get<std::string>()};
    error = "\"text\" is the text for USART2's RX line, at least one character, e.g. \"hello\\r\"";
    return std::nullopt;
}

std::optional<Command> command_of(std::string_view cmd, const json& j, std::string& error) {
    if (cmd == "set-control") return knob_command(j, error);
    if (cmd == "press" || cmd == "release") {
        if (const auto c = j.find("control"); c != j.end() && *c != "b1") {
            error = "\"control\" names the button; the board has one: \"b1\"";
            return std::nullopt;
        }
        if (cmd == "press") return Press{};
        return Release{};
    }
    if (cmd == "run") return Run{};
    if (cmd == "pause") return Pause{};
    if (cmd == "step") return step_command(j, error);
    if (cmd == "speed") return speed_command(j, error);
    if (cmd == "reset") return Reset{};
    if (cmd == "fault") return fault_command(j, error);
    if (cmd == "registers") return registers_command(j, error);
    if (cmd == "serial") return serial_command(j, error);
    if (cmd == "flow") {
        const auto n = unsigned_member(j, "window", 0, kMaxFlowWindow, error);
        if (!n) return std::nullopt;
        return Flow{static_cast<unsigned>(*n)};
    }
    if (cmd == "seen") return Seen{};
    error = "unknown command \"" + std::string(cmd) + "\"; the commands are " + std::string(kCommands);
    return std::nullopt;
}

}  // namespace

ParsedCommand parse_command(std::string_view text) {
    ParsedCommand p;
    if (text.size() > kMaxCommandBytes) {
        p.command = Error{"message of " + std::to_string(text.size()) + " bytes; a command is at most " +
                          std::to_string(kMaxCommandBytes)};
        return p;
    }
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        p.command = Error{"not a JSON object; send e.g. {\"cmd\":\"pause\"}"};
        return p;
    }
    const auto c = j.find("cmd");
    if (c != j.end() && c->is_string()) p.cmd = c->get<std::string>();
    // Any whole number JSON holds exactly (-2^63 .. 2^64-1) comes back as it was sent.
    if (const auto id = j.find("id"); id != j.end()) {
        if (!id->is_number_integer()) {
            p.command = Error{"\"id\" must be a whole number (it comes back in the answer), not " + dump(*id)};
            return p;
        }
        p.id = dump(*id);
    }
    if (c == j.end() || !c->is_string()) {
        p.command = Error{"no \"cmd\" string; the commands are " + std::string(kCommands)};
        return p;
    }
    std::string error;
    if (auto command = command_of(p.cmd, j, error))
        p.command = std::move(*command);
    else
        p.command = Error{std::move(error)};
    return p;
}

std::optional<std::string> board_command_text(const Command& command) {
    return std::visit(
        [](const auto& c) -> std::optional<std::string> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SetKnob>)
                return dump({{"cmd", "set-control"}, {"control", "knob"}, {"value", c.sample}});
            else if constexpr (std::is_same_v<T, Press>)
                return dump({{"cmd", "press"}});
            else if constexpr (std::is_same_v<T, Release>)
                return dump({{"cmd", "release"}});
            else if constexpr (std::is_same_v<T, Step>)
                return dump(
                    {{"cmd", "step"}, {"unit", c.unit == Step::Unit::Pass ? "pass" : "ms"}, {"count", c.count}});
            else if constexpr (std::is_same_v<T, Reset>)
                return dump({{"cmd", "reset"}});
            else if constexpr (std::is_same_v<T, InjectFault>)
                return dump({{"cmd", "fault"}, {"name", std::string(injected_fault_name(c.fault))}});
            else if constexpr (std::is_same_v<T, SendSerial>)
                return dump({{"cmd", "serial"}, {"text", c.text}});
            else
                return std::nullopt;
        },
        command);
}

std::string error_event(const ParsedCommand& parsed) {
    json j = {{"ev", "error"}, {"message", parsed.command.error()}};
    if (!parsed.cmd.empty()) j["cmd"] = parsed.cmd;
    if (parsed.id) j["id"] = json::parse(*parsed.id);
    return dump(j);
}

}  // namespace lumidrift::sim::web
