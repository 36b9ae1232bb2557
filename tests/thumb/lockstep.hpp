#pragma once
// Our executor and Unicorn side by side on the same code and memory, one instruction at a time.
#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "thumb/executor.hpp"

namespace lumidrift::sim::thumb::test {

inline constexpr std::uint32_t kCodeBase = 0x0800'0000, kCodeSize = 0x1'0000;
inline constexpr std::uint32_t kRamBase = 0x2000'0000, kRamSize = 0x5000;

// Stand-ins for the peripheral buses and the System Control Space: plain memory, so that code
// that sets up blocks runs on (what it reads back is what it wrote).
inline constexpr std::uint32_t kDevBase = 0x4000'0000, kDevSize = 0x3'0000;
inline constexpr std::uint32_t kScsBase = 0xE000'E000, kScsSize = 0x1000;

// Flash (read and execute), SRAM and the stand-ins as plain arrays; nothing else answers.
class FlatMemory : public Memory {
public:
    std::vector<std::uint8_t> code = std::vector<std::uint8_t>(kCodeSize, 0);
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize, 0);
    std::vector<std::uint8_t> dev = std::vector<std::uint8_t>(kDevSize, 0);
    std::vector<std::uint8_t> scs = std::vector<std::uint8_t>(kScsSize, 0);
    bool devices = false;  // the stand-ins answer

    std::uint8_t* at(std::uint32_t addr, unsigned size, bool for_write);
    bool read(std::uint32_t addr, unsigned size, std::uint32_t& value, bool) override;
    bool write(std::uint32_t addr, unsigned size, std::uint32_t value, bool) override;
    bool fetch(std::uint32_t addr, std::uint16_t& hw) override;
};

// How a step ended, in terms both engines can give.
struct Outcome {
    enum Kind {
        Completed,
        Undefined,
        NoCoprocessor,
        InvalidState,
        Unaligned,
        DataAbort,
        FetchAbort,
        Svc,
        Bkpt,
        Wfi,
        Wfe
    };
    Kind kind = Completed;
    std::string describe() const;
};

struct Snapshot {
    std::array<std::uint32_t, 16> r{};
    std::uint32_t apsr = 0;  // N Z C V Q
    std::uint32_t it = 0;    // ITSTATE
    std::uint32_t primask = 0, faultmask = 0, basepri = 0, control = 0, msp = 0, psp = 0;
    bool operator==(const Snapshot&) const = default;
    std::string describe() const;
};

// Whether the instruction can be compared at this point of `s`: valid there (no UNPREDICTABLE
// encoding, the IT rules kept) and none of the encodings where Unicorn 2.0.1 is wrong for the M3.
bool comparable(const CpuState& s, const Insn& i, std::uint16_t hw1, std::uint16_t hw2);

class Lockstep {
public:
    Lockstep();
    ~Lockstep();
    Lockstep(const Lockstep&) = delete;
    Lockstep& operator=(const Lockstep&) = delete;

    FlatMemory ours_mem;
    CpuState ours;
    Executor exec{ours, ours_mem};

    // Both engines get the same code bytes at `addr`.
    void put_code(std::uint32_t addr, const std::uint8_t* bytes, std::size_t len);
    void put_ram(const std::vector<std::uint8_t>& bytes);
    // Both engines get our state.
    void sync_to_engine();
    // Maps the stand-ins of the peripheral buses and the SCS on both sides.
    void map_devices();
    // Empty when what the code wrote to the stand-ins is the same on both; else where it differs first.
    std::string devices_differ() const;

    // One step of Unicorn (an IT block it runs whole) and as many of ours as reach the same PC.
    // Empty when both agree; otherwise what differs.
    std::optional<std::string> step();
    Snapshot ours_snapshot() const;
    Snapshot engine_snapshot() const;
    Outcome last_ours, last_engine;
    // The last step was a case where Unicorn is wrong for the M3 (named in known_counts); the
    // engines' states part there.
    bool known = false;
    std::map<std::string, int> known_counts;

private:
    Outcome run_engine();
    bool engine_on_untaken() const;
    const char* known_difference(const Insn& insn) const;
    uc_engine* uc_ = nullptr;
    uc_hook intr_hook_ = 0;
    std::vector<std::uint8_t> engine_code_ = std::vector<std::uint8_t>(kCodeSize, 0);
    std::vector<std::uint8_t> engine_ram_ = std::vector<std::uint8_t>(kRamSize, 0);
    std::vector<std::uint8_t> engine_dev_ = std::vector<std::uint8_t>(kDevSize, 0);
    std::vector<std::uint8_t> engine_scs_ = std::vector<std::uint8_t>(kScsSize, 0);
    std::optional<std::uint32_t> intno_;
};

}  // namespace lumidrift::sim::thumb::test
