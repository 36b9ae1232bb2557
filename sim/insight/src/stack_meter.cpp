/*
 * Fills the RAM between the image's static data and the main stack pointer with a known word, then
 * finds how far down the stack overwrote it. paint must run before measure, which reuses the
 * bounds it stored.
 */
#include "lumidrift/sim/insight/stack_meter.hpp"

#include <vector>

namespace lumidrift::sim::insight {

void StackMeter::paint(Machine& machine, const ImageInfo& image) {
    low_ = (image.static_ram_end() + 3u) & ~3u;
    top_ = machine.read_reg(DebugTarget::Reg::MSP) & ~3u;
    if (top_ < low_ || top_ > kSramBase + kSramSize) top_ = low_;
    std::vector<std::uint8_t> words(top_ - low_);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint8_t>(kPaint >> (8 * (i % 4)));
    machine.write_memory(low_, words);
}

StackUse StackMeter::measure(Machine& machine) const {
    StackUse use{top_, 0, top_ - low_};
    std::vector<std::uint8_t> words(top_ - low_);
    if (!machine.read_memory(low_, words)) return use;
    // Scans upward from low_, so the first changed word is the deepest one the stack reached.
    for (std::size_t i = 0; i + 3 < words.size(); i += 4) {
        const std::uint32_t w =
            words[i] | words[i + 1] << 8 | words[i + 2] << 16 | static_cast<std::uint32_t>(words[i + 3]) << 24;
        if (w != kPaint) {
            use.deepest = low_ + static_cast<std::uint32_t>(i);
            break;
        }
    }
    use.bytes = top_ - use.deepest;
    return use;
}

}  // namespace lumidrift::sim::insight
