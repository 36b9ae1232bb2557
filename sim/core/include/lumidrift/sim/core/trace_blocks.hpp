#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "lumidrift/sim/peripheral.hpp"
#include "lumidrift/sim/placeholder.hpp"
#include "lumidrift/sim/subscription.hpp"

// The core's software trace path: the ITM's stimulus ports and the TPIU that sends its packets out
// on SWO. The simulator stands in for the probe at the far end of the pin: it takes every packet
// as it is made, so the FIFO is always ready and the SWO baud rate does not matter.
namespace lumidrift::sim {

class CoreDebug;

// ITM at 0xE0000000: 32 stimulus ports (a read gives FIFOREADY = 1; a write of 1, 2 or 4 bytes
// makes one instrumentation packet of that size when DEMCR.TRCENA, TCR.ITMENA and the port's TER
// bit are set, and the access is privileged or the port's TPR bit is clear), TER, TPR, TCR and the
// lock (LAR, LSR: software writes to TER, TPR and TCR are ignored until LAR gets the key).
// Timestamps, synchronization and DWT packets are not modelled.
class Itm final : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0xE000'0000;
    static constexpr unsigned kPorts = 32;
    static constexpr std::uint32_t kUnlockKey = 0xC5AC'CE55;

    // `trace_enabled`: DEMCR.TRCENA; `privileged`: the access under way is privileged.
    Itm(PeripheralContext ctx, std::function<bool()> trace_enabled, std::function<bool()> privileged);

    // Each packet's payload, by port, as the firmware writes it; for as long as the handle lives.
    using PortListener = std::function<void(unsigned port, std::span<const std::uint8_t> payload)>;
    Subscription add_port_listener(PortListener l) { return port_listeners_.add(std::move(l)); }
    // Each packet as its bytes go out (header and payload).
    using PacketListener = std::function<void(std::span<const std::uint8_t> packet)>;
    void add_packet_listener(PacketListener l) { packet_listeners_.push_back(std::move(l)); }

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    std::optional<std::uint32_t> peek_offset(std::uint32_t offset) const override;

protected:
    void on_reset() override;

private:
    bool locked_ = true;
    std::function<bool()> trace_enabled_;
    std::function<bool()> privileged_;
    PlaceholderBlock rest_;  // identification registers
    Subscribers<unsigned, std::span<const std::uint8_t>> port_listeners_;
    std::vector<PacketListener> packet_listeners_;
    bool told_disabled_ = false;

    LUMIDRIFT_SAVED_FIELDS(locked_, told_disabled_)
};

// TPIU at 0xE0040000: the port's settings stored as written. SPPR.TXMODE 1 or 2 (SWO, Manchester or
// NRZ) sends the ITM's packets out as they come, which is what a probe decodes with the formatter
// bypassed (FFCR.EnFCont, the formatter, and the parallel port are not modelled).
class Tpiu final : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0xE004'0000;
    explicit Tpiu(PeripheralContext ctx);
    // The port sends on SWO.
    bool swo() const;
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

private:
    PlaceholderBlock rest_;
};

}  // namespace lumidrift::sim
