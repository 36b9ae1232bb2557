// The semihosting service on small C images: the console, the clocks, the exit, the file root and
// what it refuses, and parameter blocks that are not in memory.
#include "lumidrift/sim/core/semihosting.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../temp_dir.hpp"
#include "lumidrift/sim/core/machine.hpp"

namespace lumidrift::sim {
namespace {

namespace fs = std::filesystem;
using Sh = Semihosting;
constexpr std::uint32_t kFail = 0xFFFF'FFFF;
constexpr std::uint32_t kBlock = 0x2000'2000;  // parameter blocks
constexpr std::uint32_t kText = 0x2000'2100;   // names and buffers
constexpr std::uint32_t kBuf = 0x2000'2400;
constexpr Picoseconds kLimit = 10 * kPsPerMs;

std::string image(const char* name) { return std::string(LUMIDRIFT_SH_IMAGES) + "/" + name + ".elf"; }

class SemihostingTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tmp_.path();
        fs::create_directories(dir / "root" / "sub");
        ASSERT_TRUE(m.load_elf(image("probe")).ok());
    }

    void enable(SemihostingOptions o = {}) {
        ASSERT_EQ(m.enable_semihosting(std::move(o)).error(), "");
        output = m.semihosting()->add_output(
            [this](SemihostStream s, std::string_view b) { (s == SemihostStream::Stdout ? out : err) += b; });
    }
    SemihostingOptions rooted() {
        SemihostingOptions o;
        o.root = (dir / "root").string();
        return o;
    }
    void put(std::uint32_t addr, std::string_view bytes) {
        ASSERT_TRUE(m.write_memory(addr, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    }
    void words(std::initializer_list<std::uint32_t> ws) {
        std::uint32_t a = kBlock;
        for (std::uint32_t w : ws) {
            ASSERT_TRUE(m.write_u32(a, w));
            a += 4;
        }
    }
    std::uint32_t call(std::uint32_t op, std::uint32_t param) {
        const auto r = m.call("probe_call", {op, param}, kLimit);
        EXPECT_TRUE(r.ok()) << r.error();
        return r->r0;
    }
    std::uint32_t open(std::string_view name, std::uint32_t mode) {
        put(kText, name);
        words({kText, mode, static_cast<std::uint32_t>(name.size())});
        return call(Sh::kOpen, kBlock);
    }
    std::uint32_t write(std::uint32_t handle, std::string_view bytes) {
        put(kBuf, bytes);
        words({handle, kBuf, static_cast<std::uint32_t>(bytes.size())});
        return call(Sh::kWrite, kBlock);
    }
    std::string read(std::uint32_t handle, std::uint32_t len, std::uint32_t* not_read = nullptr) {
        words({handle, kBuf, len});
        const std::uint32_t left = call(Sh::kRead, kBlock);
        if (not_read) *not_read = left;
        std::string s(len - std::min(left, len), '\0');
        EXPECT_TRUE(m.read_memory(kBuf, {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}));
        return s;
    }
    std::uint32_t close(std::uint32_t handle) {
        words({handle});
        return call(Sh::kClose, kBlock);
    }
    std::uint32_t last_errno() { return call(Sh::kErrno, 0); }
    bool diagnosed(std::string_view words_in_message) {
        for (const Diagnostic& d : m.diagnostics().entries())
            if (d.message.find(words_in_message) != std::string::npos) return true;
        return false;
    }
    static std::string slurp(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }

    Machine m;
    const lumidrift::test::TempDir tmp_;
    fs::path dir;
    std::string out, err;
    Subscription output;
};

TEST_F(SemihostingTest, ConsoleWritesReachStdoutAndStderr) {
    enable();
    put(kText, std::string("hello\0", 6));
    call(Sh::kWrite0, kText);
    put(kText, "!");
    call(Sh::kWritec, kText);
    const std::uint32_t tt_out = open(":tt", 4), tt_err = open(":tt", 8);
    EXPECT_EQ(write(tt_out, " world\n"), 0u);
    EXPECT_EQ(write(tt_err, "oops\n"), 0u);
    EXPECT_EQ(out, "hello! world\n");
    EXPECT_EQ(err, "oops\n");
    words({tt_out});
    EXPECT_EQ(call(Sh::kIstty, kBlock), 1u);
}

TEST_F(SemihostingTest, ConsoleReadsTheInputThenItsEnd) {
    SemihostingOptions o;
    o.console_input = "ab\ncdef";
    enable(o);
    EXPECT_EQ(call(Sh::kReadc, 0), std::uint32_t{'a'});
    const std::uint32_t tt_in = open(":tt", 0);
    std::uint32_t left = 0;
    EXPECT_EQ(read(tt_in, 3, &left), "b\nc");
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(read(tt_in, 10, &left), "def");
    EXPECT_EQ(left, 7u);  // the bytes not read: the input is at its end
    EXPECT_EQ(call(Sh::kReadc, 0), kFail);
}

TEST_F(SemihostingTest, ClocksFollowBoardTime) {
    enable();
    ASSERT_EQ(m.run_for(250 * kPsPerMs).reason, RunStop::TimeReached);
    const std::uint32_t cs = call(Sh::kClock, 0);
    EXPECT_GE(cs, 25u);
    EXPECT_LE(cs, 26u);
    EXPECT_EQ(call(Sh::kTickfreq, 0), Sh::kTicksPerSecond);
    ASSERT_EQ(call(Sh::kElapsed, kBlock), 0u);
    const std::uint64_t ticks = *m.read_u32(kBlock) | std::uint64_t{*m.read_u32(kBlock + 4)} << 32;
    EXPECT_GE(ticks, 250'000'000u);
    EXPECT_LT(ticks, 251'000'000u);
    const std::uint32_t t0 = call(Sh::kTime, 0);
    ASSERT_EQ(m.run_for(2 * kPsPerS).reason, RunStop::TimeReached);
    EXPECT_EQ(call(Sh::kTime, 0) - t0, 2u);
}

TEST_F(SemihostingTest, CommandLineHeapInfoAndStatusWords) {
    SemihostingOptions o;
    o.cmdline = "--seed 7 fast";
    enable(o);
    words({kBuf, 64});
    ASSERT_EQ(call(Sh::kGetCmdline, kBlock), 0u);
    EXPECT_EQ(*m.read_u32(kBlock + 4), 13u);
    std::string got(14, '\0');
    ASSERT_TRUE(m.read_memory(kBuf, {reinterpret_cast<std::uint8_t*>(got.data()), got.size()}));
    EXPECT_EQ(got, std::string("--seed 7 fast\0", 14));
    words({kBuf, 5});  // too small for it and its NUL
    EXPECT_EQ(call(Sh::kGetCmdline, kBlock), kFail);

    ASSERT_TRUE(m.write_u32(kBlock, kBuf));
    ASSERT_EQ(call(Sh::kHeapinfo, kBlock), 0u);
    EXPECT_EQ(*m.read_u32(kBuf), *m.symbol("end"));
    EXPECT_EQ(*m.read_u32(kBuf + 8), kSramBase + kSramSize);
    EXPECT_EQ(*m.read_u32(kBuf + 12), kSramBase + kSramSize - 0x400);
    EXPECT_EQ(*m.read_u32(kBuf + 4), kSramBase + kSramSize - 0x400);

    words({static_cast<std::uint32_t>(-5)});
    EXPECT_EQ(call(Sh::kIserror, kBlock), 1u);
    words({7});
    EXPECT_EQ(call(Sh::kIserror, kBlock), 0u);
}

// The run ends at the exit, and every later run ends there too until a reset.
TEST_F(SemihostingTest, ExitEndsTheRunWithTheStatus) {
    struct Case {
        const char* image;
        std::uint32_t reason, subcode;
    } cases[] = {{"runner_pass", FirmwareExit::kApplicationExit, 0},
                 {"runner_fail", FirmwareExit::kApplicationExit, 1}};
    for (const Case& c : cases) {
        Machine mm;
        ASSERT_TRUE(mm.load_elf(image(c.image)).ok());
        ASSERT_EQ(mm.enable_semihosting({}).error(), "");
        std::string text;
        const Subscription s = mm.semihosting()->add_output([&](SemihostStream, std::string_view b) { text += b; });
        const RunResult r = mm.run_for(kPsPerS);
        ASSERT_EQ(r.reason, RunStop::Exited) << c.image << ": " << r.message;
        ASSERT_TRUE(r.exit);
        EXPECT_EQ(r.exit->reason, c.reason);
        EXPECT_EQ(r.exit->subcode, c.subcode) << text;
        EXPECT_LT(r.time, kPsPerS);
        EXPECT_EQ(mm.run_for(kPsPerMs).reason, RunStop::Exited);
        mm.reset();
        EXPECT_FALSE(mm.firmware_exit());
    }
}

TEST_F(SemihostingTest, PlainExitTakesTheReasonFromR1) {
    enable();
    const auto r = m.call("probe_call", {Sh::kExit, 0x20023}, kLimit);  // RunTimeErrorUnknown
    EXPECT_NE(r.error().find("did not return: the firmware exited"), std::string::npos) << r.error();
    ASSERT_TRUE(m.firmware_exit());
    EXPECT_FALSE(m.firmware_exit()->application_exit());
    EXPECT_EQ(m.firmware_exit()->reason, 0x20023u);
}

TEST_F(SemihostingTest, OffTheCallIsTakenAsWithoutADebugger) {
    const auto r = m.call("probe_call", {Sh::kWrite0, kText}, kLimit);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(m.exception_count(exc::kHardFault), 1u);
    EXPECT_TRUE(diagnosed("semihosting is off"));
}

TEST_F(SemihostingTest, FilesInsideTheRoot) {
    enable(rooted());
    const std::uint32_t h = open("sub/log.txt", 4);
    ASSERT_NE(h, kFail) << last_errno();
    words({h});
    EXPECT_EQ(call(Sh::kIstty, kBlock), 0u);
    EXPECT_EQ(write(h, "first line\n"), 0u);
    EXPECT_EQ(close(h), 0u);
    EXPECT_EQ(slurp(dir / "root/sub/log.txt"), "first line\n");

    const std::uint32_t r = open("sub/log.txt", 0);
    words({r});
    EXPECT_EQ(call(Sh::kFlen, kBlock), 11u);
    words({r, 6});
    EXPECT_EQ(call(Sh::kSeek, kBlock), 0u);
    EXPECT_EQ(read(r, 4), "line");
    EXPECT_EQ(close(r), 0u);
    EXPECT_EQ(close(r), kFail);  // closed already
    EXPECT_EQ(last_errno(), std::uint32_t{EBADF});

    put(kText, "sub/log.txt");
    put(kText + 64, "moved.txt");
    words({kText, 11, kText + 64, 9});
    EXPECT_EQ(call(Sh::kRename, kBlock), 0u);
    EXPECT_TRUE(fs::exists(dir / "root/moved.txt"));
    words({kText + 64, 9});
    EXPECT_EQ(call(Sh::kRemove, kBlock), 0u);
    EXPECT_FALSE(fs::exists(dir / "root/moved.txt"));

    words({kBuf, 7, 32});
    ASSERT_EQ(call(Sh::kTmpnam, kBlock), 0u);
    std::string tmp(32, '\0');
    ASSERT_TRUE(m.read_memory(kBuf, {reinterpret_cast<std::uint8_t*>(tmp.data()), tmp.size()}));
    tmp.resize(std::strlen(tmp.c_str()));
    ASSERT_FALSE(tmp.empty());
    EXPECT_NE(open(tmp, 4), kFail);  // a name the root takes
    EXPECT_TRUE(fs::exists(dir / "root" / tmp));
}

// Each name that would reach outside the root is refused with -1, and the file outside is untouched.
TEST_F(SemihostingTest, NamesOutsideTheRootAreRefused) {
    { std::ofstream(dir / "secret.txt") << "keep"; }
    fs::create_symlink(dir / "secret.txt", dir / "root/link.txt");
    fs::create_directory_symlink(dir, dir / "root/up");
    fs::create_symlink("../secret.txt", dir / "root/sub/rel.txt");
    enable(rooted());
    const std::string absolute = (dir / "secret.txt").string();
    for (const std::string& name : {absolute, std::string("../secret.txt"), std::string("sub/../../secret.txt"),
                                    std::string("link.txt"), std::string("up/secret.txt"), std::string("sub/rel.txt")})
        for (std::uint32_t mode : {0u, 4u, 8u}) {
            EXPECT_EQ(open(name, mode), kFail) << name << " mode " << mode;
            EXPECT_EQ(last_errno(), std::uint32_t{EACCES}) << name;
        }
    EXPECT_EQ(open("sub", 0), kFail);  // a directory is no file
    put(kText, "../secret.txt");
    words({kText, 13});
    EXPECT_NE(call(Sh::kRemove, kBlock), 0u);
    put(kText + 64, "stolen.txt");
    words({kText, 13, kText + 64, 10});
    EXPECT_NE(call(Sh::kRename, kBlock), 0u);
    EXPECT_EQ(slurp(dir / "secret.txt"), "keep");
    EXPECT_TRUE(diagnosed("absolute path"));
    EXPECT_TRUE(diagnosed("'..'"));
    EXPECT_TRUE(diagnosed("symbolic link"));
}

TEST_F(SemihostingTest, WithoutARootOnlyTheConsoleOpens) {
    { std::ofstream(dir / "root/a.txt") << "x"; }
    enable();
    EXPECT_NE(open(":tt", 0), kFail);
    EXPECT_EQ(open("a.txt", 0), kFail);
    EXPECT_EQ(open((dir / "root/a.txt").string(), 0), kFail);
    EXPECT_TRUE(diagnosed("need --semihosting-root"));
}

TEST_F(SemihostingTest, CapsOnOpenFilesAndBytesWritten) {
    SemihostingOptions o = rooted();
    o.max_open_files = 3;
    o.max_bytes_written = 10;
    enable(o);
    std::vector<std::uint32_t> hs;
    for (int i = 0; i < 3; ++i) hs.push_back(open("f" + std::to_string(i), 4));
    for (std::uint32_t h : hs) ASSERT_NE(h, kFail);
    EXPECT_EQ(open("f3", 4), kFail);
    EXPECT_EQ(last_errno(), std::uint32_t{EMFILE});
    EXPECT_NE(open(":tt", 4), kFail);  // the console is no file
    EXPECT_EQ(write(hs[0], "12345678"), 0u);
    EXPECT_EQ(write(hs[1], "abcdef"), 4u);  // two bytes fit under the cap
    EXPECT_EQ(write(hs[2], "z"), 1u);
    EXPECT_EQ(close(hs[0]), 0u);
    EXPECT_NE(open("f3", 4), kFail);  // a slot again
    EXPECT_EQ(slurp(dir / "root/f1"), "ab");
    EXPECT_TRUE(diagnosed("the cap of a run"));
}

// A parameter block or buffer outside flash and SRAM is the call's failure (-1, EFAULT), reported.
TEST_F(SemihostingTest, BadParameterBlocksFailTheCall) {
    enable(rooted());
    const std::uint32_t tt = open(":tt", 4);
    struct Case {
        const char* what;
        std::uint32_t op, param;
    } cases[] = {{"open, block in a peripheral", Sh::kOpen, 0x4001'3800},
                 {"open, block past SRAM", Sh::kOpen, kSramBase + kSramSize - 4},
                 {"block at the end of the address space", Sh::kClose, 0xFFFF'FFFC},
                 {"cmdline, unmapped", Sh::kGetCmdline, 0x6000'0000},
                 {"elapsed into flash", Sh::kElapsed, kFlashBase}};
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.op, c.param), kFail) << c.what;
        EXPECT_EQ(last_errno(), std::uint32_t{EFAULT}) << c.what;
    }
    words({tt, 0x0800'0000 + kFlashSize - 4, 64});  // a buffer running off the end of flash
    EXPECT_EQ(call(Sh::kWrite, kBlock), 64u);
    EXPECT_EQ(last_errno(), std::uint32_t{EFAULT});
    words({kText, 0, 5000});  // a name too long
    EXPECT_EQ(call(Sh::kOpen, kBlock), kFail);
    EXPECT_EQ(call(Sh::kSystem, kBlock), kFail);
    EXPECT_EQ(call(0x77, kBlock), kFail);
    EXPECT_TRUE(diagnosed("refused"));
    EXPECT_EQ(out, "");
}

// Erased flash holds no NUL: a string there runs to the end of flash, or to the cap of one call.
TEST_F(SemihostingTest, UnterminatedStringIsCutAndReported) {
    enable();
    struct Case {
        std::uint32_t at;
        std::size_t printed;
        const char* report;
    } cases[] = {{kFlashBase + kFlashSize - 100, 100, "runs out of flash or SRAM"},
                 {kFlashBase + kFlashSize / 2, 64 * 1024, "has no NUL in its first 65536 bytes"}};
    for (const Case& c : cases) {
        out.clear();
        call(Sh::kWrite0, c.at);
        EXPECT_EQ(out.size(), c.printed);
        EXPECT_EQ(out.find_first_not_of('\xFF'), std::string::npos);
        EXPECT_TRUE(diagnosed(c.report)) << c.report;
    }
}

TEST_F(SemihostingTest, FeaturesBlockTellsTheExtensions) {
    enable();
    const std::uint32_t h = open(":semihosting-features", 0);
    ASSERT_NE(h, kFail);
    EXPECT_EQ(read(h, 8), std::string("SHFB\x03", 5));
    EXPECT_EQ(open(":semihosting-features", 4), kFail);
}

TEST_F(SemihostingTest, MissingRootIsAnErrorForTheUser) {
    SemihostingOptions o;
    o.root = (dir / "nowhere").string();
    const std::string e = m.enable_semihosting(o).error();
    EXPECT_NE(e.find("give an existing directory"), std::string::npos) << e;
    EXPECT_EQ(m.semihosting(), nullptr);
}

}  // namespace
}  // namespace lumidrift::sim
