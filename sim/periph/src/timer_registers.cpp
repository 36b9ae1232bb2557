#include "timer_registers.hpp"

namespace lumidrift::sim::tim {

namespace {

// A register's fields in bit order: single ones and the four channels' ones between them.
std::vector<Field> fields(std::initializer_list<Field> low, const std::array<Field, 4>& channels,
                          std::initializer_list<Field> high) {
    std::vector<Field> f(low);
    f.insert(f.end(), channels.begin(), channels.end());
    f.insert(f.end(), high);
    return f;
}
std::vector<Field> fields(std::initializer_list<Field> low, const std::array<Field, 4>& channels,
                          std::initializer_list<Field> middle, const std::array<Field, 4>& more,
                          std::initializer_list<Field> high) {
    std::vector<Field> f = fields(low, channels, middle);
    f.insert(f.end(), more.begin(), more.end());
    f.insert(f.end(), high);
    return f;
}

}  // namespace

std::vector<RegisterSpec> registers(bool advanced) {
    std::vector<RegisterSpec> s;
    s.push_back({kCr1, {kCen, kUdis, kUrs, kOpm, kDir, kCms, kArpe, kCkd}});
    if (advanced)
        s.push_back(
            {kCr2,
             {kCcpc, kCcus, kCcds, kMms, kTi1s, kOis[0], kOisn[0], kOis[1], kOisn[1], kOis[2], kOisn[2], kOis[3]}});
    else
        s.push_back({kCr2, {kCcds, kMms, kTi1s}});
    s.push_back({kSmcr, {kSms, kTs, kMsm, kEtf, kEtps, kEce, kEtp}});
    if (advanced) {
        s.push_back({kDier, fields({kUie}, kCcie, {kComie, kTie, kBie, kUde}, kCcde, {kComde, kTde})});
        s.push_back({kSr, fields({kUif}, kCcif, {kComif, kTif, kBif}, kCcof, {})});
        s.push_back({kEgr, fields({kUg}, kCcg, {kComg, kTg, kBg})});
    } else {
        s.push_back({kDier, fields({kUie}, kCcie, {kTie, kUde}, kCcde, {kTde})});
        s.push_back({kSr, fields({kUif}, kCcif, {kTif}, kCcof, {})});
        s.push_back({kEgr, fields({kUg}, kCcg, {kTg})});
    }
    for (unsigned pair = 0; pair < 2; ++pair) {
        std::vector<Field> f;
        for (unsigned ch = 2 * pair; ch < 2 * pair + 2; ++ch)
            f.insert(f.end(), {kCcs[ch], kOcfe[ch], kOcpe[ch], kOcm[ch], kOcce[ch]});
        s.push_back({kCcmr[pair], f});
    }
    std::vector<Field> ccer;
    for (unsigned ch = 0; ch < 4; ++ch) {
        ccer.insert(ccer.end(), {kCce[ch], kCcp[ch]});
        if (advanced && ch < 3) ccer.insert(ccer.end(), {kCcne[ch], kCcnp[ch]});
    }
    s.push_back({kCcer, ccer});
    s.push_back({kCnt});
    s.push_back({kPsc});
    s.push_back({kArr});
    if (advanced) s.push_back({kRcr});
    for (const Reg& r : kCcr) s.push_back({r});
    if (advanced) s.push_back({kBdtr, {kDtg, kLock, kOssi, kOssr, kBke, kBkp, kAoe, kMoe}});
    s.push_back({kDcr, {kDba, kDbl}});
    s.push_back({kDmar, {kDmab}});
    return s;
}

}  // namespace lumidrift::sim::tim
