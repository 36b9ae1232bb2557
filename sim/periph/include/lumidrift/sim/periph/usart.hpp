#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "lumidrift/sim/periph/event_slot.hpp"
#include "lumidrift/sim/periph/signal.hpp"
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// USART2 in asynchronous mode: configuration registers, a transmitter whose frames appear on the
// TX signal bit by bit and are captured, a receiver fed by injected characters (RXNE, ORE) and the
// interrupt line. Synchronous, LIN, smartcard, IrDA, half-duplex and flow control are not modelled.
class Usart : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x4000'4400;
    static constexpr unsigned kIrq = 38;

    explicit Usart(PeripheralContext ctx);

    struct Frame {
        Picoseconds start;  // time of the start bit's leading edge
        std::uint16_t data;
    };
    // Every character the transmitter has sent completely.
    const std::vector<Frame>& transmitted() const { return transmitted_; }
    void on_transmit(std::function<void(const Frame&)> f) { tx_observer_ = std::move(f); }

    // A character arrives on RX now (its stop bit ends now). Ignored unless UE and RE are set.
    void receive(std::uint16_t data);
    std::uint64_t overruns() const { return overruns_; }

    const DigitalSource& tx() const { return tx_; }
    // Length of one bit at the current PCLK1 and BRR; 0 when BRR is 0.
    Picoseconds bit_time() const;

    void set_change_hook(ChangeHook hook) { hook_ = std::move(hook); }

    bool read_is_stable(std::uint32_t offset) const override;

protected:
    std::uint32_t on_read(const RegisterSpec& decl, std::uint32_t value) override;
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    class TxLine : public DigitalSource {
    public:
        explicit TxLine(const Usart* u) : u_(u) {}
        bool level_at(Picoseconds t) const override { return u_->tx_level(t); }
        std::optional<Picoseconds> next_change_after(Picoseconds t) const override { return u_->tx_next_change(t); }

    private:
        const Usart* u_;
    };

    struct Shift {
        bool active = false;
        Picoseconds start = 0;
        Picoseconds bit = 0;
        std::uint32_t bits = 0;  // levels of the frame's bits, start bit first
        unsigned half_bits = 0;  // frame length in half bits (stop bits may be 0.5 or 1.5)
        std::uint16_t data = 0;
    };

    bool tx_level(Picoseconds t) const;
    std::optional<Picoseconds> tx_next_change(Picoseconds t) const;
    void start_frame(std::uint16_t data, Picoseconds at);
    void end_frame();
    void update_irq();

    TxLine tx_{this};
    Shift shift_;
    EventSlot frame_end_;
    bool tdr_full_ = false;
    std::uint16_t tdr_ = 0;
    std::uint16_t rdr_ = 0;
    bool sr_read_ = false;  // an SR read arms the clearing of the error flags by the next DR read
    bool irq_ = false;
    std::uint64_t overruns_ = 0;
    std::vector<Frame> transmitted_;
    std::function<void(const Frame&)> tx_observer_;
    ChangeHook hook_;
};

}  // namespace lumidrift::sim
