/*
 * Drawing helpers and the Doc class that builds SVG plots as text. A plot usually takes
 * nice_domain (through nice_step) for round axis ends, ticks for the tick values, and Scale to map
 * values to pixels; then plot_area, the marks, x_axis and y_axis, and frame last. Doc appends each
 * element to body_ and drops any element with a coordinate that is not finite; str() wraps the
 * body with the svg header, title and white background. Each text() call also records an estimated
 * box, and plot_area records its area, so checks can compare labels with plot areas.
 */
#include "report/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qvx::svg {

// Each character becomes itself, an entity or '?', so the output is never shorter than the input
// and the reservation is a lower bound.
std::string escape(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                s += "&amp;";
                break;
            case '<':
                s += "&lt;";
                break;
            case '>':
                s += "&gt;";
                break;
            case '"':
                s += "&quot;";
                break;
            case '\'':
                s += "&#39;";
                break;
            default:
                // Control characters other than tab and line ends are not
                // allowed in XML 1.0 at all; a table cell could hold one.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    s += "?";
                else
                    s += c;
        }
    }
    return s;
}

// Worked cases: 3.10 gives "3.1", 2.00 gives "2", and -0.001 prints as "-0.00", loses its zeros
// and point to "-0" and ends as "0". Values that are not finite give "0".
std::string num(double v) {
    if (!std::isfinite(v)) return "0";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
    return s;
}

namespace {

// Step 0.2: -log10 is 0.699, rounded up to 1 decimal. Step 0.1: exactly 1, and the 1e-9 keeps
// rounding from pushing it to 2. Steps of 1 or more give 0 decimals, and the clamp keeps the
// precision within 0..15.
int decimals_for(double step) {
    if (!(step > 0.0) || !std::isfinite(step)) return 0;
    int d = static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    return std::clamp(d, 0, 15);
}

}  // namespace

std::string tick_label(double value, double step) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals_for(step), value);
    std::string s = buf;
    // A label made only of '-', '0' and '.' with a leading minus, such as "-0.0", loses the minus.
    if (s.find_first_not_of("-0.") == std::string::npos && s[0] == '-') s.erase(0, 1);
    return s;
}

// Span 7 with target 5: raw 1.4, magnitude 1, rounded up to 2. Span 0.37: raw 0.074, magnitude
// 0.01, normalised 7.4, rounded up to 10, step 0.1. The 1e-9 tolerance keeps a ratio such as
// 2.0000000001 at 2. Bad input gives a step of 1.
double nice_step(double span, int target) {
    if (!(span > 0.0) || !std::isfinite(span) || target < 1) return 1.0;
    double raw = span / target;
    double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double norm = raw / mag;
    double m = norm <= 1.0 + 1e-9 ? 1.0 : norm <= 2.0 + 1e-9 ? 2.0 : norm <= 5.0 + 1e-9 ? 5.0 : 10.0;
    return m * mag;
}

std::vector<double> ticks(double lo, double hi, double step) {
    std::vector<double> t;
    // Invalid input gives no ticks, as does more than a thousand ticks (checked below).
    if (!(step > 0.0) || !std::isfinite(lo) || !std::isfinite(hi) || hi < lo) return t;
    double tol = step * 1e-6;
    // The tolerance of a millionth of a step counts ends that are multiples only up to rounding.
    // For example, 0..1 by 0.2 gives k from 0 to floor(5.000005) = 5.
    long first = static_cast<long>(std::ceil((lo - tol) / step));
    long last = static_cast<long>(std::floor((hi + tol) / step));
    if (last - first > 1000) return t;
    for (long k = first; k <= last; ++k) {
        double v = static_cast<double>(k) * step;
        // k * step is not always the nearest double to the decimal tick
        // (3 * 0.1); the label shows the decimal, the position differs by
        // far less than a pixel.
        if (v == 0.0) v = 0.0;
        t.push_back(v);
    }
    return t;
}

// Both ends not finite gives the default 0..1 with step 0.2. Both ends 10: padded to 9.5..10.5,
// step 0.2, widened to 9.4..10.6. Both 0: padded by 0.001, step 0.0005, domain -0.001..0.001.
Domain nice_domain(double lo, double hi, int target) {
    if (!std::isfinite(lo) && !std::isfinite(hi)) return Domain{};
    if (!std::isfinite(lo)) lo = hi;
    if (!std::isfinite(hi)) hi = lo;
    if (hi < lo) std::swap(lo, hi);
    if (hi == lo) {
        double pad = lo == 0.0 ? 1e-3 : std::fabs(lo) * 0.05;
        lo -= pad;
        hi += pad;
    }
    double step = nice_step(hi - lo, target);
    Domain d;
    d.step = step;
    // The 1e-9 nudges keep an end that is already a multiple of the step from moving out by a
    // whole step.
    d.lo = std::floor(lo / step + 1e-9) * step;
    d.hi = std::ceil(hi / step - 1e-9) * step;
    if (d.lo == 0.0) d.lo = 0.0;
    return d;
}

// Clamps to the domain, works for reversed ranges and domains, and passes NaN through so drawing
// drops the mark. Domain 0..10 on range 300..50: 4 maps to 300 + 0.4 × (-250) = 200. A zero-width
// domain maps to the middle of the range.
double Scale::operator()(double v) const {
    if (d1 == d0) return (r0 + r1) / 2;
    double t = (v - d0) / (d1 - d0);
    if (!(t >= 0.0)) t = std::isnan(t) ? t : 0.0;
    if (t > 1.0) t = 1.0;
    return r0 + t * (r1 - r0);
}

Doc::Doc(double width, double height, const std::string& title) : width_(width), height_(height), title_(title) {}

namespace {

bool finite(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

// The stroke and dash strings are placed into the attributes as given.
void Doc::line(double x1, double y1, double x2, double y2, const char* stroke, double stroke_width, const char* dash) {
    if (!finite({x1, y1, x2, y2})) return;
    body_ += "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) +
             "\" stroke=\"" + stroke + "\" stroke-width=\"" + num(stroke_width) + "\"";
    if (dash != nullptr) body_ += std::string(" stroke-dasharray=\"") + dash + "\"";
    body_ += "/>\n";
}

void Doc::rect(double x, double y, double w, double h, const char* fill, const char* stroke) {
    // A negative width or height leaves the rectangle out.
    if (!finite({x, y, w, h}) || w < 0 || h < 0) return;
    body_ += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) +
             "\" fill=\"" + fill + "\"";
    if (stroke != nullptr) body_ += std::string(" stroke=\"") + stroke + "\"";
    body_ += "/>\n";
}

void Doc::circle(double cx, double cy, double r, const char* fill, const char* stroke) {
    if (!finite({cx, cy, r})) return;
    body_ += "<circle cx=\"" + num(cx) + "\" cy=\"" + num(cy) + "\" r=\"" + num(r) + "\" fill=\"" + fill + "\"";
    if (stroke != nullptr) body_ += std::string(" stroke=\"") + stroke + "\" stroke-width=\"1.5\"";
    body_ += "/>\n";
}

void Doc::diamond(double cx, double cy, double r, const char* fill) {
    if (!finite({cx, cy, r})) return;
    // Points run top, right, bottom, left; the outline is always kInk.
    body_ += "<polygon points=\"" + num(cx) + "," + num(cy - r) + " " + num(cx + r) + "," + num(cy) + " " + num(cx) +
             "," + num(cy + r) + " " + num(cx - r) + "," + num(cy) + "\" fill=\"" + fill + "\" stroke=\"" + kInk +
             "\"/>\n";
}

void Doc::triangle_down(double cx, double cy, double r, const char* fill, const char* stroke) {
    if (!finite({cx, cy, r})) return;
    // The base lies r above the point and the tip sits on (cx, cy), so the tip marks the value.
    body_ += "<polygon points=\"" + num(cx - r) + "," + num(cy - r) + " " + num(cx + r) + "," + num(cy - r) + " " +
             num(cx) + "," + num(cy) + "\" fill=\"" + fill + "\" stroke=\"" + stroke + "\"/>\n";
}

double text_width(const std::string& content, double size) {
    // Average advance of sans-serif digits and lower-case letters is about
    // 0.55 em; 0.62 keeps a margin for wider fonts.
    std::size_t chars = 0;
    for (unsigned char c : content)
        if ((c & 0xC0) != 0x80) ++chars;  // count UTF-8 code points once
    return static_cast<double>(chars) * size * 0.62;
}

void Doc::text(double x, double y, const std::string& content, Anchor anchor, double size, bool bold, double rotate) {
    if (!finite({x, y, size})) return;
    const char* a = anchor == Anchor::start ? "start" : anchor == Anchor::middle ? "middle" : "end";
    body_ +=
        "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" font-size=\"" + num(size) + "\" text-anchor=\"" + a + "\"";
    if (bold) body_ += " font-weight=\"bold\"";
    if (rotate != 0.0) body_ += " transform=\"rotate(" + num(rotate) + " " + num(x) + " " + num(y) + ")\"";
    body_ += ">" + escape(content) + "</text>\n";

    double w = text_width(content, size);
    // The box spans 0.8 em above the baseline and 0.2 em below it. For -90° its width and height
    // swap: a middle-anchored label 60 px wide covers y-30..y+30. Other angles are recorded as if
    // unrotated.
    double left = anchor == Anchor::start ? 0.0 : anchor == Anchor::middle ? -w / 2 : -w;
    Box b{x + left, y - size * 0.8, w, size};
    if (rotate == -90.0) b = Box{x - size * 0.8, y - left - w, size, w};
    text_boxes_.push_back(b);
}

void Doc::hwhisker(double y, double x_lo, double x_hi, double cap) {
    if (!finite({y, x_lo, x_hi, cap})) return;  // half an interval would mislead
    // Caps reach `cap` above and below the line. Horizontal whiskers use kInk at 1.5; vertical
    // ones use kMid at 1.2.
    line(x_lo, y, x_hi, y, kInk, 1.5);
    line(x_lo, y - cap, x_lo, y + cap, kInk, 1.5);
    line(x_hi, y - cap, x_hi, y + cap, kInk, 1.5);
}

void Doc::vwhisker(double x, double y_lo, double y_hi, double cap) {
    if (!finite({x, y_lo, y_hi, cap})) return;
    line(x, y_lo, x, y_hi, kMid, 1.2);
    line(x - cap, y_lo, x + cap, y_lo, kMid, 1.2);
    line(x - cap, y_hi, x + cap, y_hi, kMid, 1.2);
}

void Doc::hatch(const Box& b, double spacing) {
    // The shade is drawn even when spacing is not positive and no lines follow.
    rect(b.x, b.y, b.w, b.h, kShade);
    if (!(spacing > 0.0)) return;
    // Lines rising at 45 degrees, cut at the sides of the box.
    for (double s = -b.h + spacing / 2; s < b.w; s += spacing) {
        double x1 = b.x + s, y1 = b.bottom(), x2 = b.x + s + b.h, y2 = b.y;
        if (x1 < b.x) y1 -= b.x - x1, x1 = b.x;
        if (x2 > b.right()) y2 += x2 - b.right(), x2 = b.right();
        line(x1, y1, x2, y2, kMid, 1.0);
    }
}

std::string Doc::str() const {
    // Each call rebuilds the whole text. The title is the first child and the white rectangle lies
    // under every element in body_.
    std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width_) + "\" height=\"" + num(height_) +
                    "\" viewBox=\"0 0 " + num(width_) + " " + num(height_) +
                    "\" font-family=\"DejaVu Sans, Liberation Sans, Arial, sans-serif\" role=\"img\">\n";
    s += "<title>" + escape(title_) + "</title>\n";
    s += "<rect x=\"0\" y=\"0\" width=\"" + num(width_) + "\" height=\"" + num(height_) + "\" fill=\"#ffffff\"/>\n";
    s += body_;
    s += "</svg>\n";
    return s;
}

void plot_area(Doc& doc, const Box& area, const Scale& x, const std::vector<double>& x_ticks, const Scale& y,
               const std::vector<double>& y_ticks) {
    // Must come before the marks, which paint over it. The area recorded here is what text_boxes()
    // are checked against.
    doc.rect(area.x, area.y, area.w, area.h, kArea);
    for (double t : x_ticks) doc.line(x(t), area.y, x(t), area.bottom(), kGrid, 1.0);
    for (double t : y_ticks) doc.line(area.x, y(t), area.right(), y(t), kGrid, 1.0);
    doc.add_area(area);
}

void x_axis(Doc& doc, const Box& area, const Scale& x, const std::vector<double>& x_ticks, double step,
            const std::string& title) {
    // Ticks start 1 px under the area and run 5 px. Label baselines sit 18 px down and the title
    // 36 px down.
    double y0 = area.bottom() + 1;
    for (double t : x_ticks) {
        doc.line(x(t), y0, x(t), y0 + 5, kInk, 1.0);
        doc.text(x(t), y0 + 18, tick_label(t, step), Anchor::middle, 11.0);
    }
    if (!title.empty()) doc.text(area.x + area.w / 2, y0 + 36, title, Anchor::middle, 12.0);
}

void y_axis(Doc& doc, const Box& area, const Scale& y, const std::vector<double>& y_ticks, double step,
            const std::string& title) {
    double x0 = area.x - 1;
    double widest = 0.0;
    for (double t : y_ticks) {
        std::string label = tick_label(t, step);
        widest = std::max(widest, text_width(label, 11.0));
        doc.line(x0 - 5, y(t), x0, y(t), kInk, 1.0);
        // Labels end 8 px left of the axis; the +4 centres 11 px digits on the tick.
        doc.text(x0 - 8, y(t) + 4, label, Anchor::end, 11.0);
    }
    // The title goes 14 px beyond the widest label. Through text() it records its rotated box.
    if (!title.empty()) doc.text(x0 - 14 - widest, area.y + area.h / 2, title, Anchor::middle, 12.0, false, -90.0);
}

void frame(Doc& doc, const Box& area) {
    // Drawn through raw(), so it adds no box. Fill none keeps the marks under it visible, and
    // crispEdges keeps its edge pixels exact.
    doc.raw("<rect x=\"" + num(area.x) + "\" y=\"" + num(area.y) + "\" width=\"" + num(area.w) + "\" height=\"" +
            num(area.h) + "\" fill=\"none\" stroke=\"" + kFrame +
            "\" stroke-width=\"2\" shape-rendering=\"crispEdges\"/>\n");
}

}  // namespace qvx::svg
