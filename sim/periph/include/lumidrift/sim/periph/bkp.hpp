#pragma once
#include <cstdint>
#include <functional>

#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// The backup registers: ten 16-bit data registers DR1-DR10 in the backup domain, kept over every
// reset but a power-on reset and the backup domain's reset (BDRST), writable only while the
// backup domain is (PWR_CR.DBP). The RTC calibration and tamper registers are stored but not
// modelled.
class Bkp : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x4000'6C00;
    static constexpr unsigned kDataRegisters = 10;

    explicit Bkp(PeripheralContext ctx);
    void set_write_guard(std::function<bool()> writable) { writable_ = std::move(writable); }
    void backup_reset() { reset(); }

    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    void reset_as(ResetKind kind) override;

private:
    std::function<bool()> writable_;
};

}  // namespace lumidrift::sim
