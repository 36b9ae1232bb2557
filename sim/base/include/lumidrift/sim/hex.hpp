#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace lumidrift::sim {

// An address or register value as messages show it: 0x0800_1234 as "0x08001234".
inline std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

}  // namespace lumidrift::sim
