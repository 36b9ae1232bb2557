#include "executor.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

namespace lumidrift::sim::thumb {

namespace {

constexpr std::uint32_t kExcReturnPrefix = 0xF000'0000u;
constexpr unsigned kPrioNmi = 2, kPrioHardFault = 3;  // exceptions that run below priority 0

struct ShiftResult {
    std::uint32_t value;
    bool carry;
};

// Shift_C, for any amount (a register shift may shift by up to 255).
ShiftResult shift_c(std::uint32_t v, unsigned type, unsigned amount, bool carry_in) {
    if (type == kRrx) return {(carry_in ? 1u << 31 : 0u) | v >> 1, (v & 1u) != 0};
    if (amount == 0) return {v, carry_in};
    switch (type) {
        case kLsl:
            if (amount > 32) return {0, false};
            if (amount == 32) return {0, (v & 1u) != 0};
            return {v << amount, ((v >> (32 - amount)) & 1u) != 0};
        case kLsr:
            if (amount > 32) return {0, false};
            if (amount == 32) return {0, (v >> 31) != 0};
            return {v >> amount, ((v >> (amount - 1)) & 1u) != 0};
        case kAsr: {
            const auto sv = static_cast<std::int32_t>(v);
            if (amount >= 32) return {static_cast<std::uint32_t>(sv >> 31), (v >> 31) != 0};
            return {static_cast<std::uint32_t>(sv >> amount), ((v >> (amount - 1)) & 1u) != 0};
        }
        default: {  // ROR
            const std::uint32_t res = std::rotr(v, static_cast<int>(amount % 32));
            return {res, (res >> 31) != 0};
        }
    }
}

struct AddResult {
    std::uint32_t value;
    bool carry, overflow;
};

// Overflow: both operands of one sign and the result of the other.
AddResult add_with_carry(std::uint32_t x, std::uint32_t y, bool carry_in) {
    const std::uint64_t unsigned_sum = std::uint64_t{x} + y + carry_in;
    const auto result = static_cast<std::uint32_t>(unsigned_sum);
    return {result, (unsigned_sum >> 32) != 0, (((x ^ result) & (y ^ result)) >> 31) != 0};
}

// SignedSatQ and UnsignedSatQ to `bits` bits.
std::uint32_t signed_sat(std::int64_t v, unsigned bits, bool& sat) {
    const std::int64_t hi = (std::int64_t{1} << (bits - 1)) - 1, lo = -(std::int64_t{1} << (bits - 1));
    sat = v > hi || v < lo;
    return static_cast<std::uint32_t>(v > hi ? hi : v < lo ? lo : v);
}
std::uint32_t unsigned_sat(std::int64_t v, unsigned bits, bool& sat) {
    const std::int64_t hi = (std::int64_t{1} << bits) - 1;
    sat = v > hi || v < 0;
    return static_cast<std::uint32_t>(v > hi ? hi : v < 0 ? 0 : v);
}

constexpr std::uint32_t align4(std::uint32_t v) { return v & ~3u; }
constexpr std::uint32_t sign_extend(std::uint32_t v, unsigned bits) {
    const std::uint32_t m = 1u << (bits - 1);
    return (v ^ m) - m;
}

}  // namespace

void Executor::set_code_region(std::uint32_t base, std::uint32_t size) {
    code_base_ = base;
    code_size_ = size;
    clear_cache();
}

void Executor::clear_cache() {
    static_assert(std::is_trivially_copyable_v<Cached> && std::is_trivially_destructible_v<Cached>,
                  "decoded instructions live in zeroed memory");
    // Nothing decoded into it since it was made: it is clear already (a reset right after loading
    // an image would otherwise take fresh pages, and their faults, for nothing).
    const std::size_t entries = code_size_ / 2 + 1;
    if (cache_ && cache_entries_ == entries && !cache_used_) return;
    cache_.reset(static_cast<Cached*>(std::calloc(entries, sizeof(Cached))));
    if (!cache_) throw std::bad_alloc();
    cache_entries_ = entries;
    cache_used_ = false;
}

void Executor::invalidate(std::uint32_t from, std::uint32_t to) {
    // A 32-bit instruction that starts one halfword before `from` changed too.
    if (from <= code_base_ && to >= code_base_ + code_size_) return clear_cache();  // all of it
    const std::uint32_t lo = from >= code_base_ + 2 ? from - 2 : code_base_;
    for (std::uint32_t a = lo; a < to; a += 2)
        if (a - code_base_ < code_size_) cache_[(a - code_base_) >> 1].run = nullptr;
}

void Executor::set_timing(timing::Mode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    clear_cache();
    set_flash(latency_, prefetch_);
    set_bridges(apb1_, apb2_);
    offer_ = 0;
}

void Executor::set_flash(unsigned latency, bool prefetch) {
    latency_ = latency;
    prefetch_ = prefetch;
    flash_wait_ = data_wait_ = mode_ == timing::Mode::Chip ? latency : 0;
    line_ = kNoLine;
    line_ready_ = cycles_;
}

void Executor::set_bridges(unsigned apb1_cycles, unsigned apb2_cycles) {
    apb1_ = apb1_cycles;
    apb2_ = apb2_cycles;
    const bool chip = mode_ == timing::Mode::Chip;
    apb1_cycles_ = chip ? apb1_cycles : 0;
    apb2_cycles_ = chip ? apb2_cycles : 0;
}

void Executor::refill_chip(std::uint32_t target) {
    using timing::Cycles;
    using timing::Flash;
    offer_ = 0;  // the pipeline starts anew
    unsigned p = Cycles::kRefill;
    if (target & 2u) {
        std::uint16_t hw = 0;
        const Direct& d = direct_[target >> 24];
        if (d.host && target - d.base <= d.size - 2)
            std::memcpy(&hw, d.host + (target - d.base), 2);
        else
            mem_.fetch(target, hw);
        if (is_wide(hw)) p += Cycles::kRefillUnalignedWide;
    }
    if (target < Flash::kCodeEnd) {
        // The target's line is read with the wait states; the prefetch buffer reads the next
        // line after it.
        p += flash_wait_;
        line_ = target >> Flash::kLineShift;
        line_ready_ = cycles_ + p + Flash::kLineRead + flash_wait_;
    }
    cycles_ += p;
}

void Executor::fetch_line(std::uint32_t pc) {
    using timing::Flash;
    // Running on into the next line: with the prefetch buffer it waits only for what of the line's
    // read is still to come; without it, the line is read now.
    std::uint64_t wait = flash_wait_;
    if (prefetch_) wait = line_ready_ > start_cycles_ ? line_ready_ - start_cycles_ : 0;
    cycles_ += wait;
    line_ = pc >> Flash::kLineShift;
    line_ready_ = start_cycles_ + wait + Flash::kLineRead + flash_wait_;
}

bool Executor::decode_at(std::uint32_t addr, Insn& out) {
    std::uint16_t hw1 = 0, hw2 = 0;
    if (!mem_.fetch(addr, hw1)) return false;
    if (is_wide(hw1) && !mem_.fetch(addr + 2, hw2)) return false;
    out = decode(hw1, hw2);
    return true;
}

namespace {
// ConditionPassed for each condition, as a set of the NZCV values (N bit 3 ... V bit 0) it holds for.
constexpr std::array<std::uint16_t, 16> condition_table() {
    std::array<std::uint16_t, 16> t{};
    for (unsigned cond = 0; cond < 16; ++cond)
        for (unsigned f = 0; f < 16; ++f)
            if (condition_holds(cond, f & 8u, f & 4u, f & 2u, f & 1u))
                t[cond] = static_cast<std::uint16_t>(t[cond] | (1u << f));
    return t;
}
constexpr std::array<std::uint16_t, 16> kConditionHolds = condition_table();
}  // namespace

bool Executor::condition_passed(unsigned cond) const {
    const unsigned f = (s_.n ? 8u : 0u) | (s_.z ? 4u : 0u) | (s_.c ? 2u : 0u) | (s_.v ? 1u : 0u);
    return (kConditionHolds[cond & 0xFu] >> f) & 1u;
}

void Executor::map_direct(std::uint32_t base, std::uint32_t size, std::uint8_t* host, bool writable) {
    direct_[base >> 24] = host ? Direct{host, base, size, writable} : Direct{};
}

template <bool kTrail>
[[gnu::always_inline]] inline Step Executor::run_impl(std::uint64_t max, std::uint64_t& executed,
                                                      std::vector<std::uint32_t>* trail, std::size_t cap) {
    step_ = Step{};
    std::uint32_t pc = s_.r[kPc];
    limit_ = max;
    cycle_end_ = cycle_budget > std::numeric_limits<std::uint64_t>::max() - cycles_
                     ? std::numeric_limits<std::uint64_t>::max()
                     : cycles_ + cycle_budget;
    for (done_ = 0; done_ < limit_ && cycles_ < cycle_end_;) {
        const bool ended = step_one(pc);
        if constexpr (kTrail) {
            if (trail->size() < cap) trail->push_back(pc_);
        }
        if (ended) [[unlikely]] {
            // The one that ended the run ran, unless it faulted.
            if (!faulted()) ++done_;
            break;
        }
        // Time: each instruction that ran counts one here, and the run loop turns the count into
        // HCLK periods in one place (RunLoop::retire_to, bounded by the stretch in run_slice). A
        // cycle model adds the decoded instruction's cycles at these two increments instead.
        ++done_;
    }
    executed = done_;
    // Field by field: the fields were stored a byte at a time, and a load of the two together
    // would wait for both stores to retire (a stalled store-to-load forward each run).
    Step out;
    out.exit = step_.exit;
    out.fault = step_.fault;
    out.address = step_.address;
    return out;
}

Step Executor::run(std::uint64_t max, std::uint64_t& executed) { return run_impl<false>(max, executed, nullptr, 0); }

Step Executor::run(std::uint64_t max, std::uint64_t& executed, std::vector<std::uint32_t>& trail, std::size_t cap) {
    return run_impl<true>(max, executed, &trail, cap);
}

[[gnu::always_inline]] inline Executor::Cached* Executor::lookup() {
    if (pc_ - code_base_ < code_size_) [[likely]] {
        Cached* c = &cache_[(pc_ - code_base_) >> 1];
        if (!c->run) [[unlikely]] {
            if (!fetch_uncached(*c)) return nullptr;
            cache_used_ = true;
        }
        return c;
    }
    return fetch_uncached(scratch_) ? &scratch_ : nullptr;
}

// ITAdvance (an IT instruction sets ITSTATE itself).
static std::uint8_t it_advance(std::uint8_t it) {
    return (it & 7u) == 0 ? 0 : static_cast<std::uint8_t>((it & 0xE0u) | ((it << 1) & 0x1Fu));
}

bool Executor::skip_untaken() {
    while ((s_.it & 0xFu) && !condition_passed(s_.it >> 4) && s_.t) {
        pc_ = s_.r[kPc];
        const Cached* c = lookup();
        if (!c) {
            step_ = Step{};  // the fault is the next step's
            return false;
        }
        if (c->insn.op == Op::BKPT) return true;      // unconditional
        add_cycles(timing::Cycles::kDataProcessing);  // issued, and does nothing
        s_.r[kPc] = pc_ + c->insn.size;
        s_.it = it_advance(s_.it);
    }
    return true;
}

// `pc` is PC (r15 as stored), carried in a register from one instruction to the next. Outside
// IT blocks and in Thumb state (nearly always) the short way.
[[gnu::always_inline]] inline bool Executor::step_one(std::uint32_t& pc) {
    if ((s_.it & 0xFu) || !s_.t) [[unlikely]] {
        // PC stays in a host register here: the long way takes it from (and leaves it in) r15.
        const bool ended = step_general();
        pc = s_.r[kPc];
        return ended;
    }
    pc_ = pc;
    start_cycles_ = cycles_;
    Cached* c = lookup();
    if (!c) [[unlikely]]
        return true;
    const Insn& i = c->insn;  // in_it_ is false here: the long way puts it back when it is done
    account(i, pc);
    next_pc_ = pc + i.size;
    if ((i.cond & kCondMask) == 0xE || condition_passed(i.cond & kCondMask)) [[likely]] {
        c->run(*this, i);
        if (step_.exit == Exit::None) [[likely]] {
            // Only an instruction that may branch moves PC elsewhere: the others go on without a
            // round trip of the next address through memory. A branch on the size rather than an
            // add of it: the host predicts the branch and fetches the next instruction's entry
            // without waiting for this one's to load.
            if (i.may_branch) {
                pc = next_pc_;
            } else if (i.size == 2) [[likely]] {
                pc += 2;
            } else {
                pc += 4;
                asm volatile("");  // keeps the branch: a conditional move would wait for the load
            }
            s_.r[kPc] = pc;
            return false;
        }
        if (faulted()) return true;
    }
    if (step_.exit == Exit::None) {
        pc = s_.r[kPc] = next_pc_;
        return false;
    }
    if (step_.exit != Exit::Bkpt && step_.exit != Exit::ExceptionReturn) s_.r[kPc] = next_pc_;
    return true;
}

[[gnu::noinline]] bool Executor::step_general() {
    std::uint32_t pc = s_.r[kPc];
    const bool ended = step_in_it(pc);
    in_it_ = false;
    return ended;
}

bool Executor::step_in_it(std::uint32_t& pc) {
    // An instruction of an IT block whose condition fails does nothing and takes no time: it is
    // passed over as part of the one before it (here: when the block is entered in its middle).
    if (s_.it & 0xFu) [[unlikely]] {
        skip_untaken();
        pc = s_.r[kPc];
    }
    pc_ = pc;
    start_cycles_ = cycles_;
    if (!s_.t) {
        fault(FaultKind::Invstate);
        return true;
    }
    Cached* c = lookup();
    if (!c) [[unlikely]]
        return true;
    const Insn& i = c->insn;
    account(i, pc);
    in_it_ = (s_.it & 0xFu) != 0;
    next_pc_ = pc + i.size;
    if (in_it_) [[unlikely]] {
        // IT rules of the instruction: some may not be in an IT block, some only last in one.
        if ((i.cond & kItNotInBlock) || ((i.cond & kItLastOnly) && !s_.last_in_it_block())) {
            fault(FaultKind::Undefinstr);
            return true;
        }
        // BKPT is unconditional inside an IT block too; it does not complete, so ITSTATE stays.
        if (i.op == Op::BKPT) {
            c->run(*this, i);
            return true;
        }
        if (condition_passed(s_.it >> 4)) {
            c->run(*this, i);
            if (faulted()) return true;
        }
        if (i.op != Op::IT) {
            s_.it = it_advance(s_.it);
            if ((s_.it & 0xFu) && step_.exit == Exit::None) pass_untaken();
        }
    } else if ((i.cond & kCondMask) == 0xE || condition_passed(i.cond & kCondMask)) {
        c->run(*this, i);
        if (faulted()) return true;
    }
    if (step_.exit == Exit::None) {
        pc = s_.r[kPc] = next_pc_;
        return false;
    }
    if (step_.exit != Exit::Bkpt && step_.exit != Exit::ExceptionReturn) s_.r[kPc] = next_pc_;
    return true;
}

namespace {
// Whether an instruction may write PC other than by running on to the next (a fault or an exit
// aside): branches, IT (which passes over untaken instructions), loads of several registers, and
// anything with PC as a destination.
bool may_branch(const Insn& i) {
    switch (i.op) {
        case Op::B:
        case Op::BCond:
        case Op::BL:
        case Op::BLX:
        case Op::BX:
        case Op::CBZ:
        case Op::TBB:
        case Op::TBH:
        case Op::IT:
        case Op::POP:
        case Op::LDM:
        case Op::LDMDB:
            return true;
        default:
            return i.d == kPc || i.a == kPc;
    }
}
}  // namespace

bool Executor::fetch_uncached(Cached& out) {
    if (execute_never(pc_)) {
        fault(FaultKind::ExecuteNever, pc_);
        return false;
    }
    if (!decode_at(pc_, out.insn)) {
        fault(FaultKind::InstructionBus, pc_);
        return false;
    }
    out.insn.may_branch = may_branch(out.insn);
    if (mode_ == timing::Mode::Chip) {
        out.insn.cycles = timing::base_cycles(out.insn);
        out.insn.timing = timing::flags(out.insn);
    }
    out.run = handler(out.insn);
    return true;
}

// The common forms of loads and stores: an offset from a register other than PC, no writeback,
// no sign extension, not to PC, privileged as the code is.
template <unsigned kSize, bool kStore, bool kRegOffset>
void plain_access(Executor& e, const Insn& i) {
    e.load_store_offset<kSize, kStore, kRegOffset>(i);
}

template <Executor::Dp kOp, bool kReg>
void plain_data_processing(Executor& e, const Insn& i) {
    e.data_processing<kOp, kReg>(i);
}

namespace {
// The operations with a short form of data processing (in the order of Executor::Dp), and the
// registers they use.
struct ShortDp {
    Op op;
    bool uses_n, writes_d;
};
constexpr ShortDp kShortDp[] = {
    {Op::ADD, true, true},  {Op::SUB, true, true},  {Op::CMP, true, false}, {Op::CMN, true, false},
    {Op::MOV, false, true}, {Op::MVN, false, true}, {Op::AND, true, true},  {Op::ORR, true, true},
    {Op::EOR, true, true},  {Op::BIC, true, true},  {Op::TST, true, false},
};
}  // namespace

Executor::Handler Executor::handler(const Insn& insn) {
    for (std::size_t k = 0; k < std::size(kShortDp); ++k) {
        const ShortDp& f = kShortDp[k];
        if (f.op != insn.op) continue;
        const bool plain_operand = !insn.reg_offset || (insn.shift == kLsl && insn.shift_n == 0 && insn.m != kPc);
        if (!plain_operand || (f.uses_n && insn.n == kPc) || (f.writes_d && insn.d == kPc)) break;
        using H = Handler;
#define LUMIDRIFT_SHORT_DP(name) \
    { &plain_data_processing<Dp::name, false>, &plain_data_processing<Dp::name, true> }
        static constexpr H kForms[][2] = {
            LUMIDRIFT_SHORT_DP(Add), LUMIDRIFT_SHORT_DP(Sub), LUMIDRIFT_SHORT_DP(Cmp), LUMIDRIFT_SHORT_DP(Cmn),
            LUMIDRIFT_SHORT_DP(Mov), LUMIDRIFT_SHORT_DP(Mvn), LUMIDRIFT_SHORT_DP(And), LUMIDRIFT_SHORT_DP(Orr),
            LUMIDRIFT_SHORT_DP(Eor), LUMIDRIFT_SHORT_DP(Bic), LUMIDRIFT_SHORT_DP(Tst),
        };
#undef LUMIDRIFT_SHORT_DP
        static_assert(std::size(kForms) == std::size(kShortDp));
        return kForms[k][insn.reg_offset];
    }
    const bool plain = (insn.op == Op::LDR || insn.op == Op::STR) && insn.index && insn.add && !insn.wback &&
                       !insn.sign && !insn.unprivileged && insn.d != kPc && insn.n != kPc &&
                       (!insn.reg_offset || insn.m != kPc);
    if (plain) {
        const bool store = insn.op == Op::STR;
        using H = Handler;
        static constexpr H kPlain[2][2][3] = {
            {{&plain_access<1, false, false>, &plain_access<2, false, false>, &plain_access<4, false, false>},
             {&plain_access<1, false, true>, &plain_access<2, false, true>, &plain_access<4, false, true>}},
            {{&plain_access<1, true, false>, &plain_access<2, true, false>, &plain_access<4, true, false>},
             {&plain_access<1, true, true>, &plain_access<2, true, true>, &plain_access<4, true, true>}}};
        return kPlain[store][insn.reg_offset][insn.access == 4 ? 2 : insn.access - 1];
    }
    return handler(insn.op);
}

Executor::Handler Executor::handler(Op op) {
    static constexpr Handler kHandlers[] = {
#define LUMIDRIFT_THUMB_OP_HANDLER(name) [](Executor& e, const Insn& i) { e.name(i); },
        LUMIDRIFT_THUMB_OPS(LUMIDRIFT_THUMB_OP_HANDLER)
#undef LUMIDRIFT_THUMB_OP_HANDLER
    };
    const auto n = static_cast<unsigned>(op);
    return n < static_cast<unsigned>(Op::Count) ? kHandlers[n] : kHandlers[static_cast<unsigned>(Op::Undefined)];
}

void Executor::execute(const Insn& i) {
    switch (i.op) {
#define LUMIDRIFT_THUMB_OP_CASE(name) \
    case Op::name:                    \
        name(i);                      \
        return;
        LUMIDRIFT_THUMB_OPS(LUMIDRIFT_THUMB_OP_CASE)
#undef LUMIDRIFT_THUMB_OP_CASE
        case Op::Count:
            break;
    }
    fault(FaultKind::Undefinstr);
}

// --- helpers -----------------------------------------------------------------------------------

void Executor::bx_write_pc(std::uint32_t address) {
    if (s_.handler_mode() && (address & kExcReturnPrefix) == kExcReturnPrefix) {
        step_.exit = Exit::ExceptionReturn;
        step_.address = address;
        return;
    }
    s_.t = address & 1u;
    next_pc_ = address & ~1u;
    note_branch();
}

void Executor::blx_write_pc(std::uint32_t address) {
    s_.t = address & 1u;
    next_pc_ = address & ~1u;
    note_branch();
}

std::uint32_t Executor::operand2(const Insn& i, bool& carry) const {
    if (!i.reg_offset) {
        carry = i.carry == kNoCarry ? s_.c : i.carry != 0;
        return i.imm;
    }
    const ShiftResult r = shift_c(R(i.m), i.shift, i.shift_n, s_.c);
    carry = r.carry;
    return r.value;
}

void Executor::write_logical(const Insn& i, std::uint32_t result, bool carry) {
    if (i.d == kPc) {
        branch_write_pc(result);
        return;
    }
    set_R(i.d, result);
    if (setflags(i)) {
        s_.n = result >> 31;
        s_.z = result == 0;
        s_.c = carry;
    }
}

void Executor::add_with_carry_op(const Insn& i, std::uint32_t a, std::uint32_t b, bool carry_in) {
    const AddResult r = add_with_carry(a, b, carry_in);
    if (i.d == kPc) {
        branch_write_pc(r.value);
        return;
    }
    set_R(i.d, r.value);
    if (setflags(i)) {
        s_.n = r.value >> 31;
        s_.z = r.value == 0;
        s_.c = r.carry;
        s_.v = r.overflow;
    }
}

bool Executor::check_aligned(std::uint32_t addr, unsigned size, bool always) {
    if ((addr & (size - 1u)) == 0 || (!always && !unalign_trp)) return true;
    fault(FaultKind::Unaligned);
    return false;
}

bool Executor::read(std::uint32_t addr, unsigned size, std::uint32_t& v, bool unprivileged) {
    account_data(addr, true);
    const Direct& d = direct_[addr >> 24];
    if (d.host && addr - d.base <= d.size - size) {
        const std::uint8_t* p = d.host + (addr - d.base);
        if (size == 4) {
            std::memcpy(&v, p, 4);
        } else if (size == 2) {
            std::uint16_t h;
            std::memcpy(&h, p, 2);
            v = h;
        } else {
            v = *p;
        }
        return true;
    }
    if (mem_.read(addr, size, v, s_.privileged() && !unprivileged)) return true;
    fault(FaultKind::DataBus, addr);
    return false;
}

bool Executor::write(std::uint32_t addr, unsigned size, std::uint32_t v, bool unprivileged) {
    account_data(addr, false);
    const Direct& d = direct_[addr >> 24];
    if (d.host && d.writable && addr - d.base <= d.size - size) {
        std::uint8_t* p = d.host + (addr - d.base);
        if (size == 4) {
            std::memcpy(p, &v, 4);
        } else if (size == 2) {
            const auto h = static_cast<std::uint16_t>(v);
            std::memcpy(p, &h, 2);
        } else {
            *p = static_cast<std::uint8_t>(v);
        }
        return true;
    }
    if (mem_.write(addr, size, v, s_.privileged() && !unprivileged)) return true;
    fault(FaultKind::DataBus, addr);
    return false;
}

bool Executor::load_multiple(std::uint32_t address, std::uint32_t list, std::uint32_t* values) {
    if (!check_aligned(address, 4, true)) return false;
    for (unsigned r = 0; r < 16; ++r)
        if (list >> r & 1u) {
            if (!read(address, 4, values[r])) return false;
            address += 4;
        }
    return true;
}

// --- faults and exceptions -----------------------------------------------------------------------

void Executor::Undefined(const Insn&) { fault(FaultKind::Undefinstr); }
void Executor::Unpredictable(const Insn&) { fault(FaultKind::Undefinstr); }
void Executor::NoCoprocessor(const Insn&) { fault(FaultKind::Nocp); }
void Executor::UDF(const Insn&) { fault(FaultKind::Undefinstr); }
void Executor::SVC(const Insn&) { step_.exit = Exit::Svc; }
void Executor::BKPT(const Insn&) { step_.exit = Exit::Bkpt; }

// --- data processing -----------------------------------------------------------------------------

void Executor::AND(const Insn& i) {
    bool c = false;
    const std::uint32_t b = operand2(i, c);
    write_logical(i, R(i.n) & b, c);
}
void Executor::BIC(const Insn& i) {
    bool c = false;
    const std::uint32_t b = operand2(i, c);
    write_logical(i, R(i.n) & ~b, c);
}
void Executor::ORR(const Insn& i) {
    bool c = false;
    const std::uint32_t b = operand2(i, c);
    write_logical(i, R(i.n) | b, c);
}
void Executor::ORN(const Insn& i) {
    bool c = false;
    const std::uint32_t b = operand2(i, c);
    write_logical(i, R(i.n) | ~b, c);
}
void Executor::EOR(const Insn& i) {
    bool c = false;
    const std::uint32_t b = operand2(i, c);
    write_logical(i, R(i.n) ^ b, c);
}
void Executor::MOV(const Insn& i) {
    bool c = false;
    const std::uint32_t b = operand2(i, c);
    write_logical(i, b, c);
}
void Executor::MVN(const Insn& i) {
    bool c = false;
    const std::uint32_t b = operand2(i, c);
    write_logical(i, ~b, c);
}
void Executor::TST(const Insn& i) {
    bool c = false;
    const std::uint32_t r = R(i.n) & operand2(i, c);
    s_.n = r >> 31;
    s_.z = r == 0;
    s_.c = c;
}
void Executor::TEQ(const Insn& i) {
    bool c = false;
    const std::uint32_t r = R(i.n) ^ operand2(i, c);
    s_.n = r >> 31;
    s_.z = r == 0;
    s_.c = c;
}
void Executor::ADD(const Insn& i) {
    bool c = false;
    const std::uint32_t b = operand2(i, c);
    add_with_carry_op(i, R(i.n), b, false);
}
void Executor::ADC(const Insn& i) {
    bool c = false;
    const std::uint32_t b = operand2(i, c);
    add_with_carry_op(i, R(i.n), b, s_.c);
}
void Executor::SBC(const Insn& i) {
    bool c = false;
    const std::uint32_t b = operand2(i, c);
    add_with_carry_op(i, R(i.n), ~b, s_.c);
}
void Executor::SUB(const Insn& i) {
    bool c = false;
    const std::uint32_t b = operand2(i, c);
    add_with_carry_op(i, R(i.n), ~b, true);
}
void Executor::RSB(const Insn& i) {
    bool c = false;
    const std::uint32_t b = operand2(i, c);
    add_with_carry_op(i, ~R(i.n), b, true);
}
void Executor::CMP(const Insn& i) {
    bool c = false;
    const AddResult r = add_with_carry(R(i.n), ~operand2(i, c), true);
    s_.n = r.value >> 31;
    s_.z = r.value == 0;
    s_.c = r.carry;
    s_.v = r.overflow;
}
void Executor::CMN(const Insn& i) {
    bool c = false;
    const AddResult r = add_with_carry(R(i.n), operand2(i, c), false);
    s_.n = r.value >> 31;
    s_.z = r.value == 0;
    s_.c = r.carry;
    s_.v = r.overflow;
}
void Executor::ADDW(const Insn& i) { set_R(i.d, R(i.n) + i.imm); }
void Executor::SUBW(const Insn& i) { set_R(i.d, R(i.n) - i.imm); }
void Executor::ADR(const Insn& i) { set_R(i.d, i.add ? align4(R(kPc)) + i.imm : align4(R(kPc)) - i.imm); }
void Executor::MOVW(const Insn& i) { set_R(i.d, i.imm); }
void Executor::MOVT(const Insn& i) { set_R(i.d, (s_.r[i.d] & 0xFFFFu) | i.imm << 16); }

void Executor::ShiftImm(const Insn& i) {
    const ShiftResult r = shift_c(R(i.m), i.shift, i.shift_n, s_.c);
    write_logical(i, r.value, r.carry);
}
void Executor::ShiftReg(const Insn& i) {
    const ShiftResult r = shift_c(R(i.n), i.shift, R(i.m) & 0xFFu, s_.c);
    write_logical(i, r.value, r.carry);
}

void Executor::MUL(const Insn& i) {
    const std::uint32_t r = R(i.n) * R(i.m);
    set_R(i.d, r);
    if (setflags(i)) {
        s_.n = r >> 31;
        s_.z = r == 0;
    }
}
void Executor::MLA(const Insn& i) { set_R(i.d, R(i.n) * R(i.m) + R(i.a)); }
void Executor::MLS(const Insn& i) { set_R(i.d, R(i.a) - R(i.n) * R(i.m)); }
void Executor::SMULL(const Insn& i) {
    add_cycles(timing::long_multiply_cycles(timing::magnitude(R(i.m), true), false) - timing::Cycles::kLongMulMin);
    const std::int64_t r = std::int64_t{static_cast<std::int32_t>(R(i.n))} * static_cast<std::int32_t>(R(i.m));
    set_R(i.a, static_cast<std::uint32_t>(static_cast<std::uint64_t>(r) >> 32));
    set_R(i.d, static_cast<std::uint32_t>(r));
}
void Executor::UMULL(const Insn& i) {
    add_cycles(timing::long_multiply_cycles(R(i.m), false) - timing::Cycles::kLongMulMin);
    const std::uint64_t r = std::uint64_t{R(i.n)} * R(i.m);
    set_R(i.a, static_cast<std::uint32_t>(r >> 32));
    set_R(i.d, static_cast<std::uint32_t>(r));
}
void Executor::SMLAL(const Insn& i) {
    add_cycles(timing::long_multiply_cycles(timing::magnitude(R(i.m), true), true) - timing::Cycles::kLongMlaMin);
    const std::uint64_t acc = std::uint64_t{R(i.a)} << 32 | R(i.d);
    const std::int64_t p = std::int64_t{static_cast<std::int32_t>(R(i.n))} * static_cast<std::int32_t>(R(i.m));
    const std::uint64_t r = acc + static_cast<std::uint64_t>(p);
    set_R(i.a, static_cast<std::uint32_t>(r >> 32));
    set_R(i.d, static_cast<std::uint32_t>(r));
}
void Executor::UMLAL(const Insn& i) {
    add_cycles(timing::long_multiply_cycles(R(i.m), true) - timing::Cycles::kLongMlaMin);
    const std::uint64_t r = (std::uint64_t{R(i.a)} << 32 | R(i.d)) + std::uint64_t{R(i.n)} * R(i.m);
    set_R(i.a, static_cast<std::uint32_t>(r >> 32));
    set_R(i.d, static_cast<std::uint32_t>(r));
}
void Executor::SDIV(const Insn& i) {
    const auto n = static_cast<std::int32_t>(R(i.n)), m = static_cast<std::int32_t>(R(i.m));
    add_cycles(timing::divide_cycles(timing::magnitude(R(i.n), true), timing::magnitude(R(i.m), true)) -
               timing::Cycles::kDivMin);
    if (m == 0) {
        if (div0_trp) return fault(FaultKind::Divbyzero);
        return set_R(i.d, 0);
    }
    if (n == std::numeric_limits<std::int32_t>::min() && m == -1) return set_R(i.d, static_cast<std::uint32_t>(n));
    set_R(i.d, static_cast<std::uint32_t>(n / m));
}
void Executor::UDIV(const Insn& i) {
    const std::uint32_t m = R(i.m);
    add_cycles(timing::divide_cycles(R(i.n), m) - timing::Cycles::kDivMin);
    if (m == 0) {
        if (div0_trp) return fault(FaultKind::Divbyzero);
        return set_R(i.d, 0);
    }
    set_R(i.d, R(i.n) / m);
}

void Executor::SSAT(const Insn& i) {
    const std::int64_t operand = static_cast<std::int32_t>(shift_c(R(i.n), i.shift, i.shift_n, s_.c).value);
    bool sat = false;
    set_R(i.d, signed_sat(operand, i.imm, sat));
    if (sat) s_.q = true;
}
void Executor::USAT(const Insn& i) {
    const std::int64_t operand = static_cast<std::int32_t>(shift_c(R(i.n), i.shift, i.shift_n, s_.c).value);
    bool sat = false;
    set_R(i.d, unsigned_sat(operand, i.imm, sat));
    if (sat) s_.q = true;
}
void Executor::SBFX(const Insn& i) {
    const std::uint32_t field = (R(i.n) >> i.shift_n) & (i.imm == 32 ? ~0u : (1u << i.imm) - 1u);
    set_R(i.d, i.imm == 32 ? field : sign_extend(field, i.imm));
}
void Executor::UBFX(const Insn& i) { set_R(i.d, (R(i.n) >> i.shift_n) & (i.imm == 32 ? ~0u : (1u << i.imm) - 1u)); }
void Executor::BFI(const Insn& i) {
    const unsigned width = i.imm - i.shift_n + 1;
    const std::uint32_t mask = (width == 32 ? ~0u : (1u << width) - 1u) << i.shift_n;
    set_R(i.d, (s_.r[i.d] & ~mask) | ((R(i.n) << i.shift_n) & mask));
}
void Executor::BFC(const Insn& i) {
    const unsigned width = i.imm - i.shift_n + 1;
    const std::uint32_t mask = (width == 32 ? ~0u : (1u << width) - 1u) << i.shift_n;
    set_R(i.d, s_.r[i.d] & ~mask);
}
void Executor::CLZ(const Insn& i) { set_R(i.d, static_cast<std::uint32_t>(std::countl_zero(R(i.m)))); }
void Executor::RBIT(const Insn& i) {
    std::uint32_t v = R(i.m), r = 0;
    for (unsigned b = 0; b < 32; ++b) r |= ((v >> b) & 1u) << (31 - b);
    set_R(i.d, r);
}
void Executor::REV(const Insn& i) { set_R(i.d, __builtin_bswap32(R(i.m))); }
void Executor::REV16(const Insn& i) {
    const std::uint32_t v = R(i.m);
    set_R(i.d, ((v & 0x00FF'00FFu) << 8) | ((v >> 8) & 0x00FF'00FFu));
}
void Executor::REVSH(const Insn& i) {
    const std::uint32_t v = R(i.m);
    set_R(i.d, sign_extend(((v & 0xFFu) << 8) | ((v >> 8) & 0xFFu), 16));
}
void Executor::SXTB(const Insn& i) { set_R(i.d, sign_extend(std::rotr(R(i.m), i.shift_n) & 0xFFu, 8)); }
void Executor::SXTH(const Insn& i) { set_R(i.d, sign_extend(std::rotr(R(i.m), i.shift_n) & 0xFFFFu, 16)); }
void Executor::UXTB(const Insn& i) { set_R(i.d, std::rotr(R(i.m), i.shift_n) & 0xFFu); }
void Executor::UXTH(const Insn& i) { set_R(i.d, std::rotr(R(i.m), i.shift_n) & 0xFFFFu); }

// --- loads and stores ----------------------------------------------------------------------------

void Executor::LDR(const Insn& i) {
    const std::uint32_t offset = i.reg_offset ? R(i.m) << i.shift_n : i.imm;
    const std::uint32_t offset_addr = i.add ? R(i.n) + offset : R(i.n) - offset;
    const std::uint32_t address = i.index ? offset_addr : R(i.n);
    if (!check_aligned(address, i.access, false)) return;
    std::uint32_t v = 0;
    if (!read(address, i.access, v, i.unprivileged)) return;
    if (i.sign) v = sign_extend(v, i.access * 8);
    if (i.wback) set_R(i.n, offset_addr);
    if (i.d == kPc) {
        if (address & 3u) return fault(FaultKind::Undefinstr);  // UNPREDICTABLE: the M3 faults
        return load_write_pc(v);
    }
    set_R(i.d, v);
}
void Executor::LDRLiteral(const Insn& i) {
    const std::uint32_t address = i.add ? align4(R(kPc)) + i.imm : align4(R(kPc)) - i.imm;
    if (!check_aligned(address, i.access, false)) return;
    std::uint32_t v = 0;
    if (!read(address, i.access, v)) return;
    if (i.sign) v = sign_extend(v, i.access * 8);
    if (i.d == kPc) return load_write_pc(v);
    set_R(i.d, v);
}
void Executor::STR(const Insn& i) {
    const std::uint32_t offset = i.reg_offset ? R(i.m) << i.shift_n : i.imm;
    const std::uint32_t offset_addr = i.add ? R(i.n) + offset : R(i.n) - offset;
    const std::uint32_t address = i.index ? offset_addr : R(i.n);
    if (!check_aligned(address, i.access, false)) return;
    if (!write(address, i.access, R(i.d), i.unprivileged)) return;
    if (i.wback) set_R(i.n, offset_addr);
}
void Executor::LDRD(const Insn& i) {
    const std::uint32_t base = i.n == kPc ? align4(R(kPc)) : R(i.n);
    const std::uint32_t offset_addr = i.add ? base + i.imm : base - i.imm;
    const std::uint32_t address = i.index ? offset_addr : base;
    if (!check_aligned(address, 4, true)) return;
    std::uint32_t lo = 0, hi = 0;
    if (!read(address, 4, lo) || !read(address + 4, 4, hi)) return;
    if (i.wback) set_R(i.n, offset_addr);
    set_R(i.d, lo);
    set_R(i.a, hi);
}
void Executor::STRD(const Insn& i) {
    const std::uint32_t offset_addr = i.add ? R(i.n) + i.imm : R(i.n) - i.imm;
    const std::uint32_t address = i.index ? offset_addr : R(i.n);
    if (!check_aligned(address, 4, true)) return;
    if (!write(address, 4, R(i.d)) || !write(address + 4, 4, R(i.a))) return;
    if (i.wback) set_R(i.n, offset_addr);
}
void Executor::LDM(const Insn& i) {
    std::uint32_t values[16] = {};
    const std::uint32_t address = R(i.n);
    if (!load_multiple(address, i.imm, values)) return;
    const auto count = static_cast<std::uint32_t>(std::popcount(i.imm));
    if (i.wback) set_R(i.n, address + 4 * count);
    for (unsigned r = 0; r < 15; ++r)
        if (i.imm >> r & 1u) set_R(r, values[r]);
    if (i.imm >> kPc & 1u) load_write_pc(values[kPc]);
}
void Executor::LDMDB(const Insn& i) {
    std::uint32_t values[16] = {};
    const auto count = static_cast<std::uint32_t>(std::popcount(i.imm));
    const std::uint32_t address = R(i.n) - 4 * count;
    if (!load_multiple(address, i.imm, values)) return;
    if (i.wback) set_R(i.n, address);
    for (unsigned r = 0; r < 15; ++r)
        if (i.imm >> r & 1u) set_R(r, values[r]);
    if (i.imm >> kPc & 1u) load_write_pc(values[kPc]);
}
void Executor::POP(const Insn& i) {
    std::uint32_t values[16] = {};
    const std::uint32_t address = R(kSp);
    if (!load_multiple(address, i.imm, values)) return;
    set_R(kSp, address + 4 * static_cast<std::uint32_t>(std::popcount(i.imm)));
    for (unsigned r = 0; r < 15; ++r)
        if (i.imm >> r & 1u) set_R(r, values[r]);
    if (i.imm >> kPc & 1u) load_write_pc(values[kPc]);
}
void Executor::STM(const Insn& i) {
    std::uint32_t address = R(i.n);
    if (!check_aligned(address, 4, true)) return;
    const std::uint32_t end = address + 4 * static_cast<std::uint32_t>(std::popcount(i.imm));
    for (unsigned r = 0; r < 15; ++r)
        if (i.imm >> r & 1u) {
            if (!write(address, 4, R(r))) return;
            address += 4;
        }
    if (i.wback) set_R(i.n, end);
}
void Executor::STMDB(const Insn& i) {
    const std::uint32_t start = R(i.n) - 4 * static_cast<std::uint32_t>(std::popcount(i.imm));
    if (!check_aligned(start, 4, true)) return;
    std::uint32_t address = start;
    for (unsigned r = 0; r < 15; ++r)
        if (i.imm >> r & 1u) {
            if (!write(address, 4, R(r))) return;
            address += 4;
        }
    if (i.wback) set_R(i.n, start);
}
void Executor::PUSH(const Insn& i) {
    const std::uint32_t start = R(kSp) - 4 * static_cast<std::uint32_t>(std::popcount(i.imm));
    if (!check_aligned(start, 4, true)) return;
    std::uint32_t address = start;
    for (unsigned r = 0; r < 15; ++r)
        if (i.imm >> r & 1u) {
            if (!write(address, 4, R(r))) return;
            address += 4;
        }
    set_R(kSp, start);
}

// The local monitor of this core does not compare addresses: a STREX succeeds whenever the monitor
// is open, whatever address the LDREX had.
void Executor::LDREX(const Insn& i) {
    const std::uint32_t address = R(i.n) + i.imm;
    if (!check_aligned(address, i.access, true)) return;
    std::uint32_t v = 0;
    if (!read(address, i.access, v)) return;
    s_.exclusive_open = true;
    s_.exclusive_address = address;
    set_R(i.d, v);
}
void Executor::STREX(const Insn& i) {
    const std::uint32_t address = R(i.n) + i.imm;
    if (!check_aligned(address, i.access, true)) return;
    if (s_.exclusive_open) {
        if (!write(address, i.access, R(i.d))) return;
        set_R(i.m, 0);
    } else {
        set_R(i.m, 1);
    }
    s_.exclusive_open = false;
}
void Executor::CLREX(const Insn&) { s_.exclusive_open = false; }

// --- branches ------------------------------------------------------------------------------------

void Executor::B(const Insn& i) { branch_write_pc(R(kPc) + i.imm); }
void Executor::BCond(const Insn& i) { branch_write_pc(R(kPc) + i.imm); }
void Executor::BL(const Insn& i) {
    s_.r[kLr] = next_pc_ | 1u;
    branch_write_pc(R(kPc) + i.imm);
}
void Executor::BX(const Insn& i) { bx_write_pc(R(i.m)); }
void Executor::BLX(const Insn& i) {
    const std::uint32_t target = R(i.m);
    s_.r[kLr] = next_pc_ | 1u;
    blx_write_pc(target);
}
void Executor::CBZ(const Insn& i) {
    if ((R(i.n) == 0) != i.sign) branch_write_pc(R(kPc) + i.imm);
}
void Executor::TBB(const Insn& i) {
    std::uint32_t v = 0;
    if (!read(R(i.n) + R(i.m), 1, v)) return;
    branch_write_pc(R(kPc) + 2 * v);
}
void Executor::TBH(const Insn& i) {
    std::uint32_t v = 0;
    const std::uint32_t address = R(i.n) + (R(i.m) << 1);
    if (!check_aligned(address, 2, false) || !read(address, 2, v)) return;
    branch_write_pc(R(kPc) + 2 * v);
}
void Executor::IT(const Insn& i) {
    s_.it = static_cast<std::uint8_t>(i.imm);
    pass_untaken();
}

// The instructions after this one whose IT condition fails go with it: PC never rests on one.
void Executor::pass_untaken() {
    const std::uint32_t at = pc_, pc = s_.r[kPc];
    s_.r[kPc] = next_pc_;
    skip_untaken();
    next_pc_ = s_.r[kPc];
    s_.r[kPc] = pc;
    pc_ = at;
}

// --- system --------------------------------------------------------------------------------------

void Executor::MRS(const Insn& i) {
    const unsigned sysm = i.imm;
    std::uint32_t v = 0;
    switch (sysm >> 3) {
        case 0:
            if (sysm & 1u) v |= s_.ipsr;
            if (!(sysm & 4u)) v |= s_.apsr() & 0xF800'0000u;
            break;
        case 1:
            if (s_.privileged()) v = (sysm & 7u) == 0 ? s_.msp() : (sysm & 7u) == 1 ? s_.psp() : 0;
            break;
        case 2:
            switch (sysm & 7u) {
                case 0:
                    v = s_.privileged() && s_.primask;
                    break;
                case 1:
                case 2:
                    v = s_.privileged() ? s_.basepri : 0;
                    break;
                case 3:
                    v = s_.privileged() && s_.faultmask;
                    break;
                case 4:
                    v = s_.control;
                    break;
                default:
                    break;
            }
            break;
        default:
            break;
    }
    set_R(i.d, v);
}

void Executor::MSR(const Insn& i) {
    const std::uint32_t v = R(i.n);
    const unsigned sysm = i.imm;
    switch (sysm >> 3) {
        case 0:
            if ((i.shift_n & 2u) && !(sysm & 4u)) s_.set_apsr((s_.apsr() & ~0xF800'0000u) | (v & 0xF800'0000u));
            return;
        case 1:
            if (!s_.privileged()) return;
            if ((sysm & 7u) == 0) s_.set_msp(v);
            if ((sysm & 7u) == 1) s_.set_psp(v);
            return;
        case 2:
            if (!s_.privileged()) return;
            switch (sysm & 7u) {
                case 0:
                    s_.primask = v & 1u;
                    return;
                case 1:
                    s_.basepri = static_cast<std::uint8_t>(v & basepri_bits);
                    return;
                case 2: {
                    const auto b = static_cast<std::uint8_t>(v & basepri_bits);
                    if (b != 0 && (b < s_.basepri || s_.basepri == 0)) s_.basepri = b;
                    return;
                }
                case 3:
                    if (!(v & 1u) || (s_.ipsr != kPrioNmi && s_.ipsr != kPrioHardFault)) s_.faultmask = v & 1u;
                    return;
                case 4:
                    s_.set_control(v);
                    return;
                default:
                    return;
            }
        default:
            return;
    }
}

void Executor::CPS(const Insn& i) {
    if (!s_.privileged()) return;
    const bool disable = i.sign;
    if (i.imm & 2u) s_.primask = disable;
    if (i.imm & 1u) {
        if (!disable)
            s_.faultmask = false;
        else if (s_.ipsr != kPrioNmi && s_.ipsr != kPrioHardFault)
            s_.faultmask = true;
    }
}

void Executor::NOP(const Insn&) {}
void Executor::YIELD(const Insn&) {}
void Executor::Barrier(const Insn&) {}
void Executor::WFE(const Insn&) { step_.exit = Exit::Wfe; }
void Executor::WFI(const Insn&) { step_.exit = Exit::Wfi; }
void Executor::SEV(const Insn&) { step_.exit = Exit::Sev; }

}  // namespace lumidrift::sim::thumb
