#include <fstream>
#include <functional>
#include <iterator>

#include "lumidrift/sim/core/elf_image.hpp"
#include "test_support.hpp"

namespace lumidrift::sim::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector, not an error, so callers check the size or a
// successful parse before relying on the contents.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads little-endian and does no range check: `at + 3` must lie inside the file. The top byte is
// widened to unsigned before its shift, since a byte promoted to int and shifted by 24 could reach
// the sign bit. Bytes 00 50 00 20 give 0x20005000.
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Low byte first, the inverse of get32. The vector is not grown, so the four bytes must already
// exist.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Applies `f` to the physical address field of every loadable segment.
void for_each_load(Bytes& b, const std::function<void(std::size_t phdr)>& f) {
    // In a 32-bit ELF header, offset 28 holds the position of the program header table and offset
    // 44 its entry count. Entries are 32 bytes long.
    const std::uint32_t phoff = get32(b, 28);
    const unsigned phnum = b[44] | (b[45] << 8);
    for (unsigned i = 0; i < phnum; ++i) {
        const std::size_t p = phoff + 32 * i;
        // Type 1 is a loadable segment. `f` gets the offset of the whole program header, so
        // callbacks add the field themselves: 4 for the file offset, 12 for the physical address,
        // 16 for the file size, 20 for the memory size.
        if (get32(b, p) == 1) f(p);
    }
}

struct BadFile {
    // Becomes the last part of the test's name, so it must be unique in the list and hold only
    // letters, digits or underscores.
    const char* name;
    // Edits a private copy of a good image in place; it may also shorten it.
    std::function<void(Bytes&)> spoil;
    const char* error;  // a phrase the message must contain
};

class ElfLoader : public ::testing::TestWithParam<BadFile> {};

TEST_P(ElfLoader, RejectsABadFileWithAClearMessage) {
    Bytes b = read_file(image_path("tick_wait"));
    ASSERT_GT(b.size(), 200u);
    GetParam().spoil(b);
    Machine m;
    const Expected<> r = m.load_elf_bytes(b);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error().find(GetParam().error), std::string::npos) << r.error();
    EXPECT_FALSE(m.has_image());
    EXPECT_EQ(m.run_for(1_us).reason, RunStop::NoImage);
}

// Each case breaks one thing, so the expected phrase shows which check fired. Offsets 4 and 5 are
// the class and byte order, 16 the file type, 18 the machine. A cut to 40 bytes ends inside the
// 52-byte ELF header; a cut 40 bytes after the start of the program headers leaves one whole entry
// and 8 bytes more.
INSTANTIATE_TEST_SUITE_P(
    BadFiles, ElfLoader,
    ::testing::Values(BadFile{"Empty", [](Bytes& b) { b.clear(); }, "not an ELF file"},
                      BadFile{"Text",
                              [](Bytes& b) {
                                  b.assign({'h', 'e', 'l', 'l', 'o', '\n'});
                              },
                              "not an ELF file"},
                      BadFile{"SixtyFourBit", [](Bytes& b) { b[4] = 2; }, "not a 32-bit ELF"},
                      BadFile{"BigEndian", [](Bytes& b) { b[5] = 2; }, "not a little-endian"},
                      BadFile{"NotArm", [](Bytes& b) { put16(b, 18, 3); }, "not an ARM ELF"},
                      BadFile{"Relocatable", [](Bytes& b) { put16(b, 16, 1); }, "not an executable"},
                      BadFile{"TruncatedHeader", [](Bytes& b) { b.resize(40); }, "truncated"},
                      BadFile{"TruncatedSegments", [](Bytes& b) { b.resize(get32(b, 28) + 40); }, "truncated"},
                      BadFile{"TruncatedSections", [](Bytes& b) { b.resize(b.size() - 8); }, "truncated"},
                      BadFile{"NoProgramHeaders", [](Bytes& b) { put16(b, 44, 0); }, "no program headers"},
                      BadFile{"SegmentOutsideMemory",
                              [](Bytes& b) { for_each_load(b, [&](std::size_t p) { put32(b, p + 12, 0x6000'0000); }); },
                              "outside the memory map"},
                      BadFile{"SegmentPastEndOfFlash",
                              [](Bytes& b) { for_each_load(b, [&](std::size_t p) { put32(b, p + 12, 0x0801'FFF0); }); },
                              "outside the memory map"},
                      BadFile{"NothingInFlash",
                              [](Bytes& b) { for_each_load(b, [&](std::size_t p) { put32(b, p + 12, 0x2000'0000); }); },
                              "no loadable segment in flash"},
                      BadFile{"SegmentDataBeyondFile",
                              [](Bytes& b) { for_each_load(b, [&](std::size_t p) { put32(b, p + 4, 0x00FF'0000); }); },
                              "truncated"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElfLoader, EveryTruncationIsAnErrorNotACrash) {
    const Bytes good = read_file(image_path("tick_wait"));
    static constexpr MemoryRegion kRegions[] = {{kFlashBase, kFlashSize, "flash", true},
                                                {kSramBase, kSramSize, "SRAM", false}};
    ASSERT_TRUE(parse_elf(good, kRegions).ok());
    for (std::size_t n = 0; n < good.size(); ++n) {
        const auto r = parse_elf(std::span(good.data(), n), kRegions);
        EXPECT_FALSE(r.ok()) << "accepted the first " << n << " bytes";
        EXPECT_FALSE(r.error().empty());
    }
}

TEST(ElfLoader, CorruptedBytesNeverCrashIt) {
    const Bytes good = read_file(image_path("api"));
    static constexpr MemoryRegion kRegions[] = {{kFlashBase, kFlashSize, "flash", true},
                                                {kSramBase, kSramSize, "SRAM", false}};
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    int rejected = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes b = good;
        // Most damage lands in the headers, where the loader has to be careful.
        for (int k = 0; k < 4; ++k) {
            const std::size_t at = (next() >> 8) % (round % 2 ? b.size() : std::min<std::size_t>(b.size(), 256));
            b[at] = static_cast<std::uint8_t>(next() >> 24);
        }
        const auto r = parse_elf(b, kRegions);
        EXPECT_NE(r.ok(), !r.error().empty());
        rejected += !r.ok();
    }
    EXPECT_GT(rejected, 100) << "the corruption did not reach the headers";
}

// A segment's memory size beyond its file bytes is where it runs, not where it is loaded: in flash
// only the file bytes land, also when the memory size would reach past the end of flash.
TEST(ElfLoader, OnlyTheFileBytesGoToALoadAddressInFlash) {
    for (const std::uint32_t past_end : {0u, 0x100u}) {
        Bytes b = read_file(image_path("tick_wait"));
        std::uint32_t at = 0, filesz = 0;
        for_each_load(b, [&](std::size_t p) {
            if (get32(b, p + 12) >> 24 != 0x08 || get32(b, p + 16) == 0) return;  // the code in flash
            at = get32(b, p + 12);
            filesz = get32(b, p + 16);
            put32(b, p + 20, kFlashBase + kFlashSize - at + past_end);  // memsz up to (or past) the end
        });
        ASSERT_NE(filesz, 0u);
        Machine m;
        const Expected<> r = m.load_elf_bytes(b);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(m.read_u32(at + ((filesz + 3) & ~3u)), 0xFFFF'FFFFu) << "erased after the file bytes";
        EXPECT_EQ(m.read_u32(kFlashBase + kFlashSize - 4), 0xFFFF'FFFFu);
        EXPECT_EQ(m.run_for(100_us).reason, RunStop::TimeReached);
    }
}

TEST(ElfLoader, LoadsSegmentsAndSymbols) {
    Machine m;
    load(m, "tick_wait");
    const Bytes b = read_file(image_path("tick_wait"));
    EXPECT_EQ(m.read_u32(kFlashBase), 0x2000'5000u) << "initial SP from the vector table";
    EXPECT_EQ(m.read_reg(DebugTarget::Reg::PC), sym(m, "Reset_Handler")) << "reset PC from word 1";
    EXPECT_EQ(m.read_reg(DebugTarget::Reg::SP), 0x2000'5000u);
    EXPECT_EQ(m.symbol_at(sym(m, "SysTick_Handler") + 2), "SysTick_Handler");
    EXPECT_FALSE(m.symbol("no_such_symbol").has_value());
    const Expected<> missing = m.load_elf("/nonexistent/image.elf");
    EXPECT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("cannot open"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace lumidrift::sim::test
