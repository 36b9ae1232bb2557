#include "lockstep.hpp"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace lumidrift::sim::thumb::test {

namespace {

// Interrupt numbers Unicorn's Cortex-M3 core reports to its UC_HOOK_INTR hook.
constexpr std::uint32_t kIntrUndefined = 1, kIntrSvc = 2, kIntrPrefetchAbort = 3, kIntrDataAbort = 4, kIntrBkpt = 7,
                        kIntrNoCoprocessor = 17, kIntrInvalidState = 18;
constexpr std::uint64_t kNoUntil = 0xFFFF'FFFE;

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(e));
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

constexpr int kCoreRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                               UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                               UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                               UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
}  // namespace

// Encodings where Unicorn 2.0.1 is wrong for the M3, by the rule our executor follows.
const char* unicorn_wrong_for(const Insn& i, std::uint16_t hw1, std::uint16_t hw2) {
    const bool undefined = i.op == Op::Undefined;
    // Stores with bit 8 of the first halfword set (F9x0-F9Ex) are UNDEFINED (ARMv7-M A5.3.10,
    // store single data item); Unicorn runs them as the store without it.
    if (undefined && is_wide(hw1) && !(hw1 & 0x10u) && (hw1 & 0xFF00u) == 0xF900u) return "F9x0 stores";
    // Coprocessor instructions take a NOCP UsageFault on a core without coprocessors (ARMv7-M
    // B1.5.14, the M3 has none); Unicorn takes an UNDEFINSTR one.
    if (i.op == Op::NoCoprocessor) return "coprocessor instructions";
    // Stores with Rn = PC are UNDEFINED (the STR* encodings T3/T4); Unicorn stores PC-relative.
    if (undefined && (hw1 & 0xFE1Fu) == 0xF80Fu) return "stores with Rn = PC";
    // LDREXD and STREXD are not in ARMv7-M (A5.3.8 lists the byte, halfword and word forms).
    if (undefined && (hw1 & 0xFFE0u) == 0xE8C0u) return "LDREXD, STREXD";
    // BLX (immediate) is UNDEFINED without the ARM state (ARMv7-M A5.3.4); Unicorn runs it as BL.
    if (undefined && (hw1 & 0xF800u) == 0xF000u && (hw2 & 0xD000u) == 0xC000u) return "BLX (immediate)";
    // The DSP extension's multiplies and register operations are UNDEFINED on the M3 (ARMv7-M
    // A5.3.12-A5.3.17: ARMv7E-M only); Unicorn's M3 runs some of them.
    if (undefined && (hw1 & 0xFE00u) == 0xFA00u) return "DSP register operations";
    // So are SSAT16 and USAT16 (the saturate encodings with a zero ASR shift).
    if (undefined && (hw1 & 0xFB70u) == 0xF320u && !(hw2 & 0x8000u)) return "SSAT16, USAT16";
    // SETEND is not in ARMv7-M (B650, B658: UNDEFINED); Unicorn runs it.
    if (undefined && !is_wide(hw1) && (hw1 & 0xFFF7u) == 0xB650u) return "SETEND";
    // Unallocated hints execute as NOPs (ARMv7-M A5.3.4); Unicorn takes them as UNDEFINED.
    if (i.op == Op::NOP && is_wide(hw1) && (hw2 & 0xFFu) > 4) return "unallocated hints";
    return nullptr;
}

bool comparable(const CpuState& s, const Insn& i, std::uint16_t hw1, std::uint16_t hw2) {
    if (i.op == Op::Unpredictable) return false;
    if (s.in_it_block() && ((i.cond & kItNotInBlock) || ((i.cond & kItLastOnly) && !s.last_in_it_block())))
        return false;
    if (unicorn_wrong_for(i, hw1, hw2)) return false;
    // MSR to MSP, PSP and CONTROL is left to the core images: in a random stream it would move
    // the stack and the privilege under the instructions that follow.
    if (i.op == Op::MSR) return (i.imm >= 16 && i.imm <= 19) || i.imm <= 3;
    return true;
}

std::uint8_t* FlatMemory::at(std::uint32_t addr, unsigned size, bool for_write) {
    if (addr - kRamBase <= kRamSize - size) return &ram[addr - kRamBase];
    if (!for_write && addr - kCodeBase <= kCodeSize - size) return &code[addr - kCodeBase];
    if (devices && addr - kDevBase <= kDevSize - size) return &dev[addr - kDevBase];
    if (devices && addr - kScsBase <= kScsSize - size) return &scs[addr - kScsBase];
    return nullptr;
}
bool FlatMemory::read(std::uint32_t addr, unsigned size, std::uint32_t& value, bool) {
    const std::uint8_t* p = at(addr, size, false);
    if (!p) return false;
    value = 0;
    std::memcpy(&value, p, size);
    return true;
}
bool FlatMemory::write(std::uint32_t addr, unsigned size, std::uint32_t value, bool) {
    std::uint8_t* p = at(addr, size, true);
    if (!p) return false;
    std::memcpy(p, &value, size);
    return true;
}
bool FlatMemory::fetch(std::uint32_t addr, std::uint16_t& hw) {
    const std::uint8_t* p = addr - kCodeBase <= kCodeSize - 2 ? &code[addr - kCodeBase]
                            : addr - kRamBase <= kRamSize - 2 ? &ram[addr - kRamBase]
                                                              : nullptr;
    if (!p) return false;
    std::memcpy(&hw, p, 2);
    return true;
}

std::string Outcome::describe() const {
    static constexpr const char* kNames[] = {
        "completed",   "undefined", "no coprocessor", "invalid state", "unaligned", "data abort",
        "fetch abort", "SVC",       "BKPT",           "WFI",           "WFE"};
    return kNames[kind];
}

std::string Snapshot::describe() const {
    std::ostringstream s;
    for (unsigned i = 0; i < 16; ++i) s << "r" << i << "=" << hex(r[i]) << (i % 4 == 3 ? "\n" : " ");
    s << "apsr=" << hex(apsr) << " it=" << it << " primask=" << primask << " faultmask=" << faultmask
      << " basepri=" << basepri << " control=" << control << " msp=" << hex(msp) << " psp=" << hex(psp);
    return s.str();
}

Lockstep::Lockstep() {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open Unicorn");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select the Cortex-M3");
    check(uc_mem_map_ptr(uc_, kCodeBase, kCodeSize, UC_PROT_READ | UC_PROT_EXEC, engine_code_.data()), "map code");
    check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, engine_ram_.data()), "map RAM");
    auto intr = +[](uc_engine* uc, std::uint32_t intno, void* user) {
        static_cast<Lockstep*>(user)->intno_ = intno;
        uc_emu_stop(uc);
    };
    check(uc_hook_add(uc_, &intr_hook_, UC_HOOK_INTR, reinterpret_cast<void*>(intr), this, 1, 0), "hook");
    exec.set_code_region(kCodeBase, kCodeSize);
    // SRAM as the machine maps it: read and written by the core directly.
    exec.map_direct(kRamBase, kRamSize, ours_mem.ram.data(), true);
}

void Lockstep::map_devices() {
    ours_mem.devices = true;
    check(uc_mem_map_ptr(uc_, kDevBase, kDevSize, UC_PROT_READ | UC_PROT_WRITE, engine_dev_.data()), "map devices");
    check(uc_mem_map_ptr(uc_, kScsBase, kScsSize, UC_PROT_READ | UC_PROT_WRITE, engine_scs_.data()), "map the SCS");
}

std::string Lockstep::devices_differ() const {
    for (std::size_t k = 0; k < kDevSize; ++k)
        if (ours_mem.dev[k] != engine_dev_[k])
            return "first at " + hex(kDevBase + static_cast<std::uint32_t>(k)) + ": ours " +
                   std::to_string(ours_mem.dev[k]) + ", Unicorn " + std::to_string(engine_dev_[k]);
    for (std::size_t k = 0; k < kScsSize; ++k)
        if (ours_mem.scs[k] != engine_scs_[k])
            return "first at " + hex(kScsBase + static_cast<std::uint32_t>(k)) + ": ours " +
                   std::to_string(ours_mem.scs[k]) + ", Unicorn " + std::to_string(engine_scs_[k]);
    return {};
}

Lockstep::~Lockstep() { uc_close(uc_); }

void Lockstep::put_code(std::uint32_t addr, const std::uint8_t* bytes, std::size_t len) {
    std::memcpy(&ours_mem.code[addr - kCodeBase], bytes, len);
    std::memcpy(&engine_code_[addr - kCodeBase], bytes, len);
    exec.invalidate(addr, static_cast<std::uint32_t>(addr + len));
    // The engine's translations of these bytes go; the range stays inside the mapping (a start
    // outside it removes nothing).
    const std::uint32_t from = addr >= kCodeBase + 4 ? addr - 4 : kCodeBase;
    const std::uint32_t to = std::min<std::uint32_t>(static_cast<std::uint32_t>(addr + len + 4), kCodeBase + kCodeSize);
    uc_ctl_remove_cache(uc_, from, to);
}

void Lockstep::put_ram(const std::vector<std::uint8_t>& bytes) {
    // In place: the executor reads and writes the RAM array directly.
    std::copy(bytes.begin(), bytes.end(), ours_mem.ram.begin());
    std::copy(bytes.begin(), bytes.end(), engine_ram_.begin());
}

void Lockstep::sync_to_engine() {
    std::uint32_t v = 0;
    // Masks and CONTROL first: CONTROL.SPSEL decides which stack pointer SP names.
    v = ours.msp();
    uc_reg_write(uc_, UC_ARM_REG_MSP, &v);
    v = ours.psp();
    uc_reg_write(uc_, UC_ARM_REG_PSP, &v);
    v = ours.control;
    uc_reg_write(uc_, UC_ARM_REG_CONTROL, &v);
    for (unsigned i = 0; i < 15; ++i) uc_reg_write(uc_, kCoreRegs[i], &ours.r[i]);
    v = ours.r[kPc] | 1u;
    uc_reg_write(uc_, UC_ARM_REG_PC, &v);
    v = ours.xpsr();
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &v);
    uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &v);
    std::uint32_t back = 0;
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &back);
    if ((back ^ v) & 0x0600'FC00u) std::fprintf(stderr, "IT state not taken: wrote %08x read %08x\n", v, back);
    v = ours.primask;
    uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &v);
    v = ours.faultmask;
    uc_reg_write(uc_, UC_ARM_REG_FAULTMASK, &v);
    v = ours.basepri;
    uc_reg_write(uc_, UC_ARM_REG_BASEPRI, &v);
}

Snapshot Lockstep::ours_snapshot() const {
    Snapshot s;
    s.r = ours.r;
    s.apsr = ours.apsr();
    s.it = ours.it;
    s.primask = ours.primask;
    s.faultmask = ours.faultmask;
    s.basepri = ours.basepri;
    s.control = ours.control;
    s.msp = ours.msp();
    s.psp = ours.psp();
    return s;
}

Snapshot Lockstep::engine_snapshot() const {
    Snapshot s;
    for (unsigned i = 0; i < 16; ++i) uc_reg_read(uc_, kCoreRegs[i], &s.r[i]);
    s.r[kPc] &= ~1u;
    std::uint32_t xpsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    s.apsr = xpsr & 0xF800'0000u;
    s.it = ((xpsr >> 25) & 3u) | (((xpsr >> 10) & 0x3Fu) << 2);
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &s.primask);
    uc_reg_read(uc_, UC_ARM_REG_FAULTMASK, &s.faultmask);
    uc_reg_read(uc_, UC_ARM_REG_BASEPRI, &s.basepri);
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &s.control);
    uc_reg_read(uc_, UC_ARM_REG_MSP, &s.msp);
    uc_reg_read(uc_, UC_ARM_REG_PSP, &s.psp);
    s.primask &= 1u;
    s.faultmask &= 1u;
    return s;
}

// The engine's PC is on an instruction of an IT block whose condition fails.
bool Lockstep::engine_on_untaken() const {
    std::uint32_t xpsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    const unsigned it = ((xpsr >> 25) & 3u) | (((xpsr >> 10) & 0x3Fu) << 2);
    if ((it & 0xFu) == 0) return false;
    const unsigned cond = it >> 4;
    const bool n = xpsr >> 31 & 1u, z = xpsr >> 30 & 1u, c = xpsr >> 29 & 1u, v = xpsr >> 28 & 1u;
    static constexpr auto kBase = [](unsigned base, bool n, bool z, bool c, bool v) {
        switch (base) {
            case 0:
                return z;
            case 1:
                return c;
            case 2:
                return n;
            case 3:
                return v;
            case 4:
                return c && !z;
            case 5:
                return n == v;
            case 6:
                return n == v && !z;
            default:
                return true;
        }
    };
    bool holds = kBase(cond >> 1, n, z, c, v);
    if ((cond & 1u) && cond != 0xFu) holds = !holds;
    return !holds;
}

Outcome Lockstep::run_engine() {
    intno_.reset();
    std::uint32_t pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    const uc_err e = uc_emu_start(uc_, pc | 1u, kNoUntil, 0, 1);
    Outcome o;
    if (intno_) {
        switch (*intno_) {
            case kIntrUndefined:
                o.kind = Outcome::Undefined;
                break;
            case kIntrSvc:
                o.kind = Outcome::Svc;
                break;
            case kIntrBkpt:
                o.kind = Outcome::Bkpt;
                break;
            case kIntrNoCoprocessor:
                o.kind = Outcome::NoCoprocessor;
                break;
            case kIntrInvalidState:
                o.kind = Outcome::InvalidState;
                break;
            case kIntrDataAbort:
                o.kind = Outcome::Unaligned;
                break;
            case kIntrPrefetchAbort:
                o.kind = Outcome::FetchAbort;
                break;
            default:
                o.kind = Outcome::Undefined;
                break;
        }
        return o;
    }
    switch (e) {
        case UC_ERR_OK:
            break;
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_WRITE_UNMAPPED:
        case UC_ERR_WRITE_PROT:
        case UC_ERR_READ_PROT:
            o.kind = Outcome::DataAbort;
            return o;
        case UC_ERR_FETCH_UNMAPPED:
        case UC_ERR_FETCH_PROT:
            o.kind = Outcome::FetchAbort;
            return o;
        case UC_ERR_INSN_INVALID:
            o.kind = Outcome::Undefined;
            return o;
        default:
            o.kind = Outcome::Undefined;
            return o;
    }
    return o;
}

// Where Unicorn 2.0.1 is wrong for the M3, by the rule our executor follows.
const char* Lockstep::known_difference(const Insn& insn) const {
    // A load of several words abandoned by a bus fault leaves the registers as they were (the M3
    // restarts the instruction after the handler; ARMv7-M B1.5.10 lets the loaded ones be
    // UNKNOWN); Unicorn keeps the words it loaded before the fault.
    if (last_ours.kind == Outcome::DataAbort && last_engine.kind == Outcome::DataAbort &&
        (insn.op == Op::LDM || insn.op == Op::LDMDB || insn.op == Op::POP || insn.op == Op::LDRD))
        return "an abandoned multiple load leaves its registers";
    // LDR to PC from an address not word-aligned is UNPREDICTABLE (ARMv7-M A7.7.43): ours takes
    // UNDEFINSTR rather than guess; Unicorn branches.
    if (last_ours.kind == Outcome::Undefined && insn.op == Op::LDR && insn.d == kPc) return "LDR PC unaligned";
    // An unaligned word or halfword across the end of SRAM: the M3 splits it into aligned
    // accesses and the part inside lands before the fault; ours refuses it whole.
    if (last_ours.kind == Outcome::DataAbort && last_engine.kind == Outcome::DataAbort &&
        (insn.op == Op::STR || insn.op == Op::STRD || insn.op == Op::STM || insn.op == Op::PUSH))
        return "an unaligned store across the end of SRAM";
    if (last_ours.kind != Outcome::Unaligned) return nullptr;
    // MemA checks alignment before the access (ARMv7-M A3.2): an unaligned LDM/STM/LDRD/STRD/
    // LDREX/STREX to an unmapped address takes UNALIGNED; Unicorn reports the unmapped access.
    if (last_engine.kind == Outcome::DataAbort) return "alignment before the bus (MemA)";
    // LDRD and STRD are MemA accesses: word alignment whatever CCR.UNALIGN_TRP says (ARMv7-M
    // A3.2.1); Unicorn 2.0.1 does them unaligned.
    if (last_engine.kind == Outcome::Completed && (insn.op == Op::LDRD || insn.op == Op::STRD))
        return "LDRD/STRD need word alignment";
    // So are the multiple and exclusive accesses; Unicorn 2.0.1 does LDM/STM/PUSH/POP unaligned.
    return "LDM/STM/PUSH/POP/LDREX/STREX need alignment";
    return nullptr;
}

std::optional<std::string> Lockstep::step() {
    const std::uint32_t start_pc = ours.r[kPc];
    const bool monitor_open = ours.exclusive_open;
    Insn insn;
    const bool wfe_or_wfi = exec.decode_at(start_pc, insn) && (insn.op == Op::WFI || insn.op == Op::WFE);
    last_engine = run_engine();
    // Ours passes over the untaken instructions of an IT block with the one before them: the
    // engine, which may stop on one, goes on to the next that runs.
    while (last_engine.kind == Outcome::Completed && engine_on_untaken()) last_engine = run_engine();
    // Unicorn reports WFE as an invalid instruction with PC past it; it is a hint that completes.
    if (wfe_or_wfi && insn.op == Op::WFE && last_engine.kind == Outcome::Undefined) last_engine.kind = Outcome::Wfe;
    if (wfe_or_wfi && insn.op == Op::WFI && last_engine.kind == Outcome::Completed) last_engine.kind = Outcome::Wfi;
    // YIELD stops Unicorn's run with an interrupt of its own; on the M3 it is a hint that completes.
    if (insn.op == Op::YIELD && last_engine.kind == Outcome::Undefined) last_engine.kind = Outcome::Completed;
    const Snapshot engine = engine_snapshot();
    // Ours: as many instructions as the engine ran (it runs an IT block as one).
    bool was_in_it = ours.in_it_block();
    std::string ran;  // what ours ran in this step, for the message of a difference
    for (int n = 0; n < 5; ++n) {
        {
            Insn at;
            exec.decode_at(ours.r[kPc], at);
            ran += " " + hex(ours.r[kPc]) + " " + op_name(at.op);
        }
        const Step s = exec.step();
        last_ours = Outcome{};
        switch (s.exit) {
            case Exit::None:
            case Exit::Sev:
            case Exit::Backward:  // not asked for here
                break;
            case Exit::Svc:
                last_ours.kind = Outcome::Svc;
                break;
            case Exit::Bkpt:
                last_ours.kind = Outcome::Bkpt;
                break;
            case Exit::Wfi:
                last_ours.kind = Outcome::Wfi;
                break;
            case Exit::Wfe:
                last_ours.kind = Outcome::Wfe;
                break;
            case Exit::ExceptionReturn:
                last_ours.kind = Outcome::Undefined;
                break;
            case Exit::Fault:
                switch (s.fault) {
                    case FaultKind::Undefinstr:
                    case FaultKind::Divbyzero:
                        last_ours.kind = Outcome::Undefined;
                        break;
                    case FaultKind::Invstate:
                        last_ours.kind = Outcome::InvalidState;
                        break;
                    case FaultKind::Unaligned:
                        last_ours.kind = Outcome::Unaligned;
                        break;
                    case FaultKind::Nocp:
                        last_ours.kind = Outcome::NoCoprocessor;
                        break;
                    case FaultKind::DataBus:
                        last_ours.kind = Outcome::DataAbort;
                        break;
                    case FaultKind::InstructionBus:
                    case FaultKind::ExecuteNever:
                        last_ours.kind = Outcome::FetchAbort;
                        break;
                }
                break;
        }
        // The engine's run may also take the instruction after an IT block (its stop request is
        // dropped inside one): ours goes on to where the engine stopped.
        if (last_ours.kind != Outcome::Completed) break;
        was_in_it = was_in_it || ours.in_it_block();
        // An engine that stopped on a fault after the untaken instructions of an IT block: ours
        // takes the instruction after them too.
        const bool faulted_after_block = last_engine.kind != Outcome::Completed && was_in_it &&
                                         ours.r[kPc] == engine.r[kPc] && ours.r[kPc] != start_pc;
        if (last_engine.kind == Outcome::Completed ? ours.r[kPc] == engine.r[kPc] || !was_in_it
                                                   : !ours.in_it_block() && !faulted_after_block)
            break;
    }
    // Unicorn fetches the next instruction within the same run: a branch to where nothing is comes
    // back as a fetch abort with PC at the target, where ours faults on its next step.
    if ((last_engine.kind == Outcome::FetchAbort || last_engine.kind == Outcome::Undefined) &&
        last_ours.kind == Outcome::Completed && ours.r[kPc] == engine.r[kPc] && engine.r[kPc] != start_pc) {
        const Step s = exec.step();
        // A target with bit 0 clear: INVSTATE on the M3, or the fetch's fault first (unspecified).
        if (s.exit == Exit::Fault && (s.fault == FaultKind::InstructionBus || s.fault == FaultKind::ExecuteNever ||
                                      s.fault == FaultKind::Invstate))
            last_ours.kind = last_engine.kind;
    }
    std::ostringstream diff;
    if (last_ours.kind != last_engine.kind)
        diff << ours_snapshot().describe() << "\nours ran" << ran << "\noutcome: ours " << last_ours.describe()
             << ", Unicorn " << last_engine.describe() << "\n";
    const Snapshot mine = ours_snapshot();
    // After a fault the engine's PC is not architectural (it may be past the instruction).
    Snapshot a = mine, b = engine;
    if (last_engine.kind != Outcome::Completed && last_engine.kind != Outcome::Svc &&
        last_engine.kind != Outcome::Wfi && last_engine.kind != Outcome::Wfe)
        a.r[kPc] = b.r[kPc] = 0;
    // Unicorn keeps the IT state of a block it stopped in to itself (xPSR reads IT = 0 there); the
    // caller starts afresh after such a stop.
    if (ours.in_it_block()) a.it = b.it = 0;
    if (!(a == b))
        diff << "registers differ\nours:\n" << mine.describe() << "\nUnicorn:\n" << engine.describe() << "\n";
    if (ours_mem.ram != engine_ram_) {
        for (std::size_t k = 0; k < kRamSize; ++k)
            if (ours_mem.ram[k] != engine_ram_[k]) {
                diff << "memory differs first at " << hex(kRamBase + static_cast<std::uint32_t>(k)) << "\n";
                break;
            }
    }
    known = false;
    if (diff.str().empty()) return std::nullopt;
    // A difference: one of the named cases, or a fault of ours.
    const Snapshot mine_now = ours_snapshot();
    // The instruction the named cases are about: inside an IT block, the one ours stopped at.
    if (last_ours.kind != Outcome::Completed && ours.r[kPc] != start_pc) exec.decode_at(ours.r[kPc], insn);
    const char* name = known_difference(insn);
    // A fault inside an IT block: Unicorn runs the block as one unit, and what it reports of a
    // fault in it is not the faulting instruction's (its stop requests inside one are dropped).
    if (!name && last_ours.kind != Outcome::Completed && last_engine.kind != Outcome::Completed &&
        ours.r[kPc] != start_pc && was_in_it && last_ours.kind != last_engine.kind)
        name = "a fault inside an IT block";
    // The M3's local monitor does not tag addresses (ARMv7-M A3.4.5 leaves it to the
    // implementation): a STREX after an LDREX elsewhere succeeds. Unicorn compares the address.
    if (!name && insn.op == Op::STREX && monitor_open && !(mine_now == engine))
        name = "the local monitor does not compare addresses";
    // SP bits 1:0 are zero on the M3 (ARMv7-M B1.4.1: writing them is UNPREDICTABLE; this core
    // ignores them); Unicorn keeps them.
    if (!name && mine_now.r[kSp] != engine.r[kSp] && mine_now.r[kSp] == (engine.r[kSp] & ~3u)) name = "SP bits 1:0";
    if (!name) return diff.str();
    known = true;
    ++known_counts[name];
    // The states part here: both go on from ours.
    engine_ram_ = ours_mem.ram;
    sync_to_engine();
    return std::nullopt;
}

}  // namespace lumidrift::sim::thumb::test
