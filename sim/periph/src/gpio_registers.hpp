#pragma once
// Registers and fields of the GPIO ports, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/periph/gpio.hpp"
#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::gpio {

using A = Access;

// CRL holds pins 0-7, CRH pins 8-15: four bits each, CNF 3:2 over MODE 1:0. Both registers have
// the one layout.
struct Cr;
using ConfigNames = std::array<std::string_view, 16>;
inline constexpr ConfigNames kLowConfigNames = {"MODE0", "CNF0", "MODE1", "CNF1", "MODE2", "CNF2", "MODE3", "CNF3",
                                                "MODE4", "CNF4", "MODE5", "CNF5", "MODE6", "CNF6", "MODE7", "CNF7"};
inline constexpr ConfigNames kHighConfigNames = {"MODE8",  "CNF8",  "MODE9",  "CNF9",  "MODE10", "CNF10",
                                                 "MODE11", "CNF11", "MODE12", "CNF12", "MODE13", "CNF13",
                                                 "MODE14", "CNF14", "MODE15", "CNF15"};
inline constexpr Reg<Cr> kCrl = Reg<Cr>{"CRL", 0x00, 0x4444'4444}.with(field_row<Cr>(kLowConfigNames, 0, 2, 2, A::rw));
inline constexpr Reg<Cr> kCrh = Reg<Cr>{"CRH", 0x04, 0x4444'4444}.with(field_row<Cr>(kHighConfigNames, 0, 2, 2, A::rw));
inline constexpr const Reg<Cr>& cr_of(unsigned pin) { return pin < 8 ? kCrl : kCrh; }
inline constexpr Field<Cr> mode_field(unsigned pin) { return cr_of(pin).field(2 * (pin % 8)); }
inline constexpr Field<Cr> cnf_field(unsigned pin) { return cr_of(pin).field(2 * (pin % 8) + 1); }
inline constexpr std::uint32_t pin_config_mask(unsigned pin) { return mode_field(pin).mask() | cnf_field(pin).mask(); }

// IDR, ODR, BSRR, BRR and LCKR: one bit per pin, bit n (of the half) for pin n.
using PinNames = std::array<std::string_view, 16>;
inline constexpr PinNames kIdrNames = {"IDR0", "IDR1", "IDR2",  "IDR3",  "IDR4",  "IDR5",  "IDR6",  "IDR7",
                                       "IDR8", "IDR9", "IDR10", "IDR11", "IDR12", "IDR13", "IDR14", "IDR15"};
inline constexpr PinNames kOdrNames = {"ODR0", "ODR1", "ODR2",  "ODR3",  "ODR4",  "ODR5",  "ODR6",  "ODR7",
                                       "ODR8", "ODR9", "ODR10", "ODR11", "ODR12", "ODR13", "ODR14", "ODR15"};
inline constexpr PinNames kBsNames = {"BS0", "BS1", "BS2",  "BS3",  "BS4",  "BS5",  "BS6",  "BS7",
                                      "BS8", "BS9", "BS10", "BS11", "BS12", "BS13", "BS14", "BS15"};
inline constexpr PinNames kBrNames = {"BR0", "BR1", "BR2",  "BR3",  "BR4",  "BR5",  "BR6",  "BR7",
                                      "BR8", "BR9", "BR10", "BR11", "BR12", "BR13", "BR14", "BR15"};
inline constexpr PinNames kLckNames = {"LCK0", "LCK1", "LCK2",  "LCK3",  "LCK4",  "LCK5",  "LCK6",  "LCK7",
                                       "LCK8", "LCK9", "LCK10", "LCK11", "LCK12", "LCK13", "LCK14", "LCK15"};
template <class R>
inline constexpr std::array<Field<R>, 16> pin_fields(const PinNames& names, unsigned lsb, Access access) {
    return field_row<R>(names, lsb, 1, 1, access);
}
// The sixteen fields as one span, for the logic that takes all pins at once.
template <class R>
inline constexpr Field<R> all_pins(const std::array<Field<R>, 16>& f) {
    return {{}, f[0].lsb, 16, f[0].access};
}

struct Idr;
inline constexpr auto kIdr = Reg<Idr>{"IDR", 0x08}.with(pin_fields<Idr>(kIdrNames, 0, A::ro));
struct Odr;
inline constexpr auto kOdr = Reg<Odr>{"ODR", 0x0C}.with(pin_fields<Odr>(kOdrNames, 0, A::rw));
struct Bsrr;
inline constexpr auto kBsPins = pin_fields<Bsrr>(kBsNames, 0, A::wo);
inline constexpr auto kBrPins = pin_fields<Bsrr>(kBrNames, 16, A::wo);
inline constexpr auto kBsrr = Reg<Bsrr>{"BSRR", 0x10}.with(kBsPins).with(kBrPins);
inline constexpr Field<Bsrr> kBsSet = all_pins(kBsPins);
inline constexpr Field<Bsrr> kBsReset = all_pins(kBrPins);
struct Brr;
inline constexpr auto kBrrPins = pin_fields<Brr>(kBrNames, 0, A::wo);
inline constexpr auto kBrr = Reg<Brr>{"BRR", 0x14}.with(kBrrPins);
inline constexpr Field<Brr> kBrrReset = all_pins(kBrrPins);
struct Lckr;
inline constexpr auto kLckPins = pin_fields<Lckr>(kLckNames, 0, A::rw);
inline constexpr Field<Lckr> kLck = all_pins(kLckPins);
inline constexpr Field<Lckr> kLckk{"LCKK", 16, 1, A::rw};
inline constexpr auto kLckr = Reg<Lckr>{"LCKR", 0x18}.with(kLckPins).with({kLckk});

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kCrl, kCrh, kIdr, kOdr, kBsrr, kBrr, kLckr}; }

}  // namespace lumidrift::sim::gpio
