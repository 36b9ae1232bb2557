#include "adc_registers.hpp"

namespace lumidrift::sim::adc {

std::vector<RegisterSpec> registers() {
    std::vector<RegisterSpec> s{kSr, kCr1, kCr2, kSmpr[0], kSmpr[1]};
    s.insert(s.end(), kJofr.begin(), kJofr.end());
    s.insert(s.end(), {kHtr, kLtr, kSqr1, kSqr2, kSqr3, kJsqr});
    s.insert(s.end(), kJdr.begin(), kJdr.end());
    s.push_back(kDr);
    return s;
}

}  // namespace lumidrift::sim::adc
