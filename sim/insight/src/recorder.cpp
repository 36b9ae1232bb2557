/*
 * Turns the machine's stream of executed instructions into counts, branch outcomes, call edges and
 * costs per call stack. on_instruction first settles the previous instruction, whose cycles and
 * destination are known only now, and then notes the new one. Open calls are frames inside
 * contexts, and contexts stack up as exceptions interrupt each other, with the running one on top.
 * detach bills the last instruction and closes the open calls, so results are complete only after
 * it; they stay and add up when another machine is attached.
 */
#include "lumidrift/sim/insight/recorder.hpp"

#include <algorithm>
#include <tuple>

namespace lumidrift::sim::insight {

namespace {

constexpr std::size_t kMaxCallDepth = 4096;  // deeper "calls" are jumps that never return
constexpr std::size_t kReturnSearch = 16;    // frames looked at for a return that skips some (longjmp)

// Has to accept the same encodings as the test behind ImageInfo::branch_sites(), or branches would
// be counted at addresses missing from that list.
bool is_conditional_branch(std::uint16_t hw1, std::uint16_t hw2, unsigned size) {
    if (size == 2) return ((hw1 & 0xF000u) == 0xD000u && ((hw1 >> 8) & 0xFu) < 0xEu) || (hw1 & 0xF500u) == 0xB100u;
    return (hw1 & 0xF800u) == 0xF000u && (hw2 & 0xD000u) == 0x8000u && ((hw1 >> 6) & 0xFu) < 0xEu;
}

// BL (32 bit) and BLX with a register.
bool is_call(std::uint16_t hw1, std::uint16_t hw2, unsigned size) {
    // Bits 3 to 6 hold the register and are masked out: 0x4798 (BLX r3) matches, while BX, with
    // bit 7 clear, does not.
    if (size == 2) return (hw1 & 0xFF87u) == 0x4780u;
    return (hw1 & 0xF800u) == 0xF000u && (hw2 & 0xD000u) == 0xD000u;
}

// Adding 1 turns the unknown callee -1 into 0, so it cannot spill into the site's half of the key.
std::uint64_t edge_key(std::uint32_t site, int callee) {
    return static_cast<std::uint64_t>(site) << 32 | static_cast<std::uint32_t>(callee + 1);
}

}  // namespace

// The start values are snapshots of the context's own counters. Subtracting them on return gives
// the inclusive cost, without handlers that ran in between, as those count in their own contexts.
struct Recorder::Frame {
    int function;
    std::uint32_t return_address;
    std::uint32_t site;
    std::uint64_t start_cycles;
    std::uint64_t start_instructions;
    int node;
};

// Pending branches and calls are held per context so that an interrupt does not decide them: if a
// BNE at 0x08000100 is followed by a handler, its outcome waits until this context runs again.
struct Recorder::Context {
    unsigned exception;  // 0: thread mode
    std::uint32_t entry_sp;
    int root_node;
    std::vector<Frame> frames;
    std::uint64_t cycles = 0;  // spent while this context ran
    std::uint64_t instructions = 0;
    // The last instruction of this context, when its outcome shows only at the next one.
    bool branch_pending = false;
    bool call_pending = false;
    std::uint32_t pending_address = 0;
    std::uint8_t pending_size = 0;
};

Recorder::Recorder(const ImageInfo& image) : image_(image), flash_(ImageInfo::kFlashSlots) {}

Recorder::~Recorder() { detach(); }

void Recorder::attach(Machine& machine) {
    detach();
    machine_ = &machine;
    // The hook holds `this`, which is why the class cannot be copied and why detach has to take
    // the hook back.
    machine.set_trace_hook(
        [this](std::uint32_t a, std::span<const std::uint8_t> b, Picoseconds t) { on_instruction(a, b, t); });
}

void Recorder::detach() {
    if (!machine_) return;
    if (have_prev_) {
        // Adding half a period rounds to the nearest cycle: 27777 ps at a period of 13889 ps is 2
        // cycles, where plain division gives 1. A clock that has gone back since the last
        // instruction bills nothing.
        const Picoseconds now = machine_->now();
        if (now >= prev_time_) bill(prev_address_, (now - prev_time_ + prev_period_ / 2) / prev_period_);
    }
    // Follows the billing, since closing a frame reads the context's cycle counter.
    for (Context& c : contexts_) close_frames(c);
    contexts_.clear();
    have_prev_ = false;
    machine_->set_trace_hook(nullptr);
    machine_ = nullptr;
}

InstructionCount& Recorder::slot(std::uint32_t address) {
    const long s = ImageInfo::flash_slot(address);
    return s >= 0 ? flash_[static_cast<std::size_t>(s)] : other_[address];
}

InstructionCount Recorder::at(std::uint32_t address) const {
    // Unlike slot, this does not create an entry for an address that never ran.
    const long s = ImageInfo::flash_slot(address);
    if (s >= 0) return flash_[static_cast<std::size_t>(s)];
    const auto it = other_.find(address);
    return it == other_.end() ? InstructionCount{} : it->second;
}

BranchCount Recorder::branch(std::uint32_t address) const {
    const auto it = branches_.find(address);
    return it == branches_.end() ? BranchCount{} : it->second;
}

std::vector<CallEdge> Recorder::calls() const {
    std::vector<CallEdge> out;
    for (const auto& [k, e] : edges_) out.push_back(e);
    // The map has no defined order; sorting makes the output repeatable.
    std::sort(out.begin(), out.end(), [](const CallEdge& a, const CallEdge& b) {
        return std::tie(a.site, a.callee) < std::tie(b.site, b.callee);
    });
    return out;
}

std::vector<std::pair<std::uint32_t, InstructionCount>> Recorder::executed() const {
    std::vector<std::pair<std::uint32_t, InstructionCount>> out;
    for (std::size_t i = 0; i < flash_.size(); ++i)
        if (flash_[i].executed || flash_[i].cycles)
            out.emplace_back(static_cast<std::uint32_t>(0x0800'0000u + 2 * i), flash_[i]);
    for (const auto& [a, c] : other_) out.emplace_back(a, c);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::vector<std::pair<std::vector<int>, std::uint64_t>> Recorder::stacks() const {
    std::vector<std::pair<std::vector<int>, std::uint64_t>> out;
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
        // A node without cycles of its own gets no line but still appears in the paths of its
        // children.
        if (node_cycles_[n] == 0) continue;
        std::vector<int> path;
        for (int i = static_cast<int>(n); i >= 0; i = nodes_[static_cast<std::size_t>(i)].first)
            path.push_back(nodes_[static_cast<std::size_t>(i)].second);
        std::reverse(path.begin(), path.end());
        out.emplace_back(std::move(path), node_cycles_[n]);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The same function below the same parent gives the same node, so repeated calls add up, while
// recursion adds a node per level. Both halves of the key are shifted by 1 because a root has
// parent -1 and an unknown function is -1.
int Recorder::node(int parent, int function) {
    const std::uint64_t key = static_cast<std::uint64_t>(static_cast<std::uint32_t>(parent + 1)) << 32 |
                              static_cast<std::uint32_t>(function + 1);
    auto [it, fresh] = children_.try_emplace(key, static_cast<int>(nodes_.size()));
    if (fresh) {
        nodes_.emplace_back(parent, function);
        node_cycles_.push_back(0);
    }
    return it->second;
}

// The cycles go to whichever context is on top and to prev_node_, so an instruction has to be
// billed before its context is popped or another is pushed.
void Recorder::bill(std::uint32_t address, std::uint64_t cycles) {
    slot(address).cycles += cycles;
    if (!contexts_.empty()) contexts_.back().cycles += cycles;
    if (prev_node_ >= 0) node_cycles_[static_cast<std::size_t>(prev_node_)] += cycles;
    total_cycles_ += cycles;
}

void Recorder::close_frames(Context& c) {
    while (!c.frames.empty()) {
        const Frame& f = c.frames.back();
        // An edge seen before keeps its totals, as try_emplace leaves it alone. Calls that never
        // returned are counted too, with their cost up to now.
        CallEdge& e = edges_.try_emplace(edge_key(f.site, f.function), CallEdge{f.site, f.function}).first->second;
        ++e.count;
        e.inclusive_cycles += c.cycles - f.start_cycles;
        e.inclusive_instructions += c.instructions - f.start_instructions;
        c.frames.pop_back();
    }
}

void Recorder::enter_context(unsigned exception, std::uint32_t address) {
    Context c;
    c.exception = exception;
    c.entry_sp = machine_ ? machine_->read_reg(DebugTarget::Reg::SP) : 0;
    c.root_node = node(-1, image_.function_at(address));
    contexts_.push_back(std::move(c));
}

void Recorder::on_instruction(std::uint32_t address, std::span<const std::uint8_t> bytes, Picoseconds time) {
    // Dropping the previous instruction also keeps its time, taken from the old run, out of the
    // billing below.
    if (have_prev_ && time < prev_time_) {
        // The machine was reset: the old calls and handlers are gone.
        for (Context& c : contexts_) close_frames(c);
        contexts_.clear();
        have_prev_ = false;
    }
    const unsigned ipsr = machine_ ? machine_->ipsr() : 0;
    bool entry = false;
    Picoseconds prev_end = time;
    if (!contexts_.empty() && ipsr != contexts_.back().exception) {
        // A number already on the stack means a return: with contexts 0 and 15 open, 0 is a return
        // and 22 a new entry.
        entry = std::none_of(contexts_.begin(), contexts_.end(), [&](const Context& c) { return c.exception == ipsr; });
        if (entry && machine_) {
            // The core's entry time lies between the last instruction and the handler's first.
            const auto& log = machine_->exception_log();
            // The log entry is used only if it matches this exception and lies between the two
            // instructions. Otherwise the whole gap stays with the interrupted instruction.
            if (!log.empty() && log.back().number == ipsr && log.back().time >= prev_time_ && log.back().time <= time)
                prev_end = log.back().time;
        }
    }
    if (have_prev_) bill(prev_address_, (prev_end - prev_time_ + prev_period_ / 2) / prev_period_);

    if (contexts_.empty()) {
        enter_context(ipsr, address);
    } else if (ipsr != contexts_.back().exception) {
        if (!entry) {
            // Exception return to a context below.
            while (contexts_.back().exception != ipsr) {
                close_frames(contexts_.back());
                contexts_.pop_back();
            }
        } else {
            // Tail-chaining leaves the stack as the finished handler found it.
            if (contexts_.back().exception != 0 && machine_ &&
                machine_->read_reg(DebugTarget::Reg::SP) == contexts_.back().entry_sp) {
                // An unchanged SP means that handler has finished, so the new one replaces it
                // instead of nesting in it. Had it been interrupted at an entry SP of 0x20004FE0,
                // the stacked 32-byte frame would put SP at 0x20004FC0 or lower.
                close_frames(contexts_.back());
                contexts_.pop_back();
            }
            enter_context(ipsr, address);
            const std::uint64_t entry_cycles = (time - prev_end + prev_period_ / 2) / prev_period_;
            // Set before billing so that the entry cycles land on the handler's own stack and not
            // on the code it interrupted.
            prev_node_ = contexts_.back().root_node;
            bill(address, entry_cycles);
        }
    }

    Context& c = contexts_.back();
    if (c.branch_pending) {
        BranchCount& b = branches_[c.pending_address];
        // A 2-byte branch at 0x08000100 followed by 0x08000102 was not taken; any other address
        // counts as taken.
        ++(address != c.pending_address + c.pending_size ? b.taken : b.not_taken);
        c.branch_pending = false;
    } else if (c.call_pending) {
        c.call_pending = false;
        if (c.frames.size() < kMaxCallDepth) {
            const int callee = image_.function_at(address);
            const int parent = c.frames.empty() ? c.root_node : c.frames.back().node;
            // A 4-byte BL at 0x08000200 is expected back at 0x08000204. The call's own cycles are
            // already billed, so they stay with the caller.
            c.frames.push_back({callee, c.pending_address + c.pending_size, c.pending_address, c.cycles, c.instructions,
                                node(parent, callee)});
        }
    } else if (!c.frames.empty()) {
        const std::size_t depth = c.frames.size();
        // Returns are recognised by address, not by decoding the instruction. The search runs from
        // the newest frame outwards, and a match at i closes i + 1 frames: at i = 2 the two
        // skipped calls end along with the one returned from.
        for (std::size_t i = 0; i < std::min(depth, kReturnSearch); ++i) {
            if (c.frames[depth - 1 - i].return_address != address) continue;
            for (std::size_t k = 0; k <= i; ++k) {
                const Frame& f = c.frames.back();
                CallEdge& e =
                    edges_.try_emplace(edge_key(f.site, f.function), CallEdge{f.site, f.function}).first->second;
                ++e.count;
                e.inclusive_cycles += c.cycles - f.start_cycles;
                e.inclusive_instructions += c.instructions - f.start_instructions;
                c.frames.pop_back();
            }
            break;
        }
    }

    ++slot(address).executed;
    ++total_instructions_;
    ++c.instructions;
    if (bytes.size() >= 2) {
        const auto hw1 = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
        const unsigned size = bytes.size() >= 4 ? 4 : 2;
        const auto hw2 = size == 4 ? static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8) : std::uint16_t{0};
        if (is_conditional_branch(hw1, hw2, size)) {
            c.branch_pending = true;
        } else if (is_call(hw1, hw2, size)) {
            c.call_pending = true;
        }
        c.pending_address = address;
        c.pending_size = static_cast<std::uint8_t>(size);
    }

    const int function = image_.function_at(address);
    const int top = c.frames.empty() ? c.root_node : c.frames.back().node;
    // A function reached by a plain jump gets a child node but no frame: when function 3 branches
    // to 7, the cycles go to the stack ending in 3;7, and the return address of 3 still closes the
    // call.
    prev_node_ = nodes_[static_cast<std::size_t>(top)].second == function ? top : node(top, function);
    prev_address_ = address;
    prev_time_ = time;
    // The period is stored with the instruction, so a later clock change does not alter its
    // cycles. The lower limit of 1 prevents a division by zero.
    if (machine_) prev_period_ = std::max<Picoseconds>(1, period_ps(machine_->clocks().get().hclk));
    have_prev_ = true;
}

}  // namespace lumidrift::sim::insight
