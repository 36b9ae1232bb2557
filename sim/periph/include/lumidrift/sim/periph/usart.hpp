#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "lumidrift/sim/periph/event_slot.hpp"
#include "lumidrift/sim/periph/irq.hpp"
#include "lumidrift/sim/periph/signal.hpp"
#include "lumidrift/sim/peripheral.hpp"
#include "lumidrift/sim/subscription.hpp"

namespace lumidrift::sim {

// A USART in asynchronous mode: configuration registers, a transmitter that sends an idle frame
// when it is enabled and then frames that appear on the TX signal bit by bit and are captured, a
// receiver fed by injected characters (RXNE, ORE, IDLE once the line stays quiet for a frame) and
// the interrupt line. Synchronous, LIN, smartcard, IrDA, half-duplex, multiprocessor wake-up, DMA
// and flow control are not modelled.
class Usart : public RegisterPeripheral {
public:
    // Which USART of the chip: its name, address, interrupt and the bus clock it runs from.
    struct Instance {
        std::string_view name;
        std::uint32_t base;
        unsigned irq;
        bool on_apb2;  // USART1 hangs on PCLK2, USART2 and USART3 on PCLK1
    };
    static constexpr Instance usart1() { return {"USART1", 0x4001'3800, irq::kUsart1, true}; }
    static constexpr Instance usart2() { return {"USART2", 0x4000'4400, irq::kUsart2, false}; }
    static constexpr Instance usart3() { return {"USART3", 0x4000'4800, irq::kUsart3, false}; }

    explicit Usart(PeripheralContext ctx) : Usart(usart2(), ctx) {}
    Usart(const Instance& instance, PeripheralContext ctx);
    unsigned irq() const { return instance_.irq; }

    struct Frame {
        Picoseconds start;  // time of the start bit's leading edge
        std::uint16_t data;

        LUMIDRIFT_SAVED_FIELDS_PLAIN(start, data)
    };
    // Every character the transmitter has sent completely.
    const std::vector<Frame>& transmitted() const { return transmitted_; }
    // Told of each character as its stop bit ends, after it joined transmitted(), for as long as
    // the handle lives; several observers are told in the order they were added.
    Subscription on_transmit(std::function<void(const Frame&)> f) { return tx_observers_.add(std::move(f)); }

    // A character arrives on RX now (its stop bit ends now). Ignored unless UE and RE are set.
    void receive(std::uint16_t data);
    std::uint64_t overruns() const { return overruns_; }

    const DigitalSource& tx() const { return tx_; }
    // Length of one bit at the current bus clock and BRR; 0 when BRR is 0.
    Picoseconds bit_time() const;
    // Length of one character frame (start, data, parity, stop bits) at the current settings.
    Picoseconds frame_time() const;

    void set_change_hook(ChangeHook hook) { hook_ = std::move(hook); }
    // Told after the TX line's state changed (a frame started or ended, the USART was disabled).
    // Replaces the handler set before.
    void set_outputs_changed_handler(std::function<void()> f) { outputs_observer_ = std::move(f); }

    // The request lines to the DMA channels: the transmitter's (TXE with CR3.DMAT) and the
    // receiver's (RXNE with CR3.DMAR).
    void set_dma_requests(std::function<void(bool)> tx, std::function<void(bool)> rx) {
        dma_tx_ = std::move(tx);
        dma_rx_ = std::move(rx);
    }

    bool read_is_stable(std::uint32_t offset) const override;

protected:
    std::uint32_t on_peek(const RegisterSpec& decl, std::uint32_t stored) const override;
    std::uint32_t on_read(const RegisterSpec& decl, std::uint32_t value) override;
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    class TxLine : public DigitalSource {
    public:
        explicit TxLine(const Usart* u) : u_(u) {}
        bool level_at(Picoseconds t) const override { return u_->tx_level(t); }
        std::optional<Picoseconds> next_change_after(Picoseconds t) const override { return u_->tx_next_change(t); }
        // The transmitter drives TX while UE and TE are set; another output mapped to the pin
        // (TIM1 CH2 beside USART1 TX on PA9) has it otherwise.
        bool driven() const override { return u_->clock_enabled() && u_->transmitter_on(); }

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
        bool idle = false;  // the idle frame sent when the transmitter is enabled: all ones, not captured

        LUMIDRIFT_SAVED_FIELDS_PLAIN(active, start, bit, bits, half_bits, data, idle)
    };

    bool tx_level(Picoseconds t) const;
    std::optional<Picoseconds> tx_next_change(Picoseconds t) const;
    unsigned frame_half_bits() const;
    void start_frame(std::uint16_t data, Picoseconds at, bool idle = false);
    void end_frame();
    void update_irq();
    bool transmitter_on() const;

    Instance instance_;
    TxLine tx_{this};
    Shift shift_;
    EventSlot frame_end_;
    EventSlot rx_idle_;  // the receive line has been quiet for a frame after a character
    bool tdr_full_ = false;
    std::uint16_t tdr_ = 0;
    std::uint16_t rdr_ = 0;
    bool sr_read_ = false;  // an SR read arms the clearing of the error flags by the next DR read
    bool irq_ = false;
    std::uint64_t overruns_ = 0;
    std::vector<Frame> transmitted_;
    Subscribers<const Frame&> tx_observers_;
    ChangeHook hook_;
    std::function<void()> outputs_observer_;
    std::function<void(bool)> dma_tx_, dma_rx_;

    LUMIDRIFT_SAVED_FIELDS(shift_, frame_end_, rx_idle_, tdr_full_, tdr_, rdr_, sr_read_, irq_, overruns_, transmitted_)
};

}  // namespace lumidrift::sim
