// The exact engine's checks of its model in the report: the families of
// clone-number distributions ranked by AIC (PREFIX.models.tsv), and the
// observed against the expected numbers of people for each blood genotype
// (PREFIX.gof.tsv, PREFIX.gof_test.tsv).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "report/report.h"

namespace qvx::report {

namespace {

using svg::Anchor;
using svg::Box;
using svg::Doc;
using svg::Scale;

// Formats a number with the given printf format, or returns "NA" when it is NaN or infinite, so a
// missing fit shows as NA in the tables and notes rather than as nan or inf.
std::string cell(double v, const char* format = "%.4f") {
    if (!std::isfinite(v)) return "NA";
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Collects, in table order, the indices of the rows whose replicate column equals `replicate`.
// When no row matches, the list is empty and the caller's loops draw nothing for that table.
std::vector<std::size_t> replicate_rows(const Table& t, int replicate) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < t.rows.size(); ++i)
        if (t.number(i, "replicate") == replicate) out.push_back(i);
    return out;
}

// Turns the family codes of the models table into words for the plot labels, the table and the
// note. Any other code is shown as it stands.
std::string family_label(const std::string& code) {
    if (code == "negative_binomial") return "negative binomial";
    if (code == "poisson") return "Poisson";
    if (code == "conditional_poisson") return "conditional Poisson";
    return code;
}

// A legend item drawn by hand: a mark and its label; returns the next x.
double key(Doc& doc, double x, double y, bool filled, const std::string& label) {
    // The mark sits 4 px above the text baseline. The returned x leaves an 18-px gap after the
    // label, so calls can be chained from left to right, as gof_plot does with its two keys.
    doc.circle(x + 6, y - 4, 4, filled ? svg::kInk : "#ffffff", svg::kInk);
    doc.text(x + 16, y, label, Anchor::start, 11.0);
    return x + 16 + svg::text_width(label, 11.0) + 18;
}

}  // namespace

Plot models_plot(const Data& d, int replicate) {
    const Table& t = d.models;
    const std::vector<std::size_t> rows = replicate_rows(t, replicate);
    const double row_h = 30.0;
    // Each family gets one 30-px row, and the area is at least one row high so an empty replicate
    // still has an area; for example, three families give a 90-px tall area.
    const Box area{170, 60, 420, row_h * static_cast<double>(std::max<std::size_t>(rows.size(), 1))};
    Plot p{"models", "Model choice: distribution of clones per person", "",
           Doc(640, area.bottom() + 80, "Model choice by AIC"), ""};
    Doc& doc = p.doc;
    doc.text(12, 22, "Distributions of clones per person compared by AIC", Anchor::start, 15.0, true);
    doc.text(12, 40, "delta-AIC: AIC minus the smallest; below 2 the data hardly tell the families apart",
             Anchor::start, 11.5);
    // The axis reaches at least 2, so the dashed line at delta-AIC 2 always falls inside it. A NaN
    // delta leaves top unchanged because std::max returns its first argument when the comparison
    // with NaN is false.
    double top = 2.0;
    for (std::size_t i : rows) top = std::max(top, t.number(i, "delta_aic"));
    svg::Domain xd = svg::nice_domain(0.0, top * 1.05, 5);
    // The axis always starts at 0, the delta-AIC of the best family, whatever lower end
    // nice_domain chose.
    xd.lo = 0.0;
    const Scale x{xd.lo, xd.hi, area.x + 8, area.right() - 8};
    const std::vector<double> xt = svg::ticks(xd.lo, xd.hi, xd.step);
    svg::plot_area(doc, area, x, xt, Scale{}, {});
    std::vector<std::vector<std::string>> table;
    std::string best, warnings;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::size_t i = rows[k];
        const std::string name = family_label(t.text(i, "family"));
        const double delta = t.number(i, "delta_aic");
        const double cy = area.y + (static_cast<double>(k) + 0.5) * row_h;
        doc.text(area.x - 10, cy + 4, name, Anchor::end, 12.0);
        if (std::isfinite(delta)) {
            // The bar runs from 0 to the family's delta-AIC and the dot sits at its end. The width
            // is clamped at 0, so a negative delta draws a zero-width bar instead of a negative
            // one.
            doc.rect(x(0.0), cy - 7, std::max(x(delta) - x(0.0), 0.0), 14, svg::kShade, svg::kInk);
            doc.circle(x(delta), cy, 4.5, svg::kInk);
            // Only the first family whose delta is exactly 0 is named as the best in the note; a
            // later tie is not named.
            if (delta == 0.0 && best.empty()) best = name;
        }
        // Every family gets a table row, with NA cells where needed, even when its delta was not
        // finite and nothing was drawn for it.
        table.push_back({name, cell(t.number(i, "max_log_likelihood"), "%.6f"), t.text(i, "parameters"),
                         cell(t.number(i, "aic"), "%.6f"), cell(delta, "%.6f"), cell(t.number(i, "mean_clones")),
                         cell(t.number(i, "dispersal")), cell(t.number(i, "folded_share"), "%.6f")});
        // The flag is compared as text, so only the exact string "1" raises this warning.
        if (t.text(i, "dispersal_at_bound") == "1")
            warnings += " Warning (" + name +
                        "): the dispersal ends at its lower bound 1e-06, so the interval of the mean number of "
                        "clones is an artefact of that bound.";
        const double folded = t.number(i, "folded_share");
        // A folded share above 1% raises a warning. For example, a share of 0.034 is reported as
        // 3.40 percent.
        if (std::isfinite(folded) && folded > 0.01)
            warnings += " Warning (" + name + "): " + cell(100.0 * folded, "%.2f") +
                        " percent of infected people would carry more than max_clones clones and are folded into "
                        "max_clones.";
    }
    // Draws the dashed reference line at delta-AIC 2, the threshold named in the subtitle, from
    // the top of the area to its bottom.
    doc.line(x(2.0), area.y, x(2.0), area.bottom(), svg::kInk, 1.2, "5,3");
    svg::x_axis(doc, area, x, xt, xd.step, "delta-AIC");
    key(doc, 20, area.bottom() + 66, true, "delta-AIC of the family (dashed: 2)");
    svg::frame(doc, area);
    // The note gathers the replicate, the best family (or "none") and then every warning in row
    // order.
    p.note = "Replicate " + std::to_string(replicate) + ". Smallest AIC: " + (best.empty() ? "none" : best) + "." +
             warnings +
             " The Poisson is fitted as a negative binomial with its dispersal fixed at 20 (close to, not exactly, a "
             "Poisson); the conditional Poisson is a Poisson conditioned on at least one clone.";
    p.table_html = html_table({"family", "max log-likelihood", "parameters", "AIC", "delta-AIC",
                               "mean clones per infected person", "dispersal", "share folded into max_clones"},
                              table);
    return p;
}

Plot gof_plot(const Data& d, int replicate) {
    const Table& t = d.gof;
    // A genotype to be drawn: its label and the two counts placed on the shared people axis.
    struct Row {
        std::string label;
        double observed, expected;
    };
    std::vector<Row> drawn;
    std::vector<std::vector<std::string>> table;
    // The axis reaches at least one person, even when every count is 0 or missing.
    double top = 1.0;
    int hidden = 0;
    for (std::size_t i : replicate_rows(t, replicate)) {
        const std::string clones = t.text(i, "clones");
        // A clone count of "NA" or an empty count means the row is not split by clones, so the
        // label and the clones cell carry the genotype alone.
        const bool known = clones != "NA" && !clones.empty();
        Row r{(known ? clones + " clones, " : std::string()) + t.text(i, "genotype"), t.number(i, "observed"),
              t.number(i, "expected")};
        // Every row reaches the table, whether it is drawn or hidden. The observed count is copied
        // as text, while the expected count is formatted to four decimals.
        table.push_back({known ? clones : "", t.text(i, "genotype"), t.text(i, "observed"), cell(r.expected)});
        // Cells nobody showed and the fit hardly expects are left to the table.
        if (!(r.observed > 0.0) && !(r.expected >= 0.5)) {
            // The tests are negated so that a NaN count counts as neither shown nor expected. For
            // example, observed 0 with expected 0.3 is hidden, while observed 0 with expected 0.7
            // is drawn.
            ++hidden;
            continue;
        }
        // Only finite counts of drawn genotypes stretch the axis, so hidden rows cannot widen it.
        for (double v : {r.observed, r.expected})
            if (std::isfinite(v)) top = std::max(top, v);
        drawn.push_back(r);
    }
    const double row_h = 18.0;
    // The area has one 18-px row per drawn genotype only, and is at least one row high.
    const Box area{140, 60, 450, row_h * static_cast<double>(std::max<std::size_t>(drawn.size(), 1))};
    Plot p{"gof", "Goodness of fit: blood genotypes", "", Doc(640, area.bottom() + 80, "Goodness of fit"), ""};
    Doc& doc = p.doc;
    doc.text(12, 22, "Observed and expected numbers of people for each blood genotype", Anchor::start, 15.0, true);
    doc.text(12, 40, "genotype = codons 1, 2, 3: 0 wildtype only, 1 mixed, 2 mutant only", Anchor::start, 11.5);
    svg::Domain xd = svg::nice_domain(0.0, top, 5);
    xd.lo = 0.0;
    const Scale x{xd.lo, xd.hi, area.x + 8, area.right() - 8};
    const std::vector<double> xt = svg::ticks(xd.lo, xd.hi, xd.step);
    svg::plot_area(doc, area, x, xt, Scale{}, {});
    for (std::size_t k = 0; k < drawn.size(); ++k) {
        const Row& r = drawn[k];
        const double cy = area.y + (static_cast<double>(k) + 0.5) * row_h;
        doc.text(area.x - 10, cy + 4, r.label, Anchor::end, 11.0);
        // A grey line joins observed to expected, so its length shows the misfit. It is drawn
        // first so that the two circles lie over its ends.
        if (std::isfinite(r.observed) && std::isfinite(r.expected))
            doc.line(x(r.observed), cy, x(r.expected), cy, svg::kMid, 1.5);
        // Expected is drawn as an open circle and observed as a smaller filled one, matching the
        // two legend keys below.
        if (std::isfinite(r.expected)) doc.circle(x(r.expected), cy, 4, "#ffffff", svg::kInk);
        if (std::isfinite(r.observed)) doc.circle(x(r.observed), cy, 3.5, svg::kInk);
    }
    svg::x_axis(doc, area, x, xt, xd.step, "people");
    // The inner call draws the observed key and returns the x at which the expected key starts.
    key(doc, key(doc, 20, area.bottom() + 66, true, "observed"), area.bottom() + 66, false, "expected under the fit");
    svg::frame(doc, area);

    std::string test;
    // When several test rows share the replicate, each overwrites `test`, so the note keeps only
    // the last one.
    for (std::size_t i : replicate_rows(d.gof_test, replicate)) {
        test = " G statistic " + cell(d.gof_test.number(i, "g_statistic")) + " from " + d.gof_test.text(i, "people") +
               " people";
        const double pv = d.gof_test.number(i, "p_value");
        // A finite p-value means a parametric bootstrap was run. Otherwise the note explains how
        // to ask for one.
        test += std::isfinite(pv) ? "; parametric-bootstrap p-value " + cell(pv) + " from " +
                                        d.gof_test.text(i, "bootstrap_sets") + " data sets simulated from the fit."
                                  : " (no bootstrap asked: --gof-bootstrap B gives its p-value).";
    }
    p.note = "Replicate " + std::to_string(replicate) + "." + test +
             (hidden > 0 ? " " + std::to_string(hidden) +
                               " genotypes that nobody showed and the fit expects in fewer than 0.5 people are in "
                               "the table only."
                         : std::string());
    p.table_html = html_table({"clones", "genotype", "observed", "expected"}, table);
    return p;
}

}  // namespace qvx::report
