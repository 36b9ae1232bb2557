#pragma once
// Registers and fields of ADC1, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::adc {

using A = Access;

// SR
constexpr Field kAwd{"AWD", 0, 1, A::rc_w0};
constexpr Field kEoc{"EOC", 1, 1, A::rc_w0};
constexpr Field kJeoc{"JEOC", 2, 1, A::rc_w0};
constexpr Field kJstrt{"JSTRT", 3, 1, A::rc_w0};
constexpr Field kStrt{"STRT", 4, 1, A::rc_w0};

// CR1
constexpr Field kAwdch{"AWDCH", 0, 5, A::rw};
constexpr Field kEocie{"EOCIE", 5, 1, A::rw};
constexpr Field kAwdie{"AWDIE", 6, 1, A::rw};
constexpr Field kJeocie{"JEOCIE", 7, 1, A::rw};
constexpr Field kScan{"SCAN", 8, 1, A::rw};
constexpr Field kAwdsgl{"AWDSGL", 9, 1, A::rw};
constexpr Field kJauto{"JAUTO", 10, 1, A::rw};
constexpr Field kDiscen{"DISCEN", 11, 1, A::rw, not_modelled};
constexpr Field kJdiscen{"JDISCEN", 12, 1, A::rw, not_modelled};
constexpr Field kDiscnum{"DISCNUM", 13, 3, A::rw, not_modelled};
constexpr Field kDualmod{"DUALMOD", 16, 4, A::rw};  // ADC1 only
constexpr Field kJawden{"JAWDEN", 22, 1, A::rw};
constexpr Field kAwden{"AWDEN", 23, 1, A::rw};

// CR2
constexpr Field kAdon{"ADON", 0, 1, A::rw};
constexpr Field kCont{"CONT", 1, 1, A::rw};
constexpr Field kCal{"CAL", 2, 1, A::rw};
constexpr Field kRstcal{"RSTCAL", 3, 1, A::rw};
constexpr Field kDma{"DMA", 8, 1, A::rw};
constexpr Field kAlign{"ALIGN", 11, 1, A::rw};
constexpr Field kJextsel{"JEXTSEL", 12, 3, A::rw};
constexpr Field kJexttrig{"JEXTTRIG", 15, 1, A::rw};
constexpr Field kExtsel{"EXTSEL", 17, 3, A::rw};
constexpr Field kExttrig{"EXTTRIG", 20, 1, A::rw};
constexpr Field kJswstart{"JSWSTART", 21, 1, A::rw};
constexpr Field kSwstart{"SWSTART", 22, 1, A::rw};
constexpr Field kTsvrefe{"TSVREFE", 23, 1, A::rw};

// EXTSEL/JEXTSEL value of the software trigger (SWSTART/JSWSTART).
constexpr std::uint32_t kSoftwareTrigger = 7;

// SMPR2 holds channels 0-9, SMPR1 channels 10-17, three bits each.
constexpr std::array<Field, 18> kSmp = {{{"SMP0", 0, 3, A::rw},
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

// JOFRx holds JOFFSETx, the offset taken from injected channel x's results.
constexpr std::array<Field, 4> kJoffset = {
    {{"JOFFSET1", 0, 12, A::rw}, {"JOFFSET2", 0, 12, A::rw}, {"JOFFSET3", 0, 12, A::rw}, {"JOFFSET4", 0, 12, A::rw}}};
constexpr Field kHt{"HT", 0, 12, A::rw};
constexpr Field kLt{"LT", 0, 12, A::rw};

// Regular sequence: SQ1-6 in SQR3, SQ7-12 in SQR2, SQ13-16 in SQR1 with the length L.
constexpr std::array<Field, 16> kSq = {{{"SQ1", 0, 5, A::rw},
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
constexpr Field kL{"L", 20, 4, A::rw};

// Injected sequence: JSQ1-4 and the length JL.
constexpr std::array<Field, 4> kJsq = {
    {{"JSQ1", 0, 5, A::rw}, {"JSQ2", 5, 5, A::rw}, {"JSQ3", 10, 5, A::rw}, {"JSQ4", 15, 5, A::rw}}};
constexpr Field kJl{"JL", 20, 2, A::rw};

constexpr Reg kSr{"SR", 0x00};
constexpr Reg kCr1{"CR1", 0x04};
constexpr Reg kCr2{"CR2", 0x08};
constexpr std::array<Reg, 2> kSmpr = {{{"SMPR1", 0x0C}, {"SMPR2", 0x10}}};
constexpr std::array<Reg, 4> kJofr = {{{"JOFR1", 0x14}, {"JOFR2", 0x18}, {"JOFR3", 0x1C}, {"JOFR4", 0x20}}};
constexpr Reg kHtr{"HTR", 0x24, 0x0FFF};
constexpr Reg kLtr{"LTR", 0x28};
constexpr Reg kSqr1{"SQR1", 0x2C};
constexpr Reg kSqr2{"SQR2", 0x30};
constexpr Reg kSqr3{"SQR3", 0x34};
constexpr Reg kJsqr{"JSQR", 0x38};
constexpr std::array<Reg, 4> kJdr = {{{"JDR1", 0x3C, 0, A::ro, 0xFFFF},
                                      {"JDR2", 0x40, 0, A::ro, 0xFFFF},
                                      {"JDR3", 0x44, 0, A::ro, 0xFFFF},
                                      {"JDR4", 0x48, 0, A::ro, 0xFFFF}}};
constexpr Reg kDr{"DR", 0x4C, 0, A::ro};

// Where a channel's sampling time and a sequence position live.
constexpr const Reg& smpr_of(unsigned channel) { return channel < 10 ? kSmpr[1] : kSmpr[0]; }
constexpr const Reg& sqr_of(unsigned position) { return position < 6 ? kSqr3 : position < 12 ? kSqr2 : kSqr1; }

std::vector<RegisterSpec> registers();

}  // namespace lumidrift::sim::adc
