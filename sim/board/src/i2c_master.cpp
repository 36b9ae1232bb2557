#include "lumidrift/sim/board/i2c_master.hpp"

#include <string>

#include "lumidrift/sim/hex.hpp"

namespace lumidrift::sim {

namespace {

constexpr unsigned kBitsPerByte = 9;  // eight data bits and the acknowledge

bool same(BoardPin b, Afio::Pin p) { return p.port == static_cast<unsigned>(b.port - 'A') && p.pin == b.pin; }

}  // namespace

I2cScriptedMaster::I2cScriptedMaster(Chip& chip, Scheduler& scheduler, Diagnostics& diagnostics, I2cWiring wiring,
                                     std::uint32_t scl_hz)
    : chip_(chip),
      scheduler_(scheduler),
      diagnostics_(diagnostics),
      wiring_(wiring),
      period_(cycles_to_ps(1, scl_hz)),
      event_(scheduler) {
    controller().on_clock_released([this] {
        if (!waiting_for_clock_) return;
        waiting_for_clock_ = false;
        advance();
    });
}

I2c& I2cScriptedMaster::controller() const { return wiring_.bus == 1 ? chip_.i2c1 : chip_.i2c2; }

void I2cScriptedMaster::add(Transaction t) {
    script_.push_back(std::move(t));
    if (step_ == Step::Idle && next_ + 1 == script_.size()) post_next();
}

void I2cScriptedMaster::rearm() {
    event_.forget();
    if (step_ != Step::Idle) {
        current_.done = scheduler_.now();
        results_.push_back(current_);  // what the reset cut off, as far as it went
    }
    step_ = Step::Idle;
    waiting_for_clock_ = false;
    post_next();
}

void I2cScriptedMaster::post_next() {
    if (next_ >= script_.size()) return;
    const Picoseconds at = std::max(script_[next_].at, scheduler_.now());
    event_.schedule_at(at, [this] { begin(); });
}

bool I2cScriptedMaster::reaches_chip() {
    const I2c& c = controller();
    const std::string block = wiring_.bus == 1 ? "I2C1" : "I2C2";
    const Afio::I2cPins pins = chip_.afio.i2c_pins(wiring_.bus);
    if (!c.enabled() || !same(wiring_.scl, pins.scl) || !same(wiring_.sda, pins.sda)) return false;
    for (BoardPin p : {wiring_.scl, wiring_.sda})
        if (chip_.port(p.port).mode(p.pin) != GpioPort::Mode::AltOpenDrain) {
            diagnostics_.report({Diagnostic::Kind::FirmwareError, scheduler_.now(), block,
                                 "the board's I2C master addressed " + block + " with " + p.name() +
                                     " not in alternate-function open-drain mode: the controller does not see the "
                                     "bus; configure SCL and SDA as alternate-function open-drain"});
            return false;
        }
    if (c.master()) {
        diagnostics_.report({Diagnostic::Kind::NotModelled, scheduler_.now(), block,
                             "the board's I2C master started while " + block +
                                 " is a master itself: arbitration between masters is not modelled; the board's "
                                 "transaction is skipped"});
        return false;
    }
    return true;
}

void I2cScriptedMaster::begin() {
    current_ = Result{};
    index_ = 0;
    step_ = Step::Start;
    after(period_, Step::Address);
}

void I2cScriptedMaster::after(Picoseconds delay, Step next) {
    step_ = next;
    event_.schedule_in(delay, [this] { advance(); });
}

void I2cScriptedMaster::advance() {
    const Transaction& t = script_[next_];
    I2c& c = controller();
    // The slave holds SCL low: the next bit waits until it lets go.
    if (step_ != Step::Stop && c.addressed_as_slave() && c.slave_holds_clock()) {
        waiting_for_clock_ = true;
        return;
    }
    switch (step_) {
        case Step::Address:
        case Step::ReadAddress: {
            const bool read = step_ == Step::ReadAddress || (t.write.empty() && t.read > 0);
            const bool reached = reaches_chip();
            current_.address_acked = reached && c.slave_address(t.address, read);
            index_ = 0;
            step_ = !current_.address_acked ? Step::Stop : read ? Step::Read : Step::Write;
            if (read && current_.address_acked && t.read == 0) step_ = Step::Stop;
            event_.schedule_in(kBitsPerByte * period_, [this] { advance(); });
            return;
        }
        case Step::Write: {
            if (index_ < t.write.size()) {
                const bool ack = c.slave_receive(t.write[index_]);
                ++index_;
                if (ack) ++current_.written_acked;
                if (ack && index_ < t.write.size()) {
                    event_.schedule_in(kBitsPerByte * period_, [this] { advance(); });
                    return;
                }
                if (ack && t.read > 0) {
                    after(kBitsPerByte * period_, Step::RepeatedStart);
                    return;
                }
            }
            after(kBitsPerByte * period_, Step::Stop);
            return;
        }
        case Step::RepeatedStart:
            after(period_, Step::ReadAddress);
            return;
        case Step::Read: {
            current_.read.push_back(c.slave_send());
            ++index_;
            const bool more = index_ < t.read;
            c.slave_sent_answered(more);  // the last byte is not acknowledged
            if (more) {
                event_.schedule_in(kBitsPerByte * period_, [this] { advance(); });
                return;
            }
            after(kBitsPerByte * period_, Step::Stop);
            return;
        }
        case Step::Stop:
            after(period_, Step::Idle);
            return;
        case Step::Idle:
            finish();
            return;
        case Step::Start:
            return;
    }
}

void I2cScriptedMaster::finish() {
    controller().slave_stop();
    current_.done = scheduler_.now();
    results_.push_back(current_);
    step_ = Step::Idle;
    ++next_;
    post_next();
}

}  // namespace lumidrift::sim
