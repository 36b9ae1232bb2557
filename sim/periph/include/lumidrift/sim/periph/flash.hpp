#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "lumidrift/sim/periph/event_slot.hpp"
#include "lumidrift/sim/peripheral.hpp"

namespace lumidrift::sim {

// Flash interface: access control (latency, prefetch) and the programming controller: the key
// sequence that unlocks CR, page and mass erase, half-word programming with BSY, EOP and PGERR,
// and the FLASH interrupt. The flash array itself belongs to the core; the board hands the model
// a view of it. The option-byte write enable follows its key sequence; programming and erasing
// the option bytes, read and write protection are not modelled.
class FlashInterface : public RegisterPeripheral {
public:
    static constexpr std::uint32_t kBase = 0x4002'2000;
    static constexpr std::uint32_t kKey1 = 0x4567'0123;
    static constexpr std::uint32_t kKey2 = 0xCDEF'89AB;
    static constexpr std::uint32_t kArrayBase = 0x0800'0000;
    static constexpr std::uint32_t kArraySize = 128 * 1024;
    static constexpr std::uint32_t kPageSize = 1024;
    static constexpr unsigned kIrq = 4;
    // The fastest SYSCLK the array is read at with zero and with one wait state.
    static constexpr std::uint32_t kZeroWaitStateMaxHz = 24'000'000;
    static constexpr std::uint32_t kOneWaitStateMaxHz = 48'000'000;

    struct Options {
        // The datasheet's typical times: half-word programming 52.5 us, page and mass erase 20-40 ms.
        Picoseconds program_time = 52'500 * kPsPerNs;
        Picoseconds page_erase_time = 20 * kPsPerMs;
        Picoseconds mass_erase_time = 30 * kPsPerMs;
    };

    explicit FlashInterface(PeripheralContext ctx) : FlashInterface(ctx, Options{}) {}
    FlashInterface(PeripheralContext ctx, Options options);

    // The flash array: reads a half-word and writes bytes at an offset from kArrayBase.
    struct Array {
        std::function<std::uint16_t(std::uint32_t offset)> read_half;
        std::function<void(std::uint32_t offset, std::span<const std::uint8_t> bytes)> write;
    };
    void set_array(Array array) { array_ = std::move(array); }

    // A CPU write to the flash array (`address` in main flash or its alias at 0). Returns false
    // when the bus answers with an error (PG clear, or a width other than 16 bits); the reason is
    // reported. A taken store may already be in the array as written: where the chip keeps the
    // old half-word (not erased, or busy) the model puts it back.
    bool cpu_write(std::uint32_t address, std::uint32_t value, unsigned size);

    // Told ACR's wait states and prefetch enable when they may have changed (writes, reset): the
    // core's fetches and data reads from flash follow them.
    using AccessListener = std::function<void(unsigned latency, bool prefetch)>;
    void set_access_listener(AccessListener listener) {
        access_listener_ = std::move(listener);
        tell_access();
    }

    bool locked() const;
    Picoseconds program_time() const { return options_.program_time; }
    bool busy() const { return operation_.pending(); }

protected:
    void on_write(const RegisterSpec& decl, const WriteEffect& effect, std::uint32_t written) override;
    void on_reset() override;

private:
    void write_keyr(std::uint32_t key);
    void write_optkeyr(std::uint32_t key);
    void write_cr(const RegisterSpec& decl, const WriteEffect& e);
    void start(Picoseconds duration, std::function<void()> done);
    void erase(std::uint32_t offset, std::uint32_t length);
    void keep(std::uint32_t offset, std::uint16_t half);
    void update_irq();
    void check_latency();
    void tell_access();

    Options options_;
    Array array_;
    AccessListener access_listener_;
    EventSlot operation_;
    unsigned keys_seen_ = 0;      // 1 after KEY1 while locked
    unsigned opt_keys_seen_ = 0;  // 1 after KEY1 to OPTKEYR
    bool key_error_ = false;      // a wrong key: CR stays locked until reset
    bool stall_reported_ = false;
    bool irq_ = false;

    LUMIDRIFT_SAVED_FIELDS(operation_, keys_seen_, opt_keys_seen_, key_error_, stall_reported_, irq_)
};

}  // namespace lumidrift::sim
