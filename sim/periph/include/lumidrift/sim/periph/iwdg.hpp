#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "lumidrift/sim/periph/event_slot.hpp"
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// The independent watchdog: a 12-bit down-counter clocked by the LSI through a prescaler of 4 to
// 256, started by the key 0xCCCC, reloaded from RLR by 0xAAAA; PR and RLR are writable only after
// the key 0x5555 and take effect at the next reload, with SR.PVU and SR.RVU set while the update
// crosses into the LSI domain. Once started it cannot be stopped but by a reset; when the counter
// reaches 0 it resets the chip. The counter itself is not visible on the bus, so only the time of
// its expiry is computed.
class Iwdg : public RegisterPeripheral {
public:
    // DBGMCU_CR.DBG_IWDG_STOP while the debugger halts the core: the counter stands still.
    void set_frozen(bool on);

    static constexpr std::uint32_t kBase = 0x4000'3000;
    static constexpr std::uint32_t kKeyReload = 0xAAAA, kKeyUnlock = 0x5555, kKeyStart = 0xCCCC;
    // The update of PR or RLR takes up to five LSI periods (the flags clear when it is done).
    static constexpr unsigned kUpdateLsiCycles = 5;

    struct Options {
        std::uint32_t lsi_hz = 40'000;  // the typical LSI of the datasheet
    };
    explicit Iwdg(PeripheralContext ctx) : Iwdg(ctx, Options{}) {}
    Iwdg(PeripheralContext ctx, Options options);

    // The one handler called when the counter reaches 0 (the chip wires it to the system reset).
    void set_expiry_handler(std::function<void()> handler) { on_expiry_ = std::move(handler); }

    bool running() const { return running_; }
    // When the counter reaches 0 if nothing reloads it.
    Picoseconds expiry() const { return expiry_.at(); }
    // The time from a reload to the expiry with the prescaler and reload value of now.
    Picoseconds timeout() const;

protected:
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    void reload();
    void expire();
    void mark_update(std::uint32_t flag_mask);

    Options options_;
    bool running_ = false;
    bool unlocked_ = false;
    std::uint32_t prescaler_ = 0;  // PR and RLR as the counter uses them (latched at the last reload)
    std::uint32_t reload_ = 0;
    std::function<void()> on_expiry_;
    EventSlot expiry_;
    EventSlot update_done_;
    std::optional<Picoseconds> frozen_left_;  // frozen: the time the counter had left to expiry

    LUMIDRIFT_SAVED_FIELDS(running_, unlocked_, prescaler_, reload_, expiry_, update_done_, frozen_left_)
};

}  // namespace lumidrift::sim
