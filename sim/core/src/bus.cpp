#include "bus.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "lumidrift/sim/hex.hpp"
#include "traps.hpp"

namespace lumidrift::sim {

namespace {

constexpr std::uint32_t kPageSize = 0x400;
// Address ranges mapped as one region each, empty pages included, once a block is in them: APB1,
// APB2 and AHB up to the CRC unit, and the private peripheral bus. An access to an empty page is
// refused in the callback as a reserved address, which stops the run: the engine abandons the
// instruction as it does for an unmapped address, and the fault and its message are the same.
struct WindowRange {
    std::uint32_t base, size;
};
constexpr WindowRange kWindows[] = {{0x4000'0000, 0x0002'4000}, {0xE000'0000, 0x0010'0000}};
const WindowRange* window_of(std::uint32_t addr) {
    for (const WindowRange& w : kWindows)
        if (addr - w.base < w.size) return &w;
    return nullptr;
}
// The system control space: unprivileged code gets a bus fault there.
constexpr std::uint32_t kScsBase = 0xE000'E000;
constexpr std::uint32_t kScsSize = 0x1000;
constexpr std::uint32_t kControlNpriv = 1u << 0;
constexpr std::uint32_t kIpsrMask = 0x1FF;

}  // namespace

Bus::Bus(CpuEngine& engine, RunState& run, Scheduler& sched, const MachineOptions& options)
    : engine_(engine), run_(run), sched_(sched), options_(options) {}

void Bus::map_memory() {
    engine_.map_ram(kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data(), "map flash");
    engine_.map_ram(kFlashAlias, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data(), "map flash alias");
    // With fast stores SRAM is write-protected after mapping: the engine then discards its own
    // store and calls the protection callback, which writes the value into SRAM. That skips the
    // engine's self-modifying-code check, which in Unicorn 2.0.1 allocates and frees tree nodes on
    // every RAM store. Translated code from SRAM would miss such stores, so the first instruction
    // fetched from SRAM ends the fast path.
    fast_stores_ = options_.fast_stores;
    engine_.map_ram(kSramBase, kSramSize, UC_PROT_ALL, sram_.data(), "map SRAM");
    if (fast_stores_) {
        engine_.check(uc_mem_protect(engine_.handle(), kSramBase, kSramSize, UC_PROT_READ | UC_PROT_EXEC),
                      "write-protect SRAM");
        engine_.add_hook(UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&Bus::sram_store_cb), this, kSramBase,
                         kSramBase + kSramSize - 1, "add SRAM store hook");
    }
    engine_.add_hook(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Bus::invalid_cb), this, 1, 0, "add memory hook");
    engine_.map_mmio(kSramAlias, kSramSize * kAliasWordsPerByte, &Bus::bitband_read_cb, &Bus::bitband_write_cb,
                     &sram_band_);
    engine_.map_mmio(kPeriphAlias, kPeriphBandSize * kAliasWordsPerByte, &Bus::bitband_read_cb, &Bus::bitband_write_cb,
                     &periph_band_);
}

// --- the bit-band aliases ----------------------------------------------------------------------------

std::optional<Bus::BandTarget> Bus::band_target(const BitBand& band, std::uint32_t offset, unsigned size) {
    if (offset % size != 0) return std::nullopt;
    constexpr unsigned kBitsPerByte = 8, kAliasBytesPerBit = 4;
    const std::uint32_t byte = band.region + offset / kAliasWordsPerByte;
    const unsigned bit = (offset / kAliasBytesPerBit) % kBitsPerByte;
    const std::uint32_t at = byte & ~(size - 1);  // the region is accessed with the alias access's width
    return BandTarget{at, bit + kBitsPerByte * (byte - at)};
}

std::uint32_t Bus::band_read(const BandTarget& t, unsigned size) {
    if (const std::uint8_t* p = host(t.addr, size)) {
        std::uint32_t v = 0;
        std::memcpy(&v, p, size);
        return v;
    }
    return mmio_read(block_at(t.addr), t.addr, size);
}

void Bus::band_write(const BandTarget& t, unsigned size, std::uint32_t value) {
    if (t.addr - kSramBase < kSramSize) {
        if (wants_ram_writes()) on_ram_write(t.addr, size, value);
        std::memcpy(sram_.data() + (t.addr - kSramBase), &value, size);
        if (code_in_sram_) engine_.flush(t.addr, std::uint64_t{t.addr} + size);
        return;
    }
    mmio_write(block_at(t.addr), t.addr, size, value);
}

std::uint64_t Bus::bitband_read_cb(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    auto* band = static_cast<BitBand*>(user);
    Bus& bus = *band->bus;
    const std::uint32_t addr = band->alias + static_cast<std::uint32_t>(offset);
    const RunState::AccessScope in_access(bus.run_);
    try {
        const auto t = band_target(*band, static_cast<std::uint32_t>(offset), size);
        if (!t) {
            bus.bus_fault(addr, "unaligned bit-band read of");
            return 0;
        }
        return (bus.band_read(*t, size) >> t->bit) & 1u;
    } catch (const std::exception& e) {
        bus.run_.fail("reading " + hex32(addr) + ": " + e.what());
    }
    return 0;
}

// A write to the alias sets or clears its bit as bit 0 of the value says: the core reads the
// region, changes that bit and writes it back, in one locked transfer.
void Bus::bitband_write_cb(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
    auto* band = static_cast<BitBand*>(user);
    Bus& bus = *band->bus;
    const std::uint32_t addr = band->alias + static_cast<std::uint32_t>(offset);
    const RunState::AccessScope in_access(bus.run_);
    try {
        const auto t = band_target(*band, static_cast<std::uint32_t>(offset), size);
        if (!t) {
            bus.bus_fault(addr, "unaligned bit-band write to");
            return;
        }
        const bool faulted_before = bus.run_.fault.has_value();
        const std::uint32_t old = bus.band_read(*t, size);
        if (!faulted_before && bus.run_.fault) return;  // the read faulted: nothing is written
        const std::uint32_t mask = 1u << t->bit;
        bus.band_write(*t, size, (value & 1u) ? (old | mask) : (old & ~mask));
    } catch (const std::exception& e) {
        bus.run_.fail("writing " + hex32(addr) + ": " + e.what());
    }
}

bool Bus::sram_store_cb(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value, void* user) {
    static_assert(std::endian::native == std::endian::little, "SRAM holds the core's little-endian bytes as they are");
    auto* bus = static_cast<Bus*>(user);
    const auto addr = static_cast<std::uint32_t>(address);
    const RunState::AccessScope in_access(bus->run_);
    if (bus->wants_ram_writes()) {
        try {  // called from the engine's C frames: nothing may be thrown through them
            bus->on_ram_write(addr, static_cast<unsigned>(size), static_cast<std::uint32_t>(value));
        } catch (const std::exception& e) {
            bus->run_.fail("writing " + hex32(addr) + ": " + e.what());
        }
    }
    const std::uint32_t off = addr - kSramBase;
    if (off < kSramSize) {
        const auto bits = static_cast<std::uint64_t>(value);
        std::memcpy(bus->sram_.data() + off, &bits,
                    std::min<std::uint32_t>(static_cast<std::uint32_t>(size), kSramSize - off));
    }
    return true;  // handled: the engine goes on (and drops its own write to the protected page)
}

void Bus::sram_code_cb(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    auto* bus = static_cast<Bus*>(user);
    if (bus->code_from_sram(static_cast<std::uint32_t>(address))) bus->run_.request_stop(StopWhy::Reconfigure);
}

bool Bus::code_from_sram(std::uint32_t addr) {
    if (!fast_stores_ || code_in_sram_ || addr - kSramBase >= kSramSize) return false;
    code_in_sram_ = true;
    return true;
}

void Bus::hook_sram_code(bool on) {
    // Off whenever asked: the fast stores may have ended while it was on.
    if (on == (sram_code_hook_ != 0) || (on && !fast_stores_)) return;
    if (on) {
        sram_code_hook_ = engine_.add_hook(UC_HOOK_CODE, reinterpret_cast<void*>(&Bus::sram_code_cb), this, kSramBase,
                                           kSramBase + kSramSize - 1, "add SRAM code hook");
    } else {
        engine_.remove_hook(sram_code_hook_);
        sram_code_hook_ = 0;
    }
}

void Bus::map_regions() {
    for (const auto& r : regions_)
        engine_.check(uc_mem_unmap(engine_.handle(), r->base, r->pages.size() * kPageSize),
                      "unmap a peripheral region");
    regions_.clear();
    std::vector<Page*> sorted;
    for (const auto& p : pages_) sorted.push_back(p.get());
    std::sort(sorted.begin(), sorted.end(), [](const Page* a, const Page* b) { return a->base < b->base; });
    for (Page* p : sorted) {
        Region* last = regions_.empty() ? nullptr : regions_.back().get();
        const WindowRange* w = window_of(p->base);
        if (w && !(last && last->base == w->base)) {
            regions_.push_back(
                std::make_unique<Region>(Region{this, w->base, std::vector<Page*>(w->size / kPageSize)}));
            last = regions_.back().get();
        }
        if (w)
            last->pages[(p->base - w->base) / kPageSize] = p;
        else if (last && p->base - last->base == last->pages.size() * kPageSize)
            last->pages.push_back(p);
        else
            regions_.push_back(std::make_unique<Region>(Region{this, p->base, {p}}));
    }
    for (const auto& r : regions_)
        engine_.map_mmio(r->base, static_cast<std::uint32_t>(r->pages.size() * kPageSize), &Bus::mmio_read_cb,
                         &Bus::mmio_write_cb, r.get());
    regions_stale_ = false;
}

void Bus::prepare_slice() {
    if (regions_stale_) map_regions();
    if (!fast_stores_ || !code_in_sram_) return;
    fast_stores_ = false;
    engine_.check(uc_mem_protect(engine_.handle(), kSramBase, kSramSize, UC_PROT_ALL), "make SRAM writable");
    update_ram_hook();
}

std::uint8_t* Bus::host(std::uint32_t addr, std::uint32_t len) {
    auto in = [&](std::uint32_t base, std::uint32_t size) {
        return addr >= base && len <= size && addr - base <= size - len;
    };
    if (in(kFlashBase, kFlashSize)) return flash_.data() + (addr - kFlashBase);
    if (in(kFlashAlias, kFlashSize)) return flash_.data() + (addr - kFlashAlias);
    if (in(kSramBase, kSramSize)) return sram_.data() + (addr - kSramBase);
    return nullptr;
}

std::optional<std::uint32_t> Bus::host_u32(std::uint32_t addr) {
    const std::uint8_t* p = host(addr, 4);
    if (!p) return std::nullopt;
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint16_t Bus::halfword_at(std::uint32_t addr) {
    const std::uint8_t* p = host(addr, 2);
    return p ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : 0;
}

bool Bus::write_stack_word(std::uint32_t addr, std::uint32_t value) {
    if (addr < kSramBase || addr - kSramBase > kSramSize - 4) return false;
    std::memcpy(sram_.data() + (addr - kSramBase), &value, 4);
    return true;
}

void Bus::load_memory(const ElfImage* image, bool flash_too) {
    if (flash_too) std::fill(flash_.begin(), flash_.end(), 0xFF);
    std::fill(sram_.begin(), sram_.end(), 0);
    if (image)
        for (const auto& s : image->segments) {
            const bool in_flash = s.address >= kFlashBase && s.address - kFlashBase < kFlashSize;
            if (in_flash && !flash_too) continue;
            if (std::uint8_t* p = host(s.address, static_cast<std::uint32_t>(s.data.size() + s.zero_fill))) {
                std::copy(s.data.begin(), s.data.end(), p);
                std::fill_n(p + s.data.size(), s.zero_fill, 0);
            }
        }
    engine_.flush(kFlashAlias, kFlashAlias + kFlashSize);
    engine_.flush(kFlashBase, kFlashBase + kFlashSize);
    engine_.flush(kSramBase, kSramBase + kSramSize);
    map_aligned_only(0, kFlashSize);
}

void Bus::restore_state(StateReader& r) {
    std::vector<std::uint8_t> flash;
    r(flash, sram_, writes_);
    if (flash.size() != flash_.size()) throw std::logic_error("the saved state holds flash of another size");
    engine_.flush(kSramBase, kSramBase + kSramSize);
    if (flash == flash_) return;
    std::copy(flash.begin(), flash.end(), flash_.begin());
    engine_.flush(kFlashAlias, kFlashAlias + kFlashSize);
    engine_.flush(kFlashBase, kFlashBase + kFlashSize);
    map_aligned_only(0, kFlashSize);
}

void Bus::map_aligned_only(std::uint32_t from, std::uint32_t to) {
    if (on_code_change) on_code_change(from, to);
    for (std::uint32_t off = from & ~1u; off < to && off < kFlashSize; off += 2)
        aligned_only_[off >> 1] = takes_aligned_only(static_cast<std::uint16_t>(flash_[off] | (flash_[off + 1] << 8)));
}

Peripheral& Bus::attach(std::unique_ptr<Peripheral> b) {
    if (!b) throw std::invalid_argument("attach: no block given");
    const std::uint64_t lo = b->base(), hi = std::uint64_t{b->base()} + b->size();
    auto overlaps = [&](std::uint64_t base, std::uint64_t size) { return lo < base + size && base < hi; };
    if (b->size() == 0 || hi > 0x1'0000'0000ull)
        throw std::invalid_argument("attach: block " + std::string(b->name()) + " has an empty or wrapping range");
    if (overlaps(kFlashBase, kFlashSize) || overlaps(kFlashAlias, kFlashSize) || overlaps(kSramBase, kSramSize))
        throw std::invalid_argument("attach: block " + std::string(b->name()) + " overlaps flash or SRAM");
    for (auto& o : blocks_)
        if (overlaps(o->base(), o->size()) || o->name() == b->name())
            throw std::invalid_argument("attach: block " + std::string(b->name()) + " overlaps block " +
                                        std::string(o->name()) + " or has its name");
    for (std::uint64_t p = lo & ~std::uint64_t{kPageSize - 1}; p < hi; p += kPageSize) {
        Page* page = nullptr;
        for (auto& pg : pages_)
            if (pg->base == p) page = pg.get();
        if (!page) {
            pages_.push_back(std::make_unique<Page>(Page{static_cast<std::uint32_t>(p), {}}));
            page = pages_.back().get();
            regions_stale_ = true;  // mapped before the next slice, with its neighbours
        }
        page->blocks.push_back(b.get());
    }
    blocks_.push_back(std::move(b));
    return *blocks_.back();
}

Peripheral* Bus::block_at(std::uint32_t addr) {
    for (auto& b : blocks_)
        if (addr >= b->base() && addr - b->base() < b->size()) return b.get();
    return nullptr;
}

// --- a second master ---------------------------------------------------------------------------------

namespace {
constexpr std::uint32_t kPpbBase = 0xE000'0000;  // the core's private peripheral bus: no other master reaches it
}  // namespace

std::optional<std::uint32_t> Bus::master_read(std::uint32_t addr, unsigned size) {
    if (addr % size != 0 || addr >= kPpbBase) return std::nullopt;
    if (const std::uint8_t* p = host(addr, size)) {
        std::uint32_t v = 0;
        std::memcpy(&v, p, size);
        return v;
    }
    Peripheral* b = block_at(addr);
    if (!b || !b->accepts(size)) return std::nullopt;
    return b->read(addr - b->base(), size);
}

bool Bus::master_write(std::uint32_t addr, std::uint32_t value, unsigned size) {
    if (addr % size != 0 || addr >= kPpbBase) return false;
    if (size < 4) value &= (1u << (8 * size)) - 1u;
    if (addr - kSramBase < kSramSize && kSramSize - (addr - kSramBase) >= size) {
        std::memcpy(sram_.data() + (addr - kSramBase), &value, size);
        if (code_in_sram_) engine_.flush(addr, std::uint64_t{addr} + size);  // code there may have changed
        return true;
    }
    // Flash takes the core's stores only (programming through the flash controller).
    if (host(addr, size)) return false;
    Peripheral* b = block_at(addr);
    if (!b || !b->accepts(size)) return false;
    b->write(addr - b->base(), value, size);
    return !b->take_write_error();
}

// --- the engine's accesses -------------------------------------------------------------------------

// The page knows the one or two blocks behind it: no search of every block per access.
Peripheral* Bus::Page::block_at(std::uint32_t addr) const {
    for (Peripheral* b : blocks)
        if (addr - b->base() < b->size()) return b;
    return nullptr;
}

// The engine calls these from its C frames: nothing may be thrown through them. What a model or a
// listener throws stops the run with its message (RunStop::Error).
std::uint64_t Bus::mmio_read_cb(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    auto* r = static_cast<Region*>(user);
    const std::uint32_t addr = r->base + static_cast<std::uint32_t>(offset);
    const RunState::AccessScope in_access(r->bus->run_);
    try {
        const Page* page = r->pages[offset / kPageSize];
        return r->bus->mmio_read(page ? page->block_at(addr) : nullptr, addr, size);
    } catch (const std::exception& e) {
        r->bus->run_.fail("reading " + hex32(addr) + ": " + e.what());
    } catch (...) {
        r->bus->run_.fail("reading " + hex32(addr) + ": an unknown error");
    }
    return 0;
}

void Bus::mmio_write_cb(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
    auto* r = static_cast<Region*>(user);
    const std::uint32_t addr = r->base + static_cast<std::uint32_t>(offset);
    const RunState::AccessScope in_access(r->bus->run_);
    try {
        const Page* page = r->pages[offset / kPageSize];
        r->bus->mmio_write(page ? page->block_at(addr) : nullptr, addr, size, static_cast<std::uint32_t>(value));
    } catch (const std::exception& e) {
        r->bus->run_.fail("writing " + hex32(addr) + ": " + e.what());
    } catch (...) {
        r->bus->run_.fail("writing " + hex32(addr) + ": an unknown error");
    }
}

void Bus::ram_write_cb(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value, void* user) {
    auto* bus = static_cast<Bus*>(user);
    const RunState::AccessScope in_access(bus->run_);
    try {
        bus->on_ram_write(static_cast<std::uint32_t>(address), static_cast<unsigned>(size),
                          static_cast<std::uint32_t>(value));
    } catch (const std::exception& e) {
        bus->run_.fail("writing " + hex32(static_cast<std::uint32_t>(address)) + ": " + e.what());
    } catch (...) {
        bus->run_.fail("writing " + hex32(static_cast<std::uint32_t>(address)) + ": an unknown error");
    }
}

bool Bus::invalid_cb(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void* user) {
    auto* bus = static_cast<Bus*>(user);
    const auto addr = static_cast<std::uint32_t>(address);
    if (type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT)
        bus->run_.side_access(addr, type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT);
    // A store to flash goes to the flash controller: it programs it, or the bus faults.
    if (type == UC_MEM_WRITE_PROT && bus->flash_write_ && addr < kSramBase &&
        bus->host(addr, static_cast<std::uint32_t>(size))) {
        bus->run_.mmio_side_effect = true;
        const RunState::AccessScope in_access(bus->run_);
        const bool taken = bus->flash_write_(addr, static_cast<std::uint32_t>(value), static_cast<unsigned>(size));
        bus->run_.refresh_events();
        if (taken) return true;
    }
    bus->unmapped_addr_ = addr;
    return false;
}

bool Bus::page_mapped(std::uint32_t addr) const {
    for (const auto& r : regions_)
        if (addr - r->base < r->pages.size() * kPageSize) return r->pages[(addr - r->base) / kPageSize] != nullptr;
    return false;
}

void Bus::bus_fault(std::uint32_t addr, const char* what) {
    // An empty page of a window: what the engine says of an unmapped address.
    if (!page_mapped(addr)) {
        run_.raise(PendingFault::PreciseBusFault(addr, run_.cur_pc, std::string(what) + " " + nothing_at(addr)));
        return;
    }
    run_.raise(PendingFault::PreciseBusFault(addr, run_.cur_pc,
                                             std::string(what) + " " + hex32(addr) +
                                                 ": no block of the chip answers that access there (a reserved "
                                                 "address, or a width or alignment the block does not take)"));
}

bool Bus::unprivileged_scs(std::uint32_t addr) const {
    if (addr - kScsBase >= kScsSize) return false;
    return (engine_.read(UC_ARM_REG_XPSR) & kIpsrMask) == 0 && (engine_.read(UC_ARM_REG_CONTROL) & kControlNpriv);
}

void Bus::unprivileged_fault(std::uint32_t addr, const char* what) {
    run_.raise(PendingFault::PreciseBusFault(addr, run_.cur_pc,
                                             std::string(what) + " " + hex32(addr) +
                                                 " by unprivileged code (CONTROL.nPRIV set in thread mode): the "
                                                 "system control space takes privileged accesses only"));
}

std::uint32_t Bus::mmio_read(Peripheral* b, std::uint32_t addr, unsigned size) {
    run_.side_access(addr, false);
    if (!b || !b->accepts(size) || addr % size != 0) {
        bus_fault(addr, "read of");
        return 0;
    }
    if (unprivileged_scs(addr)) {
        unprivileged_fault(addr, "read of");
        return 0;
    }
    const std::uint32_t off = addr - b->base();
    if (!b->read_is_stable(off)) run_.mmio_side_effect = true;
    const std::uint32_t v = b->read(off, size);
    ++run_.mmio_accesses;
    if (run_.recording) run_.recording->mmio_reads.push_back(v);
    run_.refresh_events();
    return v;
}

void Bus::mmio_write(Peripheral* b, std::uint32_t addr, unsigned size, std::uint32_t value) {
    run_.side_access(addr, true);
    if (!b || !b->accepts(size) || addr % size != 0) {
        bus_fault(addr, "write to");
        return;
    }
    if (unprivileged_scs(addr)) {
        unprivileged_fault(addr, "write to");
        return;
    }
    run_.mmio_side_effect = true;
    ++run_.mmio_accesses;
    if (size < 4) value &= (1u << (8 * size)) - 1u;
    if (log_writes_) writes_.push_back({sched_.now(), addr, static_cast<std::uint8_t>(size), value});
    check_watch(addr, size);
    b->write(addr - b->base(), value, size);
    if (auto why = b->take_write_error())
        run_.raise(PendingFault::PreciseBusFault(addr, run_.cur_pc, "write to " + hex32(addr) + ": " + *why));
    run_.refresh_events();
    run_.side_write_done();
}

void Bus::on_ram_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
    if (log_writes_ && options_.log_ram_writes) {
        if (size < 4) value &= (1u << (8 * size)) - 1u;
        // The store's instruction started one period before the time of the next one.
        writes_.push_back({run_.clock.now - run_.clock.period, addr, static_cast<std::uint8_t>(size), value});
    }
    check_watch(addr, size);
}

// --- watchpoints and the write log -----------------------------------------------------------------

void Bus::check_watch(std::uint32_t addr, unsigned size) {
    for (const auto& w : watchpoints_)
        if (addr < w.addr + w.len && w.addr < addr + size) {
            watch_hit_ = addr;
            run_.request_stop(StopWhy::Watchpoint);
            return;
        }
}

void Bus::add_watchpoint(std::uint32_t addr, std::uint32_t len) {
    watchpoints_.push_back({addr, len});
    update_ram_hook();
}

bool Bus::remove_watchpoint(std::uint32_t addr, std::uint32_t len) {
    auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(),
                           [&](const Watch& x) { return x.addr == addr && x.len == len; });
    if (it == watchpoints_.end()) return false;
    watchpoints_.erase(it);
    update_ram_hook();
    return true;
}

void Bus::enable_write_log(bool on) {
    log_writes_ = on;
    update_ram_hook();
}

// RAM stores are seen only through a hook, installed while someone wants them.
bool Bus::wants_ram_writes() const { return !watchpoints_.empty() || (log_writes_ && options_.log_ram_writes); }

void Bus::update_ram_hook() {
    // On the fast store path the protection callback sees every store already.
    const bool want = wants_ram_writes() && !fast_stores_;
    if (want == ram_hook_installed_) return;
    if (want) {
        ram_write_hook_ = engine_.add_hook(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Bus::ram_write_cb), this,
                                           kSramBase, kSramBase + kSramSize - 1, "add RAM write hook");
    } else {
        engine_.remove_hook(ram_write_hook_);
    }
    ram_hook_installed_ = want;
}

// --- debugger view ---------------------------------------------------------------------------------

bool Bus::read_memory(std::uint32_t addr, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size();) {
        const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
        if (const std::uint8_t* p = host(a, 1)) {
            out[i++] = *p;
            continue;
        }
        Peripheral* b = block_at(a);
        if (!b) return false;
        // One look at each word of a block, as a read of it shows it, side effects left out.
        const std::uint32_t word = b->peek_offset((a - b->base()) & ~3u).value_or(0);
        for (std::uint32_t lane = a & 3u; lane < 4 && i < out.size(); ++lane)
            out[i++] = static_cast<std::uint8_t>(word >> (8 * lane));
    }
    return true;
}

std::vector<Bus::DebugAccess> Bus::debug_accesses(std::uint32_t addr, std::uint32_t len) {
    std::vector<DebugAccess> out;
    for (std::uint32_t i = 0; i < len;) {
        const std::uint32_t a = addr + i;
        if (host(a, 1)) {
            out.push_back({a, 1, nullptr, i});
            ++i;
            continue;
        }
        Peripheral* b = block_at(a);
        if (!b) return {};
        // The widest aligned access that fits the rest and the block, as a probe splits a transfer.
        unsigned size = 1;
        for (unsigned w : {4u, 2u})
            if (a % w == 0 && len - i >= w && b->size() - (a - b->base()) >= w && b->accepts(w)) {
                size = w;
                break;
            }
        if (!b->accepts(size)) return {};
        out.push_back({a, size, b, i});
        i += size;
    }
    return out;
}

bool Bus::write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) {
    const auto len = static_cast<std::uint32_t>(in.size());
    const std::vector<DebugAccess> accesses = debug_accesses(addr, len);
    if (accesses.empty() && len != 0) return false;
    for (const DebugAccess& x : accesses) {
        if (!x.block) {
            *host(x.addr, 1) = in[x.index];
            continue;
        }
        std::uint32_t value = 0;
        for (unsigned k = 0; k < x.size; ++k) value |= std::uint32_t{in[x.index + k]} << (8 * k);
        x.block->write(x.addr - x.block->base(), value, x.size);
    }
    if (addr < kFlashSize) map_aligned_only(addr, addr + len);
    if (addr >= kFlashBase && addr - kFlashBase < kFlashSize)
        map_aligned_only(addr - kFlashBase, addr - kFlashBase + len);
    // Code may have changed: drop its translations, at both addresses of flash.
    engine_.flush(addr, std::uint64_t{addr} + len);
    if (addr < kFlashSize) engine_.flush(kFlashBase + addr, kFlashBase + std::uint64_t{addr} + len);
    if (addr >= kFlashBase && addr < kFlashBase + kFlashSize)
        engine_.flush(addr - kFlashBase, addr - kFlashBase + std::uint64_t{len});
    return true;
}

bool Bus::write_u32(std::uint32_t addr, std::uint32_t value) {
    const std::array<std::uint8_t, 4> b = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                           static_cast<std::uint8_t>(value >> 16),
                                           static_cast<std::uint8_t>(value >> 24)};
    return write_memory(addr, b);
}

}  // namespace lumidrift::sim
