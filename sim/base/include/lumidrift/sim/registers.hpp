#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace lumidrift::sim {

// How a bit reacts to the bus, as reference manuals write it.
enum class Access : std::uint8_t {
    rw,     // read and write
    ro,     // read only; writes are ignored
    wo,     // write only; reads return 0, the written value is kept for inspection
    rc_w0,  // read, cleared by writing 0, writing 1 keeps it
    rc_w1,  // read, cleared by writing 1, writing 0 keeps it
};

std::string_view to_string(Access a);

// Tag of a field that the simulator stores but does not act on: `Field{"CKD", 8, 2, Access::rw, not_modelled}`.
struct NotModelled {};
inline constexpr NotModelled not_modelled{};

// A named field of a register, declared once as a constexpr handle and used by the register's
// table and by the model's logic alike:
//     constexpr Field kRxne{"RXNE", 5, 1, Access::rc_w0};
//     if (kRxne.get(sr)) ...; sr = kRxne.put(sr, 0);
// A field that is not `modelled` stores what is written but has no effect in the simulator;
// changing it is reported as "not modelled".
struct Field {
    std::string_view name;
    unsigned lsb = 0;
    unsigned width = 1;
    Access access = Access::rw;
    bool modelled = true;

    constexpr Field() = default;
    constexpr Field(std::string_view n, unsigned l, unsigned w, Access a, bool m = true)
        : name(n), lsb(l), width(w), access(a), modelled(m) {}
    constexpr Field(std::string_view n, unsigned l, unsigned w, Access a, NotModelled) : Field(n, l, w, a, false) {}

    // Bits of the field in place, and its value range.
    constexpr std::uint32_t mask() const { return width >= 32 ? 0xFFFF'FFFFu : ((1u << width) - 1u) << lsb; }
    constexpr std::uint32_t max() const { return mask() >> lsb; }
    // The field's value in a register value.
    constexpr std::uint32_t get(std::uint32_t reg) const { return (reg & mask()) >> lsb; }
    // `reg` with the field replaced by `x` (bits of `x` beyond the field are dropped).
    constexpr std::uint32_t put(std::uint32_t reg, std::uint32_t x) const {
        return (reg & ~mask()) | ((x << lsb) & mask());
    }
    // The field holding `x`, all other bits 0.
    constexpr std::uint32_t value(std::uint32_t x) const { return (x << lsb) & mask(); }
};

// A register's identity and reset state, declared once as a constexpr handle. The logic names a
// register by its handle (`regs().stored(kSr)`), which finds the value by offset in constant time.
struct Reg {
    std::string_view name;
    std::uint32_t offset = 0;
    std::uint32_t reset = 0;
    Access access = Access::rw;                // for registers declared without fields
    std::uint32_t implemented = 0xFFFF'FFFFu;  // for registers declared without fields
};

// One register of a block's table: offset, reset value, access kind. With `fields` given, bits in
// no field are reserved: they read 0 and ignore writes. Without fields the whole register has the
// access kind `access` over the bits of `implemented`.
struct RegisterSpec {
    std::string_view name;
    std::uint32_t offset = 0;
    std::uint32_t reset = 0;
    Access access = Access::rw;
    std::vector<Field> fields = {};
    std::uint32_t implemented = 0xFFFF'FFFFu;

    RegisterSpec(std::string_view n, std::uint32_t off, std::uint32_t rst, Access a = Access::rw,
                 std::vector<Field> f = {}, std::uint32_t impl = 0xFFFF'FFFFu)
        : name(n), offset(off), reset(rst), access(a), fields(std::move(f)), implemented(impl) {}
    // The table entry of a declared register and its declared fields.
    RegisterSpec(const Reg& r, std::vector<Field> f = {})
        : name(r.name),
          offset(r.offset),
          reset(r.reset),
          access(r.access),
          fields(std::move(f)),
          implemented(r.implemented) {}

    std::uint32_t mask_of(Access a) const;  // bits with access kind `a`
    std::uint32_t unmodelled_mask() const;  // bits of fields that are not modelled
    const Field* field(std::string_view n) const;
};

// A register's bits grouped by how a bus access treats them, worked out from its declaration.
// A register file works them out once per register; every access uses them from there.
struct AccessMasks {
    std::uint32_t writable = 0;    // rw and wo: take the written value
    std::uint32_t clear_on_0 = 0;  // rc_w0
    std::uint32_t clear_on_1 = 0;  // rc_w1
    std::uint32_t readable = 0;    // rw, ro, rc_w0 and rc_w1: what a read returns
    std::uint32_t unmodelled = 0;  // bits of fields that are not modelled

    static AccessMasks of(const RegisterSpec& decl);
};

// Outcome of applying one bus write to a stored register value.
struct WriteEffect {
    std::uint32_t before;
    std::uint32_t after;
    std::uint32_t unmodelled_changed;  // bits of unmodelled fields the write changed
};

// Pure access-kind arithmetic: what the stored value becomes when `value` is written to the bits
// of `byte_lanes` (a mask of the bytes the access covers, e.g. 0x0000FF00 for a byte at offset 1).
constexpr WriteEffect apply_write(const AccessMasks& masks, std::uint32_t stored, std::uint32_t value,
                                  std::uint32_t byte_lanes = 0xFFFF'FFFFu) {
    const std::uint32_t rw = masks.writable & byte_lanes;
    const std::uint32_t w0 = masks.clear_on_0 & byte_lanes;
    const std::uint32_t w1 = masks.clear_on_1 & byte_lanes;

    std::uint32_t next = (stored & ~rw) | (value & rw);
    next &= ~(w0 & ~value);  // writing 0 clears an rc_w0 bit
    next &= ~(w1 & value);   // writing 1 clears an rc_w1 bit
    return {stored, next, (stored ^ next) & masks.unmodelled};
}
inline WriteEffect apply_write(const RegisterSpec& decl, std::uint32_t stored, std::uint32_t value,
                               std::uint32_t byte_lanes = 0xFFFF'FFFFu) {
    return apply_write(AccessMasks::of(decl), stored, value, byte_lanes);
}

// What a bus read returns from a stored value (write-only and reserved bits read 0).
constexpr std::uint32_t read_value(const AccessMasks& masks, std::uint32_t stored) { return stored & masks.readable; }
inline std::uint32_t read_value(const RegisterSpec& decl, std::uint32_t stored) {
    return read_value(AccessMasks::of(decl), stored);
}

// Current values of a block's declared registers, addressable by offset in constant time, by
// declaration handle, or (for tools and tests, never on a hot path) by name.
class RegisterFile {
public:
    explicit RegisterFile(std::vector<RegisterSpec> specs);

    void reset();
    const std::vector<RegisterSpec>& specs() const { return specs_; }
    const RegisterSpec* find(std::uint32_t offset) const {
        const int i = index_at(offset);
        return i < 0 ? nullptr : &specs_[static_cast<std::size_t>(i)];
    }
    const RegisterSpec* find(const Reg& r) const { return find(r.offset); }
    const RegisterSpec* find(std::string_view name) const;
    bool has(const Reg& r) const { return find(r.offset) != nullptr; }
    std::size_t index_of(const RegisterSpec& decl) const { return static_cast<std::size_t>(&decl - specs_.data()); }
    // How bus accesses treat the register's bits, from its declaration.
    const AccessMasks& masks(const RegisterSpec& decl) const { return masks_[index_of(decl)]; }

    // The stored value, without any side effect of a bus read (write-only bits included).
    std::uint32_t stored(const RegisterSpec& decl) const { return values_[index_of(decl)]; }
    // A register the block does not have (TIM3's BDTR, say) holds 0.
    std::uint32_t stored(const Reg& r) const {
        const int i = index_at(r.offset);
        return i < 0 ? 0 : values_[static_cast<std::size_t>(i)];
    }
    // A field of register `r`; a field declared for another register is a programming error,
    // caught in builds with assertions (the sanitizer build the tests run twice).
    std::uint32_t get(const Reg& r, const Field& f) const {
        check_field(r, f);
        return f.get(stored(r));
    }
    std::uint32_t stored(std::string_view name) const;

    // Sets a stored value directly: hardware-side updates (a flag raised by the model) use this.
    void set(const RegisterSpec& decl, std::uint32_t v) { values_[index_of(decl)] = v; }
    void set(const Reg& r, std::uint32_t v) { values_[index_of(r)] = v; }
    void put(const Reg& r, const Field& f, std::uint32_t x) {
        check_field(r, f);
        set(r, f.put(stored(r), x));
    }
    // Whether `f` is one of the fields declared for `r` (the same handle, or one of the same name
    // and place: tables built in a loop hold copies).
    bool has_field(const Reg& r, const Field& f) const;
    void set_bits(const Reg& r, std::uint32_t bits) { set(r, stored(r) | bits); }
    void clear_bits(const Reg& r, std::uint32_t bits) { set(r, stored(r) & ~bits); }
    void set(std::string_view name, std::uint32_t v);
    void set_bits(std::string_view name, std::uint32_t bits) { set(name, stored(name) | bits); }
    void clear_bits(std::string_view name, std::uint32_t bits) { set(name, stored(name) & ~bits); }

private:
    // Index into specs_ and values_ of the register at `offset`; -1 where no register is.
    int index_at(std::uint32_t offset) const {
        const std::uint32_t slot = offset / 4;
        return (offset & 3u) || slot >= slots_.size() ? -1 : slots_[slot];
    }
    // Index of a declared register; throws for a register the block does not have. The handle's
    // name is the table entry's own string wherever the table was built from the handle.
    std::size_t index_of(const Reg& r) const {
        const int i = index_at(r.offset);
        if (i < 0 || specs_[static_cast<std::size_t>(i)].name.data() != r.name.data()) return checked_index_of(r);
        return static_cast<std::size_t>(i);
    }
    std::size_t checked_index_of(const Reg& r) const;
    void check_field([[maybe_unused]] const Reg& r, [[maybe_unused]] const Field& f) const {
#ifndef NDEBUG
        if (!has_field(r, f)) field_mismatch(r, f);
#endif
    }
    [[noreturn]] static void field_mismatch(const Reg& r, const Field& f);

public:
    // The stored values, in declaration order (saved state).
    const std::vector<std::uint32_t>& values() const { return values_; }
    // Puts back values saved from this file; false when their count is not the file's.
    bool restore_values(const std::vector<std::uint32_t>& v) {
        if (v.size() != values_.size()) return false;
        values_ = v;
        return true;
    }

private:
    std::vector<RegisterSpec> specs_;
    std::vector<std::uint32_t> values_;
    std::vector<AccessMasks> masks_;   // by index into specs_
    std::vector<std::int16_t> slots_;  // index into specs_ by offset / 4, -1 where no register is
};

}  // namespace lumidrift::sim
