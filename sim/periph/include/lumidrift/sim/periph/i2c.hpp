#pragma once
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "lumidrift/sim/periph/event_slot.hpp"
#include "lumidrift/sim/periph/irq.hpp"
#include "lumidrift/sim/periph/signal.hpp"
#include "lumidrift/sim/peripheral.hpp"
#include "lumidrift/sim/subscription.hpp"

namespace lumidrift::sim {

// What sits on an I2C bus as the controller sees it, byte by byte.
class I2cTarget {
public:
    virtual ~I2cTarget() = default;
    // After a START or repeated START: the 7-bit address and direction sent; true acknowledges.
    virtual bool address(std::uint8_t address, bool read) = 0;
    // A byte sent to the target addressed for writing; true acknowledges it.
    virtual bool write(std::uint8_t byte) = 0;
    // The next byte the target addressed for reading sends.
    virtual std::uint8_t read() = 0;
    // The controller's answer to the byte read() gave: an acknowledge asks for one more.
    virtual void read_answered(bool /*ack*/) {}
    // A STOP ends the transaction.
    virtual void stop() = 0;
};

// An I2C controller as master transmitter and receiver: START (SB), the address byte (ADDR, or
// AF when nobody acknowledges), data bytes with TxE/RxNE/BTF and clock stretching, the ACK and POS
// rules of the receiver, repeated START and STOP, the event and error interrupts. Bytes last nine
// SCL periods as CCR, DUTY and F/S give them from PCLK1; START and STOP one period each. The lines
// show the idle level only. As slave it answers a master elsewhere on the bus (a board part calls
// the slave_ functions below): its own address in OAR1, OAR2 with ENDUAL (DUALF) and the general
// call with ENGC (GENCALL) are acknowledged while ACK is set; ADDR holds SCL until SR1 and SR2 are
// read, the transmitter holds it until DR is written (BTF), the receiver while DR is unread (BTF);
// a NACK from the master sets AF, a STOP after an acknowledged byte STOPF. DMAEN raises the DMA
// requests on TxE and RxNE; with LAST the master receiver does not acknowledge the byte the DMA
// takes last. SMBus, PEC and 10-bit addressing are not modelled.
class I2c : public RegisterPeripheral {
public:
    struct Instance {
        std::string_view name;
        std::uint32_t base;
        unsigned event_irq;
        unsigned error_irq;
    };
    static constexpr Instance i2c1() { return {"I2C1", 0x4000'5400, irq::kI2c1Ev, irq::kI2c1Er}; }
    static constexpr Instance i2c2() { return {"I2C2", 0x4000'5800, irq::kI2c2Ev, irq::kI2c2Er}; }

    I2c(const Instance& instance, PeripheralContext ctx);
    unsigned event_irq() const { return instance_.event_irq; }
    unsigned error_irq() const { return instance_.error_irq; }

    // What answers on the bus; without one nothing acknowledges.
    void set_bus(I2cTarget* bus) { bus_ = bus; }
    // The DMA request lines (TX, RX) and the items left on the RX channel (its CNDTR).
    void set_dma_requests(std::function<void(bool)> tx, std::function<void(bool)> rx,
                          std::function<std::uint32_t()> rx_items_left) {
        dma_tx_ = std::move(tx);
        dma_rx_ = std::move(rx);
        dma_rx_left_ = std::move(rx_items_left);
    }

    // The controller as a slave, as another master on the bus drives it; each call is one step on
    // the bus now. The master calls none of them while slave_holds_clock() and waits for the
    // observer of on_clock_released.
    // The address byte after a START: true when the controller acknowledges it (ADDR set).
    bool slave_address(std::uint8_t address, bool read);
    // A byte from the master to the slave receiver: true when acknowledged.
    bool slave_receive(std::uint8_t byte);
    // The byte the slave transmitter sends now, and the master's answer to it (a NACK sets AF and
    // ends the transmission).
    std::uint8_t slave_send();
    void slave_sent_answered(bool ack);
    // A STOP (or a START to another transaction) ends what the slave took part in.
    void slave_stop();
    bool slave_holds_clock() const;
    bool addressed_as_slave() const { return slave_ != Slave::Idle; }
    void on_clock_released(std::function<void()> f) { clock_released_ = std::move(f); }

    // One SCL period at the current CCR, DUTY, F/S and PCLK1.
    Picoseconds scl_period() const;
    bool master() const;
    bool enabled() const;  // PE
    // Told after PE changed (the chip gives the controller its pins then), for as long as the
    // handle lives; several observers are told in the order they were added.
    Subscription on_enable_changed(std::function<void()> f) { return enable_observers_.add(std::move(f)); }

    // SCL and SDA: open-drain outputs, released (high) while the controller is on.
    const DigitalSource& scl() const { return line_; }
    const DigitalSource& sda() const { return line_; }

    bool read_is_stable(std::uint32_t offset) const override;

protected:
    std::uint32_t on_peek(const RegisterSpec& decl, std::uint32_t stored) const override;
    std::uint32_t on_read(const RegisterSpec& decl, std::uint32_t value) override;
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    class Released : public DigitalSource {
    public:
        explicit Released(const I2c* i) : i_(i) {}
        bool level_at(Picoseconds) const override { return true; }
        std::optional<Picoseconds> next_change_after(Picoseconds) const override { return std::nullopt; }
        bool driven() const override { return i_->enabled(); }

    private:
        const I2c* i_;
    };

    enum class Phase : std::uint8_t {
        Idle,         // not master
        Starting,     // a START condition on the way
        WaitAddress,  // SB set: the address goes out with the next DR write
        Address,      // the address byte on the bus
        AddrHeld,     // ADDR set: SCL held low until SR1 and SR2 are read
        Byte,         // a data byte on the bus
        Held,         // SCL held low: nothing to send, or both DR and the shift register full
        Nacked,       // the last byte was not acknowledged: the bus waits for STOP or START
        Stopping,     // a STOP condition on the way
    };

    void request_start();
    void request_stop();
    void begin_start();
    void start_done();
    void send_address(std::uint8_t byte);
    void address_done();
    void release_address();
    void begin_byte();
    void byte_done();
    void begin_stop();
    void stop_done();
    bool pending_condition();  // a STOP or repeated START asked for during a byte: begins it
    void check_timing();
    void update_irqs();
    void release_clock();                 // tells the master waiting on a stretched SCL
    void slave_end(bool stop_condition);  // a STOP, or a repeated START
    void abort();

    Instance instance_;
    Released line_{this};
    I2cTarget* bus_ = nullptr;
    EventSlot bus_event_;
    Phase phase_ = Phase::Idle;
    bool transmitter_ = false;
    std::uint8_t dr_ = 0;
    bool dr_full_ = false;  // transmitter: DR holds a byte not yet sent
    std::uint8_t shift_ = 0;
    bool shift_full_ = false;  // receiver: a byte waits in the shift register (BTF)
    std::uint8_t out_ = 0;     // the byte on the bus
    bool last_acked_ = false;
    bool pos_ack_ = false;  // receiver with POS: the ACK bit as it was when the byte began
    bool stop_wanted_ = false, start_wanted_ = false;
    bool sr1_read_ = false;
    bool event_irq_ = false, error_irq_ = false;
    enum class Slave : std::uint8_t {
        Idle,         // not addressed
        AddrHeld,     // ADDR set: SCL held until SR1 and SR2 are read
        Transmitter,  // sending DR to the master
        Receiver,     // taking bytes from the master
        Done,         // NACKed by the master: the transfer waits for the STOP
    };
    Slave slave_ = Slave::Idle;
    bool slave_transmitter_ = false;
    bool stopf_sr1_read_ = false;  // SR1 read while STOPF is set: the next CR1 write clears it
    std::function<void(bool)> dma_tx_, dma_rx_;
    std::function<std::uint32_t()> dma_rx_left_;
    std::function<void()> clock_released_;
    Subscribers<> enable_observers_;

    LUMIDRIFT_SAVED_FIELDS(bus_event_, phase_, transmitter_, dr_, dr_full_, shift_, shift_full_, out_, last_acked_,
                           pos_ack_, stop_wanted_, start_wanted_, sr1_read_, event_irq_, error_irq_, slave_,
                           slave_transmitter_, stopf_sr1_read_)
};

}  // namespace lumidrift::sim
