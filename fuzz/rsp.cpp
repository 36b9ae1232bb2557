// Fuzz entry for everything that reads GDB remote protocol bytes: the framing decoder and the
// command stub behind it, on a fake target.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fake_target.hpp"
#include "lumidrift/sim/debug/gdb_stub.hpp"
#include "lumidrift/sim/debug/rsp_codec.hpp"

namespace {

constexpr std::size_t kMaxPacket = 512;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

int lumidrift_fuzz_rsp(const std::uint8_t* data, std::size_t size) {
    using namespace lumidrift::sim;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Whatever goes out framed comes back unchanged.
    if (size <= kMaxPacket) {
        debug::RspDecoder d(kMaxPacket * 2);
        int packets = 0;
        for (char c : debug::rsp_frame(input)) {
            if (auto ev = d.feed(static_cast<std::uint8_t>(c))) {
                check(ev->kind == debug::RspEvent::Kind::Packet && ev->payload == input);
                ++packets;
            }
        }
        check(packets == 1);
    }

    // The bytes as a client would send them, every packet handed to the stub.
    testing::FakeTarget target;
    debug::GdbStub stub(target, {.max_packet = kMaxPacket, .run_chunk = 16});
    debug::RspDecoder decoder(kMaxPacket);
    for (std::uint8_t b : input) {
        auto ev = decoder.feed(b);
        if (!ev || ev->kind != debug::RspEvent::Kind::Packet) continue;
        check(ev->payload.size() <= kMaxPacket);
        int polls = 0;
        const auto reply = stub.handle(ev->payload, [&] { return ++polls > 3; });
        for (const auto& p : reply.packets) check(debug::rsp_escape(p).size() <= kMaxPacket);
    }
    return 0;
}

#ifdef LUMIDRIFT_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return lumidrift_fuzz_rsp(data, size);
}
#endif
