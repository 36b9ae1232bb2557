#include "lumidrift/sim/peripheral.hpp"

#include <cstdio>

#include "lumidrift/sim/hex.hpp"

namespace lumidrift::sim {

namespace {

// Byte lanes an access of `size` bytes at byte `shift` of a word covers.
std::uint32_t lanes(unsigned size, unsigned shift) {
    // Four bytes need their own case, since shifting a 32-bit value by 32 is undefined. Two bytes
    // at shift 16 give 0xFFFF, moved to 0xFFFF0000.
    const std::uint32_t m = size >= 4 ? 0xFFFF'FFFFu : ((1u << (8 * size)) - 1u);
    return m << shift;
}

}  // namespace

RegisterPeripheral::RegisterPeripheral(std::string name, std::uint32_t base, std::uint32_t size,
                                       std::vector<RegisterSpec> specs, PeripheralContext ctx)
    : ctx_(ctx), name_(std::move(name)), base_(base), size_(size), regs_(std::move(specs)) {}

std::uint32_t RegisterPeripheral::read(std::uint32_t offset, unsigned size) {
    if (!clock_enabled()) return 0;
    const std::uint32_t aligned = offset & ~3u;
    const unsigned shift = 8 * (offset & 3u);
    const RegisterSpec* decl = regs_.find(aligned);
    if (!decl) return 0;  // reserved space inside the block reads 0
    const std::uint32_t v = on_read(*decl, read_value(regs_.masks(*decl), on_peek(*decl, regs_.stored(*decl))));
    // A byte read at offset 5 uses the register at 4 with shift 8, so bits 15 to 8 come back in
    // the low byte.
    return (v >> shift) & (lanes(size, 0));
}

void RegisterPeripheral::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    write_error_.reset();
    if (!clock_enabled()) return;  // the block's clock is off: the write is lost, as on the chip
    if (reset_held()) {
        report(Diagnostic::Kind::FirmwareError, "write of " + hex32(value) + " to " + hex32(base_ + offset) +
                                                    " while the block is held in reset by its RCC reset bit: "
                                                    "the write is lost; clear the bit in APB1RSTR/APB2RSTR first");
        return;
    }
    const std::uint32_t aligned = offset & ~3u;
    const unsigned shift = 8 * (offset & 3u);
    const RegisterSpec* decl = regs_.find(aligned);
    if (!decl) {
        report(Diagnostic::Kind::FirmwareError, "offset " + hex32(aligned),
               "write of " + hex32(value) + " to " + hex32(base_ + offset) +
                   ", an offset where no register is: the chip ignores it; check the address in the device header");
        return;
    }
    const std::uint32_t written = (value << shift) & lanes(size, shift);
    const WriteEffect eff = effect_of_write(*decl, offset, value, size);
    regs_.set(*decl, eff.after);
    if (eff.unmodelled_changed) {
        for (const auto& f : decl->fields)
            if (!f.modelled && (f.mask() & eff.unmodelled_changed))
                report(Diagnostic::Kind::NotModelled, std::string(decl->name) + "." + std::string(f.name),
                       std::string(decl->name) + "." + std::string(f.name) + " changed to " +
                           hex32((eff.after & f.mask()) >> f.lsb) +
                           ": the field is stored but the simulator does not act on it as the chip would");
    }
    on_write(*decl, eff, written);
}

// Works out a write without storing it. The lane mask tells apply_write() which bytes the access
// covers, so a narrow write can be told from a word write with zeros elsewhere.
WriteEffect RegisterPeripheral::effect_of_write(const RegisterSpec& decl, std::uint32_t offset, std::uint32_t value,
                                                unsigned size) const {
    const unsigned shift = 8 * (offset & 3u);
    const std::uint32_t lane_mask = lanes(size, shift);
    return apply_write(regs_.masks(decl), regs_.stored(decl), (value << shift) & lane_mask, lane_mask);
}

void RegisterPeripheral::reset() {
    // The stored values go back first, so whatever on_reset() sets afterwards is kept.
    regs_.reset();
    on_reset();
}

std::vector<std::pair<std::string, std::uint32_t>> Peripheral::snapshot() const {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    out.reserve(registers().size());
    for (const RegisterSpec& s : registers()) out.emplace_back(std::string(s.name), peek_offset(s.offset).value_or(0));
    return out;
}

// Any offset within a word gives the whole word: 6 returns the register at 4, unshifted. An
// undeclared offset gives nullopt, while peek() answers 0 for an unknown register.
std::optional<std::uint32_t> RegisterPeripheral::peek_offset(std::uint32_t offset) const {
    const RegisterSpec* s = regs_.find(offset & ~3u);
    if (!s) return std::nullopt;
    return on_peek(*s, regs_.stored(*s));
}

std::uint32_t RegisterPeripheral::peek(const RegisterDecl& r) const {
    const RegisterSpec* s = regs_.find(r);
    return s ? on_peek(*s, regs_.stored(*s)) : 0;
}

void RegisterPeripheral::report(Diagnostic::Kind kind, std::string message) const {
    ctx_.diagnostics.report({kind, ctx_.scheduler.now(), name_, std::move(message)});
}

void RegisterPeripheral::report(Diagnostic::Kind kind, std::string reg, std::string message) const {
    ctx_.diagnostics.report({kind, ctx_.scheduler.now(), name_, std::move(message), std::move(reg)});
}

}  // namespace lumidrift::sim

namespace lumidrift::sim {

void RegisterPeripheral::save_state(StateWriter& w) const {
    w(regs_.values(), write_error_);
    save_fields(w);
}

void RegisterPeripheral::restore_state(StateReader& r) {
    std::vector<std::uint32_t> values;
    r(values, write_error_);
    if (!regs_.restore_values(values))
        throw std::logic_error("the saved state of " + name_ + " holds another number of registers");
    restore_fields(r);
}

}  // namespace lumidrift::sim
