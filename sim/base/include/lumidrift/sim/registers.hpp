#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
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

// A named field of a register. A field that is not `modelled` stores what is written but has no
// effect in the simulator; changing it is reported as "not modelled".
struct Field {
    std::string_view name;
    unsigned lsb;
    unsigned width;
    Access access;
    bool modelled = true;

    constexpr std::uint32_t mask() const { return width >= 32 ? 0xFFFF'FFFFu : ((1u << width) - 1u) << lsb; }
};

// One register, declared once: offset, reset value, access kind. With `fields` given, bits in no
// field are reserved: they read 0 and ignore writes. Without fields the whole register has the
// access kind `access` over the bits of `implemented`.
struct RegisterSpec {
    std::string_view name;
    std::uint32_t offset;
    std::uint32_t reset;
    Access access = Access::rw;
    std::vector<Field> fields = {};
    std::uint32_t implemented = 0xFFFF'FFFFu;

    std::uint32_t mask_of(Access a) const;  // bits with access kind `a`
    std::uint32_t unmodelled_mask() const;  // bits of fields that are not modelled
    const Field* field(std::string_view n) const;
};

// Outcome of applying one bus write to a stored register value.
struct WriteEffect {
    std::uint32_t before;
    std::uint32_t after;
    std::uint32_t unmodelled_changed;  // bits of unmodelled fields the write changed
};

// Pure access-kind arithmetic: what the stored value becomes when `value` is written to the bits
// of `byte_lanes` (a mask of the bytes the access covers, e.g. 0x0000FF00 for a byte at offset 1).
WriteEffect apply_write(const RegisterSpec& decl, std::uint32_t stored, std::uint32_t value,
                        std::uint32_t byte_lanes = 0xFFFF'FFFFu);

// What a bus read returns from a stored value (write-only and reserved bits read 0).
std::uint32_t read_value(const RegisterSpec& decl, std::uint32_t stored);

// Current values of a block's declared registers, addressable by offset or name.
class RegisterFile {
public:
    explicit RegisterFile(std::vector<RegisterSpec> specs);

    void reset();
    const std::vector<RegisterSpec>& specs() const { return specs_; }
    const RegisterSpec* find(std::uint32_t offset) const;
    const RegisterSpec* find(std::string_view name) const;
    std::size_t index_of(const RegisterSpec& decl) const { return static_cast<std::size_t>(&decl - specs_.data()); }

    // The stored value, without any side effect of a bus read (write-only bits included).
    std::uint32_t stored(const RegisterSpec& decl) const { return values_[index_of(decl)]; }
    std::uint32_t stored(std::string_view name) const;
    // Sets a stored value directly: hardware-side updates (a flag raised by the model) use this.
    void set(const RegisterSpec& decl, std::uint32_t v) { values_[index_of(decl)] = v; }
    void set(std::string_view name, std::uint32_t v);
    void set_bits(std::string_view name, std::uint32_t bits) { set(name, stored(name) | bits); }
    void clear_bits(std::string_view name, std::uint32_t bits) { set(name, stored(name) & ~bits); }

private:
    std::vector<RegisterSpec> specs_;
    std::vector<std::uint32_t> values_;
};

}  // namespace lumidrift::sim
