#include "lumidrift/sim/debug/gdb_stub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "../case_name.hpp"
#include "fake_target.hpp"
#include "lumidrift/sim/debug/rsp_codec.hpp"

namespace lumidrift::sim::debug {
namespace {

using testing::FakeTarget;
using Reg = DebugTarget::Reg;

class GdbStubTest : public ::testing::Test {
protected:
    // The one reply packet of a command.
    std::string ask(std::string_view packet, const GdbStub::InterruptPoll& poll = {}) {
        auto r = stub.handle(packet, poll);
        EXPECT_EQ(r.packets.size(), 1u) << packet;
        return r.packets.empty() ? "<none>" : r.packets.back();
    }
    std::string pc_field() { return "0f:" + le32_hex(target.read_reg(Reg::PC)) + ";"; }

    FakeTarget target;
    GdbStub stub{target, {.max_packet = 1024, .run_chunk = 7}};
};

struct SimpleCase {
    std::string packet;
    std::string reply;
};

class GdbStubSimple : public GdbStubTest, public ::testing::WithParamInterface<SimpleCase> {};

TEST_P(GdbStubSimple, Replies) { EXPECT_EQ(ask(GetParam().packet), GetParam().reply); }

INSTANTIATE_TEST_SUITE_P(
    Cases, GdbStubSimple,
    ::testing::Values(SimpleCase{"?", "S05"},  //
                      SimpleCase{"qSupported:multiprocess+;xmlRegisters=arm",
                                 "PacketSize=400;qXfer:features:read+;QStartNoAckMode+;vContSupported+"},
                      SimpleCase{"vCont?", "vCont;c;C;s;S"},  //
                      SimpleCase{"vMustReplyEmpty", ""},      // unknown packets: empty reply
                      SimpleCase{"bs", ""},                   // no history on this target: not supported
                      SimpleCase{"p10", "00000001"},          // xpsr, register 16
                      SimpleCase{"p17", "E01"},               // past the last register
                      SimpleCase{"pzz", "E01"},               //
                      SimpleCase{"P0=123", "E01"},            // short value
                      SimpleCase{"m30000000,4", "E0e"},       // unmapped
                      SimpleCase{"m20000ffe,4", "0000"},      // runs off the end of RAM: the readable part
                      SimpleCase{"mffffffff,2", "E0e"},       // wraps past 4 GiB
                      SimpleCase{"m20000000", "E01"},         // no length
                      SimpleCase{"M20000000,2:ab", "E01"},    // length and data disagree
                      SimpleCase{"M20000000,1:zz", "E01"},    //
                      SimpleCase{"X20000000,0:", "OK"},       // probe for binary writes
                      SimpleCase{"Z0,30000000,2", "E02"},     // target refuses an unmapped address
                      SimpleCase{"Z3,20000000,4", "E02"},     // no read watchpoints on this target
                      SimpleCase{"Z2,20000000,0", "E01"},     //
                      SimpleCase{"Z9,20000000,4", ""},        // unknown kind: not supported
                      SimpleCase{"Z0,08000010", "E01"},       //
                      SimpleCase{"qXfer:features:read:other.xml:0,10", "E00"}, SimpleCase{"qRcmd,zz", "E01"},  //
                      SimpleCase{"vCont;x", "E01"}),
    lumidrift::case_names::named_by(&SimpleCase::packet));

TEST_F(GdbStubTest, RegistersRoundTripThroughGAndBigG) {
    for (unsigned i = 0; i < GdbStub::kRegisterCount; ++i) target.regs[i] = 0x1111'0000u + i;
    const std::string g = ask("g");
    ASSERT_EQ(g.size(), GdbStub::kRegisterCount * 8);
    EXPECT_EQ(g.substr(16 * 8, 8), le32_hex(0x1111'0010u));  // xpsr right after pc

    std::string changed = g;
    changed.replace(19 * 8, 8, le32_hex(1));  // primask
    EXPECT_EQ(ask("G" + changed), "OK");
    EXPECT_EQ(target.read_reg(Reg::PRIMASK), 1u);
    EXPECT_EQ(target.read_reg(Reg::R0), 0x1111'0000u);
    EXPECT_EQ(ask("G" + changed.substr(0, 12)), "E01");

    EXPECT_EQ(ask("P0f=10000008"), "OK");
    EXPECT_EQ(target.read_reg(Reg::PC), 0x0800'0010u);
}

TEST_F(GdbStubTest, MemoryWritesInHexAndBinaryReadBack) {
    EXPECT_EQ(ask("M20000000,4:01020304"), "OK");
    EXPECT_EQ(ask("m20000000,4"), "01020304");
    // Binary data as the decoder hands it over, reserved bytes already unescaped.
    EXPECT_EQ(ask(std::string("X20000002,3:#}\x00", 15)), "OK");
    EXPECT_EQ(ask("m20000000,5"), "0102237d00");
    EXPECT_EQ(ask("M30000000,1:00"), "E0e");
}

// A read that runs into unmapped memory gives what can be read, as a probe does.
TEST_F(GdbStubTest, ReadIntoUnmappedMemoryGivesTheReadablePart) {
    EXPECT_EQ(ask("M20000ffd,3:abcdef"), "OK");
    EXPECT_EQ(ask("m20000ffd,8"), "abcdef");
    EXPECT_EQ(ask("m20001000,8"), "E0e") << "not even one byte";
}

TEST_F(GdbStubTest, LongMemoryReadIsCutToFitAPacket) {
    const std::string r = ask("m20000000,1000");
    EXPECT_EQ(r.size(), 1024u);
}

TEST_F(GdbStubTest, ContinueStopsAtBreakpointAndStepsOffIt) {
    const std::uint32_t bp = FakeTarget::kFlash + 0x20;
    EXPECT_EQ(ask("Z0,8000020,2"), "OK");
    EXPECT_EQ(ask("c"), "T050d:" + le32_hex(target.read_reg(Reg::SP)) + ";0f:20000008;");
    EXPECT_EQ(target.read_reg(Reg::PC), bp);
    const auto before = target.executed;
    // From the breakpoint a continue goes once round the loop and stops there again.
    ask("c");
    EXPECT_EQ(target.read_reg(Reg::PC), bp);
    EXPECT_EQ(target.executed - before, (FakeTarget::kLoopEnd - FakeTarget::kLoopStart) / 2);
    EXPECT_EQ(ask("z0,8000020,2"), "OK");
    EXPECT_EQ(ask("z0,8000020,2"), "E02");
    target.halt_at = target.executed + 1000;
    EXPECT_EQ(ask("vCont;c:1"), "W00");
    EXPECT_EQ(ask("?"), "W00");
}

TEST_F(GdbStubTest, ContinueFromAddressAndStep) {
    EXPECT_EQ(ask("s8000080"), "T050d:" + le32_hex(target.read_reg(Reg::SP)) + ";0f:82000008;");
    const std::string r = ask("vCont;s:1;c");
    EXPECT_EQ(r, "T050d:" + le32_hex(target.read_reg(Reg::SP)) + ";" + pc_field());
    EXPECT_EQ(target.read_reg(Reg::PC), FakeTarget::kFlash + 0x84);
    EXPECT_EQ(ask("czz"), "E01");
}

TEST_F(GdbStubTest, WriteWatchpointReportsTheAddress) {
    EXPECT_EQ(ask("Z2,20000012,2"), "OK");
    const std::string r = ask("c");
    EXPECT_EQ(r.substr(0, 18), "T05watch:20000010;");
    EXPECT_EQ(target.read_reg(Reg::PC), target.store_pc + 2);  // stops after the write
    EXPECT_EQ(ask("z2,20000012,2"), "OK");
}

TEST_F(GdbStubTest, InterruptStopsARunThatNeverEnds) {
    int polls = 0;
    const std::string r = ask("c", [&] { return ++polls == 50; });
    EXPECT_EQ(r, "T020d:" + le32_hex(target.read_reg(Reg::SP)) + ";" + pc_field());
    EXPECT_EQ(target.executed, 49u * 7u);  // one chunk between polls
}

TEST_F(GdbStubTest, TargetDescriptionReadInPiecesIsTheWholeDocument) {
    std::string xml;
    for (std::size_t off = 0;;) {
        char args[32];
        std::snprintf(args, sizeof args, "%zx,40", off);  // offset and length are hex
        const std::string r = ask(std::string("qXfer:features:read:target.xml:") + args);
        ASSERT_FALSE(r.empty());
        ASSERT_TRUE(r[0] == 'm' || r[0] == 'l') << r;
        xml += r.substr(1);
        off += r.size() - 1;
        if (r[0] == 'l') break;
    }
    EXPECT_EQ(xml, GdbStub::target_xml());
    for (const char* reg : {"\"xpsr\"", "\"msp\"", "\"psp\"", "\"primask\"", "\"control\""})
        EXPECT_NE(xml.find(reg), std::string::npos) << reg;
    EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
}

TEST_F(GdbStubTest, MonitorForwardsAndPrintsOutput) {
    auto r = stub.handle("qRcmd," + to_hex(std::string_view("knob 2048")));
    ASSERT_EQ(r.packets.size(), 2u);
    EXPECT_EQ(r.packets[0], "O" + to_hex(std::string_view("knob = 2048\n")));
    EXPECT_EQ(r.packets[1], "OK");
    EXPECT_EQ(target.monitor_log, std::vector<std::string>{"knob 2048"});

    r = stub.handle("qRcmd," + to_hex(std::string_view("bogus")));
    EXPECT_EQ(r.packets.back(), "E02");

    // Output longer than a packet is split; every piece fits.
    r = stub.handle("qRcmd," + to_hex(std::string_view("long")));
    EXPECT_GT(r.packets.size(), 3u);
    std::string text;
    for (std::size_t i = 0; i + 1 < r.packets.size(); ++i) {
        EXPECT_LE(r.packets[i].size(), 1024u);
        text += *from_hex(r.packets[i].substr(1));
    }
    EXPECT_EQ(text, std::string(5000, 'x') + "\n");

    const int resets = target.resets;
    r = stub.handle("qRcmd," + to_hex(std::string_view("reset")));
    EXPECT_EQ(target.resets, resets + 1);
}

TEST_F(GdbStubTest, KillResetsAndDetachLeavesTheTarget) {
    target.regs[0] = 42;
    auto r = stub.handle("D");
    EXPECT_EQ(r.action, GdbStub::Action::Detach);
    EXPECT_EQ(target.regs[0], 42u);
    r = stub.handle("k");
    EXPECT_EQ(r.action, GdbStub::Action::Kill);
    EXPECT_TRUE(r.packets.empty());
    EXPECT_EQ(target.regs[0], 0u);
}

TEST_F(GdbStubTest, NoAckModeIsAnnounced) {
    auto r = stub.handle("QStartNoAckMode");
    EXPECT_TRUE(r.start_no_ack);
    EXPECT_EQ(r.packets, std::vector<std::string>{"OK"});
}

// vFlash packets program the memory map's flash only: an erase or write anywhere else (RAM here,
// the registers of a block on the board) is refused and leaves it as it is.
TEST(GdbStubFlash, ErasesAndWritesOnlyTheMapsFlash) {
    FakeTarget target;
    const std::string map =
        "<memory-map>\n  <memory type=\"ram\" start=\"0x20000000\" length=\"0x1000\"/>\n"
        "  <memory type=\"flash\" start=\"0x8000000\" length=\"4096\">\n"
        "    <property name=\"blocksize\">0x400</property>\n  </memory>\n</memory-map>\n";
    GdbStub stub(target, {.memory_map = map});
    GdbStub no_map(target);
    std::fill(target.ram.begin(), target.ram.end(), 0x5A);
    const struct {
        GdbStub& stub;
        std::string packet;
        std::string reply;
    } cases[] = {
        {stub, "vFlashErase:08000c00,400", "OK"},        // the last block
        {stub, "vFlashErase:08000c00,401", "E0e"},       // one byte past the end of flash
        {stub, "vFlashErase:20000000,400", "E0e"},       // RAM
        {stub, "vFlashWrite:20000010:\x01\x02", "E0e"},  //
        {stub, "vFlashWrite:08000fff:\x01\x02", "E0e"},  // runs past the end of flash
        {stub, "vFlashWrite:08000ffe:\x01\x02", "OK"},   //
        {no_map, "vFlashErase:08000000,400", "E0e"},     // no map: no flash
    };
    for (const auto& c : cases) {
        const auto r = c.stub.handle(c.packet);
        ASSERT_EQ(r.packets.size(), 1u) << c.packet;
        EXPECT_EQ(r.packets[0], c.reply) << c.packet;
    }
    EXPECT_TRUE(std::all_of(target.ram.begin(), target.ram.end(), [](std::uint8_t b) { return b == 0x5A; }));
    EXPECT_EQ(target.flash[0xBFF], 0x00) << "before the erased block";
    EXPECT_EQ(target.flash[0xC00], 0xFF);
    EXPECT_EQ(target.flash[0xFFE], 0x01);
    EXPECT_EQ(target.flash[0xFFF], 0x02);
    EXPECT_EQ(target.flash[0], 0x00) << "nothing erased without a map";
}

// A target that keeps history: the features say so, `bs` and `bc` go to it, and the start of the
// history is the stop GDB knows as the end of the replay log.
TEST(GdbStubReverse, StepsAndContinuesBackwards) {
    struct Reversible : FakeTarget {
        bool can_reverse() const override { return true; }
        Stop reverse_step() override {
            regs[static_cast<unsigned>(Reg::PC)] -= 2;
            return {StopReason::Step};
        }
        Stop reverse_run() override { return {watch ? StopReason::Watchpoint : StopReason::HistoryStart, kRam + 4}; }
        bool watch = false;
    } target;
    GdbStub stub(target);
    auto ask = [&](std::string_view p) { return stub.handle(p).packets.back(); };
    EXPECT_NE(ask("qSupported").find(";ReverseStep+;ReverseContinue+"), std::string::npos);
    const std::uint32_t pc = target.read_reg(Reg::PC);
    const std::string fields = "0d:" + le32_hex(target.read_reg(Reg::SP)) + ";0f:";
    EXPECT_EQ(ask("bs"), "T05" + fields + le32_hex(pc - 2) + ";");
    EXPECT_EQ(ask("bc"), "T05replaylog:begin;" + fields + le32_hex(pc - 2) + ";");
    target.watch = true;
    EXPECT_EQ(ask("bc"), "T05watch:20000004;" + fields + le32_hex(pc - 2) + ";");
    EXPECT_EQ(ask("bx"), "") << "an unknown direction is not supported";
}

}  // namespace
}  // namespace lumidrift::sim::debug
