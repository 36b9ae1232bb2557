#include "lumidrift/sim/diagnostics.hpp"

#include <cinttypes>
#include <cstdio>

#include "lumidrift/sim/hex.hpp"
#include "lumidrift/sim/json_text.hpp"
#include "lumidrift/sim/time_text.hpp"

namespace lumidrift::sim {

namespace {

std::string identity(const Diagnostic& d) {
    std::string key(1, static_cast<char>('0' + static_cast<int>(d.kind)));
    if (d.by_debugger) key += 'D';
    key += d.block;
    key += '\x1f';
    key += d.reg.empty() ? "\x1e" + d.message : d.reg;
    return key;
}

}  // namespace

std::string_view to_string(Diagnostic::Kind kind) {
    switch (kind) {
        case Diagnostic::Kind::FirmwareError:
            return "firmware error";
        case Diagnostic::Kind::NotModelled:
            return "not modelled";
        case Diagnostic::Kind::Info:
            return "info";
        case Diagnostic::Kind::FaultTaken:
            return "fault taken";
        case Diagnostic::Kind::Lockup:
            return "lockup";
    }
    return "?";
}

std::string_view json_name(Diagnostic::Kind kind) {
    switch (kind) {
        case Diagnostic::Kind::FirmwareError:
            return "firmware_error";
        case Diagnostic::Kind::NotModelled:
            return "not_modelled";
        case Diagnostic::Kind::Info:
            return "info";
        case Diagnostic::Kind::FaultTaken:
            return "fault_taken";
        case Diagnostic::Kind::Lockup:
            return "lockup";
    }
    return "?";
}

void Diagnostics::report(Diagnostic d) {
    if (debugger_access_) d.by_debugger = true;
    std::string key = identity(d);
    if (auto it = index_.find(key); it != index_.end()) {
        Diagnostic& first = entries_[it->second];
        ++first.count;
        first.last_time = d.time;
        return;
    }
    if (entries_.size() >= kMax) {
        ++dropped_;
        return;
    }
    d.count = 1;
    d.last_time = d.time;
    if (locator_ && !d.by_debugger) locator_(d);
    index_.emplace(std::move(key), entries_.size());
    entries_.push_back(std::move(d));
    // A listener may report again (a stop request that notes itself): take the entry by index.
    const std::size_t at = entries_.size() - 1;
    listeners_(entries_[at]);
}

// Counts distinct entries, not occurrences: one entry seen 50 times adds 1.
std::size_t Diagnostics::count(Diagnostic::Kind k) const {
    std::size_t n = 0;
    for (const auto& e : entries_) n += e.kind == k;
    return n;
}

// Entries and index go together, because the index holds positions in the entries. Listeners and
// locator stay attached.
void Diagnostics::clear() {
    entries_.clear();
    index_.clear();
    dropped_ = 0;
}

std::string to_json(const Diagnostic& d) {
    std::string o = "{\"kind\": " + json_string(json_name(d.kind)) + ", \"time_ns\": " + ns_text(d.time) +
                    ", \"block\": " + json_string(d.block) + ", \"register\": " + json_string(d.reg) + ", \"pc\": ";
    o += d.pc ? json_string(hex32(*d.pc)) : "null";
    o += ", \"symbol\": " + json_string(d.symbol) + ", \"message\": " + json_string(d.message) +
         ", \"count\": " + std::to_string(d.count) + ", \"last_time_ns\": " + ns_text(d.last_time);
    if (d.by_debugger) o += ", \"by_debugger\": true";
    o += "}";
    return o;
}

// The opening bracket is not indented, since the caller has already placed it on its line. With an
// indent of 2, entries start after 4 spaces and the closing bracket after 2.
std::string to_json(const Diagnostics& diagnostics, unsigned indent) {
    const auto& e = diagnostics.entries();
    if (e.empty()) return "[]";
    const std::string pad(indent + 2, ' ');
    std::string o = "[";
    for (std::size_t i = 0; i < e.size(); ++i) o += (i ? ",\n" : "\n") + pad + to_json(e[i]);
    return o + "\n" + std::string(indent, ' ') + "]";
}

std::string summary(const Diagnostics& diagnostics, std::size_t max_lines) {
    const auto& e = diagnostics.entries();
    if (e.empty()) return {};
    std::string o = std::to_string(e.size()) + (e.size() == 1 ? " diagnostic" : " diagnostics") +
                    " (first occurrence of each; the chip would behave differently or the firmware erred):\n";
    for (std::size_t i = 0; i < e.size() && i < max_lines; ++i) {
        const Diagnostic& d = e[i];
        o += "  " + readable_time(d.time) + " " + std::string(to_string(d.kind)) + " " + d.block;
        if (!d.reg.empty()) o += " " + d.reg;
        if (d.by_debugger) o += " by the debugger";
        if (d.pc) o += " at " + hex32(*d.pc) + (d.symbol.empty() ? "" : " (" + d.symbol + ")");
        o += ": " + d.message;
        if (d.count > 1) o += " [" + std::to_string(d.count) + " times]";
        o += "\n";
    }
    if (e.size() > max_lines)
        o += "  ... and " + std::to_string(e.size() - max_lines) + " more (all of them: --diagnostics FILE)\n";
    if (diagnostics.dropped())
        o += "  " + std::to_string(diagnostics.dropped()) + " more were not kept (too many distinct ones)\n";
    return o;
}

void Diagnostics::save_state(StateWriter& w) const { w(entries_, dropped_, debugger_access_); }

void Diagnostics::restore_state(StateReader& r) {
    r(entries_, dropped_, debugger_access_);
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(identity(entries_[i]), i);
}

}  // namespace lumidrift::sim
