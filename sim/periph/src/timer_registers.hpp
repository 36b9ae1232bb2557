#pragma once
// Registers and fields of TIM1 (advanced-control) and TIM3 (general-purpose), each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::tim {

using A = Access;

// CR1
struct Cr1;
inline constexpr Field<Cr1> kCen{"CEN", 0, 1, A::rw};
inline constexpr Field<Cr1> kUdis{"UDIS", 1, 1, A::rw};
inline constexpr Field<Cr1> kUrs{"URS", 2, 1, A::rw};
inline constexpr Field<Cr1> kOpm{"OPM", 3, 1, A::rw};
inline constexpr Field<Cr1> kDir{"DIR", 4, 1, A::rw};
inline constexpr Field<Cr1> kCms{"CMS", 5, 2, A::rw};
inline constexpr Field<Cr1> kArpe{"ARPE", 7, 1, A::rw};
inline constexpr Field<Cr1> kCkd{"CKD", 8, 2, A::rw, not_modelled};  // dead-time and filter clock

// CR2
struct Cr2;
inline constexpr Field<Cr2> kCcpc{"CCPC", 0, 1, A::rw, not_modelled};
inline constexpr Field<Cr2> kCcus{"CCUS", 2, 1, A::rw, not_modelled};
inline constexpr Field<Cr2> kCcds{"CCDS", 3, 1, A::rw, not_modelled};
inline constexpr Field<Cr2> kMms{"MMS", 4, 3, A::rw};
inline constexpr Field<Cr2> kTi1s{"TI1S", 7, 1, A::rw, not_modelled};
inline constexpr std::array<Field<Cr2>, 4> kOis = {
    {{"OIS1", 8, 1, A::rw}, {"OIS2", 10, 1, A::rw}, {"OIS3", 12, 1, A::rw}, {"OIS4", 14, 1, A::rw}}};
inline constexpr std::array<Field<Cr2>, 3> kOisn = {
    {{"OIS1N", 9, 1, A::rw}, {"OIS2N", 11, 1, A::rw}, {"OIS3N", 13, 1, A::rw}}};

// SMCR
struct Smcr;
inline constexpr Field<Smcr> kSms{"SMS", 0, 3, A::rw};
inline constexpr Field<Smcr> kTs{"TS", 4, 3, A::rw};
inline constexpr Field<Smcr> kMsm{"MSM", 7, 1, A::rw};  // a delay the simulator has not: master and slaves act at once
inline constexpr Field<Smcr> kEtf{"ETF", 8, 4, A::rw, not_modelled};
inline constexpr Field<Smcr> kEtps{"ETPS", 12, 2, A::rw, not_modelled};
inline constexpr Field<Smcr> kEce{"ECE", 14, 1, A::rw, not_modelled};
inline constexpr Field<Smcr> kEtp{"ETP", 15, 1, A::rw, not_modelled};

// DIER
struct Dier;
inline constexpr Field<Dier> kUie{"UIE", 0, 1, A::rw};
inline constexpr std::array<Field<Dier>, 4> kCcie = {
    {{"CC1IE", 1, 1, A::rw}, {"CC2IE", 2, 1, A::rw}, {"CC3IE", 3, 1, A::rw}, {"CC4IE", 4, 1, A::rw}}};
inline constexpr Field<Dier> kComie{"COMIE", 5, 1, A::rw};
inline constexpr Field<Dier> kTie{"TIE", 6, 1, A::rw};
inline constexpr Field<Dier> kBie{"BIE", 7, 1, A::rw};
inline constexpr Field<Dier> kUde{"UDE", 8, 1, A::rw};
inline constexpr std::array<Field<Dier>, 4> kCcde = {
    {{"CC1DE", 9, 1, A::rw}, {"CC2DE", 10, 1, A::rw}, {"CC3DE", 11, 1, A::rw}, {"CC4DE", 12, 1, A::rw}}};
inline constexpr Field<Dier> kComde{"COMDE", 13, 1, A::rw, not_modelled};
inline constexpr Field<Dier> kTde{"TDE", 14, 1, A::rw, not_modelled};

// SR
struct Sr;
inline constexpr Field<Sr> kUif{"UIF", 0, 1, A::rc_w0};
inline constexpr std::array<Field<Sr>, 4> kCcif = {
    {{"CC1IF", 1, 1, A::rc_w0}, {"CC2IF", 2, 1, A::rc_w0}, {"CC3IF", 3, 1, A::rc_w0}, {"CC4IF", 4, 1, A::rc_w0}}};
inline constexpr Field<Sr> kComif{"COMIF", 5, 1, A::rc_w0};
inline constexpr Field<Sr> kTif{"TIF", 6, 1, A::rc_w0};
inline constexpr Field<Sr> kBif{"BIF", 7, 1, A::rc_w0};
inline constexpr std::array<Field<Sr>, 4> kCcof = {{{"CC1OF", 9, 1, A::rc_w0},
                                                    {"CC2OF", 10, 1, A::rc_w0},
                                                    {"CC3OF", 11, 1, A::rc_w0},
                                                    {"CC4OF", 12, 1, A::rc_w0}}};  // input capture only

// EGR
struct Egr;
inline constexpr Field<Egr> kUg{"UG", 0, 1, A::wo};
inline constexpr std::array<Field<Egr>, 4> kCcg = {
    {{"CC1G", 1, 1, A::wo}, {"CC2G", 2, 1, A::wo}, {"CC3G", 3, 1, A::wo}, {"CC4G", 4, 1, A::wo}}};
inline constexpr Field<Egr> kComg{"COMG", 5, 1, A::wo};
inline constexpr Field<Egr> kTg{"TG", 6, 1, A::wo};
inline constexpr Field<Egr> kBg{"BG", 7, 1, A::wo};

// CCMR1/CCMR2, output compare view: channel 1 and 3 in the low byte, 2 and 4 in the high byte.
// OCxFE and OCxCE share their bits with the input capture view's ICxPSC and ICxF, so the model
// reports them as not acted on itself, for a channel in output mode only.
struct Ccmr;
inline constexpr std::array<Field<Ccmr>, 4> kCcs = {
    {{"CC1S", 0, 2, A::rw}, {"CC2S", 8, 2, A::rw}, {"CC3S", 0, 2, A::rw}, {"CC4S", 8, 2, A::rw}}};
inline constexpr std::array<Field<Ccmr>, 4> kOcfe = {
    {{"OC1FE", 2, 1, A::rw}, {"OC2FE", 10, 1, A::rw}, {"OC3FE", 2, 1, A::rw}, {"OC4FE", 10, 1, A::rw}}};
inline constexpr std::array<Field<Ccmr>, 4> kOcpe = {
    {{"OC1PE", 3, 1, A::rw}, {"OC2PE", 11, 1, A::rw}, {"OC3PE", 3, 1, A::rw}, {"OC4PE", 11, 1, A::rw}}};
inline constexpr std::array<Field<Ccmr>, 4> kOcm = {
    {{"OC1M", 4, 3, A::rw}, {"OC2M", 12, 3, A::rw}, {"OC3M", 4, 3, A::rw}, {"OC4M", 12, 3, A::rw}}};
inline constexpr std::array<Field<Ccmr>, 4> kOcce = {
    {{"OC1CE", 7, 1, A::rw}, {"OC2CE", 15, 1, A::rw}, {"OC3CE", 7, 1, A::rw}, {"OC4CE", 15, 1, A::rw}}};
// The input capture view of the same bits (not in the register table, which has the output view).
inline constexpr std::array<Field<Ccmr>, 4> kIcpsc = {
    {{"IC1PSC", 2, 2, A::rw}, {"IC2PSC", 10, 2, A::rw}, {"IC3PSC", 2, 2, A::rw}, {"IC4PSC", 10, 2, A::rw}}};
inline constexpr std::array<Field<Ccmr>, 4> kIcf = {
    {{"IC1F", 4, 4, A::rw}, {"IC2F", 12, 4, A::rw}, {"IC3F", 4, 4, A::rw}, {"IC4F", 12, 4, A::rw}}};

// CCER
struct Ccer;
inline constexpr std::array<Field<Ccer>, 4> kCce = {
    {{"CC1E", 0, 1, A::rw}, {"CC2E", 4, 1, A::rw}, {"CC3E", 8, 1, A::rw}, {"CC4E", 12, 1, A::rw}}};
inline constexpr std::array<Field<Ccer>, 4> kCcp = {
    {{"CC1P", 1, 1, A::rw}, {"CC2P", 5, 1, A::rw}, {"CC3P", 9, 1, A::rw}, {"CC4P", 13, 1, A::rw}}};
inline constexpr std::array<Field<Ccer>, 3> kCcne = {
    {{"CC1NE", 2, 1, A::rw}, {"CC2NE", 6, 1, A::rw}, {"CC3NE", 10, 1, A::rw}}};
inline constexpr std::array<Field<Ccer>, 3> kCcnp = {
    {{"CC1NP", 3, 1, A::rw}, {"CC2NP", 7, 1, A::rw}, {"CC3NP", 11, 1, A::rw}}};

// BDTR (TIM1)
struct Bdtr;
inline constexpr Field<Bdtr> kDtg{"DTG", 0, 8, A::rw, not_modelled};
inline constexpr Field<Bdtr> kLock{"LOCK", 8, 2, A::rw, not_modelled};
inline constexpr Field<Bdtr> kOssi{"OSSI", 10, 1, A::rw};
inline constexpr Field<Bdtr> kOssr{"OSSR", 11, 1, A::rw};
inline constexpr Field<Bdtr> kBke{"BKE", 12, 1, A::rw, not_modelled};
inline constexpr Field<Bdtr> kBkp{"BKP", 13, 1, A::rw};  // no effect while the break input is off (BKE)
inline constexpr Field<Bdtr> kAoe{"AOE", 14, 1, A::rw};
inline constexpr Field<Bdtr> kMoe{"MOE", 15, 1, A::rw};

// DCR, DMAR
struct Dcr;
inline constexpr Field<Dcr> kDba{"DBA", 0, 5, A::rw, not_modelled};
inline constexpr Field<Dcr> kDbl{"DBL", 8, 5, A::rw, not_modelled};
struct Dmar;
inline constexpr Field<Dmar> kDmab{"DMAB", 0, 16, A::rw, not_modelled};

// The registers. TIM3 has no complementary outputs, repetition counter, break or dead time: its
// CR2, DIER, SR, EGR and CCER hold fewer fields, and it has no RCR or BDTR.
inline constexpr Reg<Cr1> kCr1{"CR1", 0x00, 0, {kCen, kUdis, kUrs, kOpm, kDir, kCms, kArpe, kCkd}};
inline constexpr Reg<Cr2> kCr2{
    "CR2",
    0x04,
    0,
    {kCcpc, kCcus, kCcds, kMms, kTi1s, kOis[0], kOisn[0], kOis[1], kOisn[1], kOis[2], kOisn[2], kOis[3]}};
inline constexpr Reg<Cr2> kCr2General{"CR2", 0x04, 0, {kCcds, kMms, kTi1s}};
inline constexpr Reg<Smcr> kSmcr{"SMCR", 0x08, 0, {kSms, kTs, kMsm, kEtf, kEtps, kEce, kEtp}};
inline constexpr auto kDier =
    Reg<Dier>{"DIER", 0x0C}.with({kUie}).with(kCcie).with({kComie, kTie, kBie, kUde}).with(kCcde).with({kComde, kTde});
inline constexpr auto kDierGeneral =
    Reg<Dier>{"DIER", 0x0C}.with({kUie}).with(kCcie).with({kTie, kUde}).with(kCcde).with({kTde});
inline constexpr auto kSr = Reg<Sr>{"SR", 0x10}.with({kUif}).with(kCcif).with({kComif, kTif, kBif}).with(kCcof);
inline constexpr auto kSrGeneral = Reg<Sr>{"SR", 0x10}.with({kUif}).with(kCcif).with({kTif}).with(kCcof);
inline constexpr auto kEgr = Reg<Egr>{"EGR", 0x14}.with({kUg}).with(kCcg).with({kComg, kTg, kBg});
inline constexpr auto kEgrGeneral = Reg<Egr>{"EGR", 0x14}.with({kUg}).with(kCcg).with({kTg});
inline constexpr std::array<Reg<Ccmr>, 2> kCcmr = {
    {{"CCMR1",
      0x18,
      0,
      {kCcs[0], kOcfe[0], kOcpe[0], kOcm[0], kOcce[0], kCcs[1], kOcfe[1], kOcpe[1], kOcm[1], kOcce[1]}},
     {"CCMR2",
      0x1C,
      0,
      {kCcs[2], kOcfe[2], kOcpe[2], kOcm[2], kOcce[2], kCcs[3], kOcfe[3], kOcpe[3], kOcm[3], kOcce[3]}}}};
inline constexpr Reg<Ccer> kCcer{"CCER",
                                 0x20,
                                 0,
                                 {kCce[0], kCcp[0], kCcne[0], kCcnp[0], kCce[1], kCcp[1], kCcne[1], kCcnp[1], kCce[2],
                                  kCcp[2], kCcne[2], kCcnp[2], kCce[3], kCcp[3]}};
inline constexpr Reg<Ccer> kCcerGeneral{
    "CCER", 0x20, 0, {kCce[0], kCcp[0], kCce[1], kCcp[1], kCce[2], kCcp[2], kCce[3], kCcp[3]}};
struct Counter;  // CNT, PSC, ARR, RCR and CCR1-4: a number each, no fields
inline constexpr Reg<Counter> kCnt{"CNT", 0x24, 0, A::rw, 0xFFFF};
inline constexpr Reg<Counter> kPsc{"PSC", 0x28, 0, A::rw, 0xFFFF};
inline constexpr Reg<Counter> kArr{"ARR", 0x2C, 0xFFFF, A::rw, 0xFFFF};
inline constexpr Reg<Counter> kRcr{"RCR", 0x30, 0, A::rw, 0xFF};
inline constexpr std::array<Reg<Counter>, 4> kCcr = {{{"CCR1", 0x34, 0, A::rw, 0xFFFF},
                                                      {"CCR2", 0x38, 0, A::rw, 0xFFFF},
                                                      {"CCR3", 0x3C, 0, A::rw, 0xFFFF},
                                                      {"CCR4", 0x40, 0, A::rw, 0xFFFF}}};
inline constexpr Reg<Bdtr> kBdtr{"BDTR", 0x44, 0, {kDtg, kLock, kOssi, kOssr, kBke, kBkp, kAoe, kMoe}};
inline constexpr Reg<Dcr> kDcr{"DCR", 0x48, 0, {kDba, kDbl}};
inline constexpr Reg<Dmar> kDmar{"DMAR", 0x4C, 0, {kDmab}};

// CR2.MMS: what drives the trigger output.
enum Mms : std::uint32_t {
    kMmsReset = 0,    // UG
    kMmsEnable = 1,   // the counter enable
    kMmsUpdate = 2,   // update events
    kMmsCompare = 3,  // the compare pulse of channel 1
    kMmsOc1Ref = 4,   // 4-7: OC1REF-OC4REF
};

// SMCR.SMS: what the trigger input (TRGI) does to the counter.
enum Sms : std::uint32_t {
    kSmsOff = 0,
    kSmsReset = 4,
    kSmsGated = 5,
    kSmsTrigger = 6,
    kSmsExternalClock = 7,
};

// CCMRx.CCxS: what a channel is.
enum Ccs : std::uint32_t {
    kCcsOutput = 0,
    kCcsDirect = 1,   // captures its own input (TI1 for channel 1)
    kCcsCrossed = 2,  // captures the pair's other input (TI2 for channel 1)
    kCcsTrc = 3,      // captures the slave mode controller's trigger input
};

// SMCR.TS values past the internal triggers ITR0-3.
enum Ts : std::uint32_t {
    kTsTi1Edge = 4,  // TI1F_ED: both edges of TI1
    kTsTi1 = 5,      // TI1FP1
    kTsTi2 = 6,      // TI2FP2
    kTsEtr = 7,      // ETRF
};

// The bits of the four channels' fields of one kind (CC1IF-CC4IF, ...) together.
template <class R>
inline constexpr std::uint32_t mask_of(const std::array<Field<R>, 4>& channels) {
    std::uint32_t m = 0;
    for (const FieldSpec& f : channels) m |= f.mask();
    return m;
}

static_assert(mask_of(kCcie) == mask_of(kCcif), "DIER's CCxIE sit at SR's CCxIF positions");

// The register that holds channel `ch` (0-3) of a CCMR field.
inline constexpr const Reg<Ccmr>& ccmr_of(unsigned ch) { return kCcmr[ch / 2]; }

// The declared registers of TIM1 (`advanced`) or TIM3.
std::vector<RegisterSpec> registers(bool advanced);

}  // namespace lumidrift::sim::tim
