#include "lumidrift/sim/periph/dma.hpp"

#include <bit>
#include <string>
#include <vector>

#include "dma_registers.hpp"
#include "lumidrift/sim/hex.hpp"

namespace lumidrift::sim {

using namespace dma;

namespace {

// The channel (0-6) whose register `offset` is, for the per-channel registers.
unsigned channel_of(std::uint32_t offset) { return (offset - kCcr[0].offset) / kChannelStride; }

// Bytes of an item for a PSIZE/MSIZE value (the reserved 11 is taken as 32 bits, and reported).
unsigned item_bytes(std::uint32_t size) { return size >= 2 ? 4u : 1u << size; }
std::uint32_t lane_mask(unsigned bytes) { return bytes >= 4 ? 0xFFFF'FFFFu : (1u << (8 * bytes)) - 1u; }

std::string channel_name(unsigned index) { return "channel " + std::to_string(index + 1); }

}  // namespace

Dma::Dma(PeripheralContext ctx)
    : RegisterPeripheral("DMA1", kBase, kBlockSize, dma::registers(), ctx), service_(ctx.scheduler) {
    // Without HCLK (Stop mode) the controller waits; the requests still up are served once it runs.
    ctx.clocks.subscribe([this](const Clocks&, const Clocks&) { kick(); });
}

std::function<void(bool)> Dma::request_line(unsigned channel) {
    Channel& ch = channels_.at(channel - 1);
    const std::uint32_t bit = 1u << std::popcount(ch.lines);
    ch.lines |= bit;
    return [this, index = channel - 1, bit](bool on) {
        Channel& c = channels_[index];
        if (on) {
            c.requests |= bit;
            kick();
        } else {
            c.requests &= ~bit;
        }
    };
}

std::uint32_t Dma::items_left(unsigned channel) const {
    const unsigned index = channel - 1;
    return kEn.get(regs().stored(kCcr.at(index))) ? regs().get(kCndtr.at(index), kNdt) : 0;
}

bool Dma::ready(unsigned index) const {
    const std::uint32_t ccr = regs().stored(kCcr[index]);
    if (!kEn.get(ccr) || regs().get(kCndtr[index], kNdt) == 0) return false;
    return kMem2mem.get(ccr) || channels_[index].requests != 0;
}

void Dma::kick() {
    if (service_.pending() || !clock_enabled() || ctx_.clocks.get().hclk == 0) return;
    for (unsigned i = 0; i < kChannels; ++i)
        if (ready(i)) {
            service_.schedule_in(cycles_to_ps(kItemCycles, ctx_.clocks.get().hclk), [this] { serve(); });
            return;
        }
}

void Dma::serve() {
    if (!clock_enabled()) return;
    // The highest priority level wins; among equals the lowest channel number.
    int best = -1;
    std::uint32_t best_level = 0;
    for (unsigned i = 0; i < kChannels; ++i) {
        if (!ready(i)) continue;
        const std::uint32_t level = regs().get(kCcr[i], kPl);
        if (best < 0 || level > best_level) {
            best = static_cast<int>(i);
            best_level = level;
        }
    }
    if (best >= 0) transfer(static_cast<unsigned>(best));
    kick();
}

void Dma::load_addresses(unsigned index) {
    channels_[index].peripheral = regs().stored(kCpar[index]);
    channels_[index].memory = regs().stored(kCmar[index]);
}

void Dma::transfer(unsigned index) {
    Channel& ch = channels_[index];
    const std::uint32_t ccr = regs().stored(kCcr[index]);
    const unsigned pbytes = item_bytes(kPsize.get(ccr)), mbytes = item_bytes(kMsize.get(ccr));
    const bool from_memory = kDir.get(ccr);
    // Each side's address is aligned to its own item size: the low bits are ignored.
    const std::uint32_t paddr = ch.peripheral & ~(pbytes - 1), maddr = ch.memory & ~(mbytes - 1);
    const std::uint32_t src = from_memory ? maddr : paddr, dst = from_memory ? paddr : maddr;
    const unsigned src_bytes = from_memory ? mbytes : pbytes, dst_bytes = from_memory ? pbytes : mbytes;

    // The request is acknowledged as the item is taken; a block whose condition still holds after
    // the access raises it again.
    ch.requests = 0;
    const std::optional<std::uint32_t> read = bus_.read ? bus_.read(src, src_bytes) : std::nullopt;
    if (!read) {
        fail(index, src, false);
        return;
    }
    // A narrower source is zero-extended, a wider one keeps its low bytes.
    const std::uint32_t value = *read & lane_mask(src_bytes) & lane_mask(dst_bytes);
    if (!bus_.write || !bus_.write(dst, value, dst_bytes)) {
        fail(index, dst, true);
        return;
    }
    ++ch.moved;
    if (kPinc.get(ccr)) ch.peripheral += pbytes;
    if (kMinc.get(ccr)) ch.memory += mbytes;

    const std::uint32_t initial = ch.initial;
    std::uint32_t left = regs().get(kCndtr[index], kNdt) - 1;
    std::uint32_t flags = 0;
    if (left == initial / 2) flags |= kHtif[index].mask();
    if (left == 0) {
        flags |= kTcif[index].mask();
        if (kCirc.get(ccr)) {
            left = initial;
            load_addresses(index);
        }
    }
    regs().put(kCndtr[index], kNdt, left);
    if (flags) regs().set_bits(kIsr, flags | kGif[index].mask());
    update_irq(index);
}

void Dma::fail(unsigned index, std::uint32_t addr, bool write) {
    regs().set_bits(kIsr, kTeif[index].mask() | kGif[index].mask());
    regs().clear_bits(kCcr[index], kEn.mask());
    report(Diagnostic::Kind::FirmwareError, std::string(kCcr[index].name),
           channel_name(index) + (write ? " wrote to " : " read from ") + hex32(addr) +
               ": nothing answers that access there (no memory or block, or a width it does not take); the "
               "channel stops with TEIF" +
               std::to_string(index + 1) + " set and EN cleared. Check CPAR" + std::to_string(index + 1) + ", CMAR" +
               std::to_string(index + 1) + " and the item sizes");
    update_irq(index);
}

void Dma::update_irq(unsigned index) {
    const std::uint32_t isr = regs().stored(kIsr), ccr = regs().stored(kCcr[index]);
    const bool level = (kTcif[index].get(isr) && kTcie.get(ccr)) || (kHtif[index].get(isr) && kHtie.get(ccr)) ||
                       (kTeif[index].get(isr) && kTeie.get(ccr));
    Channel& ch = channels_[index];
    if (level != ch.irq) ctx_.irq.set_irq_level(kFirstIrq + index, level);
    ch.irq = level;
}

void Dma::on_write(const RegisterSpec& decl, const WriteEffect& e, std::uint32_t written) {
    if (decl.offset == kIsr.offset) return;
    if (decl.offset == kIfcr.offset) {
        regs().set(kIfcr, 0);
        std::uint32_t clear = 0;
        for (unsigned i = 0; i < kChannels; ++i) {
            const std::uint32_t all = kGif[i].mask() | kTcif[i].mask() | kHtif[i].mask() | kTeif[i].mask();
            if (kCgif[i].get(written)) clear |= all;
            if (kCtcif[i].get(written)) clear |= kTcif[i].mask();
            if (kChtif[i].get(written)) clear |= kHtif[i].mask();
            if (kCteif[i].get(written)) clear |= kTeif[i].mask();
        }
        std::uint32_t isr = regs().stored(kIsr) & ~clear;
        // GIF stays set while any other flag of its channel is.
        for (unsigned i = 0; i < kChannels; ++i) {
            const bool any = (isr & (kTcif[i].mask() | kHtif[i].mask() | kTeif[i].mask())) != 0;
            isr = kGif[i].put(isr, any ? 1 : 0);
        }
        regs().set(kIsr, isr);
        for (unsigned i = 0; i < kChannels; ++i) update_irq(i);
        return;
    }
    const unsigned index = channel_of(decl.offset);
    const std::uint32_t ccr = regs().stored(kCcr[index]);
    const std::string n = std::to_string(index + 1);
    if (decl.offset == kCcr[index].offset) {
        if (kEn.get(e.after) && !kEn.get(e.before)) {
            load_addresses(index);
            channels_[index].initial = regs().get(kCndtr[index], kNdt);
            if (kMem2mem.get(e.after) && kCirc.get(e.after))
                report(Diagnostic::Kind::FirmwareError, std::string(decl.name),
                       "channel " + n +
                           " enabled with MEM2MEM and CIRC both set: the chip does not allow circular "
                           "memory-to-memory transfers; the simulator runs the block once. Clear CIRC");
            if (kPsize.get(e.after) == kReservedSize || kMsize.get(e.after) == kReservedSize)
                report(Diagnostic::Kind::FirmwareError, std::string(decl.name),
                       "channel " + n +
                           " enabled with PSIZE or MSIZE = 11, a reserved size: the simulator moves 32-bit items; "
                           "use 00 (8 bits), 01 (16 bits) or 10 (32 bits)");
        }
        update_irq(index);
        kick();
        return;
    }
    // CNDTR, CPAR and CMAR take a value only while the channel is disabled.
    if (kEn.get(ccr) && e.before != e.after) {
        regs().set(decl, e.before);
        report(Diagnostic::Kind::FirmwareError, std::string(decl.name),
               std::string(decl.name) + " written while channel " + n +
                   " is enabled (EN set): the chip keeps the value the transfer uses; clear EN in CCR" + n + " first");
    }
}

void Dma::on_reset() {
    service_.forget();
    for (unsigned i = 0; i < kChannels; ++i) {
        Channel& ch = channels_[i];
        if (ch.irq) ctx_.irq.set_irq_level(kFirstIrq + i, false);
        ch = Channel{.lines = ch.lines};
    }
}

}  // namespace lumidrift::sim
