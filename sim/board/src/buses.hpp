#pragma once
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumidrift/sim/board/parts.hpp"
#include "lumidrift/sim/diagnostics.hpp"
#include "lumidrift/sim/periph/chip.hpp"
#include "lumidrift/sim/scheduler.hpp"

namespace lumidrift::sim {

// The board's SPI and I2C wiring: the parts soldered to each bus, reached by the controller only
// while the remap puts the controller on the part's pins and those pins are in an
// alternate-function mode, as the copper and the pin drivers decide on the board.
class BoardBuses {
public:
    BoardBuses(Chip& chip, Diagnostics& diagnostics, Scheduler& scheduler);
    BoardBuses(const BoardBuses&) = delete;
    BoardBuses& operator=(const BoardBuses&) = delete;

    void add_spi_part(SpiWiring wiring, std::unique_ptr<SpiPart> part);
    void add_i2c_part(I2cWiring wiring, std::unique_ptr<I2cPart> part);

    // Each part's state and which part each I2C bus has selected.
    void save_state(StateWriter& w) const;
    void restore_state(StateReader& r);

private:
    struct SpiSlot {
        SpiWiring wiring;
        std::unique_ptr<SpiPart> part;
    };
    struct I2cSlot {
        I2cWiring wiring;
        std::unique_ptr<I2cPart> part;
    };
    // One I2C bus as its controller sees it: whichever part answers the address takes the
    // transaction up to the STOP or the next START.
    class I2cBus : public I2cTarget {
    public:
        I2cBus(BoardBuses& owner, unsigned bus) : owner_(owner), bus_(bus) {}
        bool address(std::uint8_t address, bool read) override;
        bool write(std::uint8_t byte) override { return selected_ && selected_->write(byte); }
        std::uint8_t read() override { return selected_ ? selected_->read() : 0xFF; }
        void read_answered(bool ack) override {
            if (selected_) selected_->read_answered(ack);
        }
        void stop() override;
        std::vector<I2cSlot> parts;
        I2cPart*& selected() { return selected_; }
        I2cPart* selected() const { return selected_; }

    private:
        BoardBuses& owner_;
        unsigned bus_;
        I2cPart* selected_ = nullptr;
    };

    std::optional<std::uint16_t> spi_exchange(unsigned bus, std::uint16_t mosi, unsigned bits);
    // True when pin `p` is in an alternate-function output mode; reports `what` otherwise.
    bool pin_in_alternate(BoardPin p, std::string_view block, std::string_view what, std::string_view part,
                          std::string_view fix);
    void report(Diagnostic::Kind kind, std::string_view block, std::string message);

    Chip& chip_;
    Diagnostics& diagnostics_;
    Scheduler& scheduler_;
    std::array<std::vector<SpiSlot>, 2> spi_;
    std::array<I2cBus, 2> i2c_;
};

}  // namespace lumidrift::sim
