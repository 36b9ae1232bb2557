// The run loop's block-at-a-time mode: settled code runs without a code hook on every
// instruction, with time accounted exactly as an instruction at a time would.
#include <algorithm>
#include <cstdio>
#include <string>

#include "lumidrift/sim/hex.hpp"
#include "run_loop.hpp"

namespace lumidrift::sim {

namespace {

// Board time without a new instruction before settled code runs a block at a time, and the most
// it grows to when runs that need an instruction at a time keep coming.
constexpr Picoseconds kSettle = 10 * kPsPerMs;
constexpr Picoseconds kMaxSettle = 1 * kPsPerS;
// Most code hooks the block mode installs: the engine walks them all for each hooked instruction.
constexpr std::size_t kMaxRanges = 16;

}  // namespace

// --- choosing the mode, between slices -------------------------------------------------------------

bool RunLoop::blocks_allowed() const {
    constexpr std::uint32_t kEveryInstruction = kTrace | kBreakpoints | kAddress | kPredicate | kBudget | kTraps;
    return fast_blocks && idle_.enabled && !barred_ && !(run_.slow & kEveryInstruction) && !bus_.watches_stores() &&
           !run_.recording;
}

// Each switch drops the flash's translations, which the engine then makes again: runs that need an
// instruction at a time (a wait on a condition, a breakpoint) and come often would make it switch
// all the time, so the time the code must stay settled doubles with each switch they force, and
// comes back to its start after a long stretch a block at a time.
void RunLoop::choose_mode() {
    const bool allowed = blocks_allowed();
    const Picoseconds now = run_.clock.now;
    if (mode_ == Mode::Blocks) {
        if (!allowed || relearn_) {
            if (!allowed) settle_ = std::min(2 * settle_, kMaxSettle);
            leave_blocks();
        } else if (map_.changed()) {
            install_block_hooks();
        } else if (now - entered_ >= kMaxSettle) {
            settle_ = kSettle;
        }
    } else if (allowed && now - last_new_ >= settle_) {
        enter_blocks();
        entered_ = now;
    }
    relearn_ = false;
}

void RunLoop::enter_blocks() {
    engine_.remove_hook(code_hook_);
    code_hook_ = 0;
    alias_hook_ = engine_.add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(&RunLoop::code_cb), this, kFlashAlias,
                                   kFlashAlias + kFlashSize - 1, "add the alias code hook");
    block_hook_ =
        engine_.add_hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(&RunLoop::block_cb), this, 1, 0, "add block hook");
    install_block_hooks();
    bus_.hook_sram_code(true);
    engine_.flush(kFlashBase, kFlashBase + kFlashSize);
    mode_ = Mode::Blocks;
}

void RunLoop::leave_blocks() {
    remove_block_hooks();
    map_.cover({});
    engine_.remove_hook(block_hook_);
    block_hook_ = 0;
    engine_.remove_hook(alias_hook_);
    alias_hook_ = 0;
    bus_.hook_sram_code(false);
    code_hook_ =
        engine_.add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(&RunLoop::code_cb), this, 1, 0, "add code hook");
    engine_.flush(kFlashBase, kFlashBase + kFlashSize);
    mode_ = Mode::Instructions;
    blk_active_ = false;
    last_new_ = run_.clock.now;  // learn again before the next switch
}

void RunLoop::remove_block_hooks() {
    for (uc_hook h : range_hooks_) engine_.remove_hook(h);
    range_hooks_.clear();
}

// Code hooks on the hooked instructions; translations of what changed are dropped, so that the
// engine translates them again with (or without) the hook.
void RunLoop::install_block_hooks() {
    remove_block_hooks();
    const auto old = ranges_;
    ranges_ = map_.hook_ranges(kMaxRanges);
    for (const auto& [first, last] : ranges_)
        range_hooks_.push_back(engine_.add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(&RunLoop::code_cb), this, first,
                                                last, "add an instruction hook"));
    map_.cover(ranges_);
    map_.taken();
    for (const auto& ranges : {old, ranges_})
        for (const auto& [first, last] : ranges)
            if (std::find(old.begin(), old.end(), std::pair{first, last}) == old.end() ||
                std::find(ranges_.begin(), ranges_.end(), std::pair{first, last}) == ranges_.end())
                engine_.flush(first, std::uint64_t{last} + 1);
}

// --- blocks ----------------------------------------------------------------------------------------

// From the block hook: the block does not run. The engine leaves its PC as it was when the block
// was reached by a chained jump, so the run loop sets it.
void RunLoop::stop_before(std::uint32_t addr) {
    // What is due before the instruction happens before the slice ends: whoever looks at the
    // outputs between slices sees them as they are at this time.
    run_due_events();
    if (run_.why == StopWhy::None) run_.why = StopWhy::Reconfigure;
    decline(addr);
    declined_at_block_ = true;
}

void RunLoop::account_run(std::uint64_t n, std::uint32_t last) {
    if (n == 0) return;
    CoreClock& clock = run_.clock;
    clock.now = add_sat(clock.now, n > kForever / clock.period ? kForever : n * clock.period);
    clock.cycles += n;
    clock.insns += n;
    run_.cur_pc = run_.prev_pc = last;
}

// Hooked instructions account for themselves when they run (one in an IT block whose condition
// fails does not): only the others are counted here.
void RunLoop::catch_up(std::uint32_t addr) {
    if (addr == blk_pc_) return;
    std::uint64_t n = 0;
    std::uint32_t a = blk_pc_, last = blk_pc_;
    for (; a < addr && a < blk_end_; a = map_.next(a))
        if (!map_.covered(a)) {
            ++n;
            last = a;
        }
    account_run(n, last);
    blk_pc_ = a;
}

void RunLoop::finish_block() {
    if (!blk_active_) return;
    blk_active_ = false;
    if (blk_pc_ == blk_start_) {
        account_run(blk_uncovered_, blk_last_uncovered_);
    } else {
        catch_up(blk_end_);
    }
    // A peripheral access found by the probe that stopped the run or raised an exception: the
    // rest of its block ran before the core could act on it.
    if (located_ && *located_ != blk_last_ &&
        (run_.fault || (run_.why != StopWhy::None && run_.why != StopWhy::Reconfigure) ||
         (state_.any_pending() && deliverable())))
        report_inexact(*located_,
                       "the instructions after it in its block ran before the core acted on what the "
                       "access did (an exception, a fault or a stop)");
    located_.reset();
}

void RunLoop::end_block_at(std::uint32_t addr) {
    catch_up(addr);
    if (blk_pc_ == addr && addr < blk_end_) {
        account(addr);
        blk_pc_ = map_.next(addr);
    }
    blk_active_ = false;
    located_.reset();
}

void RunLoop::settle_block(uc_err err, std::uint32_t pc) {
    if (!blk_active_) return;
    switch (err) {
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_READ_PROT:
        case UC_ERR_WRITE_UNMAPPED:
        case UC_ERR_WRITE_PROT:
            // The faulting access was seen as it happened: its instruction is accounted already.
            blk_active_ = false;
            located_.reset();
            return;
        case UC_ERR_OK:
            // A stop asked for during a peripheral access ends the engine's run right after it.
            if (run_.stopping && !declined_valid_ && side_pc_) {
                blk_active_ = false;
                located_.reset();
                return;  // the run loop sets PC after the access
            }
            finish_block();
            return;
        case UC_ERR_FETCH_UNMAPPED:
        case UC_ERR_FETCH_PROT:
            finish_block();
            return;
        default:
            if (pc >= blk_pc_ && pc < blk_end_)
                end_block_at(pc);
            else
                finish_block();
            return;
    }
}

bool RunLoop::crosses(std::uint32_t addr) const {
    if (blk_uncovered_ == 0 || addr >= blk_last_uncovered_) return false;  // the rest minds the time itself
    const CoreClock& clock = run_.clock;
    // At most one instruction per halfword: far enough from the check time, nothing to count.
    if (add_sat(clock.now, ((blk_end_ - addr) / 2) * clock.period) < run_.check_time) return false;
    std::uint64_t k = 0;
    bool uncovered = false;
    for (std::uint32_t a = addr; a < blk_end_; a = map_.next(a)) {
        ++k;
        if (a != addr && !map_.covered(a)) uncovered = true;
    }
    if (!uncovered || k == 0) return false;
    return add_sat(clock.now, (k - 1) * clock.period) >= run_.check_time;
}

void RunLoop::step_through(std::uint32_t addr) {
    const bool at_block = addr == blk_start_ && !map_.covered(addr);
    if (map_.runs_from_alias(blk_start_, blk_end_ - blk_start_))
        alias_start_ = addr;
    else
        map_.hook_range(blk_start_, blk_end_ - blk_start_);
    stop_before(addr);
    declined_at_block_ = at_block;  // from a code hook the engine's PC is right
}

bool RunLoop::leaves_alias(std::uint32_t addr) const {
    if (addr == alias_last_) return true;  // the branch that ends the block runs from flash
    return leave_next_ && !map_.in_it(addr);
}

// Before the first instruction of a translated block: as the code hook would before an
// instruction, and the decision whether the block may run without it.
void RunLoop::on_block(std::uint32_t addr, std::uint32_t size) {
    if (mode_ != Mode::Blocks) return;
    if (alias_run_) {
        // The block stepped through, or the next one when it ended without a branch: back to
        // flash at once if that one cannot run from the alias.
        const std::uint32_t flash_addr = addr - kFlashAlias + kFlashBase;
        if (addr - kFlashAlias < kFlashSize) alias_last_ = map_.block(flash_addr, size).last;
        if (alias_last_ != 0 && !map_.runs_from_alias(flash_addr, size)) leave_next_ = true;
        return;
    }
    finish_block();
    hooked_pc_.reset();
    located_.reset();
    side_pc_.reset();
    side_unhooked_ = false;
    announced_ = false;
    if (run_.stopping) {
        if (declined_valid_) account(declined_pc_);
        decline(addr);
        declined_at_block_ = true;
        return;
    }
    if (map_.changed()) {  // what was learnt is hooked from the next slice on
        stop_before(addr);
        return;
    }
    if (!BlockMap::in_flash(addr)) {  // code from SRAM or the flash alias
        barred_ = true;
        stop_before(addr);
        return;
    }
    const BlockMap::Block& b = map_.block(addr, size);
    if (!b.seen) {  // new code: learn it an instruction at a time
        relearn_ = true;
        stop_before(addr);
        return;
    }
    if (b.needs_cover) {  // its hooks go in from the next slice on
        map_.want(addr, size);
        stop_before(addr);
        return;
    }
    blk_active_ = true;
    blk_start_ = blk_pc_ = addr;
    blk_end_ = addr + size;
    blk_count_ = b.count;
    blk_last_ = b.last;
    blk_uncovered_ = b.uncovered;
    blk_last_uncovered_ = b.last_uncovered;
    ++run_.fast_blocks;
    if (map_.covered(addr)) return;  // its code hook does the rest
    if (idle_.enabled && addr <= run_.prev_pc)
        if (const auto len = idle_.arrive(addr)) skip_idle(*len);
    sched_.set_now(run_.clock.now);
    if ((run_.slow || run_.clock.now >= run_.check_time) && slow_path(addr)) {
        decline(addr);
        declined_at_block_ = true;
        return;
    }
    if (add_sat(run_.clock.now, (blk_count_ - 1) * run_.clock.period) >= run_.check_time && crosses(addr)) {
        step_through(addr);
        return;
    }
    if (run_.slow & kIdleRecord)
        for (std::uint32_t a = map_.next(addr); a < blk_end_; a = map_.next(a))
            if (!map_.covered(a)) idle_.record(a);
}

// --- peripheral accesses ---------------------------------------------------------------------------

void RunLoop::on_side_access(std::uint32_t addr, bool write) {
    if (!in_engine_) return;  // the debugger's accesses
    if (mode_ == Mode::Instructions || alias_run_) {
        map_.mark_side(run_.cur_pc, alias_run_);
        return;
    }
    if (!blk_active_) return;
    if (announced_) {
        side_pc_ = hooked_pc_;
        side_unhooked_ = false;
        return;
    }
    locate_access(addr, write);
    side_unhooked_ = side_pc_ && !map_.covered(map_.next(*side_pc_));
}

// A write found by the probe (its next instruction has no hook) pended an exception the core takes
// now: the engine's run ends here, and the next one starts after the write, as an instruction at a
// time would have it.
void RunLoop::on_side_write_done() {
    if (!in_engine_ || mode_ != Mode::Blocks || !side_unhooked_ || !side_pc_) return;
    side_unhooked_ = false;
    // A fault or a stop ends the run by itself, with PC at the instruction (as the code hook has it).
    if (run_.fault || run_.stopping || !(run_.slow & kIrqCheck) || !state_.any_pending() || !deliverable()) return;
    resume_pc_ = map_.next(*side_pc_);
    located_.reset();  // acted on in time
    run_.request_stop(StopWhy::Deliver);
}

// An access from an instruction that was not known to make one: find it, account the block up to
// it, and hook it from the next slice on.
void RunLoop::locate_access(std::uint32_t addr, bool write) {
    announced_ = true;  // the further accesses of the same instruction (LDM, STM)
    // The candidates: the last hooked instruction that ran, and the ones without a hook after it
    // (a hooked one after it has not run, or its hook would have come; one in an IT block whose
    // condition failed accessed nothing).
    std::vector<std::uint32_t> pcs;
    if (hooked_pc_) pcs.push_back(*hooked_pc_);
    for (std::uint32_t a : map_.instructions(blk_pc_, blk_end_))
        if (!map_.covered(a)) pcs.push_back(a);
    if (pcs.empty()) return;
    AccessProbe::Registers regs{};
    engine_.read_batch(AccessProbe::kRegIds, regs);
    const std::vector<std::size_t> found =
        pcs.size() == 1 ? std::vector<std::size_t>{0} : probe_.find(pcs, regs, addr, write);
    const std::uint32_t at = found.empty() ? pcs.front() : pcs[found.front()];
    if (at != hooked_pc_) {
        catch_up(at);
        sched_.set_now(run_.clock.now);
        account(at);
        blk_pc_ = map_.next(at);
        hooked_pc_ = at;
    }
    map_.mark_side(at, true);
    located_ = side_pc_ = at;
    if (found.size() != 1)
        report_inexact(at, found.empty() ? "no instruction of its block makes that access from the registers it saw"
                                         : "more than one instruction of its block could have made it");
    // Hooked from the next slice on: the next block stops the slice (a stop requested from here
    // would end the engine's run in the middle of the instruction).
}

void RunLoop::report_inexact(std::uint32_t at, const std::string& what) {
    if (!diag_) return;
    Diagnostic d{Diagnostic::Kind::NotModelled, run_.clock.now, "CPU",
                 "timing of a peripheral access at " + hex32(at) + " may be off by a few cycles: " + what +
                     ". The code ran a translated block at a time there; run with --no-fast-paths for exact "
                     "timing"};
    d.pc = at;
    diag_->report(std::move(d));
}

}  // namespace lumidrift::sim
