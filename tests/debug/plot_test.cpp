#include "lumidrift/sim/debug/plot.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "xml_check.hpp"

namespace lumidrift::sim::debug {
namespace {

using testing::XmlElement;
using testing::XmlReader;

std::vector<std::pair<double, double>> polyline_points(const XmlElement& e) {
    std::vector<std::pair<double, double>> out;
    std::istringstream in(e.attrs.at("points"));
    for (std::string pair; in >> pair;) {
        double x = 0, y = 0;
        if (std::sscanf(pair.c_str(), "%lf,%lf", &x, &y) == 2) out.emplace_back(x, y);
    }
    return out;
}

const std::vector<std::string> kPins = {"PA6", "PA7", "PA9", "PA8", "PA10"};

TEST(Plot, BrightnessCurvesPassThroughTheSweepPoints) {
    // Knob values out of order and one seen twice: the later point counts.
    const std::vector<SweepPoint> sweep = {{4095, {255, 130, 40, 10, 0}},
                                           {0, {0, 10, 40, 130, 255}},
                                           {2048, {127, 70, 60, 70, 128}},
                                           {4095, {255, 130, 40, 10, 1}}};
    const std::string svg = brightness_plot_svg(sweep, kPins, "Sweep <1> & \"2\"");
    XmlReader reader(svg);
    const auto root = reader.parse();
    ASSERT_TRUE(root) << reader.error();
    EXPECT_EQ(root->name, "svg");
    EXPECT_EQ(root->attrs.at("xmlns"), "http://www.w3.org/2000/svg");

    std::vector<const XmlElement*> lines;
    root->find_all("polyline", lines);
    ASSERT_EQ(lines.size(), 5u);
    const PlotFrame frame(brightness_plot_options());
    const std::pair<double, std::array<double, 5>> expected[] = {
        {0, {0, 10, 40, 130, 255}}, {2048, {127, 70, 60, 70, 128}}, {4095, {255, 130, 40, 10, 1}}};
    for (std::size_t led = 0; led < 5; ++led) {
        const auto pts = polyline_points(*lines[led]);
        ASSERT_EQ(pts.size(), 3u) << "LED" << led;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(pts[i].first, frame.px(expected[i].first), 0.01) << "LED" << led << " point " << i;
            EXPECT_NEAR(pts[i].second, frame.py(expected[i].second[led]), 0.01) << "LED" << led << " point " << i;
        }
    }
    // The curves rise upwards on the image: brighter is higher.
    EXPECT_LT(frame.py(255), frame.py(0));

    std::vector<const XmlElement*> texts;
    root->find_all("text", texts);
    std::string all;
    for (auto* t : texts) all += t->text + "|";
    for (const char* want :
         {"LED0 (PA6)|", "LED4 (PA10)|", "knob (ADC sample)|", "Sweep <1> & \"2\"|", "|4095|", "|0|", "|240|"})
        EXPECT_NE(all.find(want), std::string::npos) << want << " in " << all;
}

TEST(Plot, RejectsEmptyRangesAndTicks) {
    PlotOptions o;
    o.x_max = o.x_min;
    EXPECT_THROW(render_svg_plot({}, o), std::invalid_argument);
    o = {};
    o.y_tick = 0;
    EXPECT_THROW(render_svg_plot({}, o), std::invalid_argument);
}

TEST(Plot, EmptySeriesStillGivesAWellFormedDocument) {
    const std::string svg = brightness_plot_svg({}, kPins);
    XmlReader reader(svg);
    EXPECT_TRUE(reader.parse()) << reader.error();
}

}  // namespace
}  // namespace lumidrift::sim::debug
