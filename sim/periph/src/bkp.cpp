#include "lumidrift/sim/periph/bkp.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace lumidrift::sim {

namespace {

using A = Access;

constexpr std::uint32_t kBlockSize = 0x400;
constexpr std::uint32_t kFirstData = 0x04;

constexpr std::array<std::string_view, Bkp::kDataRegisters> kDataNames = {"DR1", "DR2", "DR3", "DR4", "DR5",
                                                                          "DR6", "DR7", "DR8", "DR9", "DR10"};

// RTCCR
constexpr Field kCal{"CAL", 0, 7, A::rw, not_modelled};
constexpr Field kCco{"CCO", 7, 1, A::rw, not_modelled};
constexpr Field kAsoe{"ASOE", 8, 1, A::rw, not_modelled};
constexpr Field kAsos{"ASOS", 9, 1, A::rw, not_modelled};
// CR
constexpr Field kTpe{"TPE", 0, 1, A::rw, not_modelled};
constexpr Field kTpal{"TPAL", 1, 1, A::rw, not_modelled};
// CSR
constexpr Field kCte{"CTE", 0, 1, A::wo, not_modelled};
constexpr Field kCti{"CTI", 1, 1, A::wo, not_modelled};
constexpr Field kTpie{"TPIE", 2, 1, A::rw, not_modelled};
constexpr Field kTef{"TEF", 8, 1, A::ro};
constexpr Field kTif{"TIF", 9, 1, A::ro};

constexpr Reg kRtccr{"RTCCR", 0x2C};
constexpr Reg kCr{"CR", 0x30};
constexpr Reg kCsr{"CSR", 0x34};

std::vector<RegisterSpec> specs() {
    std::vector<RegisterSpec> s;
    for (unsigned i = 0; i < Bkp::kDataRegisters; ++i) {
        const Field data{"D", 0, 16, A::rw};
        s.push_back(RegisterSpec{kDataNames[i], kFirstData + 4 * i, 0, A::rw, {data}});
    }
    s.push_back({kRtccr, {kCal, kCco, kAsoe, kAsos}});
    s.push_back({kCr, {kTpe, kTpal}});
    s.push_back({kCsr, {kCte, kCti, kTpie, kTef, kTif}});
    return s;
}

}  // namespace

Bkp::Bkp(PeripheralContext ctx) : RegisterPeripheral("BKP", kBase, kBlockSize, specs(), ctx) {}

void Bkp::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (clock_enabled() && writable_ && !writable_()) {
        report(Diagnostic::Kind::FirmwareError,
               "write to the backup registers while the backup domain is write-protected: the chip ignores it; "
               "set DBP in PWR_CR first");
        return;
    }
    RegisterPeripheral::write(offset, value, size);
}

void Bkp::reset_as(ResetKind kind) {
    if (kind == ResetKind::PowerOn) reset();  // any other reset leaves the backup domain as it is
}

}  // namespace lumidrift::sim
