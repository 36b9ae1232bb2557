#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lumidrift::sim {

// What a debugger front end (the GDB server) needs from a running board. The simulator's machine
// implements it; tests of the front end use a fake.
class DebugTarget {
public:
    enum class Reg : unsigned {
        R0,
        R1,
        R2,
        R3,
        R4,
        R5,
        R6,
        R7,
        R8,
        R9,
        R10,
        R11,
        R12,
        SP,
        LR,
        PC,
        XPSR,
        MSP,
        PSP,
        PRIMASK,
        BASEPRI,
        FAULTMASK,
        CONTROL,
        Count
    };

    enum class StopReason {
        Step,          // one instruction done
        Breakpoint,    // reached a breakpoint address (before executing it)
        Watchpoint,    // a watched address was written (after the write)
        Budget,        // the instruction budget of `run` ran out; call again to go on
        Lockup,        // the core locked up (fault inside the hard-fault handler)
        Halted,        // the run ended for another reason (time limit of the session)
        Sleeping,      // the core sleeps (WFI/WFE) and nothing is due to wake it; it stays stoppable
        Exited,        // the firmware exited (semihosting); `address` is its exit status 0-255
        HistoryStart,  // going backwards reached the oldest position the history keeps
    };

    struct Stop {
        StopReason reason;
        std::uint32_t address = 0;  // breakpoint: PC; watchpoint: data address written; exited: status
    };

    enum class WatchKind { Write, Read, Access };

    virtual ~DebugTarget() = default;

    virtual std::uint32_t read_reg(Reg r) = 0;
    virtual void write_reg(Reg r, std::uint32_t value) = 0;

    // Debugger view of memory: no side effects on peripherals (a status flag is not cleared by
    // looking at it). False when some byte of the range is not mapped.
    virtual bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) = 0;
    virtual bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) = 0;

    virtual Stop step() = 0;
    // Runs at most `max_instructions`, stopping early at a breakpoint, watchpoint or lockup.
    virtual Stop run(std::uint64_t max_instructions) = 0;

    virtual bool add_breakpoint(std::uint32_t addr) = 0;
    virtual bool remove_breakpoint(std::uint32_t addr) = 0;
    virtual bool add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) = 0;
    virtual bool remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) = 0;

    virtual void reset() = 0;

    // Going backwards through what ran, for a target that keeps its history. `reverse_step` undoes
    // one instruction; `reverse_run` goes back to the latest breakpoint or watched write before
    // now (a Watchpoint stop is the position just after that write), else to the start of the
    // history (HistoryStart). A target without history keeps these defaults.
    virtual bool can_reverse() const { return false; }
    virtual Stop reverse_step() { return {StopReason::HistoryStart}; }
    virtual Stop reverse_run() { return {StopReason::HistoryStart}; }

    // A debugger has attached (true) or gone (false): on a core with halting debug its probe
    // enables it (DHCSR.C_DEBUGEN), and debug events such as BKPT then stop the core for it
    // (a Breakpoint stop) instead of faulting. A target without halting debug keeps this default.
    virtual void set_debugger_attached(bool /*on*/) {}

    // Board-level `monitor` commands (knob, button, LEDs, peripheral dumps); returns the text to
    // show, ending in a newline, or an error message starting with "error:".
    virtual std::string monitor(std::string_view command) = 0;
};

}  // namespace lumidrift::sim
