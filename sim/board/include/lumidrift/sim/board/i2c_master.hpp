#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "lumidrift/sim/board/wiring.hpp"
#include "lumidrift/sim/diagnostics.hpp"
#include "lumidrift/sim/periph/chip.hpp"
#include "lumidrift/sim/periph/event_slot.hpp"

namespace lumidrift::sim {

// A second master on one of the chip's I2C buses that runs a list of transactions against the
// chip's controller as a slave, as a test or a board script gives them: at its time each one sends
// START, the 7-bit address, the bytes to write, and, for a read, a repeated START (after bytes
// written) and the bytes to read, acknowledging all but the last; then STOP. START and STOP take
// one SCL period, a byte nine; while the slave stretches SCL the master waits for it. The chip sees
// the master only while its controller sits on the part's pins and those are in an
// alternate-function open-drain mode; a transaction that finds the chip's controller a master
// itself is skipped and reported (arbitration between masters is not modelled).
class I2cScriptedMaster {
public:
    static constexpr std::uint32_t kDefaultSclHz = 100'000;

    struct Transaction {
        Picoseconds at = 0;  // START no earlier than this
        std::uint8_t address = 0;
        std::vector<std::uint8_t> write;
        unsigned read = 0;  // bytes to read (after the bytes written, behind a repeated START)
    };
    struct Result {
        bool address_acked = false;      // of the last address byte sent
        unsigned written_acked = 0;      // bytes written that the slave acknowledged
        std::vector<std::uint8_t> read;  // bytes read
        Picoseconds done = 0;            // the STOP
    };

    I2cScriptedMaster(Chip& chip, Scheduler& scheduler, Diagnostics& diagnostics, I2cWiring wiring,
                      std::uint32_t scl_hz = kDefaultSclHz);
    I2cScriptedMaster(const I2cScriptedMaster&) = delete;
    I2cScriptedMaster& operator=(const I2cScriptedMaster&) = delete;

    // Queues a transaction; they run in the order added, each at its time or after the one before.
    void add(Transaction t);
    // One result per transaction that ended, in order.
    const std::vector<Result>& results() const { return results_; }
    bool idle() const { return step_ == Step::Idle && next_ >= script_.size(); }
    // When the master acts next, unless it waits for the slave to release SCL.
    std::optional<Picoseconds> next_step_at() const {
        return event_.pending() ? std::optional<Picoseconds>(event_.at()) : std::nullopt;
    }
    // After the scheduler was emptied (a reset of the machine): the transaction under way is
    // abandoned and the ones still to come are posted again.
    void rearm();

private:
    enum class Step : std::uint8_t { Idle, Start, Address, Write, RepeatedStart, ReadAddress, Read, Stop };

    I2c& controller() const;
    bool reaches_chip();
    void post_next();
    void begin();
    void after(Picoseconds delay, Step next);
    void advance();  // the step that is due, unless the slave holds SCL
    void finish();

    Chip& chip_;
    Scheduler& scheduler_;
    Diagnostics& diagnostics_;
    I2cWiring wiring_;
    Picoseconds period_;
    EventSlot event_;
    std::vector<Transaction> script_;
    std::size_t next_ = 0;  // the next transaction to start
    std::vector<Result> results_;
    Step step_ = Step::Idle;
    bool waiting_for_clock_ = false;
    unsigned index_ = 0;  // byte within the step
    Result current_;
};

}  // namespace lumidrift::sim
