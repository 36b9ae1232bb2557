#pragma once
// Registers and fields of ADC1, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::adc {

using A = Access;

// SR
struct Sr;
inline constexpr Field<Sr> kAwd{"AWD", 0, 1, A::rc_w0};
inline constexpr Field<Sr> kEoc{"EOC", 1, 1, A::rc_w0};
inline constexpr Field<Sr> kJeoc{"JEOC", 2, 1, A::rc_w0};
inline constexpr Field<Sr> kJstrt{"JSTRT", 3, 1, A::rc_w0};
inline constexpr Field<Sr> kStrt{"STRT", 4, 1, A::rc_w0};
inline constexpr Reg<Sr> kSr{"SR", 0x00, 0, {kAwd, kEoc, kJeoc, kJstrt, kStrt}};

// CR1
struct Cr1;
inline constexpr Field<Cr1> kAwdch{"AWDCH", 0, 5, A::rw};
inline constexpr Field<Cr1> kEocie{"EOCIE", 5, 1, A::rw};
inline constexpr Field<Cr1> kAwdie{"AWDIE", 6, 1, A::rw};
inline constexpr Field<Cr1> kJeocie{"JEOCIE", 7, 1, A::rw};
inline constexpr Field<Cr1> kScan{"SCAN", 8, 1, A::rw};
inline constexpr Field<Cr1> kAwdsgl{"AWDSGL", 9, 1, A::rw};
inline constexpr Field<Cr1> kJauto{"JAUTO", 10, 1, A::rw};
inline constexpr Field<Cr1> kDiscen{"DISCEN", 11, 1, A::rw, not_modelled};
inline constexpr Field<Cr1> kJdiscen{"JDISCEN", 12, 1, A::rw, not_modelled};
inline constexpr Field<Cr1> kDiscnum{"DISCNUM", 13, 3, A::rw, not_modelled};
inline constexpr Field<Cr1> kDualmod{"DUALMOD", 16, 4, A::rw};  // ADC1 only
inline constexpr Field<Cr1> kJawden{"JAWDEN", 22, 1, A::rw};
inline constexpr Field<Cr1> kAwden{"AWDEN", 23, 1, A::rw};
inline constexpr Reg<Cr1> kCr1{
    "CR1",
    0x04,
    0,
    {kAwdch, kEocie, kAwdie, kJeocie, kScan, kAwdsgl, kJauto, kDiscen, kJdiscen, kDiscnum, kDualmod, kJawden, kAwden}};

// CR2
struct Cr2;
inline constexpr Field<Cr2> kAdon{"ADON", 0, 1, A::rw};
inline constexpr Field<Cr2> kCont{"CONT", 1, 1, A::rw};
inline constexpr Field<Cr2> kCal{"CAL", 2, 1, A::rw};
inline constexpr Field<Cr2> kRstcal{"RSTCAL", 3, 1, A::rw};
inline constexpr Field<Cr2> kDma{"DMA", 8, 1, A::rw};
inline constexpr Field<Cr2> kAlign{"ALIGN", 11, 1, A::rw};
inline constexpr Field<Cr2> kJextsel{"JEXTSEL", 12, 3, A::rw};
inline constexpr Field<Cr2> kJexttrig{"JEXTTRIG", 15, 1, A::rw};
inline constexpr Field<Cr2> kExtsel{"EXTSEL", 17, 3, A::rw};
inline constexpr Field<Cr2> kExttrig{"EXTTRIG", 20, 1, A::rw};
inline constexpr Field<Cr2> kJswstart{"JSWSTART", 21, 1, A::rw};
inline constexpr Field<Cr2> kSwstart{"SWSTART", 22, 1, A::rw};
inline constexpr Field<Cr2> kTsvrefe{"TSVREFE", 23, 1, A::rw};
inline constexpr Reg<Cr2> kCr2{
    "CR2",
    0x08,
    0,
    {kAdon, kCont, kCal, kRstcal, kDma, kAlign, kJextsel, kJexttrig, kExtsel, kExttrig, kJswstart, kSwstart, kTsvrefe}};

// EXTSEL/JEXTSEL value of the software trigger (SWSTART/JSWSTART).
inline constexpr std::uint32_t kSoftwareTrigger = 7;

// SMPR2 holds channels 0-9, SMPR1 channels 10-17, three bits each.
struct Smpr;
inline constexpr std::array<Field<Smpr>, 18> kSmp = {{{"SMP0", 0, 3, A::rw},
                                                      {"SMP1", 3, 3, A::rw},
                                                      {"SMP2", 6, 3, A::rw},
                                                      {"SMP3", 9, 3, A::rw},
                                                      {"SMP4", 12, 3, A::rw},
                                                      {"SMP5", 15, 3, A::rw},
                                                      {"SMP6", 18, 3, A::rw},
                                                      {"SMP7", 21, 3, A::rw},
                                                      {"SMP8", 24, 3, A::rw},
                                                      {"SMP9", 27, 3, A::rw},
                                                      {"SMP10", 0, 3, A::rw},
                                                      {"SMP11", 3, 3, A::rw},
                                                      {"SMP12", 6, 3, A::rw},
                                                      {"SMP13", 9, 3, A::rw},
                                                      {"SMP14", 12, 3, A::rw},
                                                      {"SMP15", 15, 3, A::rw},
                                                      {"SMP16", 18, 3, A::rw},
                                                      {"SMP17", 21, 3, A::rw}}};
inline constexpr std::array<Reg<Smpr>, 2> kSmpr = {{Reg<Smpr>{"SMPR1", 0x0C}.with(std::span(kSmp).subspan(10)),
                                                    Reg<Smpr>{"SMPR2", 0x10}.with(std::span(kSmp).first(10))}};

// JOFRx holds JOFFSETx, the offset taken from injected channel x's results.
struct Jofr;
inline constexpr std::array<Field<Jofr>, 4> kJoffset = {
    {{"JOFFSET1", 0, 12, A::rw}, {"JOFFSET2", 0, 12, A::rw}, {"JOFFSET3", 0, 12, A::rw}, {"JOFFSET4", 0, 12, A::rw}}};
inline constexpr std::array<Reg<Jofr>, 4> kJofr = {{{"JOFR1", 0x14, 0, {kJoffset[0]}},
                                                    {"JOFR2", 0x18, 0, {kJoffset[1]}},
                                                    {"JOFR3", 0x1C, 0, {kJoffset[2]}},
                                                    {"JOFR4", 0x20, 0, {kJoffset[3]}}}};

// HTR, LTR: the analog watchdog's thresholds.
struct Htr;
inline constexpr Field<Htr> kHt{"HT", 0, 12, A::rw};
inline constexpr Reg<Htr> kHtr{"HTR", 0x24, 0x0FFF, {kHt}};
struct Ltr;
inline constexpr Field<Ltr> kLt{"LT", 0, 12, A::rw};
inline constexpr Reg<Ltr> kLtr{"LTR", 0x28, 0, {kLt}};

// Regular sequence: SQ1-6 in SQR3, SQ7-12 in SQR2, SQ13-16 in SQR1 with the length L.
struct Sqr;
inline constexpr std::array<Field<Sqr>, 16> kSq = {{{"SQ1", 0, 5, A::rw},
                                                    {"SQ2", 5, 5, A::rw},
                                                    {"SQ3", 10, 5, A::rw},
                                                    {"SQ4", 15, 5, A::rw},
                                                    {"SQ5", 20, 5, A::rw},
                                                    {"SQ6", 25, 5, A::rw},
                                                    {"SQ7", 0, 5, A::rw},
                                                    {"SQ8", 5, 5, A::rw},
                                                    {"SQ9", 10, 5, A::rw},
                                                    {"SQ10", 15, 5, A::rw},
                                                    {"SQ11", 20, 5, A::rw},
                                                    {"SQ12", 25, 5, A::rw},
                                                    {"SQ13", 0, 5, A::rw},
                                                    {"SQ14", 5, 5, A::rw},
                                                    {"SQ15", 10, 5, A::rw},
                                                    {"SQ16", 15, 5, A::rw}}};
inline constexpr Field<Sqr> kL{"L", 20, 4, A::rw};
inline constexpr auto kSqr1 = Reg<Sqr>{"SQR1", 0x2C}.with(std::span(kSq).subspan(12)).with({kL});
inline constexpr auto kSqr2 = Reg<Sqr>{"SQR2", 0x30}.with(std::span(kSq).subspan(6, 6));
inline constexpr auto kSqr3 = Reg<Sqr>{"SQR3", 0x34}.with(std::span(kSq).first(6));

// JSQR: the injected sequence JSQ1-4 and its length JL.
struct Jsqr;
inline constexpr std::array<Field<Jsqr>, 4> kJsq = {
    {{"JSQ1", 0, 5, A::rw}, {"JSQ2", 5, 5, A::rw}, {"JSQ3", 10, 5, A::rw}, {"JSQ4", 15, 5, A::rw}}};
inline constexpr Field<Jsqr> kJl{"JL", 20, 2, A::rw};
inline constexpr auto kJsqr = Reg<Jsqr>{"JSQR", 0x38}.with(kJsq).with({kJl});

// JDR1-4 and DR: conversion results.
struct Jdr;
inline constexpr std::array<Reg<Jdr>, 4> kJdr = {{{"JDR1", 0x3C, 0, A::ro, 0xFFFF},
                                                  {"JDR2", 0x40, 0, A::ro, 0xFFFF},
                                                  {"JDR3", 0x44, 0, A::ro, 0xFFFF},
                                                  {"JDR4", 0x48, 0, A::ro, 0xFFFF}}};
struct Dr;
inline constexpr Reg<Dr> kDr{"DR", 0x4C, 0, A::ro};

// Where a channel's sampling time and a sequence position live.
inline constexpr const Reg<Smpr>& smpr_of(unsigned channel) { return channel < 10 ? kSmpr[1] : kSmpr[0]; }
inline constexpr const Reg<Sqr>& sqr_of(unsigned position) {
    return position < 6 ? kSqr3 : position < 12 ? kSqr2 : kSqr1;
}

std::vector<RegisterSpec> registers();

}  // namespace lumidrift::sim::adc
