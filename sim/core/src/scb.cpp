#include <string>

#include "lumidrift/sim/core/core_blocks.hpp"
#include "lumidrift/sim/hex.hpp"

namespace lumidrift::sim {

namespace {

using namespace scb;

// Active and pended flags of SHCSR: the field and its exception.
struct ShcsrFlag {
    Field<Shcsr> field;
    unsigned exception;
    bool pending;
};
// One table serves both directions: current_value builds the SHCSR flags from it and
// report_exception_state_write names the changed ones with it, so a flag added here is both read
// and checked.
constexpr ShcsrFlag kShcsrFlags[] = {
    {kMemfaultact, exc::kMemManage, false},   {kBusfaultact, exc::kBusFault, false},
    {kUsgfaultact, exc::kUsageFault, false},  {kSvcallact, exc::kSvCall, false},
    {kMonitoract, exc::kDebugMonitor, false}, {kPendsvact, exc::kPendSv, false},
    {kSystickact, exc::kSysTick, false},      {kUsgfaultpended, exc::kUsageFault, true},
    {kMemfaultpended, exc::kMemManage, true}, {kBusfaultpended, exc::kBusFault, true},
    {kSvcallpended, exc::kSvCall, true}};
// The only SHCSR bits taken from the store. The flags in the table above come from the exception
// state instead, so the two can't disagree.
constexpr std::uint32_t kFaultEnables = kMemfaultena.mask() | kBusfaultena.mask() | kUsgfaultena.mask();

}  // namespace

Scb::Scb(PeripheralContext ctx, ExceptionState& state)
    : RegisterPeripheral("SCB", kBase, 0x90, scb::registers(), ctx), state_(state) {}

std::uint32_t Scb::vtor() const { return regs().stored(kVtor); }
bool Scb::stkalign() const { return regs().get(kCcr, kStkalign); }
bool Scb::sleep_on_exit() const { return regs().get(kScr, kSleeponexit); }
bool Scb::sleep_deep() const { return regs().get(kScr, kSleepdeep); }
std::uint32_t Scb::cfsr() const { return regs().stored(kCfsr); }
std::uint32_t Scb::hfsr() const { return regs().stored(kHfsr); }
std::uint32_t Scb::mmfar() const { return regs().stored(kMmfar); }
std::uint32_t Scb::bfar() const { return regs().stored(kBfar); }

// Has no side effects, so snapshot() and the check of SHCSR writes can use it as freely as a
// firmware read.
std::uint32_t Scb::current_value(const RegisterSpec& decl) const {
    const std::uint32_t stored = regs().stored(decl);
    switch (decl.offset) {
        case kIcsr.offset: {
            // ICSR starts from the active exception number alone; the stored value plays no part.
            std::uint32_t v = kVectactive.value(state_.current());
            // RETTOBASE needs a handler to be running and to be the only active exception. With a
            // second one preempted beneath it the count is 2 and the bit stays 0.
            if (state_.current() != exc::kThread && state_.active_count() == 1) v |= kRettobase.mask();
            if (auto p = state_.highest_pending()) v |= kVectpending.value(*p);
            if (state_.any_irq_pending()) v |= kIsrpending.mask();
            if (state_.pending(exc::kSysTick)) v |= kPendstset.mask();
            if (state_.pending(exc::kPendSv)) v |= kPendsvset.mask();
            if (state_.pending(exc::kNmi)) v |= kNmipendset.mask();
            return v;
        }
        case kAircr.offset:
            // The key field reads as a fixed value, not as the key last written, and PRIGROUP
            // comes from the exception state because on_write doesn't leave it in the store.
            return kVectkey.value(kVectkeyRead) | kPrigroup.value(state_.prigroup());
        case kShcsr.offset: {
            std::uint32_t v = stored & kFaultEnables;
            for (const auto& f : kShcsrFlags)
                if (f.pending ? state_.pending(f.exception) : state_.active(f.exception)) v |= f.field.mask();
            return v;
        }
        default:
            return read_value(decl, stored);
    }
}

std::uint32_t Scb::on_peek(const RegisterSpec& decl, std::uint32_t /*stored*/) const { return current_value(decl); }

void Scb::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    // Rounding the offset down to its word catches byte and halfword writes to SHCSR too. The
    // check comes first, so the value is compared with the register as it was before this write.
    if ((offset & ~3u) == kShcsr.offset) report_exception_state_write(offset, value, size);
    RegisterPeripheral::write(offset, value, size);
}

// On the chip SHCSR's active and pended bits are read-write: a write sets or clears that state of
// the exception. The simulator keeps the state as exception entry and return leave it, so a write
// that would change it is reported.
void Scb::report_exception_state_write(std::uint32_t offset, std::uint32_t value, unsigned size) const {
    // Moves a narrow write to its place in the word. A halfword at byte offset 2 gives shift 16
    // and lanes 0xFFFF0000, so bytes the write doesn't touch can't count as changed. Size 4 has
    // its own case because shifting a 32-bit value by 32 is undefined.
    const unsigned shift = 8 * (offset & 3u);
    const std::uint32_t lanes = (size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1u) << shift;
    const std::uint32_t changed = ((value << shift) ^ current_value(*regs().find(kShcsr))) & lanes;
    std::string fields;
    for (const auto& f : kShcsrFlags)
        if (changed & f.field.mask()) fields += (fields.empty() ? "" : ", ") + std::string(f.field.name);
    // Writing the flags back as read, as a read-modify-write of the enables does, changes none of
    // them and stays silent.
    if (fields.empty()) return;
    report(Diagnostic::Kind::NotModelled, "SHCSR",
           "SHCSR write of " + hex32(value << shift) + " would change " + fields +
               ": on the chip it sets or clears that exception state, the simulator keeps it as it is; "
               "write those bits back as read to change the fault enables only");
}

void Scb::on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) {
    switch (decl.offset) {
        case kIcsr.offset:
            if (kNmipendset.get(written)) state_.set_pending(exc::kNmi, true);
            if (kPendsvset.get(written))
                state_.set_pending(exc::kPendSv, true);
            else if (kPendsvclr.get(written))
                state_.set_pending(exc::kPendSv, false);
            if (kPendstset.get(written))
                state_.set_pending(exc::kSysTick, true);
            else if (kPendstclr.get(written))
                state_.set_pending(exc::kSysTick, false);
            regs().set(decl, 0);
            return;
        case kAircr.offset:
            regs().set(decl, decl.reset);
            if (kVectkey.get(written) != kVectkeyWrite) {
                report(Diagnostic::Kind::FirmwareError,
                       "AIRCR write without the key 0x05FA in bits 31:16 was ignored; write the key with every change");
                return;
            }
            state_.set_prigroup(kPrigroup.get(written));
            if (kVectclractive.get(written))
                for (unsigned n = exc::kReset; n < exc::kCount; ++n) state_.set_active(n, false);
            if (kSysresetreq.get(written) && on_system_reset) on_system_reset();
            return;
        case kScr.offset:
            state_.set_send_event_on_pending(kSevonpend.get(effect.after));
            return;
        case kCcr.offset:
            if (on_ccr_change) on_ccr_change(effect.after);
            return;
        case kShcsr.offset:
            state_.set_fault_enabled(exc::kMemManage, kMemfaultena.get(effect.after));
            state_.set_fault_enabled(exc::kBusFault, kBusfaultena.get(effect.after));
            state_.set_fault_enabled(exc::kUsageFault, kUsgfaultena.get(effect.after));
            regs().set(decl, effect.after & kFaultEnables);
            return;
        default:
            break;
    }
    if (decl.offset >= kShpr1.offset && decl.offset <= kShpr3.offset) {
        const unsigned first = exc::kMemManage + (decl.offset - kShpr1.offset);  // SHPR1 byte 0 is MemManage
        for (unsigned b = 0; b < 4; ++b)
            state_.set_priority(first + b, static_cast<std::uint8_t>(effect.after >> (8 * b)));
    }
}

void Scb::on_reset() {
    state_.set_send_event_on_pending(regs().get(kScr, kSevonpend));
    if (on_ccr_change) on_ccr_change(regs().stored(kCcr));
}

void Scb::record_fault(std::uint32_t cfsr_bits, std::optional<std::uint32_t> mmfar, std::optional<std::uint32_t> bfar) {
    std::uint32_t bits = cfsr_bits;
    if (mmfar) {
        regs().set(kMmfar, *mmfar);
        bits |= kMmarvalid.mask();
    }
    if (bfar) {
        regs().set(kBfar, *bfar);
        bits |= kBfarvalid.mask();
    }
    regs().set_bits(kCfsr, bits);
}

void Scb::record_hardfault(std::uint32_t hfsr_bits) { regs().set_bits(kHfsr, hfsr_bits); }

void Scb::record_debug_event(std::uint32_t dfsr_bits) { regs().set_bits(kDfsr, dfsr_bits); }

}  // namespace lumidrift::sim
