#include "../temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Two directories asked for with the same name (as two checkouts' runs of one test ask) are two,
// and each goes with its object, files and all.
TEST(TempDir, SameTagTwoDirectoriesEachRemovedWithItsObject) {
    fs::path first, second;
    {
        const lumidrift::test::TempDir a("same tag"), b("same tag");
        first = a.path();
        second = b.path();
        EXPECT_NE(first, second);
        EXPECT_TRUE(fs::is_directory(first));
        EXPECT_TRUE(fs::is_directory(second));
        EXPECT_NE(first.filename().string().find("lumidrift_same_tag_"), std::string::npos) << first;
        std::ofstream(a.file("x.txt")) << "x";
        EXPECT_TRUE(fs::exists(first / "x.txt"));
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
}

}  // namespace
