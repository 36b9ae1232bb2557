#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "lumidrift/sim/periph/event_slot.hpp"
#include "lumidrift/sim/periph/irq.hpp"
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// The system bus as a second master sees it: loads and stores with the side effects a CPU access
// has (reading ADC1's DR clears EOC), on flash, SRAM and the blocks' registers. An access nothing
// answers gives no value (a read) or false (a write): the master's transfer error.
struct SystemBus {
    std::function<std::optional<std::uint32_t>(std::uint32_t addr, unsigned size)> read;
    std::function<bool(std::uint32_t addr, std::uint32_t value, unsigned size)> write;
};

// DMA1: seven channels, each moving CNDTR items between the peripheral address CPAR and the memory
// address CMAR (DIR picks the source) at the requests of the blocks wired to it, or on its own in
// memory-to-memory mode; sizes of 8, 16 or 32 bits on each side with the packing rules of the
// reference manual (a narrower source is zero-extended, a wider one truncated), address increments,
// circular mode with CNDTR reloaded; the half-transfer, transfer-complete and transfer-error flags
// with their interrupts on DMA1_Channel1-7. Channels are served one item at a time, the highest
// priority level first and the lowest channel number among equals.
//
// An item takes kItemCycles of HCLK: one for arbitration, one for the read, one for the write.
// The core does not wait for the bus while the controller holds it (contention is not modelled).
class Dma : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x4002'0000;
    static constexpr unsigned kChannels = 7;
    static constexpr unsigned kFirstIrq = irq::kDma1Channel1;  // channel n is kFirstIrq + n - 1
    static constexpr unsigned kItemCycles = 3;

    explicit Dma(PeripheralContext ctx);

    void set_bus(SystemBus bus) { bus_ = std::move(bus); }

    // A block's request line to channel 1-7: the block calls it with the level of its request
    // (true while it has data for the channel or room for it). The controller takes the request
    // down when it serves it; a block whose condition still holds after the access raises it again.
    // Several blocks may share a channel: their requests are ORed.
    std::function<void(bool)> request_line(unsigned channel);

    // Items the channel (1-7) has still to move (CNDTR), 0 while it is disabled: a block learns from
    // it that the item it is asked for is the transfer's last (the chip's end-of-transfer signal).
    std::uint32_t items_left(unsigned channel) const;

    // Items the channel (1-7) has moved since the last reset, for tests and reports.
    std::uint64_t items_moved(unsigned channel) const { return channels_[channel - 1].moved; }

protected:
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    struct Channel {
        std::uint32_t requests = 0;                // one bit per line, set while the line requests
        std::uint32_t lines = 0;                   // lines handed out
        std::uint32_t peripheral = 0, memory = 0;  // addresses of the next item
        std::uint32_t initial = 0;                 // CNDTR as enabled: the circular reload value
        std::uint64_t moved = 0;
        bool irq = false;

        LUMIDRIFT_SAVED_FIELDS_PLAIN(requests, lines, peripheral, memory, initial, moved, irq)
    };

    bool ready(unsigned index) const;
    void kick();
    void serve();
    void transfer(unsigned index);
    void fail(unsigned index, std::uint32_t addr, bool write);
    void load_addresses(unsigned index);
    void update_irq(unsigned index);

    SystemBus bus_;
    std::array<Channel, kChannels> channels_{};
    EventSlot service_;

    LUMIDRIFT_SAVED_FIELDS(channels_, service_)
};

}  // namespace lumidrift::sim
