#include "lumidrift/sim/register_names.hpp"

namespace lumidrift::sim {

const RegisterSpec* find_register(const Peripheral& block, std::string_view name) {
    for (const RegisterSpec& r : block.registers())
        if (r.name == name) return &r;
    return nullptr;
}

const FieldSpec* find_field(const RegisterSpec& reg, std::string_view name) {
    for (const FieldSpec& f : reg.fields)
        if (f.name == name) return &f;
    return nullptr;
}

std::optional<std::uint32_t> peek_register(const Peripheral& block, std::string_view name) {
    const RegisterSpec* r = find_register(block, name);
    if (!r) return std::nullopt;
    return block.peek_offset(r->offset);
}

}  // namespace lumidrift::sim
