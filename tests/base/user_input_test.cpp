// What users give the tools: numbers and times under one rule, input files, checked outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../temp_dir.hpp"
#include "lumidrift/sim/files.hpp"
#include "lumidrift/sim/user_text.hpp"

namespace lumidrift::sim {
namespace {

// The comparison is exact, which works because the accepted values (1, 0.25, 0.5, 2) have exact
// binary forms. nullopt marks refused text, such as signs, exponents, hex and blanks between
// digits.
TEST(UserText, NumbersArePlainDecimals) {
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {{"1", 1.0},
                 {" 1", 1.0},
                 {"1 ", 1.0},
                 {"\t0.25\r", 0.25},
                 {".5", 0.5},
                 {"2.", 2.0},
                 {"", std::nullopt},
                 {".", std::nullopt},
                 {"0x1p0", std::nullopt},
                 {"1e3", std::nullopt},
                 {"inf", std::nullopt},
                 {"nan", std::nullopt},
                 {"-1", std::nullopt},
                 {"+1", std::nullopt},
                 {"1.2.3", std::nullopt},
                 {"1 2", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << "'" << c.text << "'";
    EXPECT_EQ(parse_whole(" 65535 ", 65535), 65535u);
    EXPECT_FALSE(parse_whole("65536", 65535));
    // Too large even for 64 bits, so the parser has to notice the overflow itself; a wrapped
    // result would pass the limit ~0ull.
    EXPECT_FALSE(parse_whole("99999999999999999999999", ~0ull));
    EXPECT_FALSE(parse_whole("0x10", 100));
}

TEST(UserText, BoardTimesEndAtTheLargest) {
    EXPECT_EQ(*parse_board_time(" 10ms "), 10 * kPsPerMs);
    EXPECT_EQ(*parse_board_time("8640000s"), kMaxBoardTime);
    const auto late = parse_board_time("8640000.000000000001s");
    EXPECT_FALSE(late);
    EXPECT_EQ(late.error(),
              "time '8640000.000000000001s' is beyond 8640000s (100 days), the latest board time the "
              "simulator runs to");
    EXPECT_EQ(parse_board_time("10").error(), "bad time '10': write a number with ns, us, ms or s, such as 10ms");
    EXPECT_LT(kMaxBoardTime, kTimeMax / 2) << "room for what the models schedule after the end";
    EXPECT_EQ(saturating_add(kTimeMax - 1, 5), kTimeMax);
    EXPECT_EQ(saturating_mul(kTimeMax / 2, 3), kTimeMax);
    EXPECT_EQ(saturating_mul(0, kTimeMax), 0u);
}

// Board time in messages: the largest unit it reaches, at most three decimals, rounded.
TEST(UserText, BoardTimesInMessagesHaveAUnitAPersonReads) {
    const struct {
        Picoseconds time;
        const char* text;
    } cases[] = {
        {0, "0 s"},
        {12'500 * kPsPerUs, "12.5 ms"},
        {23'189'875 * kPsPerNs, "23.19 ms"},
        {kPsPerS + 24 * kPsPerMs, "1.024 s"},
        {333'333'333, "333.333 us"},
        {999'999'999'999, "1000 ms"},  // rounds up within the unit it reached
        {1'500, "1.5 ns"},
        {7, "7 ps"},
        {kMaxBoardTime, "8640000 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(readable_time(c.time), c.text) << c.time;
}

TEST(UserText, LongTextIsCutInMessages) {
    EXPECT_EQ(quoted_text("abc"), "'abc'");
    // The first 40 characters and the full length are shown, so a huge argument cannot flood a
    // message.
    const std::string q = quoted_text(std::string(5'000'000, 'x'));
    EXPECT_EQ(q, "'" + std::string(40, 'x') + "...' (5000000 characters)");
}

class Files : public ::testing::Test {
protected:
    std::string path(const char* name) { return tmp_.file(std::string("user_input_") + name); }
    const lumidrift::test::TempDir tmp_;
};

TEST_F(Files, InputsAreBoundedRegularFiles) {
    const std::string small = path("small.txt"), large = path("large.txt");
    std::ofstream(small) << "0ms 1\n";
    std::ofstream(large) << std::string(2 << 20, 'x');
    const struct {
        std::string path;
        std::uintmax_t max;
        std::string error;
    } cases[] = {
        {small, 100, ""},
        {large, 1 << 20, "it has 2097152 bytes, more than the 1 MiB such a file may have"},
        {"/dev/zero", 100, "it is not a regular file (a device, pipe or socket); give a file"},
        {tmp_.path().string(), 100, "it is a directory; give a file"},
        {path("missing"), 100, "No such file or directory; check that the directory exists"},
        {"", 100, "an empty file name; give the path of a file"},
    };
    for (const auto& c : cases) {
        const auto contents = read_input_file(c.path, c.max);
        EXPECT_EQ(contents.error(), c.error) << c.path;
        EXPECT_EQ(contents.value_or(""), c.error.empty() ? "0ms 1\n" : "") << c.path;
    }
    std::filesystem::remove(small);
    std::filesystem::remove(large);
}

TEST_F(Files, SameFileSeesThroughSpellingsButNotDevices) {
    const std::string a = path("same.txt");
    std::ofstream(a) << "x";
    const std::string dir = tmp_.path().string();
    EXPECT_TRUE(same_file(a, dir + "/./user_input_same.txt"));
    EXPECT_TRUE(same_file(path("new.out"), dir + "/nothing/../user_input_new.out")) << "neither exists yet";
    EXPECT_FALSE(same_file(a, path("other.txt")));
    EXPECT_FALSE(same_file("/dev/null", "/dev/null"));
    std::filesystem::remove(a);
}

TEST_F(Files, OutputsKeepTheFirstFailureAndItsReason) {
    {
        OutputFile ok(path("ok.txt"));
        ok.stream() << "hello\n";
        EXPECT_TRUE(ok.close());
        EXPECT_EQ(ok.error(), "");
        EXPECT_EQ(ok.bytes_written(), 6u);
    }
    // On Linux /dev/full opens normally and then fails writes with "no space left", just as a full
    // disk does.
    OutputFile full("/dev/full");
    EXPECT_FALSE(full.failed()) << "it opens";
    full.stream() << std::string(1 << 20, 'x');
    EXPECT_TRUE(full.failed()) << "a write beyond the buffer fails at once";
    EXPECT_FALSE(full.close());
    EXPECT_EQ(full.error(), "cannot write /dev/full: No space left on device; free some space or write somewhere else");
    OutputFile stopped(path("stopped.txt"));
    stopped.stream() << "kept\n";
    // From here on the stream drops what it is given, while text written earlier still reaches the
    // file; close then reports failure and error() keeps this reason.
    stopped.fail_with("stopped on purpose");
    stopped.stream() << "dropped\n";
    EXPECT_FALSE(stopped.close());
    EXPECT_EQ(stopped.error(), "stopped on purpose");
    std::ifstream in(path("stopped.txt"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "kept\n");
    // A failed open does not throw from the constructor; the object keeps the reason for error().
    EXPECT_EQ(OutputFile("/nonexistent-dir/x").error(),
              "cannot write /nonexistent-dir/x: No such file or directory; check that the directory exists");
}

}  // namespace
}  // namespace lumidrift::sim
