// Text for XML files: reserved characters, control characters and bytes that are not UTF-8.
#include "lumidrift/sim/xml_text.hpp"

#include <gtest/gtest.h>

namespace lumidrift::sim::test {
namespace {

struct XmlCase {
    const char* what;
    std::string in;
    std::string out;
};

class XmlText : public ::testing::TestWithParam<XmlCase> {};

TEST_P(XmlText, EveryReaderTakesIt) { EXPECT_EQ(xml_text(GetParam().in), GetParam().out) << GetParam().what; }

INSTANTIATE_TEST_SUITE_P(Table, XmlText,
                         ::testing::Values(XmlCase{"reserved", "a<b & \"c\" 'd'>",
                                                   "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;"},
                                           XmlCase{"newline and tab", "a\nb\tc", "a&#10;b\tc"},
                                           XmlCase{"control", std::string("a\x01z"), "a?z"},
                                           XmlCase{"utf8 kept", "\xC2\xB1 0.1%", "\xC2\xB1 0.1%"},
                                           XmlCase{"lone byte", "a\xFFz", "a\xEF\xBF\xBDz"},
                                           XmlCase{"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                                           XmlCase{"nonchar", "\xEF\xBF\xBE", "\xEF\xBF\xBD"}),
                         [](const auto& info) {
                             std::string s = info.param.what;
                             for (char& c : s)
                                 if (c == ' ') c = '_';
                             return s;
                         });

}  // namespace
}  // namespace lumidrift::sim::test
