#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "lumidrift/sim/board/board.hpp"
#include "lumidrift/sim/board/pass_recorder.hpp"

namespace lumidrift::sim::test {

inline constexpr Picoseconds kMs = kPsPerMs;
inline constexpr Picoseconds kUs = kPsPerUs;

// Compare registers in LED order, and their addresses.
struct CompareRegister {
    const char* block;
    const char* reg;
    std::uint32_t address;
};
inline constexpr CompareRegister kLedCompare[5] = {{"TIM3", "CCR1", 0x4000'0434},
                                                   {"TIM3", "CCR2", 0x4000'0438},
                                                   {"TIM1", "CCR2", 0x4001'2C38},
                                                   {"TIM1", "CCR1", 0x4001'2C34},
                                                   {"TIM1", "CCR3", 0x4001'2C3C}};

// A fresh board with the firmware image loaded, for each test.
struct FirmwareTest : ::testing::Test {
    std::unique_ptr<Board> board;
    std::unique_ptr<PassRecorder> recorder;  // every control pass since the last reset

    void SetUp() override {
        board = std::make_unique<Board>();
        recorder = std::make_unique<PassRecorder>(*board);
        configure(*board);
        const std::string elf = LUMIDRIFT_FIRMWARE_ELF;
        ASSERT_TRUE(std::filesystem::exists(elf)) << elf << " is missing: build the firmware first (make firmware)";
        const Expected<> r = board->load(elf);
        ASSERT_TRUE(r) << r.error();
        after_load(*board);
    }
    // Stimuli and faults that must be in place before reset.
    virtual void configure(Board&) {}
    virtual void after_load(Board&) {}

    Machine& m() { return board->machine(); }
    const std::vector<PassRecord>& passes() const { return recorder->passes(); }
    Chip& chip() { return board->chip(); }

    std::uint32_t sym(std::string_view name) {
        const auto a = m().symbol(name);
        EXPECT_TRUE(a) << "symbol " << name << " not in the image";
        return a.value_or(0);
    }
    std::uint32_t u32(std::string_view name, std::uint32_t offset = 0) {
        return m().read_u32(sym(name) + offset).value_or(0xDEAD'BEEF);
    }
    std::uint8_t u8(std::string_view name, std::uint32_t offset = 0) {
        return m().read_u8(sym(name) + offset).value_or(0xEE);
    }
    std::uint32_t reg(std::string_view block, std::string_view name) {
        const auto v = m().read_register(block, name);
        EXPECT_TRUE(v) << block << "." << name << " unknown";
        return v.value_or(0xDEAD'BEEF);
    }
    std::uint32_t tick() { return u32("uwTick"); }

    // True while PC lies inside the function `name`.
    bool pc_in(std::string_view name) {
        const std::uint32_t pc = m().read_reg(DebugTarget::Reg::PC) & ~1u;
        const std::uint32_t a = sym(name);
        return pc >= a && pc < a + m().symbol_size(name).value_or(2);
    }

    // Runs until the control loop's first pass has stored its five values.
    void run_first_pass() { run_passes(1); }
    void run_passes(std::size_t n, Picoseconds limit = 200 * kMs) {
        const RunResult r =
            m().run_until([&](Machine&) { return passes().size() >= n && passes()[n - 1].led[4].has_value(); }, limit);
        board->flush();
        ASSERT_EQ(r.reason, RunStop::Predicate) << "no " << n << " passes within the limit: " << r.message;
    }
    void run_for(Picoseconds d) { board->run_for(d); }

    // Runs a function of the image from the current state, with word arguments (the first four in
    // r0-r3, the rest on the stack), until it returns to a parking loop in free RAM; then puts the
    // caller's registers back. Memory, peripherals and time keep what the call did.
    struct Call {
        bool returned = false;
        std::uint32_t r0 = 0;
        RunResult stop;
    };
    Call call(std::string_view function, std::vector<std::uint32_t> args, Picoseconds limit = 1 * kMs) {
        using R = DebugTarget::Reg;
        constexpr std::uint32_t kPark = 0x2000'3000;  // far above .bss, far below the stack
        const std::uint16_t loop = 0xE7FE;            // b .
        m().write_memory(kPark, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&loop), 2));
        constexpr R kSaved[] = {R::R0, R::R1,  R::R2,  R::R3,  R::R4, R::R5, R::R6, R::R7,  R::R8,
                                R::R9, R::R10, R::R11, R::R12, R::SP, R::LR, R::PC, R::XPSR};
        std::array<std::uint32_t, std::size(kSaved)> saved{};
        for (std::size_t i = 0; i < saved.size(); ++i) saved[i] = m().read_reg(kSaved[i]);
        std::uint32_t sp = (m().read_reg(R::SP) - 64 - 4 * static_cast<std::uint32_t>(args.size())) & ~7u;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (i < 4)
                m().write_reg(static_cast<R>(static_cast<unsigned>(R::R0) + i), args[i]);
            else
                m().write_u32(sp + 4 * static_cast<std::uint32_t>(i - 4), args[i]);
        }
        m().write_reg(R::SP, sp);
        m().write_reg(R::LR, kPark | 1u);
        m().write_reg(R::PC, sym(function) | 1u);
        Call c;
        c.stop = m().run_until_address(kPark, limit);
        c.returned = c.stop.reason == RunStop::AddressReached;
        c.r0 = m().read_reg(R::R0);
        for (std::size_t i = 0; i < saved.size(); ++i) m().write_reg(kSaved[i], saved[i]);
        board->flush();
        return c;
    }
};

}  // namespace lumidrift::sim::test
