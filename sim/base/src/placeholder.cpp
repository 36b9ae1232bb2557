#include "lumidrift/sim/placeholder.hpp"

#include <cstdio>

#include "lumidrift/sim/hex.hpp"

namespace lumidrift::sim {

namespace {

// Pads to three digits, so 4 becomes "+0x004"; larger offsets simply grow, and eight digits still
// fit the buffer.
std::string hex_offset(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "+0x%03x", v);
    return buf;
}

std::uint32_t lanes(unsigned size) { return size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1u; }

}  // namespace

PlaceholderBlock::PlaceholderBlock(Layout layout, PeripheralContext ctx) : layout_(std::move(layout)), ctx_(ctx) {
    for (const FixedWord& f : layout_.fixed) registers_.push_back(RegisterDecl{f.name, f.offset, f.value, Access::ro});
}

// Matches by word, so a byte or halfword access inside a fixed word finds it too. The pointer
// refers into layout_.
const PlaceholderBlock::FixedWord* PlaceholderBlock::fixed(std::uint32_t offset) const {
    for (const auto& f : layout_.fixed)
        if (f.offset == (offset & ~3u)) return &f;
    return nullptr;
}

std::uint32_t PlaceholderBlock::read(std::uint32_t offset, unsigned size) {
    // With a value of 0x11223344, a one-byte read at offset 2 shifts by 16 and returns 0x22.
    if (const FixedWord* f = fixed(offset)) return (f->value >> (8 * (offset & 3u))) & lanes(size);
    report(Diagnostic::Kind::NotModelled, offset,
           "read of " + hex32(layout_.base + offset) + " returned 0: the simulator does not model the " +
               std::string(layout_.what) + " " + std::string(layout_.name) + ", whose registers the chip has here");
    return 0;
}

void PlaceholderBlock::write(std::uint32_t offset, std::uint32_t value, unsigned) {
    if (const FixedWord* f = fixed(offset)) {
        report(Diagnostic::Kind::FirmwareError, offset,
               "write of " + hex32(value) + " to the read-only " + std::string(f->name) + " at " +
                   hex32(layout_.base + offset) + ": the chip ignores it");
        return;
    }
    // A consequence given in the layout replaces the general ending of the message, so it must
    // read on after a comma.
    report(Diagnostic::Kind::NotModelled, offset,
           "write of " + hex32(value) + " to " + hex32(layout_.base + offset) +
               " ignored: the simulator does not model the " + std::string(layout_.what) + " " +
               std::string(layout_.name) +
               (layout_.consequence.empty() ? std::string(", so nothing the chip would do with it happens")
                                            : ", " + std::string(layout_.consequence)));
}

std::optional<std::uint32_t> PlaceholderBlock::peek_offset(std::uint32_t offset) const {
    const FixedWord* f = fixed(offset);
    return f ? f->value : 0;
}

void PlaceholderBlock::report(Diagnostic::Kind kind, std::uint32_t offset, std::string message) const {
    // The word's offset serves as the register name unless a fixed word there has a name of its
    // own.
    std::string reg = hex_offset(offset & ~3u);
    for (const auto& f : layout_.fixed)
        if (f.offset == (offset & ~3u)) reg = std::string(f.name);
    ctx_.diagnostics.report(
        {kind, ctx_.scheduler.now(), std::string(layout_.name), std::move(message), std::move(reg)});
}

}  // namespace lumidrift::sim
