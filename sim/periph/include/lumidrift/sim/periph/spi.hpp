#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "lumidrift/sim/periph/event_slot.hpp"
#include "lumidrift/sim/periph/irq.hpp"
#include "lumidrift/sim/periph/signal.hpp"
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// An SPI controller in full-duplex SPI mode. As master it shifts a frame of 8 or 16 bits out on
// MOSI for every DR write, SCK at PCLK / 2^(BR+1), and takes the frame the part on the bus shifted
// back (RXNE, OVR when the previous one was not read); TXE and BSY as the double buffer gives them,
// MODF when NSS goes low under a master. As slave it shifts when the board's master clocks a frame.
// The pins carry SCK and MOSI bit by bit (NSS as SSOE drives it). The hardware CRC (CRCEN) runs
// over every data frame sent and received with the CRCPR polynomial, 8 or 16 bits wide as DFF
// gives; CRCNEXT (or the last item of a TX DMA transfer) sends TXCRCR as the frame after the last
// data, and the CRC frame received is checked against RXCRCR (CRCERR). TXDMAEN and RXDMAEN raise
// the DMA requests while TXE and RXNE are set (not for the CRC frame). The receive-only and
// bidirectional modes are not modelled; this chip has no I2S (its registers keep what is written).
class Spi : public RegisterPeripheral {
public:
    struct Instance {
        std::string_view name;
        std::uint32_t base;
        unsigned irq;
        bool on_apb2;  // SPI1 runs from PCLK2, SPI2 from PCLK1
    };
    static constexpr Instance spi1() { return {"SPI1", 0x4001'3000, irq::kSpi1, true}; }
    static constexpr Instance spi2() { return {"SPI2", 0x4000'3800, irq::kSpi2, false}; }

    Spi(const Instance& instance, PeripheralContext ctx);
    unsigned irq() const { return instance_.irq; }

    // What the bus answers to a frame the master sent (`bits` wide, as a number): the frame the
    // part shifted back on MISO, or nullopt when no part drives MISO (every bit is then the level
    // the MISO pin has).
    using Exchange = std::function<std::optional<std::uint16_t>(std::uint16_t mosi, unsigned bits)>;
    void set_exchange(Exchange e) { exchange_ = std::move(e); }
    // The DMA request lines (TX, RX) and the items left on the TX channel (its CNDTR), which tell
    // the controller that a DMA write is the transfer's last.
    void set_dma_requests(std::function<void(bool)> tx, std::function<void(bool)> rx,
                          std::function<std::uint32_t()> tx_items_left) {
        dma_tx_ = std::move(tx);
        dma_rx_ = std::move(rx);
        dma_tx_left_ = std::move(tx_items_left);
    }
    // Level of the MISO pin when nothing drives it, and of the NSS pin (the chip wires them).
    void set_miso_level(std::function<bool()> f) { miso_level_ = std::move(f); }
    void set_nss_level(std::function<bool()> f) { nss_level_ = std::move(f); }

    // A master on the board clocks one frame into this controller in slave mode; returns the frame
    // the slave shifted out (its transmit buffer, or 0 when nothing was written). Nothing happens
    // (and nullopt is returned) unless SPE is set and MSTR clear, with NSS low.
    std::optional<std::uint16_t> clock_as_slave(std::uint16_t mosi);

    // Length of one frame at the current bus clock, BR and DFF.
    Picoseconds frame_time() const;
    bool busy() const { return shift_.active; }
    bool enabled() const;  // SPE

    const DigitalSource& sck() const { return sck_; }
    const DigitalSource& mosi() const { return mosi_; }
    const DigitalSource& miso() const { return miso_; }
    const DigitalSource& nss() const { return nss_; }

    void set_change_hook(ChangeHook hook) { hook_ = std::move(hook); }
    // Told after the outputs' state changed. Replaces the handler set before.
    void set_outputs_changed_handler(std::function<void()> f) { outputs_observer_ = std::move(f); }

    bool read_is_stable(std::uint32_t offset) const override;

protected:
    std::uint32_t on_peek(const RegisterSpec& decl, std::uint32_t stored) const override;
    std::uint32_t on_read(const RegisterSpec& decl, std::uint32_t value) override;
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    enum class Line : std::uint8_t { Sck, Mosi, Miso, Nss };
    class Output : public DigitalSource {
    public:
        Output(const Spi* s, Line l) : s_(s), line_(l) {}
        bool level_at(Picoseconds t) const override { return s_->line_level(line_, t); }
        std::optional<Picoseconds> next_change_after(Picoseconds t) const override {
            return s_->line_next_change(line_, t);
        }
        bool driven() const override { return s_->line_driven(line_); }

    private:
        const Spi* s_;
        Line line_;
    };

    struct Shift {
        bool active = false;
        Picoseconds start = 0;
        Picoseconds half = 0;  // half an SCK period
        unsigned bits = 8;
        std::uint16_t data = 0;
        bool crc = false;  // the CRC frame after the last data

        LUMIDRIFT_SAVED_FIELDS_PLAIN(active, start, half, bits, data, crc)
    };

    bool master_on() const;
    bool slave_on() const;
    bool nss_low() const;  // the NSS input as the controller sees it (SSI under SSM)
    void check_mode_fault();
    void start_frame(std::uint16_t data, bool crc = false);
    void end_frame();
    void take_received(std::uint16_t data, bool crc = false);
    bool crc_on() const;
    void crc_reset();
    void crc_add(std::uint16_t& crc, std::uint16_t frame, unsigned bits) const;  // in the order the bits go out
    void crc_check(std::uint16_t received);  // the CRC frame against RXCRCR: CRCERR when they differ
    void crc_store();                        // RXCRCR and TXCRCR from the running values
    void update_irq();
    void outputs_changed();
    bool line_level(Line l, Picoseconds t) const;
    std::optional<Picoseconds> line_next_change(Line l, Picoseconds t) const;
    bool line_driven(Line l) const;
    bool mosi_bit(unsigned index) const;  // the frame's bit `index` in the order it goes out

    Instance instance_;
    Output sck_{this, Line::Sck}, mosi_{this, Line::Mosi}, miso_{this, Line::Miso}, nss_{this, Line::Nss};
    Shift shift_;
    EventSlot frame_end_;
    bool tx_full_ = false;
    std::uint16_t tx_ = 0;
    std::uint16_t rx_ = 0;
    bool last_mosi_ = false;     // MOSI keeps the last bit sent between frames
    bool dr_read_ovr_ = false;   // a DR read while OVR is set: the next SR read clears it
    bool sr_read_modf_ = false;  // an SR read while MODF is set: the next CR1 write clears it
    bool irq_ = false;
    std::uint16_t tx_crc_ = 0, rx_crc_ = 0;
    bool crc_after_ = false;
    bool rx_holds_crc_ = false;  // the frame in DR is the CRC frame  // the frame waiting or on the bus was a TX DMA
                                 // transfer's last item
    std::function<void(bool)> dma_tx_, dma_rx_;
    std::function<std::uint32_t()> dma_tx_left_;
    Exchange exchange_;
    std::function<bool()> miso_level_;
    std::function<bool()> nss_level_;
    ChangeHook hook_;
    std::function<void()> outputs_observer_;

    LUMIDRIFT_SAVED_FIELDS(shift_, frame_end_, tx_full_, tx_, rx_, last_mosi_, dr_read_ovr_, sr_read_modf_, irq_,
                           tx_crc_, rx_crc_, crc_after_, rx_holds_crc_)
};

}  // namespace lumidrift::sim
