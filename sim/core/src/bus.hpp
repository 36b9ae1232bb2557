#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cpu.hpp"
#include "lumidrift/sim/core/elf_image.hpp"
#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/saved_state.hpp"
#include "run_state.hpp"

namespace lumidrift::sim {

// The core's bus: flash (and its alias at 0), SRAM and the register blocks behind 1 KB pages. The
// core reads flash and SRAM directly (and writes SRAM directly while no one watches its stores); every
// other access comes here: it goes to the blocks, or raises the bus fault of an access no block
// answers. The bus checks watchpoints, keeps the write log, and gives the debugger its view of
// memory without side effects.
class Bus final : public thumb::Memory {
public:
    Bus(RunState& run, Scheduler& sched, const MachineOptions& options);
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Maps flash, its alias and SRAM into the CPU's direct memory.
    void map_memory(Cpu& cpu);

    // The CPU's accesses (thumb::Memory).
    bool read(std::uint32_t addr, unsigned size, std::uint32_t& value, bool privileged) override;
    bool write(std::uint32_t addr, unsigned size, std::uint32_t value, bool privileged) override;
    bool fetch(std::uint32_t addr, std::uint16_t& halfword) override;

    // Host memory behind [addr, addr + len) of flash, its alias or SRAM; nullptr elsewhere.
    std::uint8_t* host(std::uint32_t addr, std::uint32_t len);
    // Inline: an optional returned from a call is put together through the stack, and reading it
    // back waits for that store (exception entry and return read nine words this way).
    std::optional<std::uint32_t> host_u32(std::uint32_t addr) {
        const std::uint8_t* p = host(addr, 4);
        if (!p) return std::nullopt;
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    // First halfword of the instruction at `addr` (0 where no memory is).
    std::uint16_t halfword_at(std::uint32_t addr);
    // Exception frames live in SRAM only; false if the word is outside it.
    bool write_stack_word(std::uint32_t addr, std::uint32_t value);
    std::optional<std::uint32_t> read_stack_word(std::uint32_t addr) { return host_u32(addr); }
    const std::vector<std::uint8_t>& sram() const { return sram_; }
    std::vector<std::uint8_t>& flash() { return flash_; }
    // Saved state: flash, SRAM and the write log. A restore that changes flash drops what was
    // decoded of its code, as a load does.
    void save_state(StateWriter& w) const { w(flash_, sram_, writes_); }
    void restore_state(StateReader& r);
    // Every store must be seen as it happens (watchpoints, or the write log with RAM writes).
    bool watches_stores() const { return wants_ram_writes(); }

    // Writes the image's segments into flash (erased first) or SRAM (`flash_too` false: SRAM only).
    // Flash keeps its contents over a reset, so what a debugger loaded survives; SRAM starts from
    // zeros and the image's SRAM segments at every power-on reset, so runs repeat exactly.
    void load_memory(const ElfImage* image, bool flash_too);

    Peripheral& attach(std::unique_ptr<Peripheral> block);
    // A second master's accesses (the DMA controller): flash, SRAM and the blocks' registers, with
    // the side effects a core access has; no fault is raised, the master is told instead (nullopt,
    // false) where nothing answers. The private peripheral bus is the core's alone, and so are
    // stores to flash.
    std::optional<std::uint32_t> master_read(std::uint32_t addr, unsigned size);
    bool master_write(std::uint32_t addr, std::uint32_t value, unsigned size);
    Peripheral* block_at(std::uint32_t addr);
    const std::vector<std::unique_ptr<Peripheral>>& blocks() const { return blocks_; }

    // Watchpoints on writes (a hit stops the run after the write).
    void add_watchpoint(std::uint32_t addr, std::uint32_t len);
    bool remove_watchpoint(std::uint32_t addr, std::uint32_t len);
    std::uint32_t watch_hit() const { return watch_hit_; }

    void enable_write_log(bool on);
    const std::vector<BusWrite>& writes() const { return writes_; }
    void clear_writes() { writes_.clear(); }

    // Debugger view, as a probe sees the chip. Reads of blocks show each word as peek_offset gives
    // it, one look a word, without side effects (write-only bits as kept for inspection). Writes to a block are
    // accesses of 1, 2 or 4 bytes, each the widest aligned one the rest of the range and the block take: 1, 2 or 4
    // aligned bytes are one access of that width. False, with nothing written, where some byte has no memory or block
    // or a block takes no access there.
    bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out);
    bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in);
    bool write_u32(std::uint32_t addr, std::uint32_t value);

    // Takes the CPU's stores to flash (the flash controller's programming): true when the store is
    // taken (it lands in flash as written; the handler puts back what the chip would keep), false
    // for a bus fault.
    using FlashWriteHandler = std::function<bool(std::uint32_t addr, std::uint32_t value, unsigned size)>;
    void set_flash_write_handler(FlashWriteHandler handler) { flash_write_ = std::move(handler); }

private:
    struct Page {
        // A block behind the page and its range, kept here so that finding it calls nothing.
        struct Entry {
            std::uint32_t base, size;
            Peripheral* block;
        };
        std::uint32_t base;
        std::vector<Entry> blocks;
        Peripheral* block_at(std::uint32_t addr) const;
    };
    // The pages of a window of the address space, by offset / 1 KB (null: nothing there).
    struct Window {
        std::uint32_t base;
        std::vector<Page*> pages;
    };
    Page* page_at(std::uint32_t addr) const;
    // One access of a debugger's write: a byte of memory (no block) or a block access.
    struct DebugAccess {
        std::uint32_t addr;
        unsigned size;
        Peripheral* block;
        std::uint32_t index;  // of its first byte in the written range
    };
    // How a debugger's write of [addr, addr + len) is done; empty where it cannot be.
    std::vector<DebugAccess> debug_accesses(std::uint32_t addr, std::uint32_t len);
    struct Watch {
        std::uint32_t addr, len;
    };

    // The bit-band aliases: each word of an alias stands for one bit of its region (SRAM, or the
    // peripherals' first megabyte), which an access there reads or changes alone.
    struct BitBand {
        Bus* bus;
        std::uint32_t region;  // base of the region the alias stands for
        std::uint32_t alias;   // base of the alias
    };
    static constexpr std::uint32_t kSramAlias = 0x2200'0000, kPeriphRegion = 0x4000'0000, kPeriphAlias = 0x4200'0000;
    static constexpr std::uint32_t kPeriphBandSize = 0x10'0000;  // the first megabyte of the peripherals
    static constexpr std::uint32_t kAliasWordsPerByte = 32;      // a word of the alias for each bit
    bool bitband_read(const BitBand& band, std::uint32_t addr, unsigned size, std::uint32_t& value);
    bool bitband_write(const BitBand& band, std::uint32_t addr, unsigned size, std::uint32_t value);
    const BitBand* band_of(std::uint32_t addr) const;
    // The access of `size` bytes in the region that holds the bit an alias access at `offset` names,
    // and the bit's place in it; false for an alias access that is not naturally aligned.
    struct BandTarget {
        std::uint32_t addr;
        unsigned bit;
    };
    static std::optional<BandTarget> band_target(const BitBand& band, std::uint32_t offset, unsigned size);
    bool band_read(const BandTarget& t, unsigned size, std::uint32_t& value);
    bool band_write(const BandTarget& t, unsigned size, std::uint32_t value);
    BitBand sram_band_{this, kSramBase, kSramAlias};
    BitBand periph_band_{this, kPeriphRegion, kPeriphAlias};

    bool wants_ram_writes() const;

    // An access of the firmware to `block` (nullptr: none at `addr`); false when it faults.
    bool mmio_read(Peripheral* block, std::uint32_t addr, unsigned size, std::uint32_t& value, bool privileged);
    bool mmio_write(Peripheral* block, std::uint32_t addr, unsigned size, std::uint32_t value, bool privileged);
    // An access where no memory and no block is, or a store to flash the flash controller refuses.
    bool refuse(std::uint32_t addr, std::string what);
    bool flash_store(std::uint32_t addr, unsigned size, std::uint32_t value);
    void code_changed(std::uint32_t addr, std::uint32_t len);  // the bytes of [addr, addr + len) changed
    void update_direct();                                      // SRAM writable directly unless its stores must be seen
    void on_ram_write(std::uint32_t addr, unsigned size, std::uint32_t value);
    void bus_fault(std::uint32_t addr, const char* what);
    static bool unprivileged_scs(std::uint32_t addr, bool privileged);  // an access the SCS refuses
    void unprivileged_fault(std::uint32_t addr, const char* what);
    void check_watch(std::uint32_t addr, unsigned size);

    Cpu* cpu_ = nullptr;
    RunState& run_;
    Scheduler& sched_;
    const MachineOptions& options_;
    std::vector<std::uint8_t> flash_ = std::vector<std::uint8_t>(kFlashSize, 0xFF);
    std::vector<std::uint8_t> sram_ = std::vector<std::uint8_t>(kSramSize, 0);
    std::vector<std::unique_ptr<Peripheral>> blocks_;
    std::vector<std::unique_ptr<Page>> pages_;
    std::vector<Window> windows_;
    std::vector<Watch> watchpoints_;
    std::uint32_t watch_hit_ = 0;
    FlashWriteHandler flash_write_;
    bool log_writes_ = false;
    std::vector<BusWrite> writes_;
};

}  // namespace lumidrift::sim
