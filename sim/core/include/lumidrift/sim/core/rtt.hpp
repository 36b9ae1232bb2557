#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumidrift/sim/subscription.hpp"
#include "lumidrift/sim/time.hpp"

// RTT as a probe runs it: the control block found in SRAM by its ID, the up buffers drained and
// the down buffer 0 filled by reading and writing the firmware's memory while it runs, at a fixed
// poll period of board time. What the control block says is checked before it is followed: a
// buffer outside SRAM or with offsets past its size is reported and left alone.
namespace lumidrift::sim {

class Machine;

struct RttOptions {
    // How often the probe looks at the buffers (board time).
    Picoseconds poll_period = 100 * kPsPerUs;
    // What goes into down buffer 0, as fast as the firmware takes it.
    std::string down_input;
};

class RttHost {
public:
    static constexpr std::string_view kId{"SEGGER RTT\0\0\0\0\0\0", 16};
    static constexpr std::uint32_t kMaxBuffers = 16;  // of each direction; more is a bad block

    RttHost(Machine& machine, RttOptions options);
    ~RttHost();
    RttHost(const RttHost&) = delete;
    RttHost& operator=(const RttHost&) = delete;

    // One more place the up buffers' bytes go, by channel, as they are drained; for as long as
    // the handle lives.
    Subscription add_output(std::function<void(unsigned channel, std::string_view bytes)> sink);
    void feed_down(std::string_view bytes);
    // Address of the control block in use, once found.
    std::optional<std::uint32_t> control_block() const;
    // One look now: find the block if need be, drain, fill.
    void poll();
    // Posts the next poll (the machine calls it when a reset has dropped every event).
    void arm();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumidrift::sim
