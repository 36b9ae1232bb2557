#include "lumidrift/sim/core/trace_blocks.hpp"

#include <array>
#include <string>

#include "lumidrift/sim/core/itm_registers.hpp"
#include "lumidrift/sim/core/tpiu_registers.hpp"

namespace lumidrift::sim {

using namespace itm;
using namespace tpiu;

namespace {

constexpr std::uint32_t kPage = 0x1000;
constexpr std::uint32_t kStimulusEnd = Itm::kPorts * 4;
constexpr unsigned kPortsPerPrivBit = 8;

// Instrumentation packet header: the port in bits 7:3, the payload size in bits 1:0.
constexpr std::uint8_t header(unsigned port, unsigned size) {
    const unsigned code = size == 1 ? 1 : size == 2 ? 2 : 3;
    return static_cast<std::uint8_t>(port << 3 | code);
}

}  // namespace

Itm::Itm(PeripheralContext ctx, std::function<bool()> trace_enabled, std::function<bool()> privileged)
    : RegisterPeripheral("ITM", kBase, kPage, itm::registers(), ctx),
      trace_enabled_(std::move(trace_enabled)),
      privileged_(std::move(privileged)),
      rest_({"ITM", kBase, kPage, "identification registers of the"}, ctx) {}

std::uint32_t Itm::read(std::uint32_t offset, unsigned size) {
    if (offset < kStimulusEnd) return kFifoReady.value(1);
    if (!regs().find(offset & ~3u)) return rest_.read(offset, size);
    return RegisterPeripheral::read(offset, size);
}

std::optional<std::uint32_t> Itm::peek_offset(std::uint32_t offset) const {
    if (offset < kStimulusEnd) return kFifoReady.value(1);
    return RegisterPeripheral::peek_offset(offset);
}

void Itm::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (offset < kStimulusEnd) {
        const unsigned port = offset / 4;
        const bool on = trace_enabled_() && regs().get(kTcr, kItmena) && (regs().stored(kTer) >> port & 1u);
        if (!on) {
            if (!told_disabled_) {
                told_disabled_ = true;
                report(
                    Diagnostic::Kind::Info, "STIM" + std::to_string(port),
                    "a write to stimulus port " + std::to_string(port) +
                        " is dropped, as on the chip: it needs DEMCR.TRCENA, ITM_TCR.ITMENA and its ITM_TER bit set");
            }
            return;
        }
        if (!privileged_() && (regs().get(kTpr, kPrivmask) >> (port / kPortsPerPrivBit) & 1u)) return;
        // The payload is the bytes of the access, least significant first, whatever lane they use.
        const unsigned shift = (offset & 3u) * 8;
        std::array<std::uint8_t, 5> packet{header(port, size)};
        for (unsigned i = 0; i < size; ++i) packet[1 + i] = static_cast<std::uint8_t>(value >> (shift + 8 * i));
        const std::span<const std::uint8_t> all(packet.data(), 1 + size);
        port_listeners_(port, all.subspan(1));
        for (auto& l : packet_listeners_) l(all);
        return;
    }
    const std::uint32_t word = offset & ~3u;
    if (!regs().find(word)) return rest_.write(offset, value, size);
    if (word == kLar.offset) {
        locked_ = value != kUnlockKey;
        regs().set(kLsr, kSli.value(1) | kSlk.value(locked_));
        return;
    }
    if (locked_ && (word == kTer.offset || word == kTpr.offset || word == kTcr.offset)) {
        report(Diagnostic::Kind::Info, std::string(regs().find(word)->name),
               "a write to the ITM's control registers while they are locked is ignored, as on the chip; write "
               "0xC5ACCE55 to ITM_LAR first");
        return;
    }
    RegisterPeripheral::write(offset, value, size);
}

void Itm::on_reset() {
    locked_ = true;
    told_disabled_ = false;
}

Tpiu::Tpiu(PeripheralContext ctx)
    : RegisterPeripheral("TPIU", kBase, kPage, tpiu::registers(), ctx),
      rest_({"TPIU", kBase, kPage, "trace port interface unit"}, ctx) {}

bool Tpiu::swo() const {
    const std::uint32_t mode = regs().get(kSppr, kTxmode);
    return mode == 1 || mode == 2;
}

std::uint32_t Tpiu::read(std::uint32_t offset, unsigned size) {
    if (!regs().find(offset & ~3u)) return rest_.read(offset, size);
    return RegisterPeripheral::read(offset, size);
}

void Tpiu::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (!regs().find(offset & ~3u)) return rest_.write(offset, value, size);
    RegisterPeripheral::write(offset, value, size);
}

}  // namespace lumidrift::sim
