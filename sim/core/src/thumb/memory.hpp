#pragma once
#include <cstdint>

namespace lumidrift::sim::thumb {

// What the core sees of the bus. An access returns false when the bus refuses it: a data access
// then takes a precise BusFault (BFAR = its address), a fetch an instruction BusFault.
// `privileged` is false for the unprivileged accesses (LDRT/STRT, or thread mode with nPRIV).
class Memory {
public:
    virtual ~Memory() = default;
    virtual bool read(std::uint32_t addr, unsigned size, std::uint32_t& value, bool privileged) = 0;
    virtual bool write(std::uint32_t addr, unsigned size, std::uint32_t value, bool privileged) = 0;
    virtual bool fetch(std::uint32_t addr, std::uint16_t& halfword) = 0;
};

}  // namespace lumidrift::sim::thumb
