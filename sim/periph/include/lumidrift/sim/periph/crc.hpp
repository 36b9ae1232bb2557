#pragma once
#include <cstdint>

#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// The CRC calculation unit: CRC-32 with the polynomial 0x04C11DB7 over 32-bit words written to DR,
// most significant bit first, from 0xFFFFFFFF after a reset or CR.RESET; DR reads the result, IDR
// is a byte of free storage. The unit is on the AHB, so its clock gate (AHBENR.CRCEN) is reported
// by the RCC, not acted on here.
class Crc : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x4002'3000;
    static constexpr std::uint32_t kPolynomial = 0x04C1'1DB7u;
    static constexpr std::uint32_t kInitial = 0xFFFF'FFFFu;

    explicit Crc(PeripheralContext ctx);

    // The CRC register after `word` is fed to a unit holding `crc`.
    static constexpr std::uint32_t step(std::uint32_t crc, std::uint32_t word) {
        crc ^= word;
        for (int bit = 0; bit < 32; ++bit) crc = (crc & 0x8000'0000u) ? (crc << 1) ^ kPolynomial : crc << 1;
        return crc;
    }

    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

protected:
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;

private:
    unsigned write_size_ = 4;  // of the write under way

    LUMIDRIFT_SAVED_FIELDS(write_size_)
};

}  // namespace lumidrift::sim
