// A small drawing module for the report's plots: linear scales, round tick
// values, axes whose labels stay outside the plot area, whiskers and
// XML-safe text. Plots are plain SVG text with presentation attributes only,
// so a plot looks the same on its own and inlined in the HTML report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvx::svg {

// Text made safe for XML character data and attribute values.
std::string escape(std::string_view text);

// A coordinate or length for an SVG attribute: at most two decimals, no
// trailing zeros, never "-0".
std::string num(double v);

// A tick label: as many decimals as the tick step needs, no more.
std::string tick_label(double value, double step);

// Round step (1, 2 or 5 times a power of ten) giving at most about
// `target` intervals over `span` (> 0).
double nice_step(double span, int target);

// The multiples of `step` inside [lo, hi] (ends included up to rounding),
// each computed as k * step so that no error accumulates.
std::vector<double> ticks(double lo, double hi, double step);

// A domain widened outwards to multiples of its round step; a span of zero
// (or only one finite end) is first widened around the value.
struct Domain {
    double lo = 0.0;
    double hi = 1.0;
    double step = 0.2;
};
Domain nice_domain(double lo, double hi, int target = 5);

// Linear map from the domain [d0, d1] to the range [r0, r1] (pixels). Values
// outside the domain are held at its ends, so a mark never leaves the frame.
struct Scale {
    double d0 = 0.0, d1 = 1.0, r0 = 0.0, r1 = 1.0;
    double operator()(double v) const;
    bool inside(double v) const { return (v >= d0 && v <= d1) || (v >= d1 && v <= d0); }
};

struct Box {
    double x = 0.0, y = 0.0, w = 0.0, h = 0.0;
    double right() const { return x + w; }
    double bottom() const { return y + h; }
    bool overlaps(const Box& o) const { return x < o.right() && o.x < right() && y < o.bottom() && o.y < bottom(); }
};

enum class Anchor { start, middle, end };

// Grey levels used by every plot; they stay distinct when printed in grey.
inline constexpr const char* kInk = "#000000";
inline constexpr const char* kMid = "#595959";
inline constexpr const char* kLight = "#a6a6a6";
inline constexpr const char* kGrid = "#ffffff";
inline constexpr const char* kArea = "#f0f0f0";
inline constexpr const char* kShade = "#d0d0d0";
// The frame of every plot area, in a grey used for nothing else, drawn last
// and crisp, so that a screenshot can find each plot area by its edges.
inline constexpr const char* kFrame = "#6e6e6e";

// One SVG picture built element by element. Elements with a coordinate that
// is not finite are left out, so the text is always well-formed.
class Doc {
public:
    Doc(double width, double height, const std::string& title);

    double width() const { return width_; }
    double height() const { return height_; }

    void line(double x1, double y1, double x2, double y2, const char* stroke, double stroke_width = 1.0,
              const char* dash = nullptr);
    void rect(double x, double y, double w, double h, const char* fill, const char* stroke = nullptr);
    void circle(double cx, double cy, double r, const char* fill, const char* stroke = nullptr);
    // A diamond (the maximum of a profile) and a downward triangle (a point
    // held at the lower edge of the frame).
    void diamond(double cx, double cy, double r, const char* fill);
    void triangle_down(double cx, double cy, double r, const char* fill, const char* stroke);
    void text(double x, double y, const std::string& content, Anchor anchor = Anchor::start, double size = 12.0,
              bool bold = false, double rotate = 0.0);
    // A horizontal interval [x_lo, x_hi] at height y with end caps.
    void hwhisker(double y, double x_lo, double x_hi, double cap);
    void vwhisker(double x, double y_lo, double y_hi, double cap);
    // A box filled with the shade and crossed by diagonal lines: "no value
    // here", distinct from an empty area even in grey scale.
    void hatch(const Box& b, double spacing = 8.0);
    void raw(const std::string& element) { body_ += element; }

    // The area every text element is estimated to cover, for checks that
    // labels keep out of plot areas.
    const std::vector<Box>& text_boxes() const { return text_boxes_; }
    // Plot areas drawn with plot_area(), in order.
    const std::vector<Box>& areas() const { return areas_; }
    void add_area(const Box& b) { areas_.push_back(b); }

    std::string str() const;

private:
    double width_, height_;
    std::string title_;
    std::string body_;
    std::vector<Box> text_boxes_;
    std::vector<Box> areas_;
};

// Estimated width of a text in pixels at a font size (sans-serif); generous
// so that room reserved from it is enough.
double text_width(const std::string& content, double size = 12.0);

// The background of a plot area, with white grid lines at the ticks.
void plot_area(Doc& doc, const Box& area, const Scale& x, const std::vector<double>& x_ticks, const Scale& y,
               const std::vector<double>& y_ticks);
// Tick marks and labels below the area, and the axis title under them.
void x_axis(Doc& doc, const Box& area, const Scale& x, const std::vector<double>& x_ticks, double step,
            const std::string& title);
// Tick marks and labels left of the area, and the axis title (rotated) left
// of them; the left margin must hold `label_width` plus the title.
void y_axis(Doc& doc, const Box& area, const Scale& y, const std::vector<double>& y_ticks, double step,
            const std::string& title);
// Frame of the area, drawn after the marks.
void frame(Doc& doc, const Box& area);

}  // namespace qvx::svg
