#include "lumidrift/sim/debug/plot.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "lumidrift/sim/xml_text.hpp"

namespace lumidrift::sim::debug {

namespace {

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string tick_label(double v) {
    char buf[32];
    // Whole numbers avoid %g, which would turn 1000000 into 1e+06; other values such as 2.5 keep
    // their short form.
    if (std::fabs(v - std::round(v)) < 1e-9)
        std::snprintf(buf, sizeof buf, "%.0f", v);
    else
        std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Tick positions from `lo` to `hi`, on multiples of `step`; the upper end gets its own tick when
// it is well clear of the last multiple (a knob axis ends at 4095, not 4096).
std::vector<double> ticks(double lo, double hi, double step) {
    std::vector<double> out;
    // The small tolerance keeps `lo` as the first tick when rounding leaves lo / step just above a
    // whole number. A `lo` between multiples gets no tick of its own.
    const double first = std::ceil(lo / step - 1e-9) * step;
    // Each position is computed from `first`, so rounding errors do not add up. The count limit
    // bounds the output when the step is tiny compared with the range.
    for (int i = 0; i < 1000; ++i) {
        const double v = first + i * step;
        if (v > hi + step * 1e-9) break;
        // Values that are zero but for rounding become exactly 0, so the label cannot read "-0".
        out.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
    }
    // For 0 to 4095 by 512 the last multiple is 3584, below 4095 - 128 = 3967, so 4095 is added.
    // For 0 to 260 by 20 the last multiple is 260 itself and nothing is added.
    if (out.empty() || out.back() < hi - step * 0.25) out.push_back(hi);
    return out;
}

}  // namespace

// Fixed margins leave room for tick labels, title and legend. At the smallest size render_svg_plot
// accepts, 300 x 200, the plot area still spans 70 to 150 across and 50 to 140 down.
PlotFrame::PlotFrame(const PlotOptions& o) : o_(o) {
    left_ = 70;
    right_ = o.width - 150.0;  // legend on the right
    top_ = 50;
    bottom_ = o.height - 60.0;
}

// Divides by the axis range, so max must differ from min; render_svg_plot checks this before it
// builds the frame. Values outside the range are not clamped and land outside the plot area.
double PlotFrame::px(double x) const { return left_ + (x - o_.x_min) / (o_.x_max - o_.x_min) * (right_ - left_); }
// SVG y grows downwards, so larger values are subtracted from the bottom edge: y_min maps to
// bottom_ and y_max to top_.
double PlotFrame::py(double y) const { return bottom_ - (y - o_.y_min) / (o_.y_max - o_.y_min) * (bottom_ - top_); }

std::string render_svg_plot(std::span<const PlotSeries> series, const PlotOptions& o) {
    if (!(o.x_max > o.x_min) || !(o.y_max > o.y_min)) throw std::invalid_argument("plot: each axis needs max > min");
    if (!(o.x_tick > 0) || !(o.y_tick > 0)) throw std::invalid_argument("plot: tick spacing must be positive");
    if (o.width < 300 || o.height < 200) throw std::invalid_argument("plot: the image must be at least 300 x 200");
    const PlotFrame f(o);
    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(o.width) + "\" height=\"" +
         std::to_string(o.height) + "\" viewBox=\"0 0 " + std::to_string(o.width) + " " + std::to_string(o.height) +
         "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    s += "<title>" + xml_text(o.title) + "</title>\n";
    s += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(o.width) + "\" height=\"" + std::to_string(o.height) +
         "\" fill=\"white\"/>\n";
    s += "<text x=\"" + num((f.left() + f.right()) / 2) + "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" +
         xml_text(o.title) + "</text>\n";

    // Grid and tick labels.
    s += "<g stroke=\"#dddddd\" stroke-width=\"1\">\n";
    for (double x : ticks(o.x_min, o.x_max, o.x_tick))
        s += "<line x1=\"" + num(f.px(x)) + "\" y1=\"" + num(f.top()) + "\" x2=\"" + num(f.px(x)) + "\" y2=\"" +
             num(f.bottom()) + "\"/>\n";
    for (double y : ticks(o.y_min, o.y_max, o.y_tick))
        s += "<line x1=\"" + num(f.left()) + "\" y1=\"" + num(f.py(y)) + "\" x2=\"" + num(f.right()) + "\" y2=\"" +
             num(f.py(y)) + "\"/>\n";
    s += "</g>\n<g fill=\"#333333\">\n";
    for (double x : ticks(o.x_min, o.x_max, o.x_tick))
        s += "<text x=\"" + num(f.px(x)) + "\" y=\"" + num(f.bottom() + 18) + "\" text-anchor=\"middle\">" +
             tick_label(x) + "</text>\n";
    for (double y : ticks(o.y_min, o.y_max, o.y_tick))
        s += "<text x=\"" + num(f.left() - 8) + "\" y=\"" + num(f.py(y) + 4) + "\" text-anchor=\"end\">" +
             tick_label(y) + "</text>\n";
    s += "</g>\n";

    // Axes and their labels.
    s += "<g stroke=\"#000000\" stroke-width=\"1.5\">\n";
    s += "<line x1=\"" + num(f.left()) + "\" y1=\"" + num(f.bottom()) + "\" x2=\"" + num(f.right()) + "\" y2=\"" +
         num(f.bottom()) + "\"/>\n";
    s += "<line x1=\"" + num(f.left()) + "\" y1=\"" + num(f.top()) + "\" x2=\"" + num(f.left()) + "\" y2=\"" +
         num(f.bottom()) + "\"/>\n";
    s += "</g>\n";
    s += "<text x=\"" + num((f.left() + f.right()) / 2) + "\" y=\"" + num(o.height - 18.0) +
         "\" text-anchor=\"middle\">" + xml_text(o.x_label) + "</text>\n";
    const double ymid = (f.top() + f.bottom()) / 2;
    s += "<text x=\"20\" y=\"" + num(ymid) + "\" text-anchor=\"middle\" transform=\"rotate(-90 20 " + num(ymid) +
         ")\">" + xml_text(o.y_label) + "</text>\n";

    // Curves, clipped to the plot area.
    s += "<clipPath id=\"area\"><rect x=\"" + num(f.left()) + "\" y=\"" + num(f.top()) + "\" width=\"" +
         num(f.right() - f.left()) + "\" height=\"" + num(f.bottom() - f.top()) + "\"/></clipPath>\n";
    s += "<g clip-path=\"url(#area)\" fill=\"none\" stroke-width=\"2\" stroke-linejoin=\"round\">\n";
    for (const auto& ser : series) {
        s += "<polyline stroke=\"" + xml_text(ser.color) + "\" points=\"";
        bool first = true;
        for (auto [x, y] : ser.points) {
            if (!first) s += ' ';
            first = false;
            s += num(f.px(x)) + "," + num(f.py(y));
        }
        s += "\"><title>" + xml_text(ser.label) + "</title></polyline>\n";
    }
    s += "</g>\n";

    // Legend.
    s += "<g>\n";
    double ly = f.top() + 10;
    for (const auto& ser : series) {
        const double lx = f.right() + 20;
        s += "<line x1=\"" + num(lx) + "\" y1=\"" + num(ly) + "\" x2=\"" + num(lx + 24) + "\" y2=\"" + num(ly) +
             "\" stroke=\"" + xml_text(ser.color) + "\" stroke-width=\"3\"/>\n";
        s += "<text x=\"" + num(lx + 30) + "\" y=\"" + num(ly + 4) + "\">" + xml_text(ser.label) + "</text>\n";
        ly += 20;
    }
    s += "</g>\n</svg>\n";
    return s;
}

PlotOptions brightness_plot_options(std::string title) {
    PlotOptions o;
    o.title = std::move(title);
    o.x_label = "knob (ADC sample)";
    o.y_label = "brightness (compare value, duty x 256)";
    o.x_min = 0;
    o.x_max = 4095;
    o.x_tick = 512;
    o.y_min = 0;
    // Slightly above the full duty of 256, so a curve at full brightness stays clear of the top
    // edge, and a multiple of the tick step.
    o.y_max = 260;
    o.y_tick = 20;
    return o;
}

std::vector<PlotSeries> brightness_series(std::span<const SweepPoint> sweep, std::span<const std::string> pins) {
    static constexpr std::array<const char*, kLedCount> kColors = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                                                   "#9467bd"};
    std::map<std::uint16_t, std::array<std::uint16_t, kLedCount>> by_knob;
    for (const auto& p : sweep) by_knob[p.knob] = p.duty;
    std::vector<PlotSeries> out;
    for (std::size_t led = 0; led < kLedCount; ++led) {
        PlotSeries s{"LED" + std::to_string(led) + (led < pins.size() ? " (" + pins[led] + ")" : ""), kColors[led], {}};
        s.points.reserve(by_knob.size());
        for (const auto& [knob, duty] : by_knob) s.points.emplace_back(knob, duty[led]);
        out.push_back(std::move(s));
    }
    return out;
}

std::string brightness_plot_svg(std::span<const SweepPoint> sweep, std::span<const std::string> pins,
                                std::string title) {
    const auto series = brightness_series(sweep, pins);
    return render_svg_plot(series, brightness_plot_options(std::move(title)));
}

}  // namespace lumidrift::sim::debug
