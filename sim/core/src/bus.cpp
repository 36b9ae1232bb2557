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
// Address ranges whose pages the bus finds by one lookup: APB1, APB2 and AHB up to the CRC unit,
// and the private peripheral bus.
struct WindowRange {
    std::uint32_t base, size;
};
constexpr WindowRange kWindows[] = {{0x4000'0000, 0x0002'4000}, {0xE000'0000, 0x0010'0000}};
// The system control space: unprivileged code gets a bus fault there.
constexpr std::uint32_t kScsBase = 0xE000'E000;
constexpr std::uint32_t kScsSize = 0x1000;

}  // namespace

Bus::Bus(RunState& run, Scheduler& sched, const MachineOptions& options) : run_(run), sched_(sched), options_(options) {
    for (const WindowRange& w : kWindows) windows_.push_back(Window{w.base, std::vector<Page*>(w.size / kPageSize)});
}

void Bus::map_memory(Cpu& cpu) {
    cpu_ = &cpu;
    cpu.exec.map_direct(kFlashBase, kFlashSize, flash_.data(), false);
    cpu.exec.map_direct(kFlashAlias, kFlashSize, flash_.data(), false);
    cpu.exec.set_code_region(kFlashBase, kFlashSize);
    update_direct();
}

void Bus::update_direct() {
    if (cpu_) cpu_->exec.map_direct(kSramBase, kSramSize, sram_.data(), !wants_ram_writes());
}

// --- the CPU's accesses ------------------------------------------------------------------------------

// The page knows the one or two blocks behind it: no search of every block per access.
Peripheral* Bus::Page::block_at(std::uint32_t addr) const {
    for (const Entry& e : blocks)
        if (addr - e.base < e.size) return e.block;
    return nullptr;
}

Bus::Page* Bus::page_at(std::uint32_t addr) const {
    for (const Window& w : windows_)
        if (addr - w.base < w.pages.size() * kPageSize) return w.pages[(addr - w.base) / kPageSize];
    const std::uint32_t base = addr & ~(kPageSize - 1);
    for (const auto& p : pages_)
        if (p->base == base) return p.get();
    return nullptr;
}

const Bus::BitBand* Bus::band_of(std::uint32_t addr) const {
    if (addr - kSramAlias < kSramSize * kAliasWordsPerByte) return &sram_band_;
    if (addr - kPeriphAlias < kPeriphBandSize * kAliasWordsPerByte) return &periph_band_;
    return nullptr;
}

bool Bus::refuse(std::uint32_t addr, std::string what) {
    run_.raise(PendingFault::PreciseBusFault(addr, run_.cur_pc, std::move(what)));
    return false;
}

// What a model or a listener throws stops the run with its message (RunStop::Error); the access
// completes with 0 read.
namespace {
// Tells the run loop the core's access is done, however it ends.
struct AccessScope {
    RunState& run;
    ~AccessScope() { run.access_done(); }
};
}  // namespace

bool Bus::read(std::uint32_t addr, unsigned size, std::uint32_t& value, bool privileged) {
    run_.access();
    const AccessScope scope{run_};
    try {
        static_assert(kFlashAlias + kFlashSize <= kPeriphRegion && kFlashBase + kFlashSize <= kPeriphRegion &&
                      kSramBase + kSramSize <= kPeriphRegion);
        // Memory lies below the peripherals: a register read looks for none.
        if (const std::uint8_t* p = addr < kPeriphRegion ? host(addr, size) : nullptr) {
            value = 0;
            std::memcpy(&value, p, size);
            return true;
        }
        if (const BitBand* band = band_of(addr)) return bitband_read(*band, addr, size, value);
        const Page* page = page_at(addr);
        if (!page) return refuse(addr, "read of " + nothing_at(addr));
        return mmio_read(page->block_at(addr), addr, size, value, privileged);
    } catch (const std::exception& e) {
        run_.fail("reading " + hex32(addr) + ": " + e.what());
    } catch (...) {
        run_.fail("reading " + hex32(addr) + ": an unknown error");
    }
    value = 0;
    return true;
}

bool Bus::write(std::uint32_t addr, unsigned size, std::uint32_t value, bool privileged) {
    static_assert(std::endian::native == std::endian::little, "SRAM holds the core's little-endian bytes as they are");
    run_.access();
    const AccessScope scope{run_};
    try {
        if (size < 4) value &= (1u << (8 * size)) - 1u;
        if (addr - kSramBase < kSramSize && kSramSize - (addr - kSramBase) >= size) {
            if (wants_ram_writes()) on_ram_write(addr, size, value);
            std::memcpy(sram_.data() + (addr - kSramBase), &value, size);
            return true;
        }
        if (addr < kSramBase && host(addr, size)) return flash_store(addr, size, value);
        if (const BitBand* band = band_of(addr)) return bitband_write(*band, addr, size, value);
        const Page* page = page_at(addr);
        if (!page) return refuse(addr, "write to " + nothing_at(addr));
        return mmio_write(page->block_at(addr), addr, size, value, privileged);
    } catch (const std::exception& e) {
        run_.fail("writing " + hex32(addr) + ": " + e.what());
    } catch (...) {
        run_.fail("writing " + hex32(addr) + ": an unknown error");
    }
    return true;
}

bool Bus::fetch(std::uint32_t addr, std::uint16_t& halfword) {
    const std::uint8_t* p = host(addr, 2);
    if (!p) return false;
    halfword = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    return true;
}

// A store to flash goes to the flash controller: it programs it (the store lands as the core made
// it; the controller puts back what the chip keeps), or the bus faults.
bool Bus::flash_store(std::uint32_t addr, unsigned size, std::uint32_t value) {
    if (flash_write_) {
        run_.mmio_side_effect = true;
        const bool taken = flash_write_(addr, value, size);
        run_.refresh_events();
        if (taken) {
            std::memcpy(host(addr, size), &value, size);
            code_changed(addr, size);
            return true;
        }
    }
    return refuse(addr, "write to flash at " + hex32(addr));
}

void Bus::code_changed(std::uint32_t addr, std::uint32_t len) {
    std::uint32_t off = 0;
    if (addr - kFlashBase < kFlashSize)
        off = addr - kFlashBase;
    else if (addr - kFlashAlias < kFlashSize)
        off = addr - kFlashAlias;
    else
        return;
    const std::uint32_t end = std::min<std::uint64_t>(std::uint64_t{off} + len, kFlashSize);
    if (cpu_) cpu_->exec.invalidate(kFlashBase + off, kFlashBase + end);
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

bool Bus::band_read(const BandTarget& t, unsigned size, std::uint32_t& value) {
    if (const std::uint8_t* p = host(t.addr, size)) {
        value = 0;
        std::memcpy(&value, p, size);
        return true;
    }
    return mmio_read(block_at(t.addr), t.addr, size, value, true);
}

bool Bus::band_write(const BandTarget& t, unsigned size, std::uint32_t value) {
    if (t.addr - kSramBase < kSramSize) {
        if (wants_ram_writes()) on_ram_write(t.addr, size, value);
        std::memcpy(sram_.data() + (t.addr - kSramBase), &value, size);
        return true;
    }
    return mmio_write(block_at(t.addr), t.addr, size, value, true);
}

bool Bus::bitband_read(const BitBand& band, std::uint32_t addr, unsigned size, std::uint32_t& value) {
    const auto t = band_target(band, addr - band.alias, size);
    if (!t) {
        bus_fault(addr, "unaligned bit-band read of");
        return false;
    }
    std::uint32_t word = 0;
    if (!band_read(*t, size, word)) return false;
    value = (word >> t->bit) & 1u;
    return true;
}

// A write to the alias sets or clears its bit as bit 0 of the value says: the core reads the
// region, changes that bit and writes it back, in one locked transfer.
bool Bus::bitband_write(const BitBand& band, std::uint32_t addr, unsigned size, std::uint32_t value) {
    const auto t = band_target(band, addr - band.alias, size);
    if (!t) {
        bus_fault(addr, "unaligned bit-band write to");
        return false;
    }
    std::uint32_t old = 0;
    if (!band_read(*t, size, old)) return false;  // the read faulted: nothing is written
    const std::uint32_t mask = 1u << t->bit;
    return band_write(*t, size, (value & 1u) ? (old | mask) : (old & ~mask));
}

// Gives a host pointer only if all len bytes lie in one memory. Checking len <= size first keeps
// size - len from wrapping: 4 bytes at 2 before the end of SRAM fail, as size - 2 exceeds size -
// 4.
std::uint8_t* Bus::host(std::uint32_t addr, std::uint32_t len) {
    auto in = [&](std::uint32_t base, std::uint32_t size) {
        return addr >= base && len <= size && addr - base <= size - len;
    };
    if (in(kFlashBase, kFlashSize)) return flash_.data() + (addr - kFlashBase);
    if (in(kFlashAlias, kFlashSize)) return flash_.data() + (addr - kFlashAlias);
    if (in(kSramBase, kSramSize)) return sram_.data() + (addr - kSramBase);
    return nullptr;
}

// Yields 0 for an address outside flash and SRAM, so the caller can't tell that from a halfword
// that really is zero.
std::uint16_t Bus::halfword_at(std::uint32_t addr) {
    const std::uint8_t* p = host(addr, 2);
    return p ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : 0;
}

// Accepts SRAM only and writes the host buffer directly, so neither watchpoints nor the write log
// see it. The lower bound is tested first to keep the subtraction from wrapping.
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
    if (cpu_) cpu_->exec.invalidate(kFlashBase, kFlashBase + kFlashSize);
}

// SRAM is never decoded ahead (code there is decoded as it runs); flash is, so new flash bytes
// drop what was decoded of them.
void Bus::restore_state(StateReader& r) {
    std::vector<std::uint8_t> flash;
    r(flash, sram_, writes_);
    if (flash.size() != flash_.size()) throw std::logic_error("the saved state holds flash of another size");
    if (flash == flash_) return;
    std::copy(flash.begin(), flash.end(), flash_.begin());
    if (cpu_) cpu_->exec.invalidate(kFlashBase, kFlashBase + kFlashSize);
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
            for (Window& w : windows_)
                if (page->base - w.base < w.pages.size() * kPageSize) w.pages[(page->base - w.base) / kPageSize] = page;
        }
        page->blocks.push_back({b->base(), b->size(), b.get()});
    }
    blocks_.push_back(std::move(b));
    return *blocks_.back();
}

// Searches all blocks; the debugger functions use it, while engine accesses go through the page
// instead.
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
        return true;
    }
    // Flash takes the core's stores only (programming through the flash controller).
    if (host(addr, size)) return false;
    Peripheral* b = block_at(addr);
    if (!b || !b->accepts(size)) return false;
    b->write(addr - b->base(), value, size);
    return !b->take_write_error();
}

void Bus::bus_fault(std::uint32_t addr, const char* what) {
    // An empty page: what is said of any address where nothing is.
    if (!page_at(addr)) {
        run_.raise(PendingFault::PreciseBusFault(addr, run_.cur_pc, std::string(what) + " " + nothing_at(addr)));
        return;
    }
    run_.raise(PendingFault::PreciseBusFault(addr, run_.cur_pc,
                                             std::string(what) + " " + hex32(addr) +
                                                 ": no block of the chip answers that access there (a reserved "
                                                 "address, or a width or alignment the block does not take)"));
}

bool Bus::unprivileged_scs(std::uint32_t addr, bool privileged) { return !privileged && addr - kScsBase < kScsSize; }

void Bus::unprivileged_fault(std::uint32_t addr, const char* what) {
    run_.raise(PendingFault::PreciseBusFault(addr, run_.cur_pc,
                                             std::string(what) + " " + hex32(addr) +
                                                 " by unprivileged code (CONTROL.nPRIV set in thread mode): the "
                                                 "system control space takes privileged accesses only"));
}

bool Bus::mmio_read(Peripheral* b, std::uint32_t addr, unsigned size, std::uint32_t& value, bool privileged) {
    if (!b || !b->accepts(size) || addr % size != 0) {
        bus_fault(addr, "read of");
        return false;
    }
    if (unprivileged_scs(addr, privileged)) {
        unprivileged_fault(addr, "read of");
        return false;
    }
    const std::uint32_t off = addr - b->base();
    if (!b->read_is_stable(off)) run_.mmio_side_effect = true;
    value = b->read(off, size);
    ++run_.mmio_accesses;
    if (run_.recording) run_.recording->mmio_reads.push_back(value);
    run_.refresh_events();
    return true;
}

bool Bus::mmio_write(Peripheral* b, std::uint32_t addr, unsigned size, std::uint32_t value, bool privileged) {
    if (!b || !b->accepts(size) || addr % size != 0) {
        bus_fault(addr, "write to");
        return false;
    }
    if (unprivileged_scs(addr, privileged)) {
        unprivileged_fault(addr, "write to");
        return false;
    }
    run_.mmio_side_effect = true;
    ++run_.mmio_accesses;
    if (size < 4) value &= (1u << (8 * size)) - 1u;
    if (log_writes_) writes_.push_back({sched_.now(), addr, static_cast<std::uint8_t>(size), value});
    check_watch(addr, size);
    b->write(addr - b->base(), value, size);
    if (auto why = b->take_write_error()) {
        run_.refresh_events();
        return refuse(addr, "write to " + hex32(addr) + ": " + *why);
    }
    run_.refresh_events();
    return true;
}

// Shared by both store paths.
void Bus::on_ram_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
    // Tested again here because a watchpoint alone is enough to bring stores to this method.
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
            run_.request_stop(RunStop::Watchpoint);
            return;
        }
}

void Bus::add_watchpoint(std::uint32_t addr, std::uint32_t len) {
    watchpoints_.push_back({addr, len});
    update_direct();
}

bool Bus::remove_watchpoint(std::uint32_t addr, std::uint32_t len) {
    auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(),
                           [&](const Watch& x) { return x.addr == addr && x.len == len; });
    if (it == watchpoints_.end()) return false;
    watchpoints_.erase(it);
    update_direct();
    return true;
}

void Bus::enable_write_log(bool on) {
    log_writes_ = on;
    update_direct();
}

// RAM stores come to the bus only while someone wants to see them.
bool Bus::wants_ram_writes() const { return !watchpoints_.empty() || (log_writes_ && options_.log_ram_writes); }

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
    code_changed(addr, len);  // code may have changed: decoded again when it runs
    return true;
}

bool Bus::write_u32(std::uint32_t addr, std::uint32_t value) {
    const std::array<std::uint8_t, 4> b = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                           static_cast<std::uint8_t>(value >> 16),
                                           static_cast<std::uint8_t>(value >> 24)};
    return write_memory(addr, b);
}

}  // namespace lumidrift::sim
