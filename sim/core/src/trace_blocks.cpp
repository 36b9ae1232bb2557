#include "lumidrift/sim/core/trace_blocks.hpp"

#include <array>
#include <string>

namespace lumidrift::sim {

namespace {

using A = Access;

constexpr std::uint32_t kPage = 0x1000;
constexpr std::uint32_t kStimulusEnd = Itm::kPorts * 4;
constexpr Field kFifoReady{"FIFOREADY", 0, 1, A::ro};

constexpr Reg kTer{"TER", 0xE00};
constexpr Field kPrivmask{"PRIVMASK", 0, 4, A::rw};  // one bit per eight ports
constexpr Reg kTpr{"TPR", 0xE40};
constexpr Reg kTcr{"TCR", 0xE80};
constexpr Reg kLar{"LAR", 0xFB0, 0, A::wo};
constexpr Field kSli{"SLI", 0, 1, A::ro};  // the lock is implemented
constexpr Field kSlk{"SLK", 1, 1, A::ro};  // and locked
constexpr Reg kLsr{"LSR", 0xFB4, 0x3};     // locked at reset
constexpr unsigned kPortsPerPrivBit = 8;

// Instrumentation packet header: the port in bits 7:3, the payload size in bits 1:0.
constexpr std::uint8_t header(unsigned port, unsigned size) {
    const unsigned code = size == 1 ? 1 : size == 2 ? 2 : 3;
    return static_cast<std::uint8_t>(port << 3 | code);
}

std::vector<RegisterSpec> itm_registers() {
    return {
        {kTer},
        {kTpr, {kPrivmask}},
        {kTcr,
         {Itm::kItmena,
          {"TSENA", 1, 1, A::rw, not_modelled},
          {"SYNCENA", 2, 1, A::rw, not_modelled},
          {"DWTENA", 3, 1, A::rw, not_modelled},
          {"SWOENA", 4, 1, A::rw, not_modelled},
          {"TSPRESCALE", 8, 2, A::rw, not_modelled},
          {"ATBID", 16, 7, A::rw},
          {"BUSY", 23, 1, A::ro}}},
        {kLar},
        {kLsr, {kSli, kSlk}},
    };
}

constexpr Reg kSspsr{"SSPSR", 0x000, 0x1, A::ro};  // port sizes supported: 1 bit
constexpr Reg kCspsr{"CSPSR", 0x004, 0x1};
constexpr Reg kAcpr{"ACPR", 0x010};
constexpr Reg kSppr{"SPPR", 0x0F0, 0x1};
constexpr Reg kFfsr{"FFSR", 0x300, 0x8, A::ro};
constexpr Reg kFfcr{"FFCR", 0x304, 0x102};
constexpr Reg kType{"TYPE", 0xFC8, 0xCA0, A::ro};

std::vector<RegisterSpec> tpiu_registers() {
    return {
        {kSspsr},
        {kCspsr},
        {kAcpr, {{"SWOSCALER", 0, 13, A::rw}}},
        {kSppr, {Tpiu::kTxmode}},
        {kFfsr},
        {kFfcr, {{"ENFCONT", 1, 1, A::rw, not_modelled}, {"TRIGIN", 8, 1, A::rw, not_modelled}}},
        {kType},
    };
}

}  // namespace

Itm::Itm(PeripheralContext ctx, std::function<bool()> trace_enabled, std::function<bool()> privileged)
    : RegisterPeripheral("ITM", kBase, kPage, itm_registers(), ctx),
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
    : RegisterPeripheral("TPIU", kBase, kPage, tpiu_registers(), ctx),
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
