// The thumb fuzz target's seeds and kept crash inputs (fuzz/corpus/thumb, fuzz/regressions/thumb)
// through its entry function in the ordinary test build.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int lumidrift_fuzz_thumb(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

TEST(FuzzReplay, Thumb) {
    std::vector<fs::path> files;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(LUMIDRIFT_FUZZ_DIR) / kind / "thumb";
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file()) files.push_back(e.path());
    }
    ASSERT_FALSE(files.empty()) << "no inputs under " << LUMIDRIFT_FUZZ_DIR << "/corpus/thumb";
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // In a child process: an input that traps fails this test, naming the file.
        EXPECT_EXIT(std::exit(lumidrift_fuzz_thumb(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
                    ::testing::ExitedWithCode(0), "")
            << f.string();
    }
}

}  // namespace
