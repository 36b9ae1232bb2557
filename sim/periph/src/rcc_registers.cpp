#include "rcc_registers.hpp"

namespace lumidrift::sim::rcc {

namespace {

template <std::size_t N>
std::vector<Field> bus_fields(const std::array<BusBit, N>& bits, bool reset) {
    std::vector<Field> f;
    for (const BusBit& b : bits) f.push_back(reset ? b.reset_field() : b.enable_field());
    return f;
}

}  // namespace

std::vector<Field> cir_fields() {
    std::vector<Field> f(kRdyf.begin(), kRdyf.end());
    f.push_back(kCssf);
    f.insert(f.end(), kRdyie.begin(), kRdyie.end());
    f.insert(f.end(), kRdyc.begin(), kRdyc.end());
    f.push_back(kCssc);
    return f;
}

std::vector<RegisterSpec> registers(std::uint8_t hsical) {
    Reg cr = kCr;
    cr.reset = kHsion.mask() | kHsirdy.mask() | kHsitrim.value(16) | kHsical.value(hsical);
    return {
        {cr, {kHsion, kHsirdy, kHsitrim, kHsical, kHseon, kHserdy, kHsebyp, kCsson, kPllon, kPllrdy}},
        {kCfgr, {kSw, kSws, kHpre, kPpre1, kPpre2, kAdcpre, kPllsrc, kPllxtpre, kPllmul, kUsbpre, kMco}},
        {kCir, cir_fields()},
        {kApb2rstr, bus_fields(kApb2Bits, true)},
        {kApb1rstr, bus_fields(kApb1Bits, true)},
        {kAhbenr, {kDma1en, kSramen, kFlitfen, kCrcen}},
        {kApb2enr, bus_fields(kApb2Bits, false)},
        {kApb1enr, bus_fields(kApb1Bits, false)},
        {kBdcr, {kLseon, kLserdy, kLsebyp, kRtcsel, kRtcen, kBdrst}},
        {kCsr, {kLsion, kLsirdy, kRmvf, kPinrstf, kPorrstf, kSftrstf, kIwdgrstf, kWwdgrstf, kLpwrrstf}},
    };
}

}  // namespace lumidrift::sim::rcc
