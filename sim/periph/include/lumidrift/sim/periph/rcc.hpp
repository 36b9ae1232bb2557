#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "lumidrift/sim/periph/event_slot.hpp"
#include "lumidrift/sim/periph/signal.hpp"
#include "lumidrift/sim/peripheral.hpp"
#include "lumidrift/sim/subscription.hpp"

namespace lumidrift::sim {

// Reset and clock control: oscillators (HSI, HSE, PLL, LSI), system clock switch, bus prescalers,
// the clock enable bits that gate the other blocks, the reset bits that hold them in reset, and
// the reset-cause flags. Publishes every frequency to the ClockTree.
class Rcc : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x4002'1000;
    static constexpr std::uint32_t kHsiHz = 8'000'000;
    static constexpr std::uint32_t kLsiHz = 40'000;  // nominal; the datasheet gives 30-60 kHz
    static constexpr std::uint32_t kMaxSysclkHz = 72'000'000;
    static constexpr std::uint32_t kMaxPclk1Hz = 36'000'000;  // APB1; APB2 runs up to SYSCLK

    struct Options {
        Picoseconds pll_lock_time = 100 * kPsPerUs;  // the datasheet allows up to 200 us
        Picoseconds hse_startup_time = 1 * kPsPerMs;
        Picoseconds lsi_startup_time = 85 * kPsPerUs;  // the datasheet's bound
        std::uint32_t hse_hz = 0;                      // 0: no external oscillator fitted, HSERDY never rises
        std::uint32_t lse_hz = 32'768;                 // the board's watch crystal; 0: none, LSERDY never rises
        Picoseconds lse_startup_time = 3 * kPsPerS;    // the datasheet's typical t_SU(LSE)
        std::uint8_t hsical = 0x48;                    // this part's factory calibration of the internal oscillator
        bool pll_never_locks = false;
    };

    enum class Bus { Ahb, Apb1, Apb2 };

    explicit Rcc(PeripheralContext ctx) : Rcc(ctx, Options{}) {}
    Rcc(PeripheralContext ctx, Options options);

    // True while the enable bit `bit` of the bus's enable register is set.
    bool enabled(Bus bus, unsigned bit) const;
    // A clock gate for RegisterPeripheral::set_clock_gate: the enable bit, read in place.
    RegisterBit gate(Bus bus, unsigned bit) const;
    // A reset hold for RegisterPeripheral::set_reset_hold: the APB reset bit (none on the AHB).
    RegisterBit reset_bit(Bus bus, unsigned bit) const;
    // Wires `block` to its bus bit: gated by the enable bit, reset and held by the reset bit.
    void connect(Bus bus, unsigned bit, RegisterPeripheral& block);

    // Fault injection: the PLL never reports lock.
    void set_pll_never_locks(bool on) { options_.pll_never_locks = on; }
    const Options& options() const { return options_; }

    // Called at the end of every reset of the block (the board re-arms its stimuli there).
    // Replaces the handler set before.
    void set_reset_handler(std::function<void()> f) { reset_observer_ = std::move(f); }
    // Told after a write or a reset may have changed a bus's enable bits: the bus and the bits;
    // for as long as the handle lives.
    Subscription on_enable_change(std::function<void(Bus, std::uint32_t bits)> f) {
        return enable_observers_.add(std::move(f));
    }
    // Told before a reset bit resets a block (its outputs change then).
    void set_change_hook(ChangeHook hook) { hook_ = std::move(hook); }

    // Frequencies from the current register state (what is published to the ClockTree).
    Clocks compute_clocks() const;

    // The backup domain: BDCR survives every reset but a power-on reset and BDRST, and is
    // writable only while `writable` (PWR_CR.DBP) says so.
    void set_backup_write_guard(std::function<bool()> writable) { backup_writable_ = std::move(writable); }
    // Told when BDRST resets the backup domain (the RTC and the backup registers reset then).
    // Replaces the handler set before.
    void set_backup_reset_handler(std::function<void()> f) { backup_reset_observer_ = std::move(f); }
    // RTCCLK in Hz: 0 unless RTCEN is set and the selected clock runs.
    std::uint32_t rtc_clock_hz() const;
    // Told after anything that may change rtc_clock_hz(). Replaces the handler set before.
    void set_rtc_clock_change_handler(std::function<void()> f) { rtc_clock_observer_ = std::move(f); }

    // Stop mode: every clock of the core domain stops (HSI, HSE, the PLL; SYSCLK and the buses
    // read 0) until the wake-up, which runs the system from the HSI with the PLL and the HSE off.
    // LSI, LSE and what they clock run on. With `hsi_kept` (DBGMCU_CR.DBG_STOP) the HSI drives
    // HCLK and the buses through the Stop mode.
    void enter_stop(bool hsi_kept = false);
    void leave_stop();
    bool stopped() const { return stopped_; }

    void reset_as(ResetKind kind) override;

protected:
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    struct Connection {
        Bus bus;
        unsigned bit;
        RegisterPeripheral* block;
    };

    void write_cr(const RegisterSpec& decl, const WriteEffect& e);
    void write_cfgr(const RegisterSpec& decl, const WriteEffect& e);
    void write_csr(const RegisterSpec& decl, const WriteEffect& e);
    void write_bdcr(const RegisterSpec& decl, const WriteEffect& e);
    void arm_lse();
    void rtc_clock_changed() {
        if (rtc_clock_observer_) rtc_clock_observer_();
    }
    void write_reset_bits(Bus bus, const WriteEffect& e);
    void start_switch();
    void try_switch();
    void publish();
    bool source_ready(std::uint32_t sw) const;
    bool pll_input_ready() const;
    void arm_pll();

    Options options_;
    std::function<void()> reset_observer_;
    Subscribers<Bus, std::uint32_t> enable_observers_;
    void enable_changed(Bus bus, std::uint32_t bits);
    ChangeHook hook_;
    std::vector<Connection> connections_;
    std::uint32_t reset_flags_;    // CSR's flags as the next reset leaves them
    std::uint32_t bdcr_kept_ = 0;  // BDCR as the next reset leaves it
    std::function<bool()> backup_writable_;
    std::function<void()> backup_reset_observer_;
    std::function<void()> rtc_clock_observer_;
    EventSlot pll_lock_;
    EventSlot hse_ready_;
    EventSlot lsi_ready_;
    EventSlot switch_;
    EventSlot lse_ready_;
    bool stopped_ = false;
    bool hsi_kept_ = false;

    LUMIDRIFT_SAVED_FIELDS(reset_flags_, bdcr_kept_, pll_lock_, hse_ready_, lsi_ready_, switch_, lse_ready_, stopped_,
                           hsi_kept_)
};

}  // namespace lumidrift::sim
