#pragma once
// Registers and fields of the ITM (0xE0000000), each declared once.
#include <cstdint>
#include <vector>

#include "lumidrift/sim/registers.hpp"

namespace lumidrift::sim::itm {

using A = Access;

// STIM0-31, the stimulus ports: a read shows FIFOREADY.
struct Stim;
inline constexpr Field<Stim> kFifoReady{"FIFOREADY", 0, 1, A::ro};

// TER: a bit a port.
struct Ter;
inline constexpr Reg<Ter> kTer{"TER", 0xE00};

// TPR
struct Tpr;
inline constexpr Field<Tpr> kPrivmask{"PRIVMASK", 0, 4, A::rw};  // one bit per eight ports
inline constexpr Reg<Tpr> kTpr{"TPR", 0xE40, 0, {kPrivmask}};

// TCR
struct Tcr;
inline constexpr Field<Tcr> kItmena{"ITMENA", 0, 1, A::rw};
inline constexpr Reg<Tcr> kTcr{"TCR",
                               0xE80,
                               0,
                               {kItmena,
                                {"TSENA", 1, 1, A::rw, not_modelled},
                                {"SYNCENA", 2, 1, A::rw, not_modelled},
                                {"DWTENA", 3, 1, A::rw, not_modelled},
                                {"SWOENA", 4, 1, A::rw, not_modelled},
                                {"TSPRESCALE", 8, 2, A::rw, not_modelled},
                                {"ATBID", 16, 7, A::rw},
                                {"BUSY", 23, 1, A::ro}}};

// LAR, LSR: the lock.
struct Lar;
inline constexpr Reg<Lar> kLar{"LAR", 0xFB0, 0, A::wo};
struct Lsr;
inline constexpr Field<Lsr> kSli{"SLI", 0, 1, A::ro};             // the lock is implemented
inline constexpr Field<Lsr> kSlk{"SLK", 1, 1, A::ro};             // and locked
inline constexpr Reg<Lsr> kLsr{"LSR", 0xFB4, 0x3, {kSli, kSlk}};  // locked at reset

// The registers in the register map's order.
inline std::vector<RegisterSpec> registers() { return {kTer, kTpr, kTcr, kLar, kLsr}; }

}  // namespace lumidrift::sim::itm
