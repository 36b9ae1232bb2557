#include "buses.hpp"

#include <string>

namespace lumidrift::sim {

namespace {

bool same(BoardPin b, Afio::Pin p) { return p.port == static_cast<unsigned>(b.port - 'A') && p.pin == b.pin; }

}  // namespace

BoardBuses::BoardBuses(Chip& chip, Diagnostics& diagnostics, Scheduler& scheduler)
    : chip_(chip), diagnostics_(diagnostics), scheduler_(scheduler), i2c_{I2cBus{*this, 1}, I2cBus{*this, 2}} {
    chip.spi1.set_exchange([this](std::uint16_t mosi, unsigned bits) { return spi_exchange(1, mosi, bits); });
    chip.spi2.set_exchange([this](std::uint16_t mosi, unsigned bits) { return spi_exchange(2, mosi, bits); });
    chip.i2c1.set_bus(&i2c_[0]);
    chip.i2c2.set_bus(&i2c_[1]);
}

void BoardBuses::add_spi_part(SpiWiring wiring, std::unique_ptr<SpiPart> part) {
    spi_.at(wiring.bus - 1).push_back({wiring, std::move(part)});
}

void BoardBuses::add_i2c_part(I2cWiring wiring, std::unique_ptr<I2cPart> part) {
    i2c_.at(wiring.bus - 1).parts.push_back({wiring, std::move(part)});
}

void BoardBuses::save_state(StateWriter& w) const {
    for (const auto& bus : spi_)
        for (const SpiSlot& slot : bus) slot.part->save_state(w);
    for (const I2cBus& bus : i2c_) {
        w(bus.selected());
        for (const I2cSlot& slot : bus.parts) slot.part->save_state(w);
    }
}

void BoardBuses::restore_state(StateReader& r) {
    for (auto& bus : spi_)
        for (SpiSlot& slot : bus) slot.part->restore_state(r);
    for (I2cBus& bus : i2c_) {
        r(bus.selected());
        for (I2cSlot& slot : bus.parts) slot.part->restore_state(r);
    }
}

void BoardBuses::report(Diagnostic::Kind kind, std::string_view block, std::string message) {
    diagnostics_.report({kind, scheduler_.now(), std::string(block), std::move(message)});
}

bool BoardBuses::pin_in_alternate(BoardPin p, std::string_view block, std::string_view what, std::string_view part,
                                  std::string_view fix) {
    const GpioPort::Mode m = chip_.port(p.port).mode(p.pin);
    if (m == GpioPort::Mode::AltPushPull || m == GpioPort::Mode::AltOpenDrain) return true;
    report(Diagnostic::Kind::FirmwareError, block,
           std::string(block) + " used with " + p.name() + " (" + std::string(what) +
               ") not in an alternate-function output mode: the pin does not carry the controller's signal, so "
               "the " +
               std::string(part) + " on the board sees nothing; " + std::string(fix));
    return false;
}

std::optional<std::uint16_t> BoardBuses::spi_exchange(unsigned bus, std::uint16_t mosi, unsigned bits) {
    const Afio::SpiPins pins = chip_.afio.spi_pins(bus);
    const std::string_view block = bus == 1 ? "SPI1" : "SPI2";
    constexpr std::string_view kFix = "configure SCK and MOSI as alternate-function push-pull";
    for (SpiSlot& s : spi_[bus - 1]) {
        if (!same(s.wiring.sck, pins.sck) || !same(s.wiring.mosi, pins.mosi) || !same(s.wiring.miso, pins.miso))
            continue;  // the remap moved the controller away from the part
        if (!pin_in_alternate(s.wiring.sck, block, "SCK", s.part->name(), kFix)) continue;
        if (!pin_in_alternate(s.wiring.mosi, block, "MOSI", s.part->name(), kFix)) continue;
        return s.part->exchange(mosi, bits);
    }
    return std::nullopt;
}

bool BoardBuses::I2cBus::address(std::uint8_t address, bool read) {
    selected_ = nullptr;
    const Afio::I2cPins pins = owner_.chip_.afio.i2c_pins(bus_);
    const std::string_view block = bus_ == 1 ? "I2C1" : "I2C2";
    constexpr std::string_view kFix = "configure SCL and SDA as alternate-function open-drain";
    for (I2cSlot& s : parts) {
        if (!same(s.wiring.scl, pins.scl) || !same(s.wiring.sda, pins.sda)) continue;
        if (!owner_.pin_in_alternate(s.wiring.scl, block, "SCL", s.part->name(), kFix)) continue;
        if (!owner_.pin_in_alternate(s.wiring.sda, block, "SDA", s.part->name(), kFix)) continue;
        for (BoardPin p : {s.wiring.scl, s.wiring.sda})
            if (owner_.chip_.port(p.port).mode(p.pin) == GpioPort::Mode::AltPushPull)
                owner_.report(Diagnostic::Kind::FirmwareError, block,
                              std::string(block) + " on " + p.name() +
                                  " in alternate-function push-pull: the pin drives the line high against the "
                                  "parts' acknowledge and clock stretching; configure SCL and SDA as "
                                  "alternate-function open-drain");
        if (s.part->address(address, read)) {
            selected_ = s.part.get();
            return true;
        }
    }
    return false;
}

void BoardBuses::I2cBus::stop() {
    if (selected_) selected_->stop();
    selected_ = nullptr;
}

}  // namespace lumidrift::sim
