#include "lumidrift/sim/insight/autopsy.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lumidrift/sim/core/scb_registers.hpp"
#include "lumidrift/sim/hex.hpp"
#include "lumidrift/sim/json_text.hpp"
#include "lumidrift/sim/time_text.hpp"

namespace lumidrift::sim::insight {

namespace {

constexpr unsigned kSp = 13, kLr = 14, kPc = 15;
constexpr std::uint32_t kExcReturnMin = 0xFFFF'FFF0u;  // LR from here up is an EXC_RETURN value
constexpr std::uint32_t kExcReturnPsp = 1u << 2;       // EXC_RETURN: the frame is on the process stack
constexpr std::uint32_t kFrameWords = 8;               // R0-R3, R12, LR, return address, xPSR
constexpr unsigned kFramePc = 6, kFrameLr = 5, kFrameXpsr = 7;
constexpr std::uint32_t kFrameAligned = 1u << 9;  // stacked xPSR: the frame was padded by a word

// Where an address sits in the image: function, file and line.
void place(std::uint32_t pc, const ImageInfo& image, std::string& function, std::string& file, unsigned& line) {
    const int f = image.function_at(pc);
    function = f >= 0 ? image.functions()[static_cast<std::size_t>(f)].name : "";
    if (const auto l = image.line_at(pc)) {
        file = image.files()[l->file];
        line = l->line;
    }
}

std::string where(const std::string& function, const std::string& file, unsigned line) {
    std::string o = function.empty() ? "?" : function;
    if (!file.empty()) {
        const auto slash = file.rfind('/');
        o += " (" + file.substr(slash == std::string::npos ? 0 : slash + 1) + ":" + std::to_string(line) + ")";
    }
    return o;
}

// --- what a Thumb instruction does with registers ------------------------------------------------

bool is_wide(std::uint16_t hw1) { return (hw1 >> 11) >= 0x1Du; }

struct Effect {
    bool known = false;        // false: an encoding this decoder does not follow
    std::uint16_t writes = 0;  // registers written, bit n for r<n>
    bool load = false;         // a load from memory writes them
    // The load's address as base register + offset, where the encoding gives one without writeback.
    std::optional<unsigned> base;
    std::int32_t offset = 0;
};

Effect known(std::uint16_t writes) {
    Effect e;
    e.known = true;
    e.writes = writes;
    return e;
}
std::uint16_t bit(unsigned r) { return static_cast<std::uint16_t>(1u << r); }

Effect load_at(unsigned rt, unsigned rn, std::int32_t offset) {
    Effect e = known(bit(rt));
    e.load = true;
    if (rn != rt) {
        e.base = rn;
        e.offset = offset;
    }
    return e;
}

Effect effect16(std::uint16_t hw) {
    const unsigned lo = hw & 7u, hi = (hw >> 8) & 7u, rn = (hw >> 3) & 7u;
    const unsigned imm5 = (hw >> 6) & 0x1Fu, imm8 = hw & 0xFFu;
    if (hw < 0x2000) return known(bit(lo));                                      // shifts, ADD/SUB register or imm3
    if (hw < 0x4000) return ((hw >> 11) & 3u) == 1 ? known(0) : known(bit(hi));  // MOV/CMP/ADD/SUB imm8
    if (hw < 0x4400) {
        const unsigned op = (hw >> 6) & 0xFu;
        return op == 8 || op == 10 || op == 11 ? known(0) : known(bit(lo));  // TST, CMP, CMN write no register
    }
    if (hw < 0x4800) {
        const unsigned op = (hw >> 8) & 3u, rd = ((hw >> 4) & 8u) | lo;
        if (op == 1) return known(0);                            // CMP
        if (op == 3) return known((hw & 0x80u) ? bit(kLr) : 0);  // BX, BLX
        return known(bit(rd));                                   // ADD, MOV
    }
    if (hw < 0x5000) {
        Effect e = known(bit(hi));  // LDR literal: the base is the PC, which the report gives
        e.load = true;
        return e;
    }
    if (hw < 0x6000) {
        const bool load = ((hw >> 9) & 7u) >= 3;
        Effect e = known(load ? bit(lo) : 0);
        e.load = load;
        return e;
    }
    if (hw < 0x8000) {
        if (!(hw & 0x0800u)) return known(0);
        return load_at(lo, rn, static_cast<std::int32_t>((hw & 0x1000u) ? imm5 : imm5 << 2));
    }
    if (hw < 0x9000) return (hw & 0x0800u) ? load_at(lo, rn, static_cast<std::int32_t>(imm5 << 1)) : known(0);
    if (hw < 0xA000) return (hw & 0x0800u) ? load_at(hi, kSp, static_cast<std::int32_t>(imm8 << 2)) : known(0);
    if (hw < 0xB000) return known(bit(hi));  // ADR, ADD Rd, SP
    if (hw < 0xC000) {
        if ((hw & 0xFF00u) == 0xB000) return known(bit(kSp));  // ADD/SUB SP
        if ((hw & 0xFE00u) == 0xB400) return known(bit(kSp));  // PUSH
        if ((hw & 0xFE00u) == 0xBC00) {                        // POP
            Effect e = known(static_cast<std::uint16_t>(imm8 | ((hw & 0x100u) ? bit(kPc) : 0) | bit(kSp)));
            e.load = true;
            return e;
        }
        if ((hw & 0xFF00u) == 0xB200 || (hw & 0xFF00u) == 0xBA00) return known(bit(lo));  // extends, REV
        return known(0);                                                                  // CBZ, IT, hints, BKPT
    }
    if (hw < 0xD000) {
        const std::uint16_t wb = (hw & bit(hi)) ? 0 : bit(hi);
        if (!(hw & 0x0800u)) return known(bit(hi));  // STM writes its base back
        Effect e = known(static_cast<std::uint16_t>(imm8 | wb));
        e.load = true;
        return e;
    }
    return known(0);  // B, SVC, UDF
}

Effect effect32(std::uint16_t hw1, std::uint16_t hw2) {
    const unsigned rn = hw1 & 0xFu, rt = hw2 >> 12, rd = (hw2 >> 8) & 0xFu;
    if ((hw1 & 0xF800u) == 0xF000u && (hw2 & 0xD000u) == 0xD000u) return known(bit(kLr));  // BL
    if ((hw1 & 0xF800u) == 0xF000u && (hw2 & 0x8000u)) return known(0);                    // branches, hints
    if ((hw1 & 0xFE00u) == 0xF800u) {                                                      // load/store single
        if (!(hw1 & 0x0010u)) {
            const bool wb = !(hw1 & 0x0080u) && (hw2 & 0x0800u) && (hw2 & 0x0100u);
            return known(wb ? bit(rn) : 0);
        }
        if (rt == kPc && !(hw1 & 0x0040u)) return known(0);  // PLD, PLI
        if (rn == kPc) {
            Effect e = known(bit(rt));
            e.load = true;
            return e;
        }
        if (hw1 & 0x0080u) return load_at(rt, rn, static_cast<std::int32_t>(hw2 & 0xFFFu));  // imm12
        if (!(hw2 & 0x0800u)) {                                                              // register offset
            Effect e = known(bit(rt));
            e.load = true;
            return e;
        }
        const bool p = hw2 & 0x0400u, u = hw2 & 0x0200u, w = hw2 & 0x0100u;
        const auto imm8 = static_cast<std::int32_t>(hw2 & 0xFFu);
        if (p && !w) return load_at(rt, rn, u ? imm8 : -imm8);
        Effect e = known(static_cast<std::uint16_t>(bit(rt) | (w ? bit(rn) : 0)));
        e.load = true;
        return e;
    }
    if ((hw1 & 0xFE40u) == 0xE800u) {  // LDM, STM
        const bool w = hw1 & 0x0020u;
        if (!(hw1 & 0x0010u)) return known(w ? bit(rn) : 0);
        Effect e = known(static_cast<std::uint16_t>(hw2 | (w ? bit(rn) : 0)));
        e.load = true;
        return e;
    }
    if ((hw1 & 0xFE40u) == 0xE840u) {  // LDRD, STRD, exclusives, table branches
        const bool l = hw1 & 0x0010u, w = hw1 & 0x0020u;
        if (!(hw1 & 0x0120u)) return known(l ? bit(rt) : bit(rd));  // LDREX / STREX (status in Rd)
        if ((hw1 & 0xFFF0u) == 0xE8D0u) return known(l ? bit(rt) : 0);
        Effect e = known(static_cast<std::uint16_t>((l ? bit(rt) | bit(rd) : 0) | (w ? bit(rn) : 0)));
        e.load = l;
        return e;
    }
    if (((hw1 & 0xFA00u) == 0xF000u || (hw1 & 0xFE00u) == 0xEA00u) && !(hw2 & 0x8000u))
        return known(rd == kPc ? 0 : bit(rd));  // data processing; Rd = PC is TST, TEQ, CMP, CMN
    if ((hw1 & 0xFA00u) == 0xF200u && !(hw2 & 0x8000u)) return known(bit(rd));  // MOVW, MOVT, ADDW, bit fields
    if ((hw1 & 0xFF00u) == 0xFA00u) return known(bit(rd));                      // shifts, extends, REV, CLZ
    if ((hw1 & 0xFF80u) == 0xFB00u) return known(bit(rd));                      // MUL, MLA, MLS
    if ((hw1 & 0xFF80u) == 0xFB80u) return known(static_cast<std::uint16_t>(bit(rt) | bit(rd)));  // long, divide
    if (hw1 == 0xF3EFu) return known(bit(rd));                                                    // MRS
    return {};
}

// The base register of a load or store, if `hw1`/`hw2` is one.
std::optional<unsigned> access_base(std::uint16_t hw1, std::uint16_t hw2, bool wide) {
    (void)hw2;
    if (wide) {
        if ((hw1 & 0xFE00u) == 0xF800u || (hw1 & 0xFE00u) == 0xE800u) return hw1 & 0xFu;
        return std::nullopt;
    }
    if ((hw1 & 0xF800u) == 0x4800u) return kPc;
    if ((hw1 & 0xF000u) == 0x5000u || (hw1 & 0xE000u) == 0x6000u || (hw1 & 0xF000u) == 0x8000u) return (hw1 >> 3) & 7u;
    if ((hw1 & 0xF000u) == 0x9000u) return kSp;
    if ((hw1 & 0xF000u) == 0xC000u) return (hw1 >> 8) & 7u;
    if ((hw1 & 0xF600u) == 0xB400u) return kSp;
    return std::nullopt;
}

struct Encoding {
    std::uint16_t hw1 = 0, hw2 = 0;
    bool wide = false;
};

Encoding encoding_at(Machine& m, std::uint32_t pc) {
    Encoding e;
    e.hw1 = m.read_u16(pc).value_or(0);
    e.wide = is_wide(e.hw1);
    if (e.wide) e.hw2 = m.read_u16(pc + 2).value_or(0);
    return e;
}

Effect effect_at(Machine& m, std::uint32_t pc) {
    const Encoding e = encoding_at(m, pc);
    return e.wide ? effect32(e.hw1, e.hw2) : effect16(e.hw1);
}

// --- DWARF expressions of the call-frame information ----------------------------------------------

// Evaluates the few operations CFI rules are made of. `cfa` is pushed by DW_OP_call_frame_cfa.
std::optional<std::uint32_t> evaluate(const Dwarf_Op* ops, std::size_t n, const CoreRegisters& regs,
                                      std::optional<std::uint32_t> cfa, bool& is_value) {
    std::vector<std::uint32_t> stack;
    is_value = false;
    for (std::size_t i = 0; i < n; ++i) {
        const Dwarf_Op& op = ops[i];
        const auto atom = op.atom;
        if (atom >= DW_OP_breg0 && atom <= DW_OP_breg31) {
            const unsigned r = atom - DW_OP_breg0;
            if (r >= regs.size()) return std::nullopt;
            stack.push_back(regs[r] + static_cast<std::uint32_t>(op.number));
        } else if (atom == DW_OP_bregx) {
            if (op.number >= regs.size()) return std::nullopt;
            stack.push_back(regs[op.number] + static_cast<std::uint32_t>(op.number2));
        } else if (atom >= DW_OP_lit0 && atom <= DW_OP_lit31) {
            stack.push_back(atom - DW_OP_lit0);
        } else if (atom == DW_OP_call_frame_cfa) {
            if (!cfa) return std::nullopt;
            stack.push_back(*cfa);
        } else if (atom == DW_OP_plus_uconst) {
            if (stack.empty()) return std::nullopt;
            stack.back() += static_cast<std::uint32_t>(op.number);
        } else if (atom == DW_OP_consts || atom == DW_OP_constu) {
            stack.push_back(static_cast<std::uint32_t>(op.number));
        } else if (atom == DW_OP_plus || atom == DW_OP_minus) {
            if (stack.size() < 2) return std::nullopt;
            const std::uint32_t b = stack.back();
            stack.pop_back();
            stack.back() = atom == DW_OP_plus ? stack.back() + b : stack.back() - b;
        } else if (atom == DW_OP_stack_value) {
            is_value = true;
        } else {
            return std::nullopt;
        }
    }
    if (stack.empty()) return std::nullopt;
    return stack.back();
}

}  // namespace

// --- unwinding ---------------------------------------------------------------------------------------

struct Unwinder::Impl {
    int fd = -1;
    Elf* elf = nullptr;
    Dwarf* dwarf = nullptr;
    Dwarf_CFI* debug_frame = nullptr;  // owned by `dwarf`
    Dwarf_CFI* eh_frame = nullptr;     // ours
    ~Impl() {
        if (eh_frame) dwarf_cfi_end(eh_frame);
        if (dwarf) dwarf_end(dwarf);
        if (elf) elf_end(elf);
        if (fd >= 0) ::close(fd);
    }
    Dwarf_Frame* frame_at(std::uint32_t pc) const {
        Dwarf_Frame* f = nullptr;
        for (Dwarf_CFI* cfi : {debug_frame, eh_frame})
            if (cfi && dwarf_cfi_addrframe(cfi, pc, &f) == 0) return f;
        return nullptr;
    }
};

Unwinder::Unwinder() : impl_(std::make_unique<Impl>()) {}
Unwinder::~Unwinder() = default;
Unwinder::Unwinder(Unwinder&&) noexcept = default;
Unwinder& Unwinder::operator=(Unwinder&&) noexcept = default;

Expected<Unwinder> Unwinder::load(const std::string& path) {
    elf_version(EV_CURRENT);
    Unwinder u;
    Impl& i = *u.impl_;
    i.fd = ::open(path.c_str(), O_RDONLY);
    if (i.fd < 0) {
        return Error{"cannot open " + path};
    }
    i.elf = elf_begin(i.fd, ELF_C_READ, nullptr);
    if (!i.elf || elf_kind(i.elf) != ELF_K_ELF) {
        return Error{path + " is not an ELF file"};
    }
    i.dwarf = dwarf_begin_elf(i.elf, DWARF_C_READ, nullptr);
    if (i.dwarf) i.debug_frame = dwarf_getcfi(i.dwarf);
    i.eh_frame = dwarf_getcfi_elf(i.elf);
    if (!i.debug_frame && !i.eh_frame) {
        return Error{path + " has no call-frame information (.debug_frame or .eh_frame); build it with -g"};
    }
    return u;
}

std::vector<StackFrame> Unwinder::unwind(const CoreRegisters& start, const ImageInfo& image, const ReadWord& read,
                                         std::size_t max_frames) const {
    std::vector<StackFrame> out;
    CoreRegisters regs = start;
    bool exact_pc = true;  // frame 0 and a frame an exception interrupted: the PC is the instruction itself
    bool interrupted = false;
    while (out.size() < max_frames) {
        const std::uint32_t pc = regs[kPc] & ~1u;
        // A return address points past the call: its line is the call's.
        const std::uint32_t at = exact_pc ? pc : pc - 2;
        StackFrame f{at, {}, {}, 0, interrupted};
        place(at, image, f.function, f.file, f.line);
        out.push_back(f);

        Dwarf_Frame* frame = impl_->frame_at(at);
        if (!frame) break;
        Dwarf_Op* ops = nullptr;
        std::size_t nops = 0;
        bool is_value = false;
        std::optional<std::uint32_t> cfa;
        if (dwarf_frame_cfa(frame, &ops, &nops) == 0) cfa = evaluate(ops, nops, regs, std::nullopt, is_value);
        if (!cfa) {
            std::free(frame);
            break;
        }
        CoreRegisters caller = regs;
        bool ok = true;
        for (unsigned r = 0; r < kPc && ok; ++r) {
            Dwarf_Op mem[3];
            if (dwarf_frame_register(frame, static_cast<int>(r), mem, &ops, &nops) != 0) {
                ok = r != kLr;
                continue;
            }
            if (nops == 0) continue;  // same value, or undefined (call-clobbered): kept as it is
            const auto v = evaluate(ops, nops, regs, cfa, is_value);
            if (!v) {
                ok = r != kLr;
                continue;
            }
            if (is_value) {
                caller[r] = *v;
            } else if (const auto w = read(*v)) {
                caller[r] = *w;
            } else {
                ok = false;
            }
        }
        std::free(frame);
        if (!ok) break;
        caller[kSp] = *cfa;
        const std::uint32_t ra = caller[kLr];
        interrupted = false;
        exact_pc = false;
        if (ra >= kExcReturnMin) {
            // The code interrupted by an exception: its registers are in the frame the core pushed.
            const std::uint32_t frame_sp = (ra & kExcReturnPsp) ? start[kSp] : caller[kSp];
            std::array<std::uint32_t, kFrameWords> w{};
            for (std::uint32_t k = 0; k < kFrameWords && ok; ++k) {
                const auto v = read(frame_sp + 4 * k);
                ok = v.has_value();
                w[k] = v.value_or(0);
            }
            if (!ok || (ra & kExcReturnPsp)) break;  // the process stack's SP is not known here
            for (unsigned k = 0; k < 4; ++k) caller[k] = w[k];
            caller[12] = w[4];
            caller[kLr] = w[kFrameLr];
            caller[kPc] = w[kFramePc];
            caller[kSp] = frame_sp + 4 * kFrameWords + ((w[kFrameXpsr] & kFrameAligned) ? 4 : 0);
            exact_pc = interrupted = true;
        } else {
            if (ra == 0 || ra == 0xFFFF'FFFFu) break;  // the reset value: nothing called this
            caller[kPc] = ra;
            if (caller[kSp] <= regs[kSp] && (caller[kPc] & ~1u) == pc) break;  // no progress
        }
        regs = caller;
    }
    return out;
}

// --- the report ----------------------------------------------------------------------------------------

std::string to_json(const AutopsyReport& r, unsigned indent) {
    const std::string pad(indent + 2, ' '), pad2(indent + 4, ' ');
    auto place_json = [](std::uint32_t pc, const std::string& fn, const std::string& file, unsigned line) {
        return "{\"pc\": " + json_string(hex32(pc)) + ", \"function\": " + json_string(fn) +
               ", \"file\": " + json_string(file) + ", \"line\": " + std::to_string(line);
    };
    std::string o = "{\n" + pad + "\"cause\": " + json_string(r.cause) + ",\n" + pad +
                    "\"time_ns\": " + ns_text(r.time) + ",\n" + pad + "\"pc\": " + json_string(hex32(r.pc)) + ",\n";
    o += pad + "\"registers\": {";
    for (unsigned i = 0; i < r.registers.size(); ++i)
        o += std::string(i ? ", " : "") + "\"r" + std::to_string(i) + "\": " + json_string(hex32(r.registers[i]));
    o += "},\n" + pad + "\"fault_status\": {\"cfsr\": " + json_string(hex32(r.cfsr)) +
         ", \"hfsr\": " + json_string(hex32(r.hfsr)) + ", \"bfar\": " + json_string(hex32(r.bfar)) +
         ", \"mmfar\": " + json_string(hex32(r.mmfar)) + ", \"bits\": [";
    for (std::size_t i = 0; i < r.status.size(); ++i) o += (i ? ", " : "") + json_string(r.status[i]);
    o += "]},\n" + pad + "\"stack\": [";
    for (std::size_t i = 0; i < r.stack.size(); ++i) {
        const StackFrame& f = r.stack[i];
        o += (i ? ",\n" : "\n") + pad2 + place_json(f.pc, f.function, f.file, f.line);
        if (f.exception_entry) o += ", \"interrupted\": true";
        o += "}";
    }
    o += r.stack.empty() ? "],\n" : "\n" + pad + "],\n";
    o += pad + "\"last_instructions\": [";
    for (std::size_t i = 0; i < r.last_instructions.size(); ++i) {
        const ExecutedInstruction& e = r.last_instructions[i];
        o += (i ? ",\n" : "\n") + pad2 + place_json(e.pc, e.function, e.file, e.line) + "}";
    }
    o += r.last_instructions.empty() ? "],\n" : "\n" + pad + "],\n";
    o += pad + "\"address_origin\": ";
    if (!r.origin) {
        o += "null";
    } else {
        const AddressOrigin& a = *r.origin;
        o += "{\"base_register\": \"r" + std::to_string(a.base_register) +
             "\", \"base_value\": " + json_string(hex32(a.base_value)) + ", \"written_by\": ";
        if (a.writer)
            o += place_json(a.writer->pc, a.writer->function, a.writer->file, a.writer->line) +
                 ", \"load\": " + (a.writer_is_load ? "true" : "false") + "}";
        else
            o += "null";
        o += ", \"loaded_from\": " + (a.loaded_from ? json_string(hex32(*a.loaded_from)) : std::string("null"));
        o += ", \"store\": ";
        if (a.store)
            o += "{\"time_ns\": " + ns_text(a.store->time_ps) + ", \"value\": " + json_string(hex32(a.store->value)) +
                 ", \"size\": " + std::to_string(a.store->size) + "}";
        else
            o += "null";
        o += ", \"stored_by\": ";
        o += a.stored_by
                 ? place_json(a.stored_by->pc, a.stored_by->function, a.stored_by->file, a.stored_by->line) + "}"
                 : std::string("null");
        o += "}";
    }
    return o + "\n" + std::string(indent, ' ') + "}";
}

std::string summary(const AutopsyReport& r, std::size_t max_frames, std::size_t max_instructions) {
    std::string o = "autopsy of the " + r.cause.substr(0, r.cause.find(':')) + " at " + hex32(r.pc) + " (" +
                    readable_time(r.time) + "):\n";
    o += "  fault status: CFSR " + hex32(r.cfsr) + ", HFSR " + hex32(r.hfsr);
    if (!r.status.empty()) {
        o += " (";
        for (std::size_t i = 0; i < r.status.size(); ++i) o += (i ? ", " : "") + r.status[i];
        o += ")";
    }
    if (r.cfsr & scb::kBfarvalid.mask()) o += ", BFAR " + hex32(r.bfar);
    if (r.cfsr & scb::kMmarvalid.mask()) o += ", MMFAR " + hex32(r.mmfar);
    o += "\n  call stack:\n";
    for (std::size_t i = 0; i < r.stack.size() && i < max_frames; ++i) {
        const StackFrame& f = r.stack[i];
        o += "    #" + std::to_string(i) + " " + hex32(f.pc) + " " + where(f.function, f.file, f.line) +
             (f.exception_entry ? " [interrupted]" : "") + "\n";
    }
    if (r.stack.size() > max_frames) o += "    ... " + std::to_string(r.stack.size() - max_frames) + " more\n";
    if (r.origin) {
        const AddressOrigin& a = *r.origin;
        o += "  the address came from r" + std::to_string(a.base_register) + " = " + hex32(a.base_value);
        if (a.writer) {
            o +=
                ", written by " + hex32(a.writer->pc) + " " + where(a.writer->function, a.writer->file, a.writer->line);
            if (a.writer_is_load)
                o += a.loaded_from ? ", a load from " + hex32(*a.loaded_from) : std::string(", a load");
        } else {
            o += ", not written within the last instructions";
        }
        o += "\n";
        if (a.stored_by)
            o += "  the value was stored by " + hex32(a.stored_by->pc) + " " +
                 where(a.stored_by->function, a.stored_by->file, a.stored_by->line) + "\n";
    }
    if (!r.last_instructions.empty()) {
        const std::size_t n = std::min(max_instructions, r.last_instructions.size());
        o += "  last " + std::to_string(n) + " of " + std::to_string(r.last_instructions.size()) +
             " instructions kept (all of them: --dump-json):\n";
        for (std::size_t i = r.last_instructions.size() - n; i < r.last_instructions.size(); ++i) {
            const ExecutedInstruction& e = r.last_instructions[i];
            o += "    " + hex32(e.pc) + " " + where(e.function, e.file, e.line) + "\n";
        }
    }
    return o;
}

// --- watching a machine ---------------------------------------------------------------------------------

Autopsy::Autopsy(const ImageInfo& image, const Unwinder* unwinder, bool keep_ring)
    : image_(image), unwinder_(unwinder), keep_ring_(keep_ring) {}

Autopsy::~Autopsy() { detach(); }

void Autopsy::attach(Machine& machine) {
    detach();
    machine_ = &machine;
    count_ = 0;
    listening_ = machine.diagnostics().add_listener([this](const Diagnostic& d) {
        if (d.kind == Diagnostic::Kind::FaultTaken || d.kind == Diagnostic::Kind::Lockup) take(d);
    });
    if (keep_ring_) {
        chained_ = machine.trace_hook();
        machine.set_trace_hook([this](std::uint32_t a, std::span<const std::uint8_t> b, Picoseconds t) {
            note(a, t);
            if (chained_) chained_(a, b, t);
        });
    }
}

void Autopsy::detach() {
    if (!machine_) return;
    listening_.reset();
    if (keep_ring_) machine_->set_trace_hook(std::move(chained_));
    chained_ = nullptr;
    machine_ = nullptr;
}

void Autopsy::take(const Diagnostic& d) {
    if (report_ || !machine_) return;  // the first fault is the one the rest follows from
    report_ = build(std::string(to_string(d.kind)) + ": " + d.message, d.time, d.pc, true);
}

std::optional<AutopsyReport> Autopsy::report_now(std::string cause) const {
    if (!machine_) return std::nullopt;
    return build(std::move(cause), machine_->now(), std::nullopt, false);
}

AutopsyReport Autopsy::build(std::string cause, Picoseconds time, std::optional<std::uint32_t> pc,
                             bool at_fault) const {
    Machine& m = *machine_;
    AutopsyReport r;
    r.cause = std::move(cause);
    r.time = time;
    for (unsigned i = 0; i < 16; ++i) r.registers[i] = m.reg(i);
    if (pc) r.registers[kPc] = *pc;
    r.pc = r.registers[kPc] & ~1u;
    r.cfsr = m.read_register("SCB", scb::kCfsr.name).value_or(0);
    r.hfsr = m.read_register("SCB", scb::kHfsr.name).value_or(0);
    r.bfar = m.read_register("SCB", scb::kBfar.name).value_or(0);
    r.mmfar = m.read_register("SCB", scb::kMmfar.name).value_or(0);
    for (const FieldSpec& f : scb::kCfsrFields)
        if (f.get(r.cfsr)) r.status.emplace_back(f.name);
    for (const FieldSpec& f : scb::kHfsrFields)
        if (f.get(r.hfsr)) r.status.emplace_back(f.name);
    if (unwinder_) r.stack = unwinder_->unwind(r.registers, image_, [&m](std::uint32_t a) { return m.read_u32(a); });

    // The ring, oldest first, up to the faulting instruction.
    std::vector<std::uint32_t> pcs;
    std::vector<Picoseconds> times;
    const std::uint64_t n = std::min<std::uint64_t>(count_, kRing);
    for (std::uint64_t i = count_ - n; i < count_; ++i) {
        pcs.push_back(ring_[i % kRing]);
        times.push_back(times_[i % kRing]);
    }
    while (at_fault && !pcs.empty() && pcs.back() != r.pc) {
        pcs.pop_back();
        times.pop_back();
    }
    for (std::uint32_t pc : pcs) {
        ExecutedInstruction e{pc, {}, {}, 0};
        place(pc, image_, e.function, e.file, e.line);
        r.last_instructions.push_back(std::move(e));
    }

    // A fault at an address (a bus or memory-management fault with its address register valid):
    // where the base register of the faulting access got its value.
    const bool at_address = at_fault && r.cfsr & (scb::kBfarvalid.mask() | scb::kMmarvalid.mask());
    const Encoding faulting = encoding_at(m, r.pc);
    if (const auto base = access_base(faulting.hw1, faulting.hw2, faulting.wide); at_address && base) {
        AddressOrigin a;
        a.base_register = *base;
        a.base_value = r.registers[*base];
        // Walk back; every instruction between the writer and the fault must be one the decoder
        // follows, else the writer found could be the wrong one.
        bool followed = true;
        std::uint16_t written_since = 0;
        for (std::size_t i = pcs.size() >= 1 ? pcs.size() - 1 : 0; i-- > 0 && followed;) {
            const Effect e = effect_at(m, pcs[i]);
            if (!e.known) {
                followed = false;
                break;
            }
            if (e.writes & bit(*base)) {
                ExecutedInstruction w{pcs[i], {}, {}, 0};
                place(pcs[i], image_, w.function, w.file, w.line);
                a.writer = std::move(w);
                a.writer_is_load = e.load;
                // The load's address is exact when its own base kept its value up to the fault.
                if (e.load && e.base && !(written_since & bit(*e.base)) && *e.base != kPc)
                    a.loaded_from = r.registers[*e.base] + static_cast<std::uint32_t>(e.offset);
                if (a.loaded_from) {
                    const auto& log = m.bus_writes();
                    for (auto it = log.rbegin(); it != log.rend(); ++it)
                        if (it->address <= *a.loaded_from && *a.loaded_from - it->address < it->size) {
                            a.store = *it;
                            break;
                        }
                }
                // The ring's instruction that made the store: the last one started by its time.
                for (std::size_t k = i; a.store && k-- > 0;)
                    if (times[k] <= a.store->time_ps) {
                        if (k + 1 < times.size() && times[k + 1] <= a.store->time_ps) break;
                        ExecutedInstruction s{pcs[k], {}, {}, 0};
                        place(pcs[k], image_, s.function, s.file, s.line);
                        a.stored_by = std::move(s);
                        break;
                    }
                break;
            }
            written_since |= e.writes;
        }
        r.origin = std::move(a);
    }
    return r;
}

}  // namespace lumidrift::sim::insight
