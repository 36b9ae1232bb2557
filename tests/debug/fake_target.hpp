#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lumidrift/sim/debug_target.hpp"

namespace lumidrift::sim::testing {

// A stand-in core for the debugger front end: "instructions" are two bytes long and only move
// the PC through a loop [kLoopStart, kLoopEnd); the one at `store_pc` writes a word to
// `store_addr`. Memory is a flash and a RAM window; everything else is unmapped.
class FakeTarget : public DebugTarget {
public:
    static constexpr std::uint32_t kFlash = 0x0800'0000, kFlashSize = 0x1000;
    static constexpr std::uint32_t kRam = 0x2000'0000, kRamSize = 0x1000;
    // 0x100 bytes hold 128 instructions, after which PC returns to the start.
    static constexpr std::uint32_t kLoopStart = kFlash, kLoopEnd = kFlash + 0x100;

    std::array<std::uint32_t, static_cast<unsigned>(Reg::Count)> regs{};
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize);
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize);
    std::set<std::uint32_t> breakpoints;
    std::set<std::tuple<std::uint32_t, std::uint32_t, WatchKind>> watchpoints;
    std::uint32_t store_pc = kFlash + 0x40;
    std::uint32_t store_addr = kRam + 0x10;
    std::uint64_t executed = 0;
    std::uint64_t halt_at = ~0ull;   // `run` ends as Halted once this many instructions have run
    std::uint64_t sleep_at = ~0ull;  // `run` ends as Sleeping once this many instructions have run
    int resets = 0;
    std::vector<std::string> monitor_log;
    std::atomic<bool> debugger_attached{false};  // set from the server's thread

    FakeTarget() { reset(); }

    std::uint32_t read_reg(Reg r) override { return regs[static_cast<unsigned>(r)]; }
    void write_reg(Reg r, std::uint32_t v) override { regs[static_cast<unsigned>(r)] = v; }

    bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) override {
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::uint8_t* b = byte(addr + static_cast<std::uint32_t>(i));
            // Bytes before the first unmapped address have been copied to out by the time this
            // fails.
            if (!b) return false;
            out[i] = *b;
        }
        return true;
    }
    bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) override {
        // The whole range is checked before anything is written, so a failed write changes no
        // byte. Flash is writable here just like RAM.
        for (std::size_t i = 0; i < in.size(); ++i)
            if (!byte(addr + static_cast<std::uint32_t>(i))) return false;
        for (std::size_t i = 0; i < in.size(); ++i) *byte(addr + static_cast<std::uint32_t>(i)) = in[i];
        return true;
    }

    Stop step() override {
        std::uint32_t& pc = regs[static_cast<unsigned>(Reg::PC)];
        const std::uint32_t at = pc;
        ++executed;
        pc = pc + 2 >= kLoopEnd ? kLoopStart : pc + 2;
        // The word is 0xDEADBEEF in little-endian order. It is stored, and PC has moved on, before
        // the watchpoints are looked at, so a watchpoint stop shows the new value.
        if (at == store_pc) {
            const std::uint8_t word[4] = {0xEF, 0xBE, 0xAD, 0xDE};
            write_memory(store_addr, word);
            // Two ranges overlap when each starts before the other ends. For a store at
            // 0x20000010, a one-byte watch at 0x20000013 hits and one at 0x20000014 does not. The
            // stop reports the store's address, not the watch's.
            for (auto& [a, len, kind] : watchpoints)
                if (kind != WatchKind::Read && store_addr + 4 > a && store_addr < a + len)
                    return {StopReason::Watchpoint, store_addr};
        }
        return {StopReason::Step, 0};
    }

    // A breakpoint at the current PC stops at once with nothing executed, so going on from it
    // takes a step first, which ignores breakpoints. If both thresholds are reached, halting wins
    // over sleeping.
    Stop run(std::uint64_t max_instructions) override {
        for (std::uint64_t i = 0; i < max_instructions; ++i) {
            if (executed >= halt_at) return {StopReason::Halted, 0};
            if (executed >= sleep_at) return {StopReason::Sleeping, read_reg(Reg::PC)};
            const std::uint32_t pc = read_reg(Reg::PC);
            if (breakpoints.contains(pc)) return {StopReason::Breakpoint, pc};
            const Stop s = step();
            if (s.reason != StopReason::Step) return s;
        }
        return {StopReason::Budget, 0};
    }

    // The address is tested first, so an unmapped one is never inserted; a duplicate also returns
    // false.
    bool add_breakpoint(std::uint32_t addr) override { return byte(addr) && breakpoints.insert(addr).second; }
    bool remove_breakpoint(std::uint32_t addr) override { return breakpoints.erase(addr) == 1; }
    bool add_watchpoint(std::uint32_t a, std::uint32_t len, WatchKind k) override {
        if (k == WatchKind::Read) return false;  // like a core without read watchpoints
        return watchpoints.insert({a, len, k}).second;
    }
    bool remove_watchpoint(std::uint32_t a, std::uint32_t len, WatchKind k) override {
        return watchpoints.erase({a, len, k}) == 1;
    }

    // Memory, breakpoints, watchpoints and the thresholds survive. The stack pointers start one
    // past the end of RAM, as a descending stack needs, and XPSR has only the Thumb bit set.
    void reset() override {
        regs = {};
        regs[static_cast<unsigned>(Reg::PC)] = kLoopStart;
        regs[static_cast<unsigned>(Reg::SP)] = kRam + kRamSize;
        regs[static_cast<unsigned>(Reg::MSP)] = kRam + kRamSize;
        regs[static_cast<unsigned>(Reg::XPSR)] = 0x0100'0000;
        ++resets;
    }

    void set_debugger_attached(bool on) override { debugger_attached = on; }

    std::string monitor(std::string_view command) override {
        // Logged before it is interpreted, so unknown commands are recorded too.
        monitor_log.emplace_back(command);
        if (command.starts_with("knob ")) return "knob = " + std::string(command.substr(5)) + "\n";
        if (command == "long") return std::string(5000, 'x') + "\n";
        return "error: unknown command '" + std::string(command) + "'\n";
    }

private:
    std::uint8_t* byte(std::uint32_t a) {
        // Subtracting the base before comparing keeps the upper bound free of 32-bit overflow.
        if (a >= kFlash && a - kFlash < kFlashSize) return &flash[a - kFlash];
        if (a >= kRam && a - kRam < kRamSize) return &ram[a - kRam];
        return nullptr;
    }
};

}  // namespace lumidrift::sim::testing
