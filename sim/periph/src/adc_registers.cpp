#include "adc_registers.hpp"

namespace lumidrift::sim::adc {

std::vector<RegisterSpec> registers() {
    std::vector<RegisterSpec> s;
    s.push_back({kSr, {kAwd, kEoc, kJeoc, kJstrt, kStrt}});
    s.push_back({kCr1,
                 {kAwdch, kEocie, kAwdie, kJeocie, kScan, kAwdsgl, kJauto, kDiscen, kJdiscen, kDiscnum, kDualmod,
                  kJawden, kAwden}});
    s.push_back({kCr2,
                 {kAdon, kCont, kCal, kRstcal, kDma, kAlign, kJextsel, kJexttrig, kExtsel, kExttrig, kJswstart,
                  kSwstart, kTsvrefe}});
    s.push_back({kSmpr[0], std::vector<Field>(kSmp.begin() + 10, kSmp.end())});
    s.push_back({kSmpr[1], std::vector<Field>(kSmp.begin(), kSmp.begin() + 10)});
    for (unsigned x = 0; x < kJofr.size(); ++x) s.push_back({kJofr[x], {kJoffset[x]}});
    s.push_back({kHtr, {kHt}});
    s.push_back({kLtr, {kLt}});
    s.push_back({kSqr1, {kSq[12], kSq[13], kSq[14], kSq[15], kL}});
    s.push_back({kSqr2, std::vector<Field>(kSq.begin() + 6, kSq.begin() + 12)});
    s.push_back({kSqr3, std::vector<Field>(kSq.begin(), kSq.begin() + 6)});
    s.push_back({kJsqr, {kJsq[0], kJsq[1], kJsq[2], kJsq[3], kJl}});
    for (const Reg& r : kJdr) s.push_back({r});
    s.push_back({kDr});
    return s;
}

}  // namespace lumidrift::sim::adc
