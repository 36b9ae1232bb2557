#pragma once
#include <unicorn/unicorn.h>

#include <cstdint>
#include <vector>

#include "lumidrift/sim/core/machine.hpp"

namespace lumidrift::sim::bench {

// The bare engine on a recorded instruction stream: flash and SRAM as the firmware had them, every
// segment started from its recorded registers and bounded by its instruction count, block register
// reads answered from the recording, SRAM stores on the same path the core gives them. No code
// hook and none of the core's models: what this costs is the engine's own share of a board run,
// the limit of what the core around it can reach.
class EngineReplay {
public:
    EngineReplay(const Machine::EngineRecording& recording, const std::vector<std::uint8_t>& flash);
    ~EngineReplay();
    EngineReplay(const EngineReplay&) = delete;
    EngineReplay& operator=(const EngineReplay&) = delete;

    // Replays the whole recording once. Returns the segments that did not end where they ended
    // when recorded (0 when the stream was the same).
    std::uint64_t run();
    std::uint64_t instructions() const;

private:
    static std::uint64_t mmio_read(uc_engine*, std::uint64_t, unsigned, void* user);
    static void mmio_write(uc_engine*, std::uint64_t, unsigned, std::uint64_t, void*) {}
    static bool store(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value, void* user);
    static void intr(uc_engine* uc, std::uint32_t, void*) { uc_emu_stop(uc); }
    void start_segment(const Machine::EngineRecording::Segment& seg);

    const Machine::EngineRecording& rec_;
    uc_engine* uc_ = nullptr;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> sram_;
    std::size_t next_read_ = 0;
};

}  // namespace lumidrift::sim::bench
