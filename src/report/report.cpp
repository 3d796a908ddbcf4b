/*
 * Builds the report of a run from the run record and the tables written under one prefix. load
 * reads them all into a Data value. mode_of then decides, from the record's parameters or
 * otherwise from the tables, whether the run was an analysis, a convergence check or an accuracy
 * check, and build_plots draws the plots of that mode as Plot values, each holding an SVG
 * document, a note and an HTML table of its numbers. build_html wraps the plots with the headline,
 * the run's facts, records, warnings and derived quantities into one page. write_report_files runs
 * these steps in that order and writes each plot's SVG file before the page.
 */
#include "report/report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "state/options.h"
#include "output_set/output_set.h"

namespace qvx::report {

namespace fs = std::filesystem;

using svg::Anchor;
using svg::Box;
using svg::Doc;
using svg::Scale;

// Entry k is the three-digit binary form of k, so code_index gives a haplotype's place in every
// eight-row plot and in the accuracy panel grid; for example, "101" is row 5.
const char* const kHaplotypeCodes[8] = {"000", "001", "010", "011", "100", "101", "110", "111"};
// The name of every plot build_plots can draw. Each is used as the Plot's name, as the figure id
// and as the middle of its SVG file name, and report_files lists one file per entry.
const char* const kPlotNames[9] = {"haplotypes", "clones",   "profile", "convergence", "convergence_loglik",
                                   "accuracy",   "coverage", "models",  "gof"};

namespace {

// printf formatting with four decimals by default, returning "NA" for NaN or infinity.
std::string fmt(double v, const char* format = "%.4f") {
    if (!std::isfinite(v)) return "NA";
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Null becomes an empty string here, unlike in the marker report, so the metadata rows that drop
// empty values also skip missing ones. Strings lose their quotes and other values keep their JSON
// text.
std::string json_text(const nlohmann::json& j) {
    if (j.is_string()) return j.get<std::string>();
    if (j.is_null()) return "";
    return j.dump();
}

// Scales whose domain ends lie a few pixels inside the plot area, so that a
// point or a whisker cap at an end of the domain is drawn whole inside it.
constexpr double kInset = 8.0;
Scale inset_x(double lo, double hi, const Box& area) { return Scale{lo, hi, area.x + kInset, area.right() - kInset}; }
// The y scale maps lo to the bottom and hi to the top of the area, because SVG y grows downwards.
Scale inset_y(double lo, double hi, const Box& area) { return Scale{lo, hi, area.bottom() - kInset, area.y + kInset}; }

}  // namespace

std::string html_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                       const std::string& cls) {
    // The class name is inserted as given, while every header and cell text is escaped, so callers
    // pass raw text.
    std::string s = cls.empty() ? "<table>" : "<table class=\"" + cls + "\">";
    s += "<thead><tr>";
    for (const auto& h : header) s += "<th>" + svg::escape(h) + "</th>";
    s += "</tr></thead><tbody>\n";
    for (const auto& row : rows) {
        s += "<tr>";
        for (const auto& c : row) s += "<td>" + svg::escape(c) + "</td>";
        s += "</tr>\n";
    }
    s += "</tbody></table>";
    return s;
}

namespace {

// The rows of a table whose replicate column holds `replicate`.
std::vector<std::size_t> rows_of(const Table& t, int replicate) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < t.rows.size(); ++i)
        if (t.number(i, "replicate") == replicate) out.push_back(i);
    return out;
}

// Returns the replicate of the first row that holds a finite replicate number, or 1 when no row
// does. Analysis plots and the headline show only this replicate.
int first_replicate(const Table& t) {
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        double r = t.number(i, "replicate");
        if (std::isfinite(r)) return static_cast<int>(r);
    }
    return 1;
}

// One haplotype row as the plots read it. A default HapRow keeps present false, which marks a code
// with no row: it is drawn empty and shown as NA in the table.
struct HapRow {
    bool present = false;
    bool included = true;
    double estimate = NAN, lower = NAN, upper = NAN, truth = NAN, covered = NAN;
    int replicate = 0;
};

HapRow hap_row(const Table& t, std::size_t i) {
    HapRow h;
    h.present = true;
    // Only an explicit "0" marks exclusion, so a row with an empty or missing included column
    // counts as included.
    h.included = t.text(i, "included") != "0";
    h.estimate = t.number(i, "estimate");
    h.lower = t.number(i, "lower95");
    h.upper = t.number(i, "upper95");
    h.truth = t.number(i, "true_freq");
    h.covered = t.number(i, "covered");
    double r = t.number(i, "replicate");
    // A non-finite replicate is stored as 0.
    h.replicate = std::isfinite(r) ? static_cast<int>(r) : 0;
    return h;
}

// Returns the position of the code in kHaplotypeCodes, or -1 for any other text, which every
// caller skips.
int code_index(const std::string& code) {
    for (int k = 0; k < 8; ++k)
        if (code == kHaplotypeCodes[k]) return k;
    return -1;
}

// Legend entries drawn in one line below a plot, outside every plot area.
struct LegendItem {
    enum Kind {
        filled_circle,
        open_circle,
        diamond,
        triangle,
        dashed,
        dotted,
        vline,
        whisker,
        box_dark,
        box_white,
        box_light,
        band
    };
    Kind kind;
    std::string label;
};

void legend(Doc& doc, double x, double y, const std::vector<LegendItem>& items) {
    for (const auto& it : items) {
        // Each mark is centred 4 px above the text baseline y, so it lines up with the middle of
        // the 11-px label.
        double cy = y - 4;
        switch (it.kind) {
            case LegendItem::filled_circle:
                doc.circle(x + 8, cy, 4, svg::kInk);
                break;
            case LegendItem::open_circle:
                doc.circle(x + 8, cy, 3.5, "#ffffff", svg::kInk);
                break;
            case LegendItem::diamond:
                doc.diamond(x + 8, cy, 5, svg::kInk);
                break;
            case LegendItem::triangle:
                doc.triangle_down(x + 8, cy + 4, 4, "#ffffff", svg::kInk);
                break;
            case LegendItem::dashed:
                doc.line(x, cy, x + 18, cy, svg::kInk, 1.5, "5,3");
                break;
            case LegendItem::dotted:
                doc.line(x, cy, x + 18, cy, svg::kMid, 1.5, "2,2");
                break;
            case LegendItem::vline:
                doc.line(x + 9, cy - 7, x + 9, cy + 5, svg::kMid, 1.2, "1,3");
                break;
            case LegendItem::whisker:
                doc.hwhisker(cy, x, x + 18, 4);
                break;
            case LegendItem::box_dark:
                doc.rect(x + 2, cy - 6, 12, 12, svg::kMid, svg::kInk);
                break;
            case LegendItem::box_white:
                doc.rect(x + 2, cy - 6, 12, 12, "#ffffff", svg::kInk);
                break;
            case LegendItem::box_light:
                doc.rect(x + 2, cy - 6, 12, 12, svg::kShade, svg::kInk);
                break;
            case LegendItem::band:
                doc.hatch(Box{x + 2, cy - 6, 14, 12}, 5.0);
                break;
        }
        doc.text(x + 24, y, it.label, Anchor::start, 11.0);
        // Each entry advances x by a 24-px mark slot, its label's width and an 18-px gap, so the
        // items of one line never overlap; there is no wrapping.
        x += 24 + svg::text_width(it.label, 11.0) + 18;
    }
}

void titles(Doc& doc, const std::string& title, const std::string& subtitle) {
    doc.text(12, 22, title, Anchor::start, 15.0, true);
    // The subtitle line at y 40 is skipped when the subtitle is empty.
    if (!subtitle.empty()) doc.text(12, 40, subtitle, Anchor::start, 11.5);
}

// ---- haplotype frequencies with intervals ----------------------------------

// A plot with one row per haplotype: the area, the picture and its titles.
constexpr double kRowH = 28.0;
// Eight rows of 28 px starting 74 px down make an area 224 px tall that ends at 298, leaving room
// above it for the two title lines and the haplotype heading.
constexpr Box kRowArea{130, 74, 460, 8 * kRowH};

Plot row_plot(const std::string& name, const std::string& heading, const std::string& title,
              const std::string& subtitle) {
    // The page adds 92 px below the area for the x axis and for the legend drawn at bottom + 72.
    Plot p{name, heading, "", Doc(640, kRowArea.bottom() + 92, title), ""};
    titles(p.doc, title, subtitle);
    return p;
}

// Row k of a plot with one row per haplotype: its code left of the area (and
// the heading above the codes with the first row), hatching across the row
// of an excluded haplotype. Returns the row's centre.
double haplotype_row(Doc& doc, const Box& area, double row_h, int k, bool excluded) {
    // The column heading is drawn once, together with row 0.
    if (k == 0) doc.text(area.x - 10, area.y - 8, "haplotype", Anchor::end, 11.0, true);
    // Computes the row centre; for example, row 3 of 28-px rows with area.y 74 lies at 74 + 3.5 *
    // 28 = 172.
    double cy = area.y + (k + 0.5) * row_h;
    std::string label = kHaplotypeCodes[k];
    if (excluded) {
        // The hatching keeps 1 px off the sides and 3 px off the top and bottom, so neighbouring
        // excluded rows stay visibly separate.
        doc.hatch(Box{area.x + 1, cy - row_h / 2 + 3, area.w - 2, row_h - 6});
        label += " (excluded)";
    }
    doc.text(area.x - 10, cy + 4, label, Anchor::end, 12.0);
    return cy;
}

Plot haplotype_plot(const Data& d, int replicate) {
    HapRow rows[8];
    // Rows are placed by code, so table order does not matter. A second row with the same code in
    // this replicate replaces the first.
    for (std::size_t i : rows_of(d.haplotypes, replicate)) {
        int k = code_index(d.haplotypes.text(i, "haplotype"));
        if (k >= 0) rows[k] = hap_row(d.haplotypes, i);
    }
    const double row_h = kRowH;
    const Box area = kRowArea;
    Plot p = row_plot("haplotypes", "Haplotype frequencies", "Haplotype frequencies with 95% confidence intervals",
                      "haplotype = codons 1, 2, 3 of dhfr in order; 0 wildtype, 1 mutant");
    Doc& doc = p.doc;
    Scale x = inset_x(0.0, 1.0, area);
    std::vector<double> xt = svg::ticks(0.0, 1.0, 0.2);
    svg::plot_area(doc, area, x, xt, Scale{}, {});
    std::vector<std::vector<std::string>> table;
    for (int k = 0; k < 8; ++k) {
        const HapRow& h = rows[k];
        double cy = haplotype_row(doc, area, row_h, k, h.present && !h.included);
        // An excluded haplotype is hatched and gets no dot or whisker, and a code with no row is
        // left blank.
        if (h.present && h.included) {
            if (std::isfinite(h.lower) && std::isfinite(h.upper)) doc.hwhisker(cy, x(h.lower), x(h.upper), 6);
            if (std::isfinite(h.estimate)) doc.circle(x(h.estimate), cy, 4.5, svg::kInk);
        }
        // Every code gets a table row, with included shown as NA when the code is absent and as
        // yes or no otherwise.
        table.push_back({kHaplotypeCodes[k],
                         !h.present   ? "NA"
                         : h.included ? "yes"
                                      : "no",
                         fmt(h.estimate), fmt(h.lower), fmt(h.upper)});
    }
    svg::x_axis(doc, area, x, xt, 0.2, "frequency");
    std::vector<LegendItem> items = {{LegendItem::filled_circle, "maximum-likelihood estimate"},
                                     {LegendItem::whisker, "95% interval"}};
    // The excluded key is added only once, and only when some present haplotype is excluded.
    for (const HapRow& h : rows)
        if (h.present && !h.included) {
            items.push_back({LegendItem::band, "excluded"});
            break;
        }
    legend(doc, 20, area.bottom() + 72, items);
    svg::frame(doc, area);
    p.note = "Replicate " + std::to_string(replicate) +
             ". Each interval holds the frequencies whose profile log-likelihood lies within the drop shown in the "
             "profile plots of the maximum.";
    p.table_html = html_table({"haplotype", "included", "estimate", "lower 95%", "upper 95%"}, table);
    return p;
}

// ---- clones per infected person --------------------------------------------

Plot clones_plot(const Data& d, int replicate) {
    struct Bar {
        int clones;
        double fit, lo, hi;
    };
    std::vector<Bar> bars;
    double top = 0.0;
    // Makes one group of three bars per distribution row, in table order. The axis top is the
    // largest finite share among the fitted and limit distributions.
    for (std::size_t i : rows_of(d.moi_distribution, replicate)) {
        Bar b{static_cast<int>(d.moi_distribution.number(i, "clones")), d.moi_distribution.number(i, "freq"),
              d.moi_distribution.number(i, "freq_at_lower_limit"), d.moi_distribution.number(i, "freq_at_upper_limit")};
        for (double v : {b.fit, b.lo, b.hi})
            if (std::isfinite(v)) top = std::max(top, v);
        bars.push_back(b);
    }
    Box area{80, 60, 520, 240};
    Plot p{"clones", "Clones per infected person", "", Doc(640, area.bottom() + 92, "Clones per infected person"), ""};
    Doc& doc = p.doc;
    titles(doc, "Clones per infected person: fitted distribution",
           "with the distributions at the limits of the 95% interval of the mean");
    // With no finite share above 0, the axis runs to 1 so that the scale still has a range.
    svg::Domain yd = svg::nice_domain(0.0, top > 0 ? top : 1.0, 5);
    yd.lo = 0.0;
    Scale y{yd.lo, yd.hi, area.bottom(), area.y};
    std::vector<double> yt = svg::ticks(yd.lo, yd.hi, yd.step);
    std::size_t n = std::max<std::size_t>(bars.size(), 1);
    // Each clone count gets an equal slice of the area width; with no rows, the single slice is
    // the whole width.
    double group = area.w / static_cast<double>(n);
    Scale none{};
    svg::plot_area(doc, area, none, {}, y, yt);
    std::vector<std::vector<std::string>> table;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const Bar& b = bars[i];
        double gx = area.x + group * static_cast<double>(i);
        // Bars are 26% of the slice but at most 16 px wide. For example, 10 slices of 52 px give
        // 13.52-px bars, and 3 slices of about 173 px give 16-px bars.
        double bw = std::min(group * 0.26, 16.0);
        double cx = gx + group / 2;
        auto bar = [&](double left, double v, const char* fill) {
            // A missing share draws no bar, but its group still gets its tick, its label and its
            // table row.
            if (!std::isfinite(v)) return;
            double yv = y(v);
            doc.rect(left, yv, bw, area.bottom() - yv, fill, svg::kInk);
        };
        // The lower, fitted and upper bars start at cx - 1.5, cx - 0.5 and cx + 0.5 bar widths, so
        // the fitted bar is centred on the tick.
        bar(cx - 1.5 * bw, b.lo, "#ffffff");
        bar(cx - 0.5 * bw, b.fit, svg::kMid);
        bar(cx + 0.5 * bw, b.hi, svg::kShade);
        doc.line(cx, area.bottom() + 1, cx, area.bottom() + 6, svg::kInk);
        doc.text(cx, area.bottom() + 19, std::to_string(b.clones), Anchor::middle, 11.0);
        table.push_back({std::to_string(b.clones), fmt(b.fit), fmt(b.lo), fmt(b.hi)});
    }
    doc.text(area.x + area.w / 2, area.bottom() + 37, "number of clones", Anchor::middle, 12.0);
    svg::y_axis(doc, area, y, yt, yd.step, "share of infected people");
    legend(doc, 20, area.bottom() + 72,
           {{LegendItem::box_white, "at the lower limit of the mean"},
            {LegendItem::box_dark, "fitted"},
            {LegendItem::box_light, "at the upper limit of the mean"}});
    svg::frame(doc, area);
    p.note = "Replicate " + std::to_string(replicate) + ". Share of infected people carrying each number of clones.";
    p.table_html = html_table({"clones", "fitted", "at lower limit of mean", "at upper limit of mean"}, table);
    return p;
}

// ---- profile log-likelihood -------------------------------------------------

std::string parameter_label(const std::string& name) {
    // Haplotype codes are labelled as haplotypes and the three MOI names get words. Any other
    // parameter is shown by its raw name.
    if (code_index(name) >= 0) return "haplotype " + name;
    if (name == "mean_clones_per_infected_person") return "mean clones per infected person";
    if (name == "mean") return "mean (MOI distribution)";
    if (name == "dispersal") return "dispersal (MOI distribution)";
    return name;
}

Plot profile_plot(const Data& d, int replicate, double drop) {
    // Parameters in a fixed order: haplotypes by code, then the MOI ones.
    std::vector<std::string> order(kHaplotypeCodes, kHaplotypeCodes + 8);
    // Sets the fixed order: the eight codes, then mean, dispersal and mean clones per infected
    // person.
    for (const char* m : {"mean", "dispersal", "mean_clones_per_infected_person"}) order.push_back(m);
    std::map<std::string, std::vector<std::pair<double, double>>> points;
    for (std::size_t i : rows_of(d.profile, replicate)) {
        double v = d.profile.number(i, "value"), l = d.profile.number(i, "log_likelihood");
        // Keeps only points with a finite value and a finite log-likelihood, grouped by parameter
        // name.
        if (std::isfinite(v) && std::isfinite(l)) points[d.profile.text(i, "parameter")].emplace_back(v, l);
    }
    std::vector<std::string> params;
    // Listed parameters come first in the fixed order. Any other parameter that has points follows
    // in the map's alphabetical order.
    for (const auto& name : order)
        if (points.count(name)) params.push_back(name);
    for (const auto& [name, pts] : points)
        if (std::find(order.begin(), order.end(), name) == order.end()) params.push_back(name);

    double max_lnl = NAN;
    // Takes the maximum from this replicate's row in the replicates table. If several rows match
    // the last one wins, and if none match the maximum stays NaN.
    for (std::size_t i : rows_of(d.replicates, replicate)) max_lnl = d.replicates.number(i, "max_log_likelihood");

    // Estimate and limits of each parameter.
    std::map<std::string, std::array<double, 3>> est;
    // Gathers the estimate, lower limit and upper limit by parameter name, from both the haplotype
    // table and the MOI table.
    for (std::size_t i : rows_of(d.haplotypes, replicate))
        est[d.haplotypes.text(i, "haplotype")] = {d.haplotypes.number(i, "estimate"), d.haplotypes.number(i, "lower95"),
                                                  d.haplotypes.number(i, "upper95")};
    for (std::size_t i : rows_of(d.moi, replicate))
        est[d.moi.text(i, "parameter")] = {d.moi.number(i, "estimate"), d.moi.number(i, "lower95"),
                                           d.moi.number(i, "upper95")};

    const int cols = 4;
    const double cell_w = 270, cell_h = 230;
    const Box inner{80, 44, 170, 130};  // area inside a cell
    // Uses four cells per row; for example, 11 parameters give 3 rows and a page 56 + 3 * 230 + 36
    // = 782 px tall.
    int nrows = (static_cast<int>(params.size()) + cols - 1) / cols;
    double height = 56 + nrows * cell_h + 36;
    Plot p{"profile", "Profile log-likelihood", "", Doc(cols * cell_w + 10, height, "Profile log-likelihood"), ""};
    Doc& doc = p.doc;
    titles(doc, "Profile log-likelihood of each parameter whose interval was searched",
           "points evaluated by the interval search; limits where the profile crosses the dashed line");
    std::vector<std::vector<std::string>> table;
    for (std::size_t k = 0; k < params.size(); ++k) {
        const std::string& name = params[k];
        // The points are copied and the copy is sorted by value.
        auto pts = points[name];
        std::sort(pts.begin(), pts.end());
        double highest = -INFINITY;
        for (const auto& pt : pts) highest = std::max(highest, pt.second);
        // The maximum of the run; without it, the best point of the search.
        const double top = std::isfinite(max_lnl) ? max_lnl : highest;
        // A parameter without an estimate row gets NaN for all three numbers, and the drawing
        // below skips each of them.
        auto e = est.count(name) ? est[name] : std::array<double, 3>{NAN, NAN, NAN};
        // The view: from a margin below the limit line to just above the
        // maximum, and across the points inside that band, the estimate and
        // the limits. The search also tries values far out (a frequency
        // near 0 or 1); those points are held at the edge of the view and
        // drawn as triangles, so the profile near the limits stays readable.
        const double ylo = top - std::max(2.5 * drop, 4.0);
        double xlo = INFINITY, xhi = -INFINITY;
        for (const auto& pt : pts)
            if (pt.second >= ylo) xlo = std::min(xlo, pt.first), xhi = std::max(xhi, pt.first);
        for (double v : e)
            if (std::isfinite(v)) xlo = std::min(xlo, v), xhi = std::max(xhi, v);
        // Padding needs a span, so a single value is passed to nice_domain unpadded.
        if (xhi > xlo) {
            // A parameter that cannot be negative gets no negative axis.
            double pad = 0.08 * (xhi - xlo);
            // Adds an 8% pad on each side, but never below 0 for values that start at or above 0.
            // For example, 0.01 to 0.31 gets a pad of 0.024 and becomes 0 to 0.334.
            xlo = xlo >= 0.0 ? std::max(0.0, xlo - pad) : xlo - pad;
            xhi += pad;
        }
        svg::Domain xd = svg::nice_domain(xlo, xhi, 4);
        // The y view reaches 0.25 above the higher of the recorded maximum and the best point, so
        // the diamond and the top points are not on the frame.
        svg::Domain yd = svg::nice_domain(ylo, std::max(top, highest) + 0.25, 4);
        // Cell k sits in column k % 4 and row k / 4, below a 56-px band for the titles.
        double ox = static_cast<double>(k % cols) * cell_w, oy = 56 + static_cast<double>(k / cols) * cell_h;
        Box area{ox + inner.x, oy + inner.y, inner.w, inner.h};
        Scale x = inset_x(xd.lo, xd.hi, area);
        Scale y = inset_y(yd.lo, yd.hi, area);
        auto xt = svg::ticks(xd.lo, xd.hi, xd.step);
        auto yt = svg::ticks(yd.lo, yd.hi, yd.step);
        svg::plot_area(doc, area, x, xt, y, yt);
        doc.text(area.x + area.w / 2, oy + 28, parameter_label(name), Anchor::middle, 12.0, true);
        // Without the maximum (a stop before it was recorded) there is no
        // limit line to draw: one drawn from the best point would mislead.
        if (std::isfinite(max_lnl)) doc.line(area.x, y(top - drop), area.right(), y(top - drop), svg::kInk, 1.2, "5,3");
        // Draws dotted lines at the lower limit (e[1]) and the upper limit (e[2]) wherever they
        // are finite.
        for (int side : {1, 2})
            if (std::isfinite(e[side])) doc.line(x(e[side]), area.y, x(e[side]), area.bottom(), svg::kMid, 1.0, "1,3");
        int outside = 0;
        for (const auto& pt : pts) {
            // A point inside both scales becomes an open circle. Any other point becomes a
            // triangle and is counted as outside the view.
            if (x.inside(pt.first) && y.inside(pt.second)) {
                doc.circle(x(pt.first), y(pt.second), 3, "#ffffff", svg::kInk);
            } else {
                // Held inside the frame by the scales: on the edge it left by.
                double px = x(pt.first), py = y(pt.second);
                // A point outside the vertical range is drawn 1 px above the bottom edge, whether
                // it lay above or below the view.
                if (!y.inside(pt.second)) py = area.bottom() - 1;
                doc.triangle_down(px, py, 4, "#ffffff", svg::kInk);
                ++outside;
            }
        }
        // The diamond sits at the estimate and at the recorded maximum, so it needs both to be
        // known.
        if (std::isfinite(e[0]) && std::isfinite(max_lnl)) doc.diamond(x(e[0]), y(top), 5.5, svg::kInk);
        svg::x_axis(doc, area, x, xt, xd.step, "value");
        svg::y_axis(doc, area, y, yt, yd.step, "log-likelihood");
        svg::frame(doc, area);
        // Each table row gives the estimate, the limits, how many points were evaluated and how
        // many fell outside the view.
        table.push_back({name, fmt(e[0]), fmt(e[1]), fmt(e[2]), std::to_string(pts.size()), std::to_string(outside)});
    }
    std::vector<LegendItem> items = {{LegendItem::open_circle, "point evaluated"},
                                     {LegendItem::diamond, "maximum"},
                                     {LegendItem::dashed, "maximum - " + fmt(drop, "%.4g") + " (limits)"}};
    items.push_back({LegendItem::triangle, "point outside the view"});
    items.push_back({LegendItem::vline, "95% limits"});
    legend(doc, 20, height - 14, items);
    p.note = "Replicate " + std::to_string(replicate) + ", maximum log-likelihood " +
             (std::isfinite(max_lnl) ? fmt(max_lnl, "%.4f") : "not recorded (no limit line drawn)") +
             ". Each limit is where the profile log-likelihood falls " + fmt(drop, "%.4g") + " below the maximum";
    // The chi-square remark is added only when the drop differs from the exact engine's drop by
    // more than 0.005.
    if (std::abs(drop - ci_loglik_drop(Engine::exact)) > 0.005)
        p.note +=
            " (the classic search's criterion; half the 95% point of chi-square with one degree of freedom "
            "is 1.92)";
    p.note += ". A triangle marks a point evaluated outside the view, drawn on its edge.";
    p.table_html = html_table(
        {"parameter", "estimate", "lower 95%", "upper 95%", "points evaluated", "points outside the view"}, table);
    return p;
}

// ---- convergence check -----------------------------------------------------

double median(std::vector<double> v) {
    // Returns the median of a copy. For example, 1, 2, 4, 9 give (2 + 4) / 2 = 3, three values
    // give the middle one, and none give NaN.
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

Plot convergence_plot(const Data& d) {
    // Collects the estimates of every replicate as (replicate, estimate) pairs, grouped by
    // haplotype code.
    std::vector<std::vector<std::pair<int, double>>> est(8);
    bool excluded[8] = {};
    for (std::size_t i = 0; i < d.haplotypes.rows.size(); ++i) {
        int k = code_index(d.haplotypes.text(i, "haplotype"));
        if (k < 0) continue;
        HapRow h = hap_row(d.haplotypes, i);
        // A code counts as excluded if any replicate excluded it, and only included, finite
        // estimates are plotted.
        if (!h.included) excluded[k] = true;
        if (h.included && std::isfinite(h.estimate)) est[k].emplace_back(h.replicate, h.estimate);
    }
    double med[8], lo = INFINITY, hi = -INFINITY;
    for (int k = 0; k < 8; ++k) {
        std::vector<double> v;
        for (auto& e : est[k]) v.push_back(e.second);
        med[k] = median(v);
        // lo and hi track the widest deviation below and above a code's median, taken over all
        // codes together.
        for (double x : v) lo = std::min(lo, x - med[k]), hi = std::max(hi, x - med[k]);
    }
    // With no estimate at all, both ends are set to 0.
    if (!std::isfinite(lo)) lo = hi = 0.0;
    double m = std::max(std::fabs(lo), std::fabs(hi));
    // The axis is symmetric about 0, built from the larger of the two deviations; for example,
    // -0.002 and 0.005 give a domain from -0.005 to 0.005 before rounding.
    svg::Domain xd = svg::nice_domain(-m, m, 6);
    const double row_h = kRowH;
    const Box area = kRowArea;
    Plot p =
        row_plot("convergence", "Convergence check: estimates", "Convergence check: the estimate of every replicate",
                 "difference from the median of the replicates; haplotype = codons 1, 2, 3, 1 mutant");
    Doc& doc = p.doc;
    Scale x = inset_x(xd.lo, xd.hi, area);
    auto xt = svg::ticks(xd.lo, xd.hi, xd.step);
    svg::plot_area(doc, area, x, xt, Scale{}, {});
    doc.line(x(0.0), area.y, x(0.0), area.bottom(), svg::kMid, 1.0, "4,3");
    std::vector<std::vector<std::string>> table;
    for (int k = 0; k < 8; ++k) {
        double cy = haplotype_row(doc, area, row_h, k, excluded[k]);
        double mn = INFINITY, mx = -INFINITY;
        for (auto& [rep, v] : est[k]) {
            // A small fixed vertical offset by replicate keeps equal values apart.
            double jitter = ((rep % 5) - 2) * 3.0;
            // For example, replicate 1 moves -3 px, replicate 2 moves 0, replicate 4 moves +6 and
            // replicate 5 moves -6.
            doc.circle(x(v - med[k]), cy + jitter, 3.5, "#ffffff", svg::kInk);
            mn = std::min(mn, v), mx = std::max(mx, v);
        }
        // A code with no estimate gets a row with a count of 0 and NA cells. Otherwise the spread
        // is the highest estimate minus the lowest.
        if (est[k].empty())
            table.push_back({kHaplotypeCodes[k], "0", "NA", "NA", "NA", "NA"});
        else
            table.push_back({kHaplotypeCodes[k], std::to_string(est[k].size()), fmt(mn, "%.6f"), fmt(med[k], "%.6f"),
                             fmt(mx, "%.6f"), fmt(mx - mn, "%.2g")});
    }
    svg::x_axis(doc, area, x, xt, xd.step, "estimate minus the median of the replicates");
    legend(doc, 20, area.bottom() + 72,
           {{LegendItem::open_circle, "one replicate (random start)"}, {LegendItem::dotted, "median"}});
    svg::frame(doc, area);
    p.note =
        "Each climb starts from new random frequencies. Points close together mean the climb finds the same "
        "maximum from wherever it starts.";
    p.table_html = html_table({"haplotype", "replicates", "lowest", "median", "highest", "spread"}, table);
    return p;
}

Plot loglik_plot(const Data& d) {
    std::vector<std::pair<double, double>> pts;
    double best = -INFINITY;
    for (std::size_t i = 0; i < d.replicates.rows.size(); ++i) {
        double r = d.replicates.number(i, "replicate"), l = d.replicates.number(i, "max_log_likelihood");
        // Only rows with a finite replicate and a finite maximum are plotted, and best is the
        // largest maximum among them.
        if (std::isfinite(r) && std::isfinite(l)) pts.emplace_back(r, l), best = std::max(best, l);
    }
    double lo = INFINITY, hi = -INFINITY, rmax = 1;
    for (auto& [r, l] : pts) lo = std::min(lo, l), hi = std::max(hi, l), rmax = std::max(rmax, r);
    svg::Domain yd = svg::nice_domain(lo, hi, 5);
    double rstep = svg::nice_step(rmax, 10);
    // A step below 1 is raised to 1, so ticks fall only on whole replicates.
    if (rstep < 1) rstep = 1;
    Box area{120, 60, 470, 200};
    Plot p{"convergence_loglik", "Convergence check: maximum log-likelihood", "",
           Doc(640, area.bottom() + 80, "Convergence check: maximum log-likelihood of every replicate"), ""};
    Doc& doc = p.doc;
    titles(doc, "Convergence check: maximum log-likelihood of every replicate", "");
    // Leaves half a replicate of margin on each side; replicates 1 to 20 sit on a range of 0.5 to
    // 20.5, so the end points are not on the frame.
    Scale x{0.5, rmax + 0.5, area.x, area.right()};
    Scale y = inset_y(yd.lo, yd.hi, area);
    auto xt = svg::ticks(1, rmax, rstep);
    auto yt = svg::ticks(yd.lo, yd.hi, yd.step);
    svg::plot_area(doc, area, x, xt, y, yt);
    std::vector<std::vector<std::string>> table;
    for (auto& [r, l] : pts) {
        // Every replicate equal to the largest maximum is drawn filled, so tied replicates are all
        // filled.
        doc.circle(x(r), y(l), 4, l == best ? svg::kInk : "#ffffff", svg::kInk);
        // The last column is this maximum minus the largest, which is 0 for the best replicate and
        // negative for the others.
        table.push_back({fmt(r, "%.0f"), fmt(l, "%.6f"), fmt(l - best, "%.2g")});
    }
    svg::x_axis(doc, area, x, xt, rstep, "replicate");
    svg::y_axis(doc, area, y, yt, yd.step, "max log-likelihood");
    svg::frame(doc, area);
    p.note = "The largest maximum is drawn filled. Spread (largest - lowest): " + fmt(hi - lo, "%.3g") + ".";
    p.table_html = html_table({"replicate", "max log-likelihood", "minus the largest"}, table);
    return p;
}

// ---- accuracy check --------------------------------------------------------

Plot accuracy_plot(const Data& d) {
    // Collects the rows of every replicate, grouped by haplotype code.
    std::vector<std::vector<HapRow>> rows(8);
    for (std::size_t i = 0; i < d.haplotypes.rows.size(); ++i) {
        int k = code_index(d.haplotypes.text(i, "haplotype"));
        if (k >= 0) rows[k].push_back(hap_row(d.haplotypes, i));
    }
    const int cols = 4;
    const double cell_w = 250, cell_h = 250;
    const Box inner{62, 40, 170, 170};
    // Lays out two rows of four panels, one per code: 56 + 2 * 250 + 36 = 592 px tall.
    double height = 56 + 2 * cell_h + 36;
    Plot p{"accuracy", "Accuracy check: estimate against truth", "",
           Doc(cols * cell_w + 10, height, "Accuracy check: estimate against truth"), ""};
    Doc& doc = p.doc;
    titles(doc, "Accuracy check: estimate against the true frequency, one panel per haplotype",
           "each simulated data set gives one point with its 95% interval; dashed line: estimate = truth");
    std::vector<std::vector<std::string>> table;
    // One scale for every panel, from 0 to a round value above the largest
    // truth or limit (simulated frequencies are often all small), so the
    // panels compare at a glance.
    double top = 0.0;
    for (const auto& hs : rows)
        for (const HapRow& h : hs)
            for (double v : {h.truth, h.estimate, h.upper})
                if (h.included && std::isfinite(v)) top = std::max(top, v);
    // The top is capped at 1, and with nothing positive the scale runs to 1. For example, a
    // largest value of 0.13 gives one round end above 0.13 that all eight panels share.
    svg::Domain dom = svg::nice_domain(0.0, top > 0.0 ? std::min(top, 1.0) : 1.0, 5);
    auto t = svg::ticks(0.0, dom.hi, dom.step);
    for (int k = 0; k < 8; ++k) {
        double ox = (k % cols) * cell_w, oy = 56 + (k / cols) * cell_h;
        Box area{ox + inner.x, oy + inner.y, inner.w, inner.h};
        Scale x = inset_x(0.0, dom.hi, area);
        Scale y = inset_y(0.0, dom.hi, area);
        svg::plot_area(doc, area, x, t, y, t);
        // A panel takes its excluded state from its first row, and a code without rows is drawn as
        // an included, empty panel.
        bool included = rows[k].empty() || rows[k][0].included;
        doc.text(area.x + area.w / 2, oy + 26,
                 std::string("haplotype ") + kHaplotypeCodes[k] + (included ? "" : " (excluded)"), Anchor::middle, 12.0,
                 true);
        if (!included)
            doc.hatch(Box{area.x + 1, area.y + 1, area.w - 2, area.h - 2});
        else
            doc.line(x(0), y(0), x(dom.hi), y(dom.hi), svg::kLight, 1.0, "5,3");
        int n = 0, covered = 0;
        double bias = 0.0, width = 0.0;
        int widths = 0;
        for (const HapRow& h : rows[k]) {
            // A point needs an included row with a finite truth and a finite estimate. The whisker
            // and the width sum also need both limits.
            if (!h.included || !std::isfinite(h.truth) || !std::isfinite(h.estimate)) continue;
            if (std::isfinite(h.lower) && std::isfinite(h.upper)) {
                doc.vwhisker(x(h.truth), y(h.lower), y(h.upper), 3);
                width += h.upper - h.lower, ++widths;
            }
            // Only a covered value of exactly 1 counts as a hit, so NaN counts as a miss.
            bool hit = h.covered == 1.0;
            doc.circle(x(h.truth), y(h.estimate), 3.5, hit ? svg::kInk : "#ffffff", svg::kInk);
            // bias sums the estimate minus the truth, and the table shows its mean over n. The
            // mean width is taken only over rows that have both limits.
            ++n, covered += hit, bias += h.estimate - h.truth;
        }
        svg::x_axis(doc, area, x, t, dom.step, "true frequency");
        svg::y_axis(doc, area, y, t, dom.step, "estimate");
        svg::frame(doc, area);
        table.push_back({kHaplotypeCodes[k], std::to_string(n), n ? fmt(bias / n, "%.4f") : "NA",
                         widths ? fmt(width / widths, "%.4f") : "NA", std::to_string(covered)});
    }
    legend(doc, 20, height - 14,
           {{LegendItem::filled_circle, "interval holds the truth"},
            {LegendItem::open_circle, "interval misses the truth"},
            {LegendItem::dashed, "estimate = truth"}});
    p.note = "One point per simulated data set (replicate).";
    p.table_html =
        html_table({"haplotype", "replicates", "mean error", "mean interval width", "intervals holding truth"}, table);
    return p;
}

Plot coverage_plot(const Data& d) {
    const double row_h = kRowH;
    const Box area = kRowArea;
    Plot p = row_plot("coverage", "Accuracy check: coverage of the intervals",
                      "Accuracy check: share of intervals holding the true frequency",
                      "with its binomial 95% range (Clopper-Pearson); nominal 0.95");
    Doc& doc = p.doc;
    Scale x = inset_x(0.0, 1.0, area);
    auto xt = svg::ticks(0.0, 1.0, 0.2);
    svg::plot_area(doc, area, x, xt, Scale{}, {});
    bool excluded[8] = {};
    for (std::size_t i = 0; i < d.haplotypes.rows.size(); ++i) {
        int k = code_index(d.haplotypes.text(i, "haplotype"));
        // A code is marked excluded if any row has an included value of exactly "0".
        if (k >= 0 && d.haplotypes.text(i, "included") == "0") excluded[k] = true;
    }
    // The exact engine's score against the generating frequency stands
    // beside the score against the realised share, as an open circle.
    bool generating = false;
    for (std::size_t i = 0; i < d.summary.rows.size(); ++i)
        if (std::isfinite(d.summary.number(i, "proportion_generating"))) generating = true;
    std::vector<std::vector<std::string>> table;
    for (int k = 0; k < 8; ++k) {
        double cy = haplotype_row(doc, area, row_h, k, excluded[k]);
        for (std::size_t i = 0; i < d.summary.rows.size(); ++i) {
            // Each summary row of this code draws a dot and a whisker and adds one table row, so a
            // code without a summary row is left blank.
            if (d.summary.text(i, "haplotype") != kHaplotypeCodes[k]) continue;
            double prop = d.summary.number(i, "proportion"), lo = d.summary.number(i, "lower95"),
                   hi = d.summary.number(i, "upper95");
            if (std::isfinite(lo) && std::isfinite(hi)) doc.hwhisker(cy, x(lo), x(hi), 6);
            if (std::isfinite(prop)) doc.circle(x(prop), cy, 4.5, svg::kInk);
            std::vector<std::string> row = {kHaplotypeCodes[k],
                                            d.summary.text(i, "replicates"),
                                            d.summary.text(i, "covered"),
                                            fmt(prop),
                                            fmt(lo),
                                            fmt(hi)};
            if (generating) {
                const double gen = d.summary.number(i, "proportion_generating");
                // The open circle sits 7 px below the row centre, under the observed share.
                if (std::isfinite(gen)) doc.circle(x(gen), cy + 7, 3.5, "#ffffff", svg::kInk);
                // With the generating columns on, every row gets the four extra cells, with NA
                // where values are missing, so the columns line up with the header.
                row.push_back(d.summary.text(i, "covered_generating"));
                row.push_back(fmt(gen));
                row.push_back(fmt(d.summary.number(i, "lower95_generating")));
                row.push_back(fmt(d.summary.number(i, "upper95_generating")));
            }
            table.push_back(row);
        }
    }
    // Draws the dashed reference line at the nominal 0.95.
    doc.line(x(0.95), area.y, x(0.95), area.bottom(), svg::kInk, 1.2, "5,3");
    svg::x_axis(doc, area, x, xt, 0.2, "share of intervals holding the truth");
    std::vector<LegendItem> items = {{LegendItem::filled_circle, "observed share"},
                                     {LegendItem::whisker, "binomial 95% range"},
                                     {LegendItem::dashed, "nominal 0.95"}};
    if (generating) items.push_back({LegendItem::open_circle, "share holding the generating frequency"});
    legend(doc, 20, area.bottom() + 72, items);
    svg::frame(doc, area);
    p.note = "A range that does not reach 0.95 points to intervals that are too narrow (or too wide).";
    std::vector<std::string> columns = {"haplotype", "replicates", "covered", "proportion", "lower 95%", "upper 95%"};
    if (generating) {
        p.note +=
            " The truth is the share of each haplotype among the simulated clones; the exact engine also "
            "scores each interval against the frequency that generated the data set (the columns marked "
            "generating).";
        for (const char* c :
             {"covered (generating)", "proportion (generating)", "lower 95% (generating)", "upper 95% (generating)"})
            columns.push_back(c);
    }
    p.table_html = html_table(columns, table);
    return p;
}

std::string run_string(const Data& d, const char* key) {
    // Returns empty text when there is no record object or no such key, which build_html's add
    // then drops.
    if (!d.run.is_object() || !d.run.contains(key)) return "";
    return json_text(d.run[key]);
}

// Accepts the string "y", true, or an integer equal to the character code of 'y'. Any other value
// is false.
bool yes(const nlohmann::json& j) {
    if (j.is_string()) return j.get<std::string>() == "y";
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_number_integer()) return j.get<int>() == 'y';
    return false;
}

}  // namespace

Data load(const std::string& prefix) {
    Data d;
    d.prefix = prefix;
    // A run record is a small regular file; anything else is not read.
    const std::string record = prefix + ".run.json";
    std::error_code ec;
    // The record is read only if it is a regular file of at most 64 MiB (64 << 20 bytes). The
    // error_code overloads report failures in ec without throwing, and readable is then false.
    const bool readable = fs::is_regular_file(record, ec) && fs::file_size(record, ec) <= (std::uintmax_t{64} << 20);
    std::ifstream in(record, std::ios::binary);
    if (readable && in) {
        std::stringstream s;
        s << in.rdbuf();
        // Parsing without exceptions gives a discarded value on bad JSON. That value is replaced
        // by null, so every is_object test elsewhere fails.
        d.run = nlohmann::json::parse(s.str(), nullptr, false);
        if (d.run.is_discarded()) d.run = nullptr;
    }
    // Every table is read whatever the mode. The plot builders check for emptiness or matching
    // rows before drawing.
    d.haplotypes = read_table(prefix + ".haplotypes.tsv");
    d.moi = read_table(prefix + ".moi.tsv");
    d.moi_distribution = read_table(prefix + ".moi_distribution.tsv");
    d.replicates = read_table(prefix + ".replicates.tsv");
    d.profile = read_table(prefix + ".profile.tsv");
    d.records = read_table(prefix + ".records.tsv");
    d.summary = read_table(prefix + ".summary.tsv");
    d.models = read_table(prefix + ".models.tsv");
    d.gof = read_table(prefix + ".gof.tsv");
    d.gof_test = read_table(prefix + ".gof_test.tsv");
    d.derived = read_table(prefix + ".derived.tsv");
    return d;
}

Mode mode_of(const Data& d) {
    // The record's parameters decide first, in this order: the accuracy flag, then the hill-climb
    // flag, and then an analysis when the hill-climb flag is present but not set. In that last
    // case the tables are not consulted.
    if (d.run.is_object() && d.run.contains("parameters") && d.run["parameters"].is_object()) {
        const auto& p = d.run["parameters"];
        if (p.contains("check_programme_accuracy") && yes(p["check_programme_accuracy"])) return Mode::accuracy;
        if (p.contains("check_hillclimb") && yes(p["check_hillclimb"])) return Mode::convergence;
        if (p.contains("check_hillclimb")) return Mode::analysis;
    }
    // Without those parameters the tables decide, and any finite true frequency means an accuracy
    // check.
    for (std::size_t i = 0; i < d.haplotypes.rows.size(); ++i)
        if (std::isfinite(d.haplotypes.number(i, "true_freq"))) return Mode::accuracy;
    // A summary table with a quantity column means a convergence check.
    if (d.summary.column("quantity") >= 0) return Mode::convergence;
    bool any_interval = false;
    for (std::size_t i = 0; i < d.haplotypes.rows.size(); ++i)
        any_interval = any_interval || std::isfinite(d.haplotypes.number(i, "lower95"));
    // Haplotype rows with no finite lower limit at all mean a convergence check. Anything else,
    // including an empty haplotype table, means an analysis.
    return !d.haplotypes.empty() && !any_interval ? Mode::convergence : Mode::analysis;
}

double ci_drop(const Data& d) {
    // The drop the run recorded is used only if it is a positive, finite number.
    if (d.run.is_object() && d.run.contains("ci_loglik_drop") && d.run["ci_loglik_drop"].is_number()) {
        double v = d.run["ci_loglik_drop"].get<double>();
        if (v > 0 && std::isfinite(v)) return v;
    }
    // A record without it: the drop of the engine it names.
    const bool exact = d.run.is_object() && d.run.value("engine", nlohmann::json()) == "exact";
    // An engine other than "exact", or no record at all, falls back to the classic drop.
    return ci_loglik_drop(exact ? Engine::exact : Engine::classic);
}

std::vector<Plot> build_plots(const Data& d) {
    std::vector<Plot> plots;
    switch (mode_of(d)) {
        case Mode::analysis: {
            // An analysis shows one replicate, the first in the haplotype table, and each plot is
            // added only if that replicate has rows in its table. The convergence and accuracy
            // plots below span all replicates.
            int r = first_replicate(d.haplotypes);
            if (!d.haplotypes.empty()) plots.push_back(haplotype_plot(d, r));
            if (!rows_of(d.moi_distribution, r).empty()) plots.push_back(clones_plot(d, r));
            if (!rows_of(d.profile, r).empty()) plots.push_back(profile_plot(d, r, ci_drop(d)));
            if (!rows_of(d.models, r).empty()) plots.push_back(models_plot(d, r));
            if (!rows_of(d.gof, r).empty()) plots.push_back(gof_plot(d, r));
            break;
        }
        case Mode::convergence:
            if (!d.haplotypes.empty()) plots.push_back(convergence_plot(d));
            if (!d.replicates.empty()) plots.push_back(loglik_plot(d));
            break;
        case Mode::accuracy:
            if (!d.haplotypes.empty()) plots.push_back(accuracy_plot(d));
            if (!d.summary.empty()) plots.push_back(coverage_plot(d));
            break;
    }
    return plots;
}

namespace {

// The page style. The stop, note, meta, files, facts and fig classes are the ones build_html
// assigns.
const char* kCss = R"(
body{font-family:"DejaVu Sans","Liberation Sans",Arial,sans-serif;color:#000;background:#fff;margin:24px;max-width:1240px}
h1{font-size:1.6em;margin:0 0 .3em}h2{font-size:1.25em;margin:1.6em 0 .3em;border-bottom:1px solid #999}
table{border-collapse:collapse;font-size:.85em;margin:.4em 0}
th,td{border:1px solid #bbb;padding:2px 7px;text-align:left;vertical-align:top}
td{font-variant-numeric:tabular-nums}th{background:#eee}
caption{text-align:left;font-weight:bold;padding:2px 0}
.fig{display:flex;flex-wrap:wrap;gap:20px;align-items:flex-start}
.fig svg{max-width:100%;height:auto;flex:none}
.stop{border:2px solid #000;padding:8px 12px;background:#eee;font-weight:bold}
.note{border-left:4px solid #000;padding:4px 10px;background:#f4f4f4}
.meta td:first-child{font-weight:bold;white-space:nowrap}
.facts{display:flex;flex-wrap:wrap;gap:8px 40px;align-items:flex-start}.facts h2{margin-top:.6em}
h3{font-size:1em;margin:1em 0 .2em}.files td:last-child{font-family:"DejaVu Sans Mono",monospace;font-size:.8em;word-break:break-all;max-width:22em}
code,.hash{font-family:"DejaVu Sans Mono",monospace;font-size:.9em;word-break:break-all}
details{margin:.4em 0}summary{cursor:pointer}
figure{margin:0;break-inside:avoid}
@media print{body{margin:0}details{display:block}h2{break-after:avoid}}
)";

std::string esc(const std::string& s) { return svg::escape(s); }

// ---- headline and derived quantities ----------------------------------------

// The codon names of the run record (51, 59, 108 unless set).
std::vector<std::string> codon_names(const Data& d) {
    // The defaults are kept unless the record holds an array of exactly three names.
    std::vector<std::string> names = {"51", "59", "108"};
    if (d.run.is_object() && d.run.contains("codon_names") && d.run["codon_names"].is_array() &&
        d.run["codon_names"].size() == 3)
        for (std::size_t c = 0; c < 3; ++c) names[c] = json_text(d.run["codon_names"][c]);
    return names;
}

// "mutant at codons 51, 59 and 108" for a haplotype code.
std::string haplotype_words(const std::string& code, const std::vector<std::string>& names) {
    std::vector<std::string> mutant;
    // A digit 1 at position c names codon c. With the default names, "011" reads "mutant at codons
    // 59 and 108", and "000" gives the wildtype sentence. A code shorter than three digits is read
    // only as far as it goes.
    for (std::size_t c = 0; c < 3 && c < code.size(); ++c)
        if (code[c] == '1') mutant.push_back(names[c]);
    if (mutant.empty()) return "wildtype at codons " + names[0] + ", " + names[1] + " and " + names[2];
    std::string s = mutant.size() == 1 ? "mutant at codon " : "mutant at codons ";
    for (std::size_t i = 0; i < mutant.size(); ++i)
        s += (i == 0 ? "" : i + 1 == mutant.size() ? " and " : ", ") + mutant[i];
    return s;
}

// Formats an estimate with its interval, falling back to "not estimated" or "(no interval)" when
// parts are NaN.
std::string interval_text(double estimate, double lower, double upper) {
    if (!std::isfinite(estimate)) return "not estimated";
    if (!std::isfinite(lower) || !std::isfinite(upper)) return fmt(estimate) + " (no interval)";
    return fmt(estimate) + " (95% CI " + fmt(lower) + " to " + fmt(upper) + ")";
}

// The first lines a reader needs: the haplotype of most interest with its
// frequency and prevalence, the mean number of clones per infected person,
// and which engine and MOI family produced them. Analyses only.
std::string headline_html(const Data& d) {
    if (mode_of(d) != Mode::analysis || d.haplotypes.empty()) return "";
    const std::vector<std::string> names = codon_names(d);
    // The focus haplotype is 111 unless the record names one as a string.
    std::string focus = "111";
    if (d.run.is_object() && d.run.contains("focus") && d.run["focus"].is_string())
        focus = d.run["focus"].get<std::string>();
    const int r = first_replicate(d.haplotypes);
    double f[3] = {NAN, NAN, NAN}, prev[3] = {NAN, NAN, NAN}, clones[3] = {NAN, NAN, NAN};
    // Takes the estimate and limits of the focus haplotype from the first replicate; without such
    // a row, the frequency reads "not estimated".
    for (std::size_t i : rows_of(d.haplotypes, r))
        if (d.haplotypes.text(i, "haplotype") == focus)
            for (int k = 0; k < 3; ++k)
                f[k] = d.haplotypes.number(i, k == 0 ? "estimate" : k == 1 ? "lower95" : "upper95");
    // derived.tsv holds the first replicate's rows first.
    bool seen_prev = false, seen_clones = false;
    for (std::size_t i = 0; i < d.derived.rows.size(); ++i) {
        const std::string q = d.derived.text(i, "quantity"), item = d.derived.text(i, "item");
        double* into = nullptr;
        // The seen flags keep only the first matching row of each quantity.
        if (q == "prevalence" && item == focus && !seen_prev) {
            into = prev;
            seen_prev = true;
        } else if (q == "mean_clones" && !seen_clones) {
            into = clones;
            seen_clones = true;
        }
        if (into)
            for (int k = 0; k < 3; ++k)
                into[k] = d.derived.number(i, k == 0 ? "estimate" : k == 1 ? "lower95" : "upper95");
    }
    // Without a derived mean, the MOI table of the replicate supplies it, either with its interval
    // or, for the at-limits row, as an estimate alone.
    if (!seen_clones)
        for (std::size_t i : rows_of(d.moi, r)) {
            const std::string p = d.moi.text(i, "parameter");
            if (p == "mean_clones_per_infected_person") {
                for (int k = 0; k < 3; ++k)
                    clones[k] = d.moi.number(i, k == 0 ? "estimate" : k == 1 ? "lower95" : "upper95");
            } else if (p == "mean_clones_at_limits_of_mean") {
                clones[0] = d.moi.number(i, "estimate");  // its limits are not an interval of this quantity
            }
        }
    std::string engine = "classic", family = "";
    if (d.run.is_object()) {
        engine = json_text(d.run.value("engine", nlohmann::json("classic")));
        if (d.run.contains("parameters") && d.run["parameters"].is_object()) {
            const auto& p = d.run["parameters"];
            // Observed clone counts take precedence over the distribution type.
            if (p.contains("clonality_known") && yes(p["clonality_known"])) {
                family = "clone counts observed";
            } else if (p.contains("distribution_type") && p["distribution_type"].is_number_integer()) {
                static const char* families[] = {"negative binomial", "Poisson", "zero-truncated Poisson"};
                const int t = p["distribution_type"].get<int>();
                // distribution_type 0, 1 and 2 index the three names, and any other integer reads
                // "unknown".
                family = (t >= 0 && t <= 2 ? std::string(families[t]) : "unknown") + " distribution of clones";
            }
        }
    }
    std::vector<std::vector<std::string>> rows = {
        {"frequency of haplotype " + focus, interval_text(f[0], f[1], f[2])},
        {"prevalence of haplotype " + focus + " among infected people",
         std::isfinite(prev[0]) ? interval_text(prev[0], prev[1], prev[2]) : "not computed (exact engine only)"},
        {"mean number of clones per infected person", std::isfinite(clones[0])
                                                          ? interval_text(clones[0], clones[1], clones[2])
                                                          : "not estimated (clone counts observed)"},
        {"produced by", engine + " engine" + (family.empty() ? "" : ", " + family)},
    };
    return "<section id=\"headline\"><h2>Headline: haplotype " + esc(focus) + " (" +
           esc(haplotype_words(focus, names)) + ")</h2>\n" + html_table({"quantity", "estimate"}, rows, "meta") +
           "</section>\n";
}

// The derived quantities of the exact engine with their profile intervals,
// codons and pairs of codons by name.
std::string derived_html(const Data& d) {
    if (d.derived.empty()) return "";
    static const std::map<std::string, std::string> labels = {
        {"prevalence", "prevalence among infected people, haplotype"},
        {"mutant_frequency", "mutant frequency at codon"},
        {"mutant_prevalence", "mutant prevalence among infected people at codon"},
        {"LD_D", "linkage disequilibrium D between codons"},
        {"LD_Dprime", "linkage disequilibrium D' between codons"},
        {"LD_r2", "linkage disequilibrium r² between codons"},
        {"mean_clones", "mean number of clones per infected person"}};
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < d.derived.rows.size(); ++i) {
        const std::string q = d.derived.text(i, "quantity");
        const auto label = labels.find(q);
        const std::string at_bound = d.derived.text(i, "at_bound");
        // mean_clones has no item, an at_bound of "none" is shown blank, and a quantity missing
        // from the labels keeps its raw name.
        rows.push_back({label != labels.end() ? label->second : q, q == "mean_clones" ? "" : d.derived.text(i, "item"),
                        fmt(d.derived.number(i, "estimate")), fmt(d.derived.number(i, "lower95")),
                        fmt(d.derived.number(i, "upper95")), at_bound == "none" ? "" : at_bound});
    }
    return "<section id=\"derived\"><h2>Derived quantities</h2>\n<p>Functions of the fitted parameters, each with "
           "its own 95% profile-likelihood interval (the log-likelihood maximised with the quantity held at each limit "
           "lies 1.92 below its maximum, unless the limit is where the quantity's range ends it: \"at bound\").</p>\n" +
           html_table({"quantity", "of", "estimate", "lower 95%", "upper 95%", "at bound"}, rows) + "</section>\n";
}

}  // namespace

std::string build_html(const Data& d, const std::vector<Plot>& plots) {
    const auto& run = d.run;
    std::string s = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n";
    s += "<title>Quorvex report: " + esc(d.prefix) + "</title>\n<style>" + kCss + "</style>\n</head>\n<body>\n";
    // Indexed by the integer value of the Mode that mode_of returns.
    static const char* mode_names[] = {"analysis of field data", "convergence check", "accuracy check"};
    s += "<h1>Quorvex report</h1>\n<p>" + esc(mode_names[static_cast<int>(mode_of(d))]) + "</p>\n";
    // The stop message is shown near the top, before the headline and the facts.
    if (run.is_object() && run.contains("stop_message") && run["stop_message"].is_string())
        s += "<p class=\"stop\">The run stopped: " + esc(run["stop_message"].get<std::string>()) +
             "<br/>The plots show what was written before the stop.</p>\n";
    if (!run.is_object()) s += "<p class=\"stop\">No run record (" + esc(d.prefix) + ".run.json) could be read.</p>\n";
    s += headline_html(d);

    std::vector<std::vector<std::string>> meta;
    auto add = [&](const std::string& k, const std::string& v) {
        // Empty values are dropped, so a record entry that is missing leaves no row.
        if (!v.empty()) meta.push_back({k, v});
    };
    add("program", run_string(d, "program") + " " + run_string(d, "version"));
    add("started (UTC)", run_string(d, "start_time"));
    if (run.is_object() && run.contains("elapsed_seconds") && run["elapsed_seconds"].is_number())
        add("run time", fmt(run["elapsed_seconds"].get<double>(), "%.2f") + " s");
    add("exit status", run_string(d, "exit_status"));
    add("engine", run_string(d, "engine"));
    add("seed", run_string(d, "seed"));
    if (run.is_object() && run.contains("command_line") && run["command_line"].is_array()) {
        std::string cl;
        for (const auto& a : run["command_line"]) cl += (cl.empty() ? "" : " ") + json_text(a);
        add("command line", cl);
    }
    add("tables", d.prefix + ".*.tsv");
    // The facts of the run side by side, so the plots start high on the page.
    s += "<div class=\"facts\">\n<section><h2>Run</h2>\n" + html_table({"item", "value"}, meta, "meta");

    if (run.is_object() && run.contains("files") && run["files"].is_array()) {
        std::vector<std::vector<std::string>> files;
        for (const auto& f : run["files"]) {
            if (!f.is_object()) continue;
            // A file entry's missing fields show as empty cells, and entries that are not objects
            // are skipped.
            files.push_back({json_text(f.value("role", nlohmann::json())), json_text(f.value("name", nlohmann::json())),
                             json_text(f.value("size", nlohmann::json())),
                             json_text(f.value("sha256", nlohmann::json()))});
        }
        s += "<h3>Input files</h3>\n" + html_table({"role", "file", "bytes", "SHA-256"}, files, "files");
    }
    s += "</section>\n";
    if (run.is_object() && run.contains("parameters") && run["parameters"].is_object()) {
        std::vector<std::vector<std::string>> params;
        for (const auto& [k, v] : run["parameters"].items()) params.push_back({k, json_text(v)});
        s += "<section><h2>Parameters as understood</h2>\n" + html_table({"parameter", "value"}, params, "meta") +
             "</section>\n";
    }

    s += "<section><h2>Records</h2>\n";
    // Accuracy checks read no data file, so their records section only says so.
    if (mode_of(d) == Mode::accuracy) {
        s += "<p>Simulated data sets: no data file is read in an accuracy check.</p>\n";
    } else {
        if (run.is_object() && run.contains("records") && run["records"].is_object()) {
            const auto& r = run["records"];
            s += "<p>read " + esc(json_text(r.value("read", nlohmann::json()))) + ", used " +
                 esc(json_text(r.value("used", nlohmann::json()))) + ", skipped " +
                 esc(json_text(r.value("skipped", nlohmann::json()))) + "</p>\n";
        }
        std::vector<std::vector<std::string>> skipped;
        for (std::size_t i = 0; i < d.records.rows.size(); ++i) {
            // Only records whose status is exactly "skipped" are listed, each with its codons,
            // clones and reason.
            if (d.records.text(i, "status") != "skipped") continue;
            skipped.push_back({d.records.text(i, "line"), d.records.text(i, "codon1"), d.records.text(i, "codon2"),
                               d.records.text(i, "codon3"), d.records.text(i, "clones"), d.records.text(i, "reason")});
        }
        // An empty records table is taken to mean that the run stopped before reading the data
        // file.
        if (d.records.empty())
            s += "<p>No record table (" + esc(fs::path(d.prefix).filename().string()) +
                 ".records.tsv): the run stopped before reading the data file.</p>\n";
        else if (skipped.empty())
            s += "<p>No record skipped.</p>\n";
        else
            s += "<details><summary>" + std::to_string(skipped.size()) + " record" + (skipped.size() == 1 ? "" : "s") +
                 " skipped, with the reasons</summary>\n" +
                 html_table({"line", "codon 1", "codon 2", "codon 3", "clones", "reason"}, skipped) + "</details>\n";
    }

    s += "<h2>Warnings</h2>\n";
    std::vector<std::vector<std::string>> w;
    if (run.is_object() && run.contains("warnings") && run["warnings"].is_object())
        for (const auto& [k, v] : run["warnings"].items())
            if (!(v.is_number() && v.get<double>() == 0)) w.push_back({k, json_text(v)});
    if (!w.empty()) {
        s += html_table({"warning", "times"}, w);
    } else {
        s += "<p>none recorded</p>\n";
    }
    if (run.is_object() && run.contains("notes") && run["notes"].is_array())
        for (const auto& note : run["notes"])
            if (note.is_string()) s += "<p class=\"note\">" + esc(note.get<std::string>()) + "</p>\n";
    s += "</section>\n</div>\n";
    s += derived_html(d);

    // Each plot becomes a figure whose id is its name, holding its note, the inline SVG beside its
    // table, and the name of its own SVG file.
    for (const Plot& p : plots) {
        s += "<figure id=\"" + esc(p.name) + "\">\n<h2>" + esc(p.title) + "</h2>\n";
        if (!p.note.empty()) s += "<p>" + esc(p.note) + "</p>\n";
        s += "<div class=\"fig\">\n" + p.doc.str() + p.table_html + "\n</div>\n";
        s += "<p>Also as <code>" + esc(fs::path(d.prefix).filename().string() + "." + p.name + ".svg") +
             "</code>.</p>\n</figure>\n";
    }
    if (plots.empty()) s += "<p>No table holds results yet: no plot to draw.</p>\n";
    s += "</body>\n</html>\n";
    return s;
}

std::vector<std::string> report_files(const std::string& prefix) {
    // Lists the page first, then one SVG per entry of kPlotNames, whether or not that plot is
    // drawn for this run.
    std::vector<std::string> files{prefix + ".report.html"};
    for (const char* name : kPlotNames) files.push_back(prefix + "." + name + ".svg");
    return files;
}

std::vector<std::string> write_report_files(const std::string& prefix, std::vector<std::string>* errors,
                                            std::vector<int>* reasons) {
    Data d = load(prefix);
    std::vector<Plot> plots = build_plots(d);
    std::vector<std::string> written;
    // Each file appears under its name only once it is whole.
    auto put = [&](const std::string& path, const std::string& text) {
        // write_whole_file returns 0 on success. On failure, the path and the error go to errors
        // and reasons at the same index, when those lists are given.
        const int error = write_whole_file(path, text);
        if (error == 0) {
            written.push_back(path);
            return;
        }
        if (errors != nullptr) errors->push_back(path);
        if (reasons != nullptr) reasons->push_back(error);
    };
    // The SVG files are written first, then the page, each through put, so one failure does not
    // stop the rest.
    for (const Plot& p : plots) put(prefix + "." + p.name + ".svg", p.doc.str());
    put(prefix + ".report.html", build_html(d, plots));
    return written;
}

}  // namespace qvx::report
