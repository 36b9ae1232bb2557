// Runs every seed and every kept crash input (fuzz/regressions/<name>/) of the fuzz targets through
// the same entry functions in the ordinary test build, so a fixed bug stays fixed without a fuzzing
// build. Inputs in fuzz/findings/ are open findings in code not yet fixed; they are not replayed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int lumidrift_fuzz_rsp(const std::uint8_t* data, std::size_t size);
int lumidrift_fuzz_elf(const std::uint8_t* data, std::size_t size);
int lumidrift_fuzz_stimulus(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs(const std::string& name) {
    std::vector<fs::path> out;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(LUMIDRIFT_FUZZ_DIR) / kind / name;
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
}

void replay(const std::string& name, int (*entry)(const std::uint8_t*, std::size_t)) {
    const auto files = inputs(name);
    ASSERT_FALSE(files.empty()) << "no inputs for " << name << " under " << LUMIDRIFT_FUZZ_DIR;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // In a child process: an input that still traps fails this test, naming the file, instead of
        // ending the whole test program.
        EXPECT_EXIT(std::exit(entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
                    ::testing::ExitedWithCode(0), "")
            << f.string();
    }
}

TEST(FuzzReplay, Rsp) { replay("rsp", lumidrift_fuzz_rsp); }

#ifdef LUMIDRIFT_HAVE_CORE
TEST(FuzzReplay, Elf) { replay("elf", lumidrift_fuzz_elf); }
#endif

#ifdef LUMIDRIFT_HAVE_BOARD
TEST(FuzzReplay, Stimulus) { replay("stimulus", lumidrift_fuzz_stimulus); }
#endif

}  // namespace
