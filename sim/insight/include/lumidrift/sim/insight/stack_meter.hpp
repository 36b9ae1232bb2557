#pragma once
#include <cstdint>

#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/insight/image_info.hpp"

// Stack high-water mark: the SRAM between the image's static data and the initial stack pointer
// is painted with a pattern before the first instruction; after the run the lowest word that no
// longer holds it is the deepest the stack reached.
namespace lumidrift::sim::insight {

struct StackUse {
    std::uint32_t deepest = 0;   // lowest address written below the initial SP (the SP itself if none)
    std::uint32_t bytes = 0;     // initial SP - deepest
    std::uint32_t capacity = 0;  // bytes between the static data and the initial SP
};

class StackMeter {
public:
    static constexpr std::uint32_t kPaint = 0x5AA5'C33Cu;

    // Paints the free SRAM. Call after the machine's last reset and before it runs.
    void paint(Machine& machine, const ImageInfo& image);
    StackUse measure(Machine& machine) const;

private:
    std::uint32_t low_ = 0;
    std::uint32_t top_ = 0;
};

}  // namespace lumidrift::sim::insight
