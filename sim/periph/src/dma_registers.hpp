#pragma once
// Registers and fields of DMA1, each declared once.
#include <array>
#include <vector>

#include "lumidrift/sim/periph/dma.hpp"
#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::dma {

using A = Access;

inline constexpr std::uint32_t kBlockSize = 0x400;
inline constexpr std::uint32_t kChannelStride = 20;  // CCR, CNDTR, CPAR, CMAR and a reserved word
inline constexpr unsigned kFlagsPerChannel = 4;      // GIF, TCIF, HTIF, TEIF

// ISR: read only; IFCR: write 1 to clear, read 0.
struct Isr;
struct Ifcr;
inline constexpr std::array<Field<Isr>, Dma::kChannels> kGif = {{{"GIF1", 0, 1, A::ro},
                                                                 {"GIF2", 4, 1, A::ro},
                                                                 {"GIF3", 8, 1, A::ro},
                                                                 {"GIF4", 12, 1, A::ro},
                                                                 {"GIF5", 16, 1, A::ro},
                                                                 {"GIF6", 20, 1, A::ro},
                                                                 {"GIF7", 24, 1, A::ro}}};
inline constexpr std::array<Field<Isr>, Dma::kChannels> kTcif = {{{"TCIF1", 1, 1, A::ro},
                                                                  {"TCIF2", 5, 1, A::ro},
                                                                  {"TCIF3", 9, 1, A::ro},
                                                                  {"TCIF4", 13, 1, A::ro},
                                                                  {"TCIF5", 17, 1, A::ro},
                                                                  {"TCIF6", 21, 1, A::ro},
                                                                  {"TCIF7", 25, 1, A::ro}}};
inline constexpr std::array<Field<Isr>, Dma::kChannels> kHtif = {{{"HTIF1", 2, 1, A::ro},
                                                                  {"HTIF2", 6, 1, A::ro},
                                                                  {"HTIF3", 10, 1, A::ro},
                                                                  {"HTIF4", 14, 1, A::ro},
                                                                  {"HTIF5", 18, 1, A::ro},
                                                                  {"HTIF6", 22, 1, A::ro},
                                                                  {"HTIF7", 26, 1, A::ro}}};
inline constexpr std::array<Field<Isr>, Dma::kChannels> kTeif = {{{"TEIF1", 3, 1, A::ro},
                                                                  {"TEIF2", 7, 1, A::ro},
                                                                  {"TEIF3", 11, 1, A::ro},
                                                                  {"TEIF4", 15, 1, A::ro},
                                                                  {"TEIF5", 19, 1, A::ro},
                                                                  {"TEIF6", 23, 1, A::ro},
                                                                  {"TEIF7", 27, 1, A::ro}}};
inline constexpr std::array<Field<Ifcr>, Dma::kChannels> kCgif = {{{"CGIF1", 0, 1, A::wo},
                                                                   {"CGIF2", 4, 1, A::wo},
                                                                   {"CGIF3", 8, 1, A::wo},
                                                                   {"CGIF4", 12, 1, A::wo},
                                                                   {"CGIF5", 16, 1, A::wo},
                                                                   {"CGIF6", 20, 1, A::wo},
                                                                   {"CGIF7", 24, 1, A::wo}}};
inline constexpr std::array<Field<Ifcr>, Dma::kChannels> kCtcif = {{{"CTCIF1", 1, 1, A::wo},
                                                                    {"CTCIF2", 5, 1, A::wo},
                                                                    {"CTCIF3", 9, 1, A::wo},
                                                                    {"CTCIF4", 13, 1, A::wo},
                                                                    {"CTCIF5", 17, 1, A::wo},
                                                                    {"CTCIF6", 21, 1, A::wo},
                                                                    {"CTCIF7", 25, 1, A::wo}}};
inline constexpr std::array<Field<Ifcr>, Dma::kChannels> kChtif = {{{"CHTIF1", 2, 1, A::wo},
                                                                    {"CHTIF2", 6, 1, A::wo},
                                                                    {"CHTIF3", 10, 1, A::wo},
                                                                    {"CHTIF4", 14, 1, A::wo},
                                                                    {"CHTIF5", 18, 1, A::wo},
                                                                    {"CHTIF6", 22, 1, A::wo},
                                                                    {"CHTIF7", 26, 1, A::wo}}};
inline constexpr std::array<Field<Ifcr>, Dma::kChannels> kCteif = {{{"CTEIF1", 3, 1, A::wo},
                                                                    {"CTEIF2", 7, 1, A::wo},
                                                                    {"CTEIF3", 11, 1, A::wo},
                                                                    {"CTEIF4", 15, 1, A::wo},
                                                                    {"CTEIF5", 19, 1, A::wo},
                                                                    {"CTEIF6", 23, 1, A::wo},
                                                                    {"CTEIF7", 27, 1, A::wo}}};
inline constexpr Reg<Isr> kIsr = [] {
    Reg<Isr> r{"ISR", 0x00};
    for (unsigned i = 0; i < Dma::kChannels; ++i) r = r.with({kGif[i], kTcif[i], kHtif[i], kTeif[i]});
    return r;
}();
inline constexpr Reg<Ifcr> kIfcr = [] {
    Reg<Ifcr> r{"IFCR", 0x04};
    for (unsigned i = 0; i < Dma::kChannels; ++i) r = r.with({kCgif[i], kCtcif[i], kChtif[i], kCteif[i]});
    return r;
}();

// The registers of the seven channels: one layout, `kChannelStride` bytes apart.
using ChannelNames = std::array<std::string_view, Dma::kChannels>;
template <class R>
inline constexpr std::array<Reg<R>, Dma::kChannels> per_channel(const ChannelNames& names, const Reg<R>& first) {
    std::array<Reg<R>, Dma::kChannels> regs{};
    for (unsigned i = 0; i < Dma::kChannels; ++i) {
        regs[i] = first;
        regs[i].name = names[i];
        regs[i].offset = first.offset + i * kChannelStride;
    }
    return regs;
}

// CCRx
struct Ccr;
inline constexpr Field<Ccr> kEn{"EN", 0, 1, A::rw};
inline constexpr Field<Ccr> kTcie{"TCIE", 1, 1, A::rw};
inline constexpr Field<Ccr> kHtie{"HTIE", 2, 1, A::rw};
inline constexpr Field<Ccr> kTeie{"TEIE", 3, 1, A::rw};
inline constexpr Field<Ccr> kDir{"DIR", 4, 1, A::rw};  // 1: read from memory
inline constexpr Field<Ccr> kCirc{"CIRC", 5, 1, A::rw};
inline constexpr Field<Ccr> kPinc{"PINC", 6, 1, A::rw};
inline constexpr Field<Ccr> kMinc{"MINC", 7, 1, A::rw};
inline constexpr Field<Ccr> kPsize{"PSIZE", 8, 2, A::rw};
inline constexpr Field<Ccr> kMsize{"MSIZE", 10, 2, A::rw};
inline constexpr Field<Ccr> kPl{"PL", 12, 2, A::rw};
inline constexpr Field<Ccr> kMem2mem{"MEM2MEM", 14, 1, A::rw};
inline constexpr std::uint32_t kReservedSize = 3;  // PSIZE/MSIZE 11

// CNDTRx
struct Cndtr;
inline constexpr Field<Cndtr> kNdt{"NDT", 0, 16, A::rw};

inline constexpr auto kCcr = per_channel(
    ChannelNames{"CCR1", "CCR2", "CCR3", "CCR4", "CCR5", "CCR6", "CCR7"},
    Reg<Ccr>{"CCR", 0x08, 0, {kEn, kTcie, kHtie, kTeie, kDir, kCirc, kPinc, kMinc, kPsize, kMsize, kPl, kMem2mem}});
inline constexpr auto kCndtr =
    per_channel(ChannelNames{"CNDTR1", "CNDTR2", "CNDTR3", "CNDTR4", "CNDTR5", "CNDTR6", "CNDTR7"},
                Reg<Cndtr>{"CNDTR", 0x0C, 0, {kNdt}});
struct Address;  // CPARx and CMARx: an address each, no fields
inline constexpr auto kCpar = per_channel(ChannelNames{"CPAR1", "CPAR2", "CPAR3", "CPAR4", "CPAR5", "CPAR6", "CPAR7"},
                                          Reg<Address>{"CPAR", 0x10});
inline constexpr auto kCmar = per_channel(ChannelNames{"CMAR1", "CMAR2", "CMAR3", "CMAR4", "CMAR5", "CMAR6", "CMAR7"},
                                          Reg<Address>{"CMAR", 0x14});

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() {
    std::vector<RegisterSpec> s{kIsr, kIfcr};
    for (unsigned i = 0; i < Dma::kChannels; ++i) s.insert(s.end(), {kCcr[i], kCndtr[i], kCpar[i], kCmar[i]});
    return s;
}

}  // namespace lumidrift::sim::dma
