#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumidrift/sim/board/wiring.hpp"

// Line plots as standalone SVG documents, for reports.
namespace lumidrift::sim::debug {

struct PlotSeries {
    std::string label;
    std::string color;                              // any SVG colour, e.g. "#d62728"
    std::vector<std::pair<double, double>> points;  // drawn in the order given
};

struct PlotOptions {
    std::string title;
    std::string x_label;
    std::string y_label;
    double x_min = 0, x_max = 1, y_min = 0, y_max = 1;
    double x_tick = 0.1, y_tick = 0.1;  // spacing of grid lines and tick labels
    int width = 800, height = 500;      // pixels
};

// Where data lands on the image: the plot area inside the margins, y growing upwards.
class PlotFrame {
public:
    explicit PlotFrame(const PlotOptions& o);
    double px(double x) const;
    double py(double y) const;
    double left() const { return left_; }
    double right() const { return right_; }
    double top() const { return top_; }
    double bottom() const { return bottom_; }

private:
    PlotOptions o_;
    double left_, right_, top_, bottom_;
};

// A complete SVG document: title, axes with ticks and labels, grid, one polyline per series,
// a legend. Text is XML-escaped. Throws std::invalid_argument for an empty axis range or a tick
// spacing that is not positive.
std::string render_svg_plot(std::span<const PlotSeries> series, const PlotOptions& options);

// One knob position of a sweep and the LEDs' compare values the firmware wrote for it.
struct SweepPoint {
    std::uint16_t knob;                         // ADC sample 0..4095
    std::array<std::uint16_t, kLedCount> duty;  // in LED order, 0..255 = duty x 256
};

// The LEDs' brightness curves over the knob's range, points sorted by knob value (for a knob value
// seen twice the later point counts).
PlotOptions brightness_plot_options(std::string title = "LED brightness over the knob's range");
// `pins` names the pin of each LED in the legend ("PA6", ...).
std::vector<PlotSeries> brightness_series(std::span<const SweepPoint> sweep, std::span<const std::string> pins);
std::string brightness_plot_svg(std::span<const SweepPoint> sweep, std::span<const std::string> pins,
                                std::string title = "LED brightness over the knob's range");

}  // namespace lumidrift::sim::debug
