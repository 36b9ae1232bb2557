#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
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

// Tag of a field that the simulator stores but does not act on: `Field<Cr1>{"CKD", 8, 2, Access::rw, not_modelled}`.
struct NotModelled {};
inline constexpr NotModelled not_modelled{};

// A named field of a register as tables and tools see it: place, width and access kind. The
// logic uses the typed handle `Field<R>` below; this is what a register's declaration holds.
// A field that is not `modelled` stores what is written but has no effect in the simulator;
// changing it is reported as "not modelled".
struct FieldSpec {
    std::string_view name;
    unsigned lsb = 0;
    unsigned width = 1;
    Access access = Access::rw;
    bool modelled = true;

    constexpr FieldSpec() = default;
    constexpr FieldSpec(std::string_view n, unsigned l, unsigned w, Access a, bool m = true)
        : name(n), lsb(l), width(w), access(a), modelled(m) {}
    constexpr FieldSpec(std::string_view n, unsigned l, unsigned w, Access a, NotModelled)
        : FieldSpec(n, l, w, a, false) {}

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
    // The same field: the same name and place (tables built in a loop hold copies).
    constexpr bool same_as(const FieldSpec& o) const { return name == o.name && lsb == o.lsb && width == o.width; }
};

// A field of the register `R`, declared once as a constexpr handle and used by the register's
// declaration and by the model's logic alike. `R` is the register's tag type, declared with it:
//     struct Sr;
//     constexpr Field<Sr> kRxne{"RXNE", 5, 1, Access::rc_w0};
//     constexpr Reg<Sr> kSr{"SR", 0x00, 0, {kRxne, ...}};
//     if (regs().get(kSr, kRxne)) ...;  // regs().get(kCr1, kRxne) does not compile
// Registers of the same layout (the channels of a DMA) share one tag.
template <class R>
struct Field : FieldSpec {
    using FieldSpec::FieldSpec;
};

// `N` fields of one width and access kind, named from `names`, `stride` bits apart from bit
// `lsb` on (one a pin, a line, a channel).
template <class R, std::size_t N>
constexpr std::array<Field<R>, N> field_row(const std::array<std::string_view, N>& names, unsigned lsb, unsigned stride,
                                            unsigned width, Access access) {
    std::array<Field<R>, N> f{};
    for (std::size_t i = 0; i < N; ++i) f[i] = {names[i], lsb + static_cast<unsigned>(i) * stride, width, access};
    return f;
}

// The most fields one register declares: one a bit.
inline constexpr std::size_t kMaxFields = 32;

// A register's identity, reset state and fields as declared. With fields, bits in no field are
// reserved: they read 0 and ignore writes. Without fields the whole register has the access kind
// `access` over the bits of `implemented`.
struct RegisterDecl {
    std::string_view name;
    std::uint32_t offset = 0;
    std::uint32_t reset = 0;
    Access access = Access::rw;                // for registers declared without fields
    std::uint32_t implemented = 0xFFFF'FFFFu;  // for registers declared without fields
    std::array<FieldSpec, kMaxFields> field_list{};
    std::size_t field_count = 0;

    constexpr std::span<const FieldSpec> fields() const { return {field_list.data(), field_count}; }
    // Whether `f` is one of the register's declared fields.
    constexpr bool holds(const FieldSpec& f) const {
        for (const FieldSpec& d : fields())
            if (d.same_as(f)) return true;
        return false;
    }
};

// A register declared once as a constexpr handle, holding its fields: only fields of the same tag
// go in. The logic names a register by its handle (`regs().stored(kSr)`), which finds the value by
// offset in constant time.
template <class R>
struct Reg : RegisterDecl {
    constexpr Reg() = default;
    // A register without fields: one access kind over the implemented bits.
    constexpr Reg(std::string_view n, std::uint32_t off, std::uint32_t rst = 0, Access a = Access::rw,
                  std::uint32_t impl = 0xFFFF'FFFFu)
        : RegisterDecl{n, off, rst, a, impl} {}
    // A register of fields.
    constexpr Reg(std::string_view n, std::uint32_t off, std::uint32_t rst, std::initializer_list<Field<R>> f)
        : RegisterDecl{n, off, rst} {
        add(f);
    }
    // The register's `i`-th declared field.
    constexpr Field<R> field(std::size_t i) const {
        const FieldSpec& f = field_list[i];
        return {f.name, f.lsb, f.width, f.access, f.modelled};
    }
    // The register with `more` fields after those it has: for fields declared in groups (the
    // channels' arrays) or built in a loop.
    constexpr Reg with(std::initializer_list<Field<R>> more) const {
        Reg r = *this;
        r.add(more.begin(), more.end());
        return r;
    }
    constexpr Reg with(std::span<const Field<R>> more) const {
        Reg r = *this;
        r.add(more.data(), more.data() + more.size());
        return r;
    }

private:
    constexpr void add(std::initializer_list<Field<R>> fields) { add(fields.begin(), fields.end()); }
    constexpr void add(const Field<R>* first, const Field<R>* last) {
        for (; first != last; ++first) {
            if (field_count == kMaxFields) throw "a register has at most 32 fields";
            field_list[field_count++] = *first;
        }
    }
};

// One register of a block's table, as a block's register file holds it: built from the register's
// declaration.
struct RegisterSpec {
    std::string_view name;
    std::uint32_t offset = 0;
    std::uint32_t reset = 0;
    Access access = Access::rw;
    std::vector<FieldSpec> fields = {};
    std::uint32_t implemented = 0xFFFF'FFFFu;

    // A table entry written out in place (a test's small block); models list declarations.
    RegisterSpec(std::string_view n, std::uint32_t off, std::uint32_t rst, Access a = Access::rw,
                 std::vector<FieldSpec> f = {}, std::uint32_t impl = 0xFFFF'FFFFu)
        : name(n), offset(off), reset(rst), access(a), fields(std::move(f)), implemented(impl) {}
    // The table entry of a declared register and its declared fields.
    RegisterSpec(const RegisterDecl& r)  // NOLINT(google-explicit-constructor): tables list declarations
        : name(r.name),
          offset(r.offset),
          reset(r.reset),
          access(r.access),
          fields(r.fields().begin(), r.fields().end()),
          implemented(r.implemented) {}

    std::uint32_t mask_of(Access a) const;  // bits with access kind `a`
    std::uint32_t unmodelled_mask() const;  // bits of fields that are not modelled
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

// Current values of a block's declared registers, addressable by offset in constant time or by
// declaration handle (tools find a register by name in register_names.hpp).
class RegisterFile {
public:
    explicit RegisterFile(std::vector<RegisterSpec> specs);

    void reset();
    const std::vector<RegisterSpec>& specs() const { return specs_; }
    const RegisterSpec* find(std::uint32_t offset) const {
        const int i = index_at(offset);
        return i < 0 ? nullptr : &specs_[static_cast<std::size_t>(i)];
    }
    const RegisterSpec* find(const RegisterDecl& r) const { return find(r.offset); }
    bool has(const RegisterDecl& r) const { return find(r.offset) != nullptr; }
    std::size_t index_of(const RegisterSpec& decl) const { return static_cast<std::size_t>(&decl - specs_.data()); }
    // How bus accesses treat the register's bits, from its declaration.
    const AccessMasks& masks(const RegisterSpec& decl) const { return masks_[index_of(decl)]; }

    // The stored value, without any side effect of a bus read (write-only bits included).
    std::uint32_t stored(const RegisterSpec& decl) const { return values_[index_of(decl)]; }
    // A register the block does not have (TIM3's BDTR, say) holds 0.
    std::uint32_t stored(const RegisterDecl& r) const {
        const int i = index_at(r.offset);
        return i < 0 ? 0 : values_[static_cast<std::size_t>(i)];
    }
    // A field of register `r`. A field of another register does not compile; within registers of
    // one layout (DMA channels, CCMR1/CCMR2) or a register a block declares with fewer fields
    // (TIM3's CR2), a field the block's register does not have is caught in builds with
    // assertions (the sanitizer build the tests run twice).
    template <class R>
    std::uint32_t get(const Reg<R>& r, const Field<R>& f) const {
        check_field(r, f);
        return f.get(stored(r));
    }

    // Sets a stored value directly: hardware-side updates (a flag raised by the model) use this.
    void set(const RegisterSpec& decl, std::uint32_t v) { values_[index_of(decl)] = v; }
    void set(const RegisterDecl& r, std::uint32_t v) { values_[index_of(r)] = v; }
    template <class R>
    void put(const Reg<R>& r, const Field<R>& f, std::uint32_t x) {
        check_field(r, f);
        set(r, f.put(stored(r), x));
    }
    // Whether `f` is one of the fields declared for `r` (the same handle, or one of the same name
    // and place: tables built in a loop hold copies).
    bool has_field(const RegisterDecl& r, const FieldSpec& f) const;
    void set_bits(const RegisterDecl& r, std::uint32_t bits) { set(r, stored(r) | bits); }
    void clear_bits(const RegisterDecl& r, std::uint32_t bits) { set(r, stored(r) & ~bits); }

private:
    // Index into specs_ and values_ of the register at `offset`; -1 where no register is.
    int index_at(std::uint32_t offset) const {
        const std::uint32_t slot = offset / 4;
        return (offset & 3u) || slot >= slots_.size() ? -1 : slots_[slot];
    }
    // Index of a declared register; throws for a register the block does not have. The handle's
    // name is the table entry's own string wherever the table was built from the handle.
    std::size_t index_of(const RegisterDecl& r) const {
        const int i = index_at(r.offset);
        if (i < 0 || specs_[static_cast<std::size_t>(i)].name.data() != r.name.data()) return checked_index_of(r);
        return static_cast<std::size_t>(i);
    }
    std::size_t checked_index_of(const RegisterDecl& r) const;
    void check_field([[maybe_unused]] const RegisterDecl& r, [[maybe_unused]] const FieldSpec& f) const {
#ifndef NDEBUG
        if (!has_field(r, f)) field_mismatch(r, f);
#endif
    }
    [[noreturn]] static void field_mismatch(const RegisterDecl& r, const FieldSpec& f);

public:
    // The stored values, in declaration order (saved state).
    const std::vector<std::uint32_t>& values() const { return values_; }
    // Where the stored value of `r` lives: it stays there for the file's life (restores copy into
    // place), so another block can read a gating bit of it without a call.
    const std::uint32_t* stored_word(const RegisterDecl& r) const { return &values_[index_of(r)]; }
    // Puts back values saved from this file; false when their count is not the file's.
    bool restore_values(const std::vector<std::uint32_t>& v) {
        if (v.size() != values_.size()) return false;
        std::copy(v.begin(), v.end(), values_.begin());
        return true;
    }

private:
    std::vector<RegisterSpec> specs_;
    std::vector<std::uint32_t> values_;
    std::vector<AccessMasks> masks_;   // by index into specs_
    std::vector<std::int16_t> slots_;  // index into specs_ by offset / 4, -1 where no register is
};

}  // namespace lumidrift::sim
