#pragma once
// Names of the cases of a parameterised test, as gtest and ctest list them: Table/Suite.Test/NAME.
// A name comes from the case's own words, never from its bytes (which hold addresses that change
// from build to build), and stays short enough for a line of test output.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace lumidrift::case_names {

inline constexpr std::size_t kMaxCaseName = 40;

// Letters and digits of `words`, each other run of characters one underscore, cut at a word boundary
// to at most kMaxCaseName characters; "case" and the index when nothing is left.
inline std::string case_name(std::string_view words, std::size_t index) {
    std::string out;
    bool gap = false;
    for (const char c : words) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            if (gap && !out.empty()) out += '_';
            out += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    if (out.size() > kMaxCaseName) {
        const auto cut = out.rfind('_', kMaxCaseName);
        out.resize(cut == std::string::npos || cut == 0 ? kMaxCaseName : cut);
    }
    return out.empty() ? "case" + std::to_string(index) : out;
}

// "0x1F": a register value or mask in a name.
inline std::string hex_text(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

// The name generator of a table whose cases name themselves in `member` (a string of any kind):
//     INSTANTIATE_TEST_SUITE_P(Table, Suite, ::testing::ValuesIn(kCases), named_by(&Case::what));
template <class Case, class Member>
auto named_by(Member Case::*member) {
    return [member](const ::testing::TestParamInfo<Case>& info) {
        return case_name(std::string_view(info.param.*member), info.index);
    };
}

}  // namespace lumidrift::case_names
