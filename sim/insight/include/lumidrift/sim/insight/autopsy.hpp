#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/expected.hpp"
#include "lumidrift/sim/insight/image_info.hpp"

// What the core was doing when it faulted or locked up: the call stack at that moment (unwound with
// the image's DWARF call-frame information), the fault status decoded, the last instructions it
// executed with their source lines, and for a fault at an address, the instruction that last wrote
// the register the address came from.
namespace lumidrift::sim::insight {

// Core registers as the DWARF register numbers of ARM name them: r0-r15.
using CoreRegisters = std::array<std::uint32_t, 16>;

struct StackFrame {
    std::uint32_t pc;  // the instruction under way (frame 0) or the call a caller waits in
    std::string function;
    std::string file;  // empty without line information
    unsigned line = 0;
    bool exception_entry = false;  // the frame was interrupted by an exception, not a call
};

// Call-frame information of an image (.debug_frame, else .eh_frame), read with libdw.
class Unwinder {
public:
    using ReadWord = std::function<std::optional<std::uint32_t>(std::uint32_t address)>;

    ~Unwinder();
    Unwinder(Unwinder&&) noexcept;
    Unwinder& operator=(Unwinder&&) noexcept;
    // nullopt with `error` set when the file is not an ELF image with call-frame information.
    static Expected<Unwinder> load(const std::string& path);

    // The frames from `regs` (pc in r15) outwards, innermost first, at most `max_frames`. The walk
    // ends where the information ends: a pc without CFI, a return address it cannot recover, a
    // stack that does not move outwards. Through an exception frame (EXC_RETURN in LR) it goes on
    // with the interrupted code.
    std::vector<StackFrame> unwind(const CoreRegisters& regs, const ImageInfo& image, const ReadWord& read,
                                   std::size_t max_frames = 32) const;

private:
    Unwinder();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct ExecutedInstruction {
    std::uint32_t pc;
    std::string function;
    std::string file;
    unsigned line = 0;
};

// The register the faulting access's address came from and the instruction that last wrote it.
struct AddressOrigin {
    unsigned base_register = 0;  // of the faulting instruction
    std::uint32_t base_value = 0;
    std::optional<ExecutedInstruction> writer;  // none when the ring holds no writer
    bool writer_is_load = false;
    std::optional<std::uint32_t> loaded_from;  // the address the load read, where it is exact
    // The last store to `loaded_from` when the machine's bus write log (with RAM writes) has it,
    // and the instruction of the ring that made it.
    std::optional<BusWrite> store;
    std::optional<ExecutedInstruction> stored_by;
};

struct AutopsyReport {
    std::string cause;  // "fault taken" or "lockup", and the diagnostic's message
    Picoseconds time = 0;
    std::uint32_t pc = 0;
    CoreRegisters registers{};
    std::uint32_t cfsr = 0, hfsr = 0, bfar = 0, mmfar = 0;
    std::vector<std::string> status;  // names of the CFSR and HFSR bits that are set
    std::vector<StackFrame> stack;
    std::vector<ExecutedInstruction> last_instructions;  // oldest first, the faulting one last
    std::optional<AddressOrigin> origin;
};

// A JSON object (no trailing newline), indented by `indent` spaces.
std::string to_json(const AutopsyReport& report, unsigned indent = 2);
// The short block for stderr.
std::string summary(const AutopsyReport& report, std::size_t max_frames = 8, std::size_t max_instructions = 8);

// Watches one machine: at its first fault or lockup it takes the report. With `keep_ring` it also
// keeps the last 64 executed instructions through the machine's trace hook (chained after any hook
// set before), which costs a store per instruction.
class Autopsy {
public:
    static constexpr std::size_t kRing = 64;

    Autopsy(const ImageInfo& image, const Unwinder* unwinder, bool keep_ring);
    ~Autopsy();
    Autopsy(const Autopsy&) = delete;
    Autopsy& operator=(const Autopsy&) = delete;

    void attach(Machine& machine);
    void detach();

    const std::optional<AutopsyReport>& report() const { return report_; }
    // The same report of the core as it is now, between two instructions (a check that failed,
    // not a fault): no faulting instruction, so no address origin. nullopt while not attached.
    std::optional<AutopsyReport> report_now(std::string cause) const;

    // The trace hook's work; public so that a test can feed it.
    void note(std::uint32_t pc, Picoseconds time) {
        const std::size_t i = count_++ % kRing;
        ring_[i] = pc;
        times_[i] = time;
    }

private:
    void take(const Diagnostic& d);
    AutopsyReport build(std::string cause, Picoseconds time, std::optional<std::uint32_t> pc, bool at_fault) const;

    const ImageInfo& image_;
    const Unwinder* unwinder_;
    bool keep_ring_;
    Machine* machine_ = nullptr;
    Machine::TraceHook chained_;
    Subscription listening_;  // to the machine's diagnostics; gone on detach
    std::array<std::uint32_t, kRing> ring_{};
    std::array<Picoseconds, kRing> times_{};
    std::uint64_t count_ = 0;
    std::optional<AutopsyReport> report_;
};

}  // namespace lumidrift::sim::insight
