// The serial line's text forms and the board feeding USART2's receiver from them.
#include "lumidrift/sim/board/serial_line.hpp"

#include <gtest/gtest.h>

#include "../case_name.hpp"
#include "lumidrift/sim/board/board.hpp"

namespace lumidrift::sim::test {
namespace {

// Checks the path of serial input from text to receiver: escapes are resolved, a script of timed
// lines is parsed into inputs, and the board delivers bytes to USART2 at the line's pace. The
// parsers return a result that tests false on failure and carries a message. The last test needs
// no CPU, as it sets up the registers and moves the scheduler by hand.
struct EscapeCase {
    const char* text;
    std::string value;  // empty with an error
    const char* error;  // part of the message, or nullptr
};

class SerialEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(SerialEscapes, Resolve) {
    const auto& c = GetParam();
    const auto r = unescape_serial_text(c.text);
    if (c.error) {
        EXPECT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    } else {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.value) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SerialEscapes,
                         ::testing::Values(EscapeCase{"plain text", "plain text", nullptr},
                                           EscapeCase{"a\\r\\n", "a\r\n", nullptr},
                                           EscapeCase{"tab\\there\\s", "tab\there ", nullptr},
                                           EscapeCase{"\\x00\\x7F\\\\", std::string("\0\x7F\\", 3), nullptr},
                                           EscapeCase{"end\\", "", "lone"}, EscapeCase{"\\x4", "", "two hex digits"},
                                           EscapeCase{"\\q", "", "unknown escape"}),
                         lumidrift::case_names::named_by(&EscapeCase::text));

TEST(SerialScript, LinesCommentsAndErrors) {
    const auto ok = parse_serial_script("\xEF\xBB\xBF# greeting\n10ms hello\\r\n\n  20ms  two blanks\r\n20ms x\n");
    ASSERT_TRUE(ok) << ok.error();
    const std::vector<SerialInput> expected{
        {10 * kPsPerMs, "hello\r"}, {20 * kPsPerMs, " two blanks"}, {20 * kPsPerMs, "x"}};
    EXPECT_EQ(*ok, expected);

    struct Bad {
        const char* text;
        const char* error;
    };
    for (const Bad& b :
         {Bad{"10ms\n", "line 1: '10ms' has no text"}, Bad{"1ms a\n2 b\n", "line 2:"},
          Bad{"5ms a\n1ms b\n", "line 2: the time goes backwards"}, Bad{"1ms \\z\n", "line 1: unknown"}}) {
        const auto r = parse_serial_script(b.text);
        EXPECT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().rfind(b.error, 0), 0u) << r.error();
    }
}

TEST(SerialCapture, OneLinePerByte) {
    EXPECT_EQ(std::string(kSerialCaptureHeader) + serial_capture_line(1'234'567'000, 0x41),
              "time_ns,byte\n1234567,65\n");
}

// The receiver as the firmware leaves it (enabled below by the test itself: the firmware image is
// not needed to see the line).
TEST(SerialLine, TextArrivesBackToBackOneFrameApart) {
    Board board;
    Chip& c = board.chip();
    c.rcc.write(0x1C, 1u << 17, 4);   // USART2EN
    // 0x45 is a divider of 69, and 8,000,000 / 69 is about 115,942 baud.
    c.usart2.write(0x08, 0x45, 4);    // BRR: 115200 baud at 8 MHz
    c.usart2.write(0x0C, 0x2004, 4);  // UE, RE
    std::vector<std::pair<Picoseconds, std::uint8_t>> got;
    board.send_serial_text("ab", 1 * kPsPerMs);
    Machine& m = board.machine();
    // Ten bits of 69 clocks each are 690 clocks, or 86.25 us at 8 MHz.
    const Picoseconds frame = c.usart2.frame_time();
    ASSERT_GT(frame, 0u);
    // The time given to send_serial_text is when the first byte is complete. Each byte is read
    // before the next arrives, otherwise the second would count as an overrun.
    for (Picoseconds t : {1 * kPsPerMs, 1 * kPsPerMs + frame}) {
        m.scheduler().set_now(t);
        m.scheduler().run_due();
        got.emplace_back(t, static_cast<std::uint8_t>(c.usart2.read(0x04, 4)));  // a DR read takes it
    }
    EXPECT_EQ(got,
              (std::vector<std::pair<Picoseconds, std::uint8_t>>{{1 * kPsPerMs, 'a'}, {1 * kPsPerMs + frame, 'b'}}));
    EXPECT_EQ(c.usart2.overruns(), 0u);
}

// The board's serial stimuli reach the USART they name; USART2 is the default.
TEST(SerialLine, CharactersReachTheNamedUsart) {
    Board board;
    Chip& c = board.chip();
    c.rcc.write(0x18, 1u << 14, 4);             // USART1EN
    c.rcc.write(0x1C, 1u << 17 | 1u << 18, 4);  // USART2EN, USART3EN
    for (Usart* u : {&c.usart1, &c.usart2, &c.usart3}) {
        u->write(0x08, 0x45, 4);
        u->write(0x0C, 0x2004, 4);  // UE, RE
    }
    board.send_serial('1', 1 * kPsPerMs, 1);
    board.send_serial_text("3", 1 * kPsPerMs, 3);
    Machine& m = board.machine();
    m.scheduler().set_now(1 * kPsPerMs);
    m.scheduler().run_due();
    EXPECT_EQ(c.usart1.read(0x04, 4), std::uint32_t{'1'});
    EXPECT_EQ(c.usart3.read(0x04, 4), std::uint32_t{'3'});
    EXPECT_EQ(c.usart2.read(0x00, 4) & (1u << 5), 0u) << "nothing for USART2";
    EXPECT_EQ(&board.serial_received(3), &c.usart3.transmitted());
    EXPECT_THROW(board.send_serial('x', 2 * kPsPerMs, 4), std::out_of_range);
}

}  // namespace
}  // namespace lumidrift::sim::test
