#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/insight/image_info.hpp"

// Watches every executed instruction of a machine (through its trace hook, which also sees the
// iterations the idle fast path skips) and keeps what coverage and profiles are made of: how often
// each instruction ran, the cycles it took, which way each conditional branch went, and the calls
// between functions, with each exception handler as a root of its own.
namespace lumidrift::sim::insight {

struct InstructionCount {
    std::uint64_t executed = 0;
    std::uint64_t cycles = 0;  // cycles up to the next instruction (an exception's entry goes to its handler)
};

struct BranchCount {
    std::uint64_t taken = 0;
    std::uint64_t not_taken = 0;
};

// A call from the instruction at `site` into function `callee`: how often, and the cycles spent
// inside it (callees included, exception handlers that interrupted it not).
struct CallEdge {
    std::uint32_t site;
    int callee;  // index into ImageInfo::functions(), -1 unknown
    std::uint64_t count = 0;
    std::uint64_t inclusive_cycles = 0;
    std::uint64_t inclusive_instructions = 0;
};

class Recorder {
public:
    explicit Recorder(const ImageInfo& image);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Takes the machine's trace hook (one watcher per machine) until detach().
    void attach(Machine& machine);
    // Bills the last instruction up to the machine's current time, closes the open calls and
    // gives the trace hook back. Called by the destructor too.
    void detach();

    // Per instruction address; instructions outside flash are counted too.
    InstructionCount at(std::uint32_t address) const;
    BranchCount branch(std::uint32_t address) const;
    std::vector<CallEdge> calls() const;
    // Cycles per call stack, each as function indices from its root (the thread's first function
    // or an exception handler) to the function that ran.
    std::vector<std::pair<std::vector<int>, std::uint64_t>> stacks() const;
    // Every address that ran, in order, with its counts.
    std::vector<std::pair<std::uint32_t, InstructionCount>> executed() const;
    std::uint64_t total_cycles() const { return total_cycles_; }
    std::uint64_t total_instructions() const { return total_instructions_; }

    const ImageInfo& image() const { return image_; }

    // The trace hook.
    void on_instruction(std::uint32_t address, std::span<const std::uint8_t> bytes, Picoseconds time);

private:
    struct Frame;
    struct Context;
    InstructionCount& slot(std::uint32_t address);
    void bill(std::uint32_t address, std::uint64_t cycles);
    void enter_context(unsigned exception, std::uint32_t address);
    void close_frames(Context& c);
    int node(int parent, int function);

    const ImageInfo& image_;
    Machine* machine_ = nullptr;
    std::vector<InstructionCount> flash_;
    std::unordered_map<std::uint32_t, InstructionCount> other_;
    std::unordered_map<std::uint32_t, BranchCount> branches_;
    std::unordered_map<std::uint64_t, CallEdge> edges_;
    std::vector<Context> contexts_;

    // Call-stack tree for the folded stacks: node -> (parent, function), cycles.
    std::vector<std::pair<int, int>> nodes_;
    std::vector<std::uint64_t> node_cycles_;
    std::unordered_map<std::uint64_t, int> children_;

    bool have_prev_ = false;
    std::uint32_t prev_address_ = 0;
    Picoseconds prev_time_ = 0;
    Picoseconds prev_period_ = 1;
    int prev_node_ = -1;
    std::uint64_t total_cycles_ = 0;
    std::uint64_t total_instructions_ = 0;
};

}  // namespace lumidrift::sim::insight
