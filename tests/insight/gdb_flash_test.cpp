// The GDB stub's packets for probe-like loading: the memory map, vFlash erase/write/done, halt.
#include <gtest/gtest.h>

#include "../debug/fake_target.hpp"
#include "lumidrift/sim/debug/gdb_stub.hpp"

namespace lumidrift::sim::insight::test {
namespace {

using debug::GdbStub;
using sim::testing::FakeTarget;

// 81 characters long, so reading it 16 at a time takes five full pieces and a last one of a single
// character.
constexpr std::string_view kMap =
    "<memory-map><memory type=\"flash\" start=\"0x8000000\" length=\"0x1000\"/></memory-map>";

std::string one(GdbStub& stub, std::string_view packet) {
    const auto r = stub.handle(packet);
    return r.packets.empty() ? std::string("<none>") : r.packets.back();
}

TEST(GdbFlash, MemoryMapIsOfferedAndReadInPiecesOnlyWhenGiven) {
    FakeTarget target;
    GdbStub plain(target);
    EXPECT_EQ(one(plain, "qSupported:multiprocess+").find("memory-map"), std::string::npos);
    EXPECT_EQ(one(plain, "qXfer:memory-map:read::0,100"), "");

    debug::GdbStubOptions options;
    options.memory_map = std::string(kMap);
    GdbStub stub(target, options);
    EXPECT_NE(one(stub, "qSupported:multiprocess+").find(";qXfer:memory-map:read+"), std::string::npos);
    std::string doc;
    // Offset and length are hexadecimal in the packet, so "10" asks for 16 characters and a full
    // reply is 17 long with its leading letter: 'm' when more follows, 'l' for the last piece.
    for (std::size_t offset = 0;;) {
        char packet[64];
        std::snprintf(packet, sizeof packet, "qXfer:memory-map:read::%zx,10", offset);
        const std::string r = one(stub, packet);
        ASSERT_FALSE(r.empty());
        ASSERT_TRUE(r[0] == 'm' || r[0] == 'l') << r;
        doc += r.substr(1);
        // Only the payload counts towards the next offset, not the leading letter.
        offset += r.size() - 1;
        if (r[0] == 'l') break;
        ASSERT_EQ(r.size(), 17u) << "a piece that is not the last one is as long as asked for";
    }
    EXPECT_EQ(doc, kMap);
    EXPECT_EQ(one(stub, "qXfer:memory-map:read::zz,10"), "E01");
}

TEST(GdbFlash, EraseWriteAndDoneAsLoadSendsThem) {
    FakeTarget target;
    GdbStub stub(target, {.memory_map = std::string(kMap)});  // GDB sends them for the map's flash
    const struct {
        std::string packet;
        std::string reply;
    } steps[] = {
        {"vFlashErase:08000000,00000400", "OK"},
        {std::string("vFlashWrite:8000010:") + "\x01\x02#}$" + std::string(1, '\0'), "OK"},
        {"vFlashDone", "OK"},
        {"vFlashErase:09000000,10", "E0e"},  // not memory
        {"vFlashErase:08000000", "E01"},     // no length
        {"vFlashWrite:zz:ab", "E01"},        // bad address
        {"vFlashWrite:8000000", "E01"},      // no data
    };
    for (const auto& s : steps) EXPECT_EQ(one(stub, s.packet), s.reply) << s.packet;
    for (std::size_t i = 0; i < 0x400; ++i) {
        const std::uint8_t expected = i == 0x10   ? 0x01
                                      : i == 0x11 ? 0x02
                                      : i == 0x12 ? '#'
                                      : i == 0x13 ? '}'
                                      : i == 0x14 ? '$'
                                      : i == 0x15 ? 0x00
                                                  : 0xFF;
        ASSERT_EQ(target.flash[i], expected) << "byte " << i;
    }
}

TEST(GdbFlash, MonitorHaltAndResetAnswerAsAProbe) {
    FakeTarget target;
    GdbStub stub(target);
    // A monitor command travels as the hex of its text: 68 61 6c 74 is "halt".
    const struct {
        const char* command_hex;
        const char* console;
        int resets;
    } cases[] = {
        {"68616c74", "target halted\n", 0},             // halt
        {"7265736574", "target reset\n", 1},            // reset
        {"72657365742068616c74", "target reset\n", 1},  // reset halt
        {"726573657420696e6974", "target reset\n", 1},  // reset init
    };
    for (const auto& c : cases) {
        // The target is shared by all cases, so each one is judged by how much the counter grew.
        const int before = target.resets;
        const auto r = stub.handle(std::string("qRcmd,") + c.command_hex);
        ASSERT_EQ(r.packets.size(), 2u) << c.command_hex;
        std::string text;
        // Console output is a letter followed by two hex digits per character, hence the start at
        // 1 and the step of 2. The bound keeps an odd trailing digit from being read as a pair.
        for (std::size_t i = 1; i + 1 < r.packets[0].size(); i += 2)
            text += static_cast<char>(std::stoi(r.packets[0].substr(i, 2), nullptr, 16));
        EXPECT_EQ(text, c.console) << c.command_hex;
        EXPECT_EQ(r.packets[1], "OK");
        EXPECT_EQ(target.resets - before, c.resets) << c.command_hex;
    }
    EXPECT_EQ(one(stub, "!"), "OK");
}

}  // namespace
}  // namespace lumidrift::sim::insight::test
