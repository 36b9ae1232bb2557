#include "lumidrift/sim/registers.hpp"

#include <stdexcept>
#include <string>

namespace lumidrift::sim {

std::string_view to_string(Access a) {
    switch (a) {
        case Access::rw:
            return "rw";
        case Access::ro:
            return "ro";
        case Access::wo:
            return "wo";
        case Access::rc_w0:
            return "rc_w0";
        case Access::rc_w1:
            return "rc_w1";
    }
    return "?";
}

std::uint32_t RegisterSpec::mask_of(Access a) const {
    // A register declared without fields has one access kind for all its implemented bits; once
    // fields exist, only their bits count.
    if (fields.empty()) return access == a ? implemented : 0;
    std::uint32_t m = 0;
    for (const auto& f : fields)
        if (f.access == a) m |= f.mask();
    return m;
}

std::uint32_t RegisterSpec::unmodelled_mask() const {
    std::uint32_t m = 0;
    for (const auto& f : fields)
        if (!f.modelled) m |= f.mask();
    return m;
}

AccessMasks AccessMasks::of(const RegisterSpec& decl) {
    // The order must match the members of AccessMasks: bits stored as written, cleared by 0,
    // cleared by 1, readable, and not modelled. Write-only bits are missing from the readable
    // mask.
    return {
        decl.mask_of(Access::rw) | decl.mask_of(Access::wo), decl.mask_of(Access::rc_w0), decl.mask_of(Access::rc_w1),
        decl.mask_of(Access::rw) | decl.mask_of(Access::ro) | decl.mask_of(Access::rc_w0) | decl.mask_of(Access::rc_w1),
        decl.unmodelled_mask()};
}

RegisterFile::RegisterFile(std::vector<RegisterSpec> specs) : specs_(std::move(specs)), values_(specs_.size()) {
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        const RegisterSpec& s = specs_[i];
        if (s.offset & 3u) throw std::logic_error("register at an unaligned offset: " + std::string(s.name));
        for (std::size_t j = i + 1; j < specs_.size(); ++j)
            if (s.offset == specs_[j].offset || s.name == specs_[j].name)
                throw std::logic_error("register declared twice: " + std::string(specs_[j].name));
        std::uint32_t seen = 0;
        for (const FieldSpec& f : s.fields) {
            if (f.mask() & seen)
                throw std::logic_error("field " + std::string(s.name) + "." + std::string(f.name) +
                                       " overlaps another field of the register");
            seen |= f.mask();
        }
        const std::size_t slot = s.offset / 4;
        if (slot >= slots_.size()) slots_.resize(slot + 1, -1);
        slots_[slot] = static_cast<std::int16_t>(i);
        masks_.push_back(AccessMasks::of(s));
    }
    reset();
}

void RegisterFile::reset() {
    for (std::size_t i = 0; i < specs_.size(); ++i) values_[i] = specs_[i].reset;
}

std::size_t RegisterFile::checked_index_of(const RegisterDecl& r) const {
    const RegisterSpec* s = find(r.offset);
    if (!s || s->name != r.name)
        throw std::logic_error("register " + std::string(r.name) + " is not declared in this block");
    return index_of(*s);
}

bool RegisterFile::has_field(const RegisterDecl& r, const FieldSpec& f) const {
    for (const FieldSpec& d : specs_[index_of(r)].fields)
        if (d.same_as(f)) return true;
    return false;
}

void RegisterFile::field_mismatch(const RegisterDecl& r, const FieldSpec& f) {
    throw std::logic_error("field " + std::string(f.name) + " is not a field of register " + std::string(r.name) +
                           ": use the field declared for that register");
}

}  // namespace lumidrift::sim
