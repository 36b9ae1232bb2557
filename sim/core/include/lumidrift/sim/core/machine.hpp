#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumidrift/sim/clocks.hpp"
#include "lumidrift/sim/core/exceptions.hpp"
#include "lumidrift/sim/core/rtt.hpp"
#include "lumidrift/sim/core/semihosting.hpp"
#include "lumidrift/sim/core/trace_blocks.hpp"
#include "lumidrift/sim/debug_target.hpp"
#include "lumidrift/sim/diagnostics.hpp"
#include "lumidrift/sim/expected.hpp"
#include "lumidrift/sim/peripheral.hpp"
#include "lumidrift/sim/scheduler.hpp"
#include "lumidrift/sim/subscription.hpp"
#include "lumidrift/sim/time.hpp"

namespace lumidrift::sim {

// Memory map of the STM32F103RB as the core sees it.
inline constexpr std::uint32_t kFlashBase = 0x0800'0000;
inline constexpr std::uint32_t kFlashSize = 128 * 1024;
inline constexpr std::uint32_t kFlashAlias = 0x0000'0000;  // booting from main flash shows it here too
inline constexpr std::uint32_t kSramBase = 0x2000'0000;
inline constexpr std::uint32_t kSramSize = 20 * 1024;

// Why a run returned.
enum class RunStop {
    TimeReached,        // the time limit of the run was reached
    AddressReached,     // PC reached the requested address (before executing it)
    Predicate,          // the predicate became true
    ExceptionCount,     // the requested number of entries of an exception was taken (PC at the handler)
    Breakpoint,         // PC reached a debugger breakpoint (before executing it)
    Watchpoint,         // a watched address was written (after the write)
    InstructionBudget,  // the instruction budget ran out
    Lockup,             // a fault while in HardFault (or a fault with no usable vector): the core is stuck
    Strict,             // a strict run met a diagnostic (not modelled, firmware error, fault); `message` is it
    NoImage,            // nothing loaded / reset failed
    Error,              // an internal error of the simulator; `message` says what
    Asleep,             // WFI/WFE with nothing due to wake the core, in a run without a time limit
    Exited,             // the firmware ended the run through semihosting (Machine::firmware_exit says how)
};

std::string_view to_string(RunStop s);

struct RunResult {
    RunStop reason;
    Picoseconds time = 0;                   // time when the run stopped
    std::uint32_t pc = 0;                   // PC when the run stopped
    std::uint32_t address = 0;              // watchpoint: data address written; lockup: PC of the faulting instruction
    std::string message;                    // human-readable detail (lockup cause, error)
    std::optional<FirmwareExit> exit = {};  // RunStop::Exited: how the firmware exited
};

// What a function `Machine::call` ran gave back when it returned to the caller within the limit.
struct CallReturn {
    std::uint32_t r0 = 0;  // its return value
    std::uint32_t r1 = 0;  // upper word of a 64-bit return value
};

struct BusWrite {
    Picoseconds time_ps;
    std::uint32_t address;
    std::uint8_t size;  // 1, 2 or 4
    std::uint32_t value;
    bool operator==(const BusWrite&) const = default;

    LUMIDRIFT_SAVED_FIELDS_PLAIN(time_ps, address, size, value)
};

struct ExceptionEntryRecord {
    unsigned number;  // exception number (exc::kSysTick, exc::irq(n), ...)
    Picoseconds time;
    std::uint64_t cycle;
    bool operator==(const ExceptionEntryRecord&) const = default;

    LUMIDRIFT_SAVED_FIELDS_PLAIN(number, time, cycle)
};

enum class CoreMode { Thread, Handler };

struct MachineOptions {
    // Skip iterations of idle loops up to the next scheduled event (results are identical either way).
    bool fast_idle = true;
    // Stop a run at the first diagnostic that says the run differs from the chip or the firmware
    // erred: a not-modelled access, a firmware error, a fault taken, a lockup.
    bool strict = false;
    // Which bus writes are logged once the log is enabled: peripheral/core blocks only (MMIO) or
    // RAM too.
    bool log_ram_writes = false;
};

// The chip's side of the core's deep sleep: told as a WFI, WFE or sleep-on-exit with
// SCR.SLEEPDEEP set puts the core to sleep, and as the core wakes from it.
class DeepSleepListener {
public:
    virtual ~DeepSleepListener() = default;
    virtual void deep_sleep_entered() = 0;
    virtual void deep_sleep_left() = 0;
};

// Told as board time starts and stops passing with the core halted by the debugger (the chip's
// debug freeze of its timers and watchdogs).
class DebugHaltListener {
public:
    virtual ~DebugHaltListener() = default;
    virtual void debug_halt_changed(bool halted) = 0;
};

// One simulated STM32F103RB core: Cortex-M3 CPU (Unicorn), flash, SRAM, the core blocks NVIC, SCB
// and SysTick, virtual time and an event scheduler. Chip peripherals are attached by the board.
// Several machines can live in one process; nothing is global.
class Machine : public DebugTarget {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // --- image -----------------------------------------------------------------------------
    // Loads the PT_LOAD segments into flash and SRAM and reads the symbol table, then resets.
    // Never throws; a bad file gives ok = false and an error naming the problem.
    Expected<> load_elf(const std::string& path);
    Expected<> load_elf_bytes(std::span<const std::uint8_t> bytes);
    bool has_image() const;

    // Power-on reset of the core and every attached block: SP from word 0 and PC from word 1 of the
    // vector table at VTOR. Time, counters and logs go back to 0 and scheduled events are dropped
    // (a block's reset() must forget the ids of its events). Flash keeps what it holds (the image,
    // or what a debugger wrote); SRAM is zeroed and gets the image's SRAM segments again.
    void reset() override;

    // --- blocks ----------------------------------------------------------------------------
    // Maps a block at its base()/size() behind the bus; returns a reference to it. Throws
    // std::invalid_argument if it overlaps memory or another block.
    Peripheral& attach(std::unique_ptr<Peripheral> block);
    template <class T>
    T& attach_as(std::unique_ptr<T> block) {
        T& ref = *block;
        attach(std::move(block));
        return ref;
    }
    PeripheralContext context();
    Scheduler& scheduler();
    ClockTree& clocks();
    Diagnostics& diagnostics();
    InterruptController& nvic();

    Peripheral* find_block(std::string_view name);
    const Peripheral* find_block(std::string_view name) const;
    std::vector<Peripheral*> blocks();  // core blocks first, then in attach order
    // Stored value of a declared register, no side effect; nullopt for an unknown block/register.
    std::optional<std::uint32_t> read_register(std::string_view block, std::string_view reg) const;

    // --- running ---------------------------------------------------------------------------
    // Each `limit` is a span of time from now.
    RunResult run_for(Picoseconds duration);
    RunResult run_until_address(std::uint32_t address, Picoseconds limit);
    RunResult run_until_symbol(std::string_view name, Picoseconds limit);
    // The predicate is checked before every instruction (and after a skipped idle stretch).
    RunResult run_until(const std::function<bool(Machine&)>& predicate, Picoseconds limit);
    // Stops when `count` entries of exception `exception_number` have been taken during this run.
    RunResult run_until_exceptions(unsigned exception_number, std::uint64_t count, Picoseconds limit);
    // Ends the run under way with RunStop::Predicate, for a callback of a model or a listener that
    // sees the moment a run should end (a frame sent, a pin changed): from a scheduled event the run
    // ends before the next instruction, from a data access after the accessing instruction. Outside
    // a run it does nothing. Cheaper than a predicate, which is checked before every instruction.
    void request_stop();
    // A reset of the whole chip that a block asks for (a watchdog that expired): taken before the
    // next instruction, as a SYSRESETREQ is, with `kind` telling the blocks its cause.
    void request_reset(ResetKind kind);

    Picoseconds now() const;
    std::uint64_t cycles() const;
    std::uint64_t instructions() const;
    bool locked_up() const;

    // Cost model notes, for reports.
    static std::string_view cost_model();

    void set_fast_idle(bool on);
    bool fast_idle() const;
    void set_strict(bool on);
    bool strict() const;
    // Instructions the idle fast path accounted for without executing them (a statistic).
    std::uint64_t idle_skipped_instructions() const;

    // Work of the core since power-on reset, for reports and benchmarks.
    struct Statistics {
        std::uint64_t executed = 0;       // instructions the core executed
        std::uint64_t idle_skipped = 0;   // instructions the idle fast path accounted for instead
        std::uint64_t engine_starts = 0;  // slices of execution between the points where the core acts
        std::uint64_t exceptions = 0;     // exception entries
        std::uint64_t mmio_accesses = 0;  // reads and writes of block registers by the firmware
    };
    Statistics statistics() const;

    // What the engine executed, recorded so that a benchmark can run the same instruction stream on
    // the engine alone: one segment per stretch the engine ran without the core stepping in (a
    // slice, or the part of one after an exception return), with the registers it started from;
    // the values the block registers returned, in order; and the words the core wrote into SRAM
    // (exception frames), each before the segment it precedes.
    struct EngineRecording {
        static constexpr std::size_t kRegs = static_cast<std::size_t>(Reg::Count);  // indexed by Reg
        struct Segment {
            std::array<std::uint32_t, kRegs> regs{};
            std::uint64_t instructions = 0;
            std::uint32_t end_pc = 0;
            std::size_t sram_writes_end = 0;  // sram_writes[..end] are written before this segment runs
        };
        std::vector<std::uint8_t> sram;  // SRAM when the recording started
        std::vector<Segment> segments;
        std::vector<std::uint32_t> mmio_reads;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sram_writes;  // address, word
    };
    // Starts recording into `recording` (cleared first); nullptr stops. Not for normal runs: it
    // slows them and grows without bound.
    void record_engine(EngineRecording* recording);

    // --- core state --------------------------------------------------------------------------
    // read_reg/write_reg from DebugTarget cover r0-r15, xPSR, MSP, PSP, PRIMASK, BASEPRI, FAULTMASK,
    // CONTROL. SP is the current stack pointer.
    std::uint32_t read_reg(Reg r) override;
    void write_reg(Reg r, std::uint32_t value) override;
    std::uint32_t reg(unsigned n) { return read_reg(static_cast<Reg>(n)); }  // r0..r15
    CoreMode mode() const;
    unsigned ipsr() const;  // number of the active exception, 0 in thread mode

    // Debugger view of memory, as a probe sees the chip: flash, SRAM and block registers, reads
    // without side effects; a write of 1, 2 or 4 aligned bytes to a block is one access of that
    // width (see Bus::write_memory). What a write makes a block report is `by_debugger`; a write
    // of AIRCR.SYSRESETREQ with its key resets the system at once.
    bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) override;
    bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) override;
    std::optional<std::uint32_t> read_u32(std::uint32_t addr);
    std::optional<std::uint16_t> read_u16(std::uint32_t addr);
    std::optional<std::uint8_t> read_u8(std::uint32_t addr);
    bool write_u32(std::uint32_t addr, std::uint32_t value);

    // The bus as a second master (the DMA controller) uses it: loads and stores of 1, 2 or 4
    // aligned bytes on flash (read only), SRAM and the blocks' registers, with the side effects a
    // core access has. Empty / false where nothing answers: the master's transfer error.
    std::optional<std::uint32_t> master_read(std::uint32_t addr, unsigned size);
    bool master_write(std::uint32_t addr, std::uint32_t value, unsigned size);

    // --- symbols and calls -------------------------------------------------------------------
    // Address of a symbol of the loaded image (functions without the Thumb bit).
    std::optional<std::uint32_t> symbol(std::string_view name) const;
    // Size of a symbol (bytes), if the image gives one.
    std::optional<std::uint32_t> symbol_size(std::string_view name) const;
    // Name of the function or object containing `addr`, if any.
    std::optional<std::string> symbol_at(std::uint32_t addr) const;

    // Runs a function of the image with up to four arguments on a fresh frame below the current
    // stack, returning r0 when it returns to a magic address. The caller-visible state (r0-r15,
    // xPSR, mode) is restored afterwards; memory, peripherals and time keep what the call did.
    // Fails with why the function did not return (unknown symbol, time limit, lockup, ...).
    Expected<CallReturn> call(std::string_view function, std::initializer_list<std::uint32_t> args, Picoseconds limit);
    Expected<CallReturn> call(std::uint32_t address, std::initializer_list<std::uint32_t> args, Picoseconds limit);

    // --- logs and hooks ----------------------------------------------------------------------
    void enable_bus_write_log(bool on);
    const std::vector<BusWrite>& bus_writes() const;
    void clear_bus_writes();

    const std::vector<ExceptionEntryRecord>& exception_log() const;  // capped; counts are not
    std::uint64_t exception_count(unsigned exception_number) const;
    void clear_exception_log();

    // Called for each executed instruction (address, Thumb encoding bytes, time it started).
    // Iterations skipped by the idle fast path are replayed to it, so traces are the same either way.
    using TraceHook = std::function<void(std::uint32_t address, std::span<const std::uint8_t> bytes, Picoseconds time)>;
    void set_trace_hook(TraceHook hook);
    // The hook set now (empty when none), for a watcher that chains itself in front of it.
    const TraceHook& trace_hook() const;

    // Called whenever virtual time has moved on (after each slice of execution and each idle skip),
    // for as long as the handle lives.
    using TimeHook = std::function<void(Picoseconds now)>;
    Subscription on_time_advanced(TimeHook hook);

    // Takes the CPU's stores to flash (the chip's flash controller): true when the store is taken
    // (it lands in flash as written; the handler puts back what the chip would keep), false for a
    // bus fault, the answer without a handler.
    void set_flash_write_handler(std::function<bool(std::uint32_t addr, std::uint32_t value, unsigned size)> h);
    // Who hears of the core's deep sleep (the chip's low-power modes); without one a deep sleep is
    // a sleep like any other.
    void set_deep_sleep_listener(DeepSleepListener* listener);
    // Board time passes with the core halted by the debugger, as while a probe holds it: no
    // instruction runs and no exception is taken, the blocks run on (the listener hears of the
    // halt first); a block's reset request resets the chip and the core stays halted.
    void pass_time_halted(Picoseconds duration);
    void set_debug_halt_listener(DebugHaltListener* listener);

    // --- software trace --------------------------------------------------------------------
    // The ITM's stimulus ports (listen to what the firmware writes to them there).
    Itm& itm();
    // The bytes the TPIU sends out on SWO as a probe receives them, while it is set up for SWO.
    using SwoListener = std::function<void(std::span<const std::uint8_t> bytes)>;
    void add_swo_listener(SwoListener listener);

    // RTT served as a probe serves it, from now on (see rtt.hpp).
    RttHost& enable_rtt(RttOptions options);
    RttHost* rtt();

    // --- semihosting -------------------------------------------------------------------------
    // Serves the BKPT 0xAB calls from now on (see semihosting.hpp); without it such a BKPT is taken
    // as on a chip with no debugger. Fails with what is wrong with the options.
    Expected<> enable_semihosting(SemihostingOptions options);
    Semihosting* semihosting();
    // Set once the firmware exited through semihosting; every run then ends at once with
    // RunStop::Exited, until a reset.
    std::optional<FirmwareExit> firmware_exit() const;

    // --- DebugTarget -------------------------------------------------------------------------
    // A stop inside an IT block takes effect at its end, so a step or budget may run up to three
    // instructions more; instructions() always says what ran.
    Stop step() override;
    Stop run(std::uint64_t max_instructions) override;
    // Sets DHCSR.C_DEBUGEN: a BKPT then halts the core (a Breakpoint stop on it) instead of
    // escalating to HardFault.
    void set_debugger_attached(bool on) override;
    bool add_breakpoint(std::uint32_t addr) override;
    bool remove_breakpoint(std::uint32_t addr) override;
    bool add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) override;  // Write only
    bool remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) override;
    std::string monitor(std::string_view command) override;

    // --- saved state -------------------------------------------------------------------------
    // Between runs: the core's registers and run state, flash and SRAM, the exception state,
    // every attached block, the scheduler with its pending events and the diagnostics. Restoring
    // onto the same machine goes on exactly as the run that never stopped. The debugger's
    // breakpoints and watchpoints, hooks and listeners are not state: they stay as they are.
    void save_state(StateWriter& w) const;
    void restore_state(StateReader& r);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumidrift::sim
