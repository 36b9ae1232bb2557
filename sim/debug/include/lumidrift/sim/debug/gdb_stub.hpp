#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lumidrift/sim/debug_target.hpp"

// The command side of the GDB remote protocol: one decoded packet in, the packets to send back
// out. No sockets here, so tests and the fuzzer drive it directly; `GdbServer` adds the wire.
namespace lumidrift::sim::debug {

struct GdbStubOptions {
    std::size_t max_packet = 4096;     // largest packet body accepted, advertised as PacketSize
    std::uint64_t run_chunk = 20'000;  // instructions per `DebugTarget::run` call while continuing
    // GDB memory-map document served by qXfer:memory-map:read (flash regions make `load` use the
    // vFlash packets and breakpoints there hardware ones); empty: no map is offered. vFlash
    // packets are taken inside its flash regions only.
    std::string memory_map = {};
};

class GdbStub {
public:
    enum class Action { None, Detach, Kill };

    struct Reply {
        std::vector<std::string> packets;  // payloads in order (console output first); empty: send nothing
        Action action = Action::None;
        bool start_no_ack = false;  // switch acks off once this reply has gone out
    };

    // Called between run chunks while continuing; true stops the run as an interrupt.
    using InterruptPoll = std::function<bool()>;
    // Sends a packet at once, during a run (console output before the stop reply).
    using SendNow = std::function<void(std::string_view payload)>;

    GdbStub(DebugTarget& target, GdbStubOptions options = {});

    // A core that falls asleep with nothing to wake it stays stopped-on-request, as on a probe: the
    // client is told so on its console (at once through `send_now`, else first in the reply) and
    // the run waits for its interrupt.
    Reply handle(std::string_view packet, const InterruptPoll& poll_interrupt = {}, const SendNow& send_now = {});

    // Target description: the M-profile core registers and the system registers, in the order
    // of the `g` packet.
    static std::string_view target_xml();
    static constexpr unsigned kRegisterCount = static_cast<unsigned>(DebugTarget::Reg::Count);

    struct Range {
        std::uint32_t start;
        std::uint64_t length;
    };

private:
    std::string stop_reply(const DebugTarget::Stop& stop);
    std::string resume(bool step, std::string_view address, const InterruptPoll& poll_interrupt, Reply& reply,
                       const SendNow& send_now);
    std::string interrupted_reply();
    std::string read_registers();
    std::string write_registers(std::string_view hex);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string breakpoint(std::string_view args, bool insert);
    std::string read_features(std::string_view args);
    std::string read_memory_map(std::string_view args) const;
    std::string flash_packet(std::string_view packet);
    bool in_flash(std::uint32_t addr, std::uint64_t len) const;  // inside one flash region of the map
    Reply monitor(std::string_view hex_command);
    std::string to_hex_size() const;
    static std::string hex32(std::uint32_t v);

    DebugTarget& target_;
    GdbStubOptions options_;
    std::vector<Range> flash_;  // the memory map's flash regions
    std::set<std::uint32_t> breakpoints_;
    std::string last_stop_ = "S05";
};

}  // namespace lumidrift::sim::debug
