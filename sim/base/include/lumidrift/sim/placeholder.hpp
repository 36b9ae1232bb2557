#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// A block the chip has and the simulator does not model. It answers every access as the chip's
// memory map requires, so the firmware does not bus-fault where the chip would not: every offset
// reads 0, or the fixed value the device documents for it, and writes are ignored. The first
// access to each word is reported as "not modelled" (repeats are counted); reading a fixed value
// is modelled and reports nothing.
class PlaceholderBlock final : public Peripheral {
public:
    struct FixedWord {
        std::string_view name;  // register name as the reference manual gives it
        std::uint32_t offset;   // word-aligned
        std::uint32_t value;
    };
    struct Layout {
        std::string_view name;  // "TIM2", "DWT", ...
        std::uint32_t base;
        std::uint32_t size;
        std::string_view what;              // what the block is, for the report: "general-purpose timer"
        std::vector<FixedWord> fixed = {};  // read-only words with a documented value
        std::string_view consequence = {};  // what a firmware relying on it will see ("" for the default)
    };

    PlaceholderBlock(Layout layout, PeripheralContext ctx);

    std::string_view name() const override { return layout_.name; }
    std::uint32_t base() const override { return layout_.base; }
    std::uint32_t size() const override { return layout_.size; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    void reset() override {}
    // The fixed words, as read-only registers.
    std::span<const RegisterSpec> registers() const override { return registers_; }
    // What a read shows, without the report: the fixed value, 0 elsewhere.
    std::optional<std::uint32_t> peek_offset(std::uint32_t offset) const override;

    const Layout& layout() const { return layout_; }

    // Nothing changes in it (its reports are counted by the diagnostics).
    void save_state(StateWriter&) const override {}
    void restore_state(StateReader&) override {}

private:
    const FixedWord* fixed(std::uint32_t offset) const;
    void report(Diagnostic::Kind kind, std::uint32_t offset, std::string message) const;

    Layout layout_;
    std::vector<RegisterSpec> registers_;
    PeripheralContext ctx_;
};

}  // namespace lumidrift::sim
