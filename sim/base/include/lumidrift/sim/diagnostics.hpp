#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumidrift/sim/saved_state.hpp"
#include "lumidrift/sim/subscription.hpp"
#include "lumidrift/sim/time.hpp"

namespace lumidrift::sim {

// What the simulator noticed about the firmware while running it: every place where the run does
// not do what the chip would, or where the firmware did something the chip would not do what it
// meant. Reporting never changes the run; under a strict run the machine stops at the first
// report of a kind that `stops_strict_run`.
struct Diagnostic {
    enum class Kind {
        FirmwareError,  // the firmware did something the chip would not do what it meant (unknown register, ...)
        NotModelled,    // the firmware used a block, register or field the simulator does not model
        Info,
        FaultTaken,  // the core entered HardFault, MemManage, BusFault or UsageFault
        Lockup,      // the core locked up
    };
    Kind kind;
    Picoseconds time;     // board time of the first occurrence
    std::string block;    // peripheral or core block name, e.g. "RCC", or "CPU"
    std::string message;  // what happened, what the chip would do, what to check
    // Register (and field) concerned, e.g. "CR1" or "CR1.DIR"; empty when the report is about no
    // one register. Reports of one kind, block and register are one diagnostic (counted); without
    // a register the message tells them apart.
    std::string reg = {};
    std::optional<std::uint32_t> pc = {};  // instruction that caused it (filled in by the machine)
    std::string symbol = {};               // function of the image containing `pc`
    // A debugger's access caused it, not an instruction of the firmware: no `pc` then.
    bool by_debugger = false;
    std::uint64_t count = 1;    // occurrences so far
    Picoseconds last_time = 0;  // board time of the latest occurrence

    LUMIDRIFT_SAVED_FIELDS_PLAIN(kind, time, block, message, reg, pc, symbol, by_debugger, count, last_time)
};

std::string_view to_string(Diagnostic::Kind kind);  // "not modelled", "firmware error", ...
std::string_view json_name(Diagnostic::Kind kind);  // "not_modelled", "firmware_error", ...
// The kinds a strict run stops at: everything but Info.
constexpr bool stops_strict_run(Diagnostic::Kind k) { return k != Diagnostic::Kind::Info; }

// The whole board's diagnostics, in order of first occurrence. Repeats raise the count of the
// first report instead of adding entries.
class Diagnostics {
public:
    // Called once per new diagnostic, as it happens (outputs stream them, a strict run stops).
    using Listener = std::function<void(const Diagnostic&)>;
    // Fills in where a new diagnostic happened (PC and symbol); the machine sets it.
    using Locator = std::function<void(Diagnostic&)>;

    void report(Diagnostic d);
    const std::vector<Diagnostic>& entries() const { return entries_; }
    // Distinct diagnostics beyond the cap, not kept (their occurrences are not counted either).
    std::size_t dropped() const { return dropped_; }
    std::size_t count(Diagnostic::Kind k) const;  // distinct diagnostics of kind `k`
    bool empty() const { return entries_.empty(); }
    // Forgets the entries (a power-on reset); listeners and the locator stay.
    void clear();

    // Told of each new diagnostic, for as long as the handle lives.
    Subscription add_listener(Listener listener) { return listeners_.add(std::move(listener)); }
    void set_locator(Locator locator) { locator_ = std::move(locator); }

    // While a debugger's access is under way, what the blocks report is the debugger's doing:
    // those diagnostics are `by_debugger`, apart from the firmware's own, and get no PC.
    class DebuggerAccess {
    public:
        explicit DebuggerAccess(Diagnostics& d) : d_(d), was_(d.debugger_access_) { d.debugger_access_ = true; }
        ~DebuggerAccess() { d_.debugger_access_ = was_; }
        DebuggerAccess(const DebuggerAccess&) = delete;
        DebuggerAccess& operator=(const DebuggerAccess&) = delete;

    private:
        Diagnostics& d_;
        bool was_;
    };

private:
    static constexpr std::size_t kMax = 10'000;  // a firmware stuck writing garbage must not eat the host's memory
    std::vector<Diagnostic> entries_;
    std::unordered_map<std::string, std::size_t> index_;  // identity of a diagnostic -> its entry
    std::size_t dropped_ = 0;
    Subscribers<const Diagnostic&> listeners_;
    Locator locator_;
    bool debugger_access_ = false;

public:
    // The entries and what was dropped (listeners and the locator stay as wired).
    void save_state(StateWriter& w) const;
    void restore_state(StateReader& r);

private:
};

// One diagnostic as a JSON object on one line: kind, time_ns, block, register, pc, symbol,
// message, count, last_time_ns; and "by_debugger": true for one a debugger's access caused.
std::string to_json(const Diagnostic& d);
// All of them as a JSON array (one object a line, indented by `indent` spaces).
std::string to_json(const Diagnostics& diagnostics, unsigned indent = 2);
// The short summary a run prints at its end: one line per diagnostic (its first occurrence and
// how often it happened). Empty when there is none.
std::string summary(const Diagnostics& diagnostics, std::size_t max_lines = 20);

}  // namespace lumidrift::sim
