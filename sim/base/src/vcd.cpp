#include "lumidrift/sim/vcd.hpp"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace lumidrift::sim {

namespace {

// Identifier codes: printable ASCII 33..126, as short as possible.
std::string code_for(std::size_t index) {
    std::string s;
    do {
        s.push_back(static_cast<char>(33 + index % 94));
        index /= 94;
    } while (index-- > 0);
    return s;
}

std::string real_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

}  // namespace

VcdWriter::VcdWriter(std::ostream& out, std::string scope) : out_(out), scope_(std::move(scope)) {}

VcdWriter::SignalId VcdWriter::declare(std::string_view name, unsigned width, std::uint64_t initial, double real) {
    if (begun_) throw std::logic_error("vcd: signal '" + std::string(name) + "' declared after the header was written");
    if (name.empty()) throw std::invalid_argument("vcd: a signal needs a name");
    for (char c : name)
        if (std::isspace(static_cast<unsigned char>(c)) || !std::isprint(static_cast<unsigned char>(c)))
            throw std::invalid_argument("vcd: signal name '" + std::string(name) +
                                        "' must be printable, without spaces");
    if (find(name)) throw std::invalid_argument("vcd: signal '" + std::string(name) + "' declared twice");
    signals_.push_back({std::string(name), code_for(signals_.size()), width, initial, real});
    return signals_.size() - 1;
}

VcdWriter::SignalId VcdWriter::add_wire(std::string_view name, unsigned width, std::uint64_t initial) {
    if (width < 1 || width > 64)
        throw std::invalid_argument("vcd: wire '" + std::string(name) + "' must be 1 to 64 bits wide");
    if (width < 64) initial &= (std::uint64_t{1} << width) - 1;
    return declare(name, width, initial, 0.0);
}

VcdWriter::SignalId VcdWriter::add_real(std::string_view name, double initial) { return declare(name, 0, 0, initial); }

std::optional<VcdWriter::SignalId> VcdWriter::find(std::string_view name) const {
    for (std::size_t i = 0; i < signals_.size(); ++i)
        if (signals_[i].name == name) return i;
    return std::nullopt;
}

void VcdWriter::write_value(const Signal& s) {
    if (s.width == 0) {
        out_ << 'r' << real_text(s.real) << ' ' << s.code << '\n';
    } else if (s.width == 1) {
        out_ << (s.value & 1 ? '1' : '0') << s.code << '\n';
    } else {
        out_ << 'b';
        bool leading = true;
        for (int bit = static_cast<int>(s.width) - 1; bit >= 0; --bit) {
            const bool one = (s.value >> bit) & 1;
            if (one) leading = false;
            if (!leading || bit == 0) out_ << (one ? '1' : '0');
        }
        out_ << ' ' << s.code << '\n';
    }
}

void VcdWriter::begin(std::string_view comment, Picoseconds start) {
    if (begun_) return;
    begun_ = true;
    out_ << "$version lumidrift-sim $end\n";
    if (!comment.empty()) out_ << "$comment " << comment << " $end\n";
    out_ << "$timescale 1 ns $end\n";
    out_ << "$scope module " << scope_ << " $end\n";
    for (const auto& s : signals_) {
        if (s.width == 0)
            out_ << "$var real 64 " << s.code << ' ' << s.name << " $end\n";
        else
            out_ << "$var wire " << s.width << ' ' << s.code << ' ' << s.name << " $end\n";
    }
    last_ns_ = start / kPsPerNs;
    out_ << "$upscope $end\n$enddefinitions $end\n#" << last_ns_ << "\n$dumpvars\n";
    for (const auto& s : signals_) write_value(s);
    out_ << "$end\n";
    stamped_ = true;
}

void VcdWriter::stamp(Picoseconds time) {
    if (!begun_) begin();
    const std::uint64_t ns = time / kPsPerNs;
    if (ns < last_ns_)
        throw std::invalid_argument("vcd: change at " + std::to_string(ns) + " ns comes after one at " +
                                    std::to_string(last_ns_) + " ns; times must not go backwards");
    if (ns != last_ns_ || !stamped_) {
        out_ << '#' << ns << '\n';
        last_ns_ = ns;
        stamped_ = true;
    }
}

void VcdWriter::change(Picoseconds time, SignalId id, std::uint64_t value) {
    Signal& s = signals_.at(id);
    if (s.width == 0) return change_real(time, id, static_cast<double>(value));
    if (s.width < 64) value &= (std::uint64_t{1} << s.width) - 1;
    if (begun_ && value == s.value) return;
    stamp(time);
    s.value = value;
    write_value(s);
    ++changes_;
}

void VcdWriter::change_real(Picoseconds time, SignalId id, double value) {
    Signal& s = signals_.at(id);
    if (s.width != 0) return change(time, id, static_cast<std::uint64_t>(value));
    if (begun_ && value == s.real) return;
    stamp(time);
    s.real = value;
    write_value(s);
    ++changes_;
}

void VcdWriter::finish(Picoseconds time) {
    if (!begun_) begin();
    const std::uint64_t ns = time / kPsPerNs;
    if (ns > last_ns_) {
        out_ << '#' << ns << '\n';
        last_ns_ = ns;
    }
    out_.flush();
}

std::vector<VcdPin> default_vcd_pins() {
    std::vector<VcdPin> pins;
    for (unsigned p = 1; p < 16; ++p) pins.push_back({'A', p});
    pins.push_back({'C', 13});
    return pins;
}

namespace {

constexpr char kLastPort = 'D';
constexpr unsigned kPortDPins = 3;  // PD0-PD2: all of port D the 64-pin package brings out

// "PB4" -> {'B', 4}; nullopt when it is no pin name.
std::optional<VcdPin> pin_named(std::string_view s) {
    if (s.size() < 3 || s.size() > 4 || std::toupper(static_cast<unsigned char>(s[0])) != 'P') return std::nullopt;
    const char port = static_cast<char>(std::toupper(static_cast<unsigned char>(s[1])));
    if (port < 'A' || port > kLastPort) return std::nullopt;
    unsigned pin = 0;
    for (char c : s.substr(2)) {
        if (c < '0' || c > '9') return std::nullopt;
        pin = pin * 10 + static_cast<unsigned>(c - '0');
    }
    if (pin > 15 || (s.size() == 4 && s[2] == '0')) return std::nullopt;
    return VcdPin{port, pin};
}

}  // namespace

Expected<std::vector<VcdPin>> parse_vcd_pins(std::string_view text) {
    bool chosen[4][16] = {};
    bool any = false;
    auto bad = [](std::string_view item, const std::string& why) {
        return Error{"'" + std::string(item) + "' " + why};
    };
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item.empty()) return bad(item, "is no pin; name pins such as PA6,PB4 or ranges such as PA1-PA15");
        const auto dash = item.find('-');
        const auto first = pin_named(item.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : pin_named(item.substr(dash + 1));
        if (!first || !last) return bad(item, "is no pin; name pins such as PA6,PB4 or ranges such as PA1-PA15");
        if (first->port != last->port || first->pin > last->pin)
            return bad(item, "is no range; give one within a port, from the lower pin, e.g. PB0-PB7");
        if (first->port == kLastPort && last->pin >= kPortDPins)
            return bad(item, "is not on the STM32F103RB's 64-pin package: port D has PD0-PD2 only");
        for (unsigned p = first->pin; p <= last->pin; ++p) {
            bool& c = chosen[first->port - 'A'][p];
            if (c)
                return bad(item, "names " + std::string("P") + first->port + std::to_string(p) +
                                     " a second time; give each pin once");
            c = any = true;
        }
    }
    if (!any) return Error{"give the pins to record, e.g. PA6,PB4 or PA1-PA15,PC13"};
    std::vector<VcdPin> pins;
    for (unsigned port = 0; port < 4; ++port)
        for (unsigned p = 0; p < 16; ++p)
            if (chosen[port][p]) pins.push_back({static_cast<char>('A' + port), p});
    return pins;
}

BoardVcd::BoardVcd(std::ostream& out, const std::vector<VcdPin>& pins, const PinNamer& name, const Opening& opening)
    : vcd_(out) {
    knob_ = vcd_.add_real("knob", opening.knob_volts);
    for (const VcdPin& p : pins) {
        if (p.port < 'A' || p.port >= static_cast<char>('A' + kPorts) || p.pin >= kPinsPerPort)
            throw std::invalid_argument("vcd: no pin P" + std::string(1, p.port) + std::to_string(p.pin));
        pins_[p.port - 'A'][p.pin] = vcd_.add_wire(name(p.port, p.pin), 1, opening.level[p.port - 'A'][p.pin] ? 1 : 0);
    }
    std::string comment = "STM32F103RB board pins; knob in volts";
    if (!opening.comment.empty()) comment += "; " + opening.comment;
    vcd_.begin(comment, opening.time);
}

void BoardVcd::pin(Picoseconds time, char port, unsigned pin, bool level) {
    if (port < 'A' || port >= static_cast<char>('A' + kPorts) || pin >= kPinsPerPort) return;
    if (const auto id = pins_[port - 'A'][pin]) vcd_.change(time, *id, level ? 1 : 0);
}

void BoardVcd::knob(Picoseconds time, double volts) { vcd_.change_real(time, knob_, volts); }

}  // namespace lumidrift::sim
