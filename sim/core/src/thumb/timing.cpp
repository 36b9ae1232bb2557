#include "timing.hpp"

#include "state.hpp"

namespace lumidrift::sim::thumb::timing {

namespace {
bool single_access(const Insn& i) {
    return (i.op == Op::LDR || i.op == Op::STR || i.op == Op::LDRLiteral) && i.d != kPc;
}
std::uint8_t multiple(unsigned registers) { return static_cast<std::uint8_t>(Cycles::kMultipleBase + registers); }
}  // namespace

std::uint8_t base_cycles(const Insn& i) {
    switch (i.op) {
        case Op::MUL:
            return Cycles::kMul;
        case Op::MLA:
        case Op::MLS:
            return Cycles::kMulAccumulate;
        case Op::SMULL:
        case Op::UMULL:
            return Cycles::kLongMulMin;
        case Op::SMLAL:
        case Op::UMLAL:
            return Cycles::kLongMlaMin;
        case Op::SDIV:
        case Op::UDIV:
            return Cycles::kDivMin;
        case Op::LDR:
        case Op::LDRLiteral:
        case Op::STR:
            return Cycles::kLoadStore;
        case Op::LDRD:
        case Op::STRD:
            return multiple(2);
        case Op::LDM:
        case Op::LDMDB:
        case Op::STM:
        case Op::STMDB:
        case Op::PUSH:
        case Op::POP:
            return multiple(static_cast<unsigned>(std::popcount(i.imm)));
        case Op::LDREX:
        case Op::STREX:
            return Cycles::kExclusive;
        case Op::TBB:
        case Op::TBH:
            return Cycles::kTableBranch;
        case Op::B:
        case Op::BCond:
        case Op::BL:
        case Op::BX:
        case Op::BLX:
        case Op::CBZ:
            return Cycles::kBranch;
        case Op::IT:
            return Cycles::kIt;
        case Op::MRS:
        case Op::MSR:
            return Cycles::kMsrMrs;
        case Op::CPS:
            return Cycles::kCps;
        case Op::Barrier:
            return Cycles::kBarrier;
        case Op::NOP:
        case Op::YIELD:
        case Op::WFE:
        case Op::WFI:
        case Op::SEV:
            return Cycles::kHint;
        case Op::SVC:
        case Op::BKPT:
        case Op::UDF:
        case Op::Undefined:
        case Op::Unpredictable:
        case Op::NoCoprocessor:
            return Cycles::kException;
        default:
            return Cycles::kDataProcessing;
    }
}

std::uint8_t flags(const Insn& i) {
    unsigned f = 0;
    if (single_access(i)) f |= kPipelinesAfterLoad;
    if (single_access(i) && i.op != Op::STR) f |= kIsSingleLoad;
    if (i.op == Op::IT) f |= kFoldsOnto16;
    if (i.size == 2 && i.op != Op::IT) f |= kIs16Bit;
    return static_cast<std::uint8_t>(f);
}

}  // namespace lumidrift::sim::thumb::timing
