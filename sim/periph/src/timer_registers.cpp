#include "timer_registers.hpp"

namespace lumidrift::sim::tim {

std::vector<RegisterSpec> registers(bool advanced) {
    if (advanced)
        return {kCr1, kCr2, kSmcr, kDier,   kSr,     kEgr,    kCcmr[0], kCcmr[1], kCcer, kCnt,
                kPsc, kArr, kRcr,  kCcr[0], kCcr[1], kCcr[2], kCcr[3],  kBdtr,    kDcr,  kDmar};
    return {kCr1, kCr2General, kSmcr, kDierGeneral, kSrGeneral, kEgrGeneral, kCcmr[0], kCcmr[1], kCcerGeneral,
            kCnt, kPsc,        kArr,  kCcr[0],      kCcr[1],    kCcr[2],     kCcr[3],  kDcr,     kDmar};
}

}  // namespace lumidrift::sim::tim
