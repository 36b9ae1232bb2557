#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "lumidrift/sim/board/wiring.hpp"
#include "lumidrift/sim/periph/i2c.hpp"

namespace lumidrift::sim {

// A part on one of the chip's SPI buses: it sees each frame the master clocks and answers with
// what it shifts out on MISO meanwhile.
// Each part saves what it holds with the board (saved_state.hpp).
class SpiPart : public SavedPart {
public:
    virtual ~SpiPart() = default;
    virtual std::string_view name() const = 0;
    // The frame the master sent (`bits` wide); returns the frame the part drove on MISO during it.
    virtual std::uint16_t exchange(std::uint16_t mosi, unsigned bits) = 0;
};

// A part on one of the chip's I2C buses; it answers its own address.
class I2cPart : public I2cTarget, public SavedPart {
public:
    virtual std::string_view name() const = 0;
};

// A wire from MOSI back to MISO: every frame comes back as it was sent.
class SpiLoopback : public SpiPart {
public:
    std::string_view name() const override { return "SPI loopback"; }
    std::uint16_t exchange(std::uint16_t mosi, unsigned) override { return mosi; }
    void save_state(StateWriter&) const override {}  // a wire holds nothing
    void restore_state(StateReader&) override {}
};

// A 256-byte memory like a small serial EEPROM: the first byte written after its address sets the
// word address, further bytes are stored from there on; reads go on from the word address. The
// address wraps within the 256 bytes. A fresh memory holds 0xFF throughout; a write takes effect
// at once (no write cycle time).
class I2cMemory : public I2cPart {
public:
    static constexpr std::uint8_t kDefaultAddress = 0x50;
    static constexpr std::size_t kSize = 256;

    explicit I2cMemory(std::uint8_t address = kDefaultAddress) : address_(address) { bytes_.fill(0xFF); }
    std::string_view name() const override { return "I2C memory"; }
    std::uint8_t bus_address() const { return address_; }
    std::uint8_t at(std::size_t i) const { return bytes_[i % kSize]; }
    std::uint8_t pointer() const { return pointer_; }

    bool address(std::uint8_t address, bool /*read*/) override {
        if (address != address_) return false;
        expecting_pointer_ = true;  // a write begins with the word address
        return true;
    }
    bool write(std::uint8_t byte) override {
        if (expecting_pointer_)
            pointer_ = byte;
        else
            bytes_[pointer_++] = byte;  // the 8-bit pointer wraps at 256
        expecting_pointer_ = false;
        return true;
    }
    std::uint8_t read() override { return bytes_[pointer_++]; }
    void stop() override { expecting_pointer_ = false; }

private:
    std::uint8_t address_;
    std::array<std::uint8_t, kSize> bytes_{};
    std::uint8_t pointer_ = 0;
    bool expecting_pointer_ = false;

public:
    void save_state(StateWriter& w) const override { w(bytes_, pointer_, expecting_pointer_); }
    void restore_state(StateReader& r) override { r(bytes_, pointer_, expecting_pointer_); }
};

}  // namespace lumidrift::sim
