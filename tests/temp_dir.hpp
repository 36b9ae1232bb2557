#pragma once
// A directory of a test's own for the files it writes: mkdtemp names it under the test temp
// directory, so two checkouts (or two runs) that test at once never share a file or delete each
// other's. It goes with the object, unless the test failed: then it stays for a look.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace lumidrift::test {

class TempDir {
public:
    // `tag` makes the name readable ("truth_adc_dual"); anything but letters and digits becomes '_'.
    explicit TempDir(std::string_view tag) {
        std::string name = "lumidrift_";
        for (const char c : tag) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        std::string pattern = (std::filesystem::path(::testing::TempDir()) / (name + "_XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot create a directory like " + pattern + "; check TMPDIR");
        path_ = pattern;
    }
    // The current test's name, for a fixture's directory.
    TempDir() : TempDir(current_test_name()) {}
    ~TempDir() {
        std::error_code ignored;
        if (!::testing::Test::HasFailure()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    // A file's path in the directory, as the programs take it.
    std::string file(std::string_view name) const { return (path_ / name).string(); }

    static std::string current_test_name() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return info ? std::string(info->test_suite_name()) + "_" + info->name() : std::string("test");
    }

private:
    std::filesystem::path path_;
};

}  // namespace lumidrift::test
