// The report of a study-design run (or of merged shards), read back from
// PREFIX.summary.tsv and PREFIX.run.json: the settings, the coverage of every
// interval with its Clopper-Pearson range against the nominal 0.95, and the
// table of bias, RMSE and mean interval width.
#include <cmath>
#include <fstream>
#include <sstream>

#include "report/report.h"

namespace qvx::report {

namespace {

std::string esc(const std::string& t) { return svg::escape(t); }

// Non-finite values print as "NA". Anything beyond 39 characters is cut off by snprintf.
std::string fixed(double v, const char* format) {
    if (!std::isfinite(v)) return "NA";
    char text[40];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// Coverage per quantity: a dot at the proportion, its binomial range as a
// whisker, a dashed line at 0.95.
svg::Doc coverage_plot(const Table& t) {
    // The canvas is 170 + 420 + 30 = 620 wide. With 5 rows it is 30 + 22 × 5 + 60 = 200 high.
    const double row_h = 22.0, left = 170.0, top = 30.0, width = 420.0;
    const double height = top + row_h * static_cast<double>(t.rows.size()) + 60.0;
    svg::Doc doc(left + width + 30.0, height, "Coverage of the 95% intervals");
    const svg::Box area{left, top, width, row_h * static_cast<double>(t.rows.size())};
    // lo starts at 1 and drops to the smallest finite lower95. The domain then starts no higher
    // than 0.9, so the 0.95 line always shows; a lowest bound of 0.82 gives nice_domain(0.82,
    // 1.0).
    double lo = 1.0;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        const double v = t.number(r, "lower95");
        if (std::isfinite(v) && v < lo) lo = v;
    }
    const svg::Domain dom = svg::nice_domain(std::min(lo, 0.9), 1.0);
    const svg::Scale x{dom.lo, dom.hi, area.x, area.right()};
    const svg::Scale y{0.0, 1.0, area.y, area.bottom()};
    const std::vector<double> ticks = svg::ticks(dom.lo, dom.hi, dom.step);
    svg::plot_area(doc, area, x, ticks, y, {});
    svg::x_axis(doc, area, x, ticks, dom.step, "share of intervals holding the true value");
    doc.line(x(0.95), area.y, x(0.95), area.bottom(), svg::kMid, 1.0, "4 3");
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        // Each label, whisker and dot sits at the middle of its row: row 0 at 30 + 11 = 41, row 1
        // at 63.
        const double cy = area.y + row_h * (static_cast<double>(r) + 0.5);
        std::string label = t.text(r, "quantity");
        // A row whose item is "NA" is labelled by its quantity alone.
        if (t.text(r, "item") != "NA") label += " " + t.text(r, "item");
        doc.text(area.x - 8.0, cy + 4.0, label, svg::Anchor::end);
        doc.hwhisker(cy, x(t.number(r, "lower95")), x(t.number(r, "upper95")), 4.0);
        doc.circle(x(t.number(r, "coverage")), cy, 4.0, svg::kInk);
    }
    svg::frame(doc, area);
    return doc;
}

}  // namespace

// The HTML is written even when both inputs are missing; each missing one is reported in a
// paragraph. The result lists the files written. A file that could not be written goes to errors
// only when errors is not null.
std::vector<std::string> write_design_report(const std::string& prefix, std::vector<std::string>* errors) {
    const Table summary = read_table(prefix + ".summary.tsv");
    nlohmann::json run;
    {
        std::ifstream in(prefix + ".run.json");
        // With exceptions turned off, malformed JSON yields a discarded value. That value fails
        // the is_object test below, so the page shows the no-run-record paragraph.
        if (in) run = nlohmann::json::parse(in, nullptr, false);
    }
    std::string s =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>Quorvex study design: " +
        esc(prefix) +
        "</title>\n<style>body{font-family:sans-serif;margin:2em}table{border-collapse:"
        "collapse}td,th{border:1px solid #999;padding:2px 6px;text-align:right}</style>\n</head>\n<body>\n";
    s += "<h1>Quorvex study design</h1>\n";
    if (run.is_object() && run.contains("settings") && run["settings"].is_object()) {
        s += "<h2>Settings</h2>\n<table>\n";
        for (auto& [name, value] : run["settings"].items())
            s += "<tr><th>" + esc(name) + "</th><td>" +
                 esc(value.is_string() ? value.get<std::string>() : value.dump()) + "</td></tr>\n";
        s += "</table>\n";
    } else {
        s += "<p>No run record (" + esc(prefix) + ".run.json) could be read.</p>\n";
    }
    std::vector<std::string> written;
    const std::string plot_path = prefix + ".coverage.svg";
    if (!summary.empty()) {
        const svg::Doc plot = coverage_plot(summary);
        s += "<h2>Coverage of the 95% intervals</h2>\n<p>Each dot is the share of replicates whose interval held the "
             "true value, with its binomial 95% range (Clopper-Pearson); the dashed line is the nominal 0.95.</p>\n";
        // The plot is embedded in the page and also saved on its own as PREFIX.coverage.svg.
        s += plot.str() + "\n";
        std::ofstream out(plot_path, std::ios::binary);
        out << plot.str();
        out.close();
        // Checking the stream after close catches a failed open, a failed write or a failed close
        // in one test.
        if (out)
            written.push_back(plot_path);
        else if (errors != nullptr)
            errors->push_back(plot_path);
        s += "<h2>Bias, RMSE and interval width</h2>\n<table>\n<tr>";
        for (const char* h : {"quantity", "item", "replicates", "true value", "mean estimate", "bias", "RMSE",
                              "mean width", "coverage", "lower95", "upper95"})
            s += std::string("<th>") + h + "</th>";
        s += "</tr>\n";
        for (std::size_t r = 0; r < summary.rows.size(); ++r) {
            // Text columns are escaped as they stand. Number columns go through fixed with four
            // decimals, so non-finite values show as NA.
            s += "<tr><td>" + esc(summary.text(r, "quantity")) + "</td><td>" + esc(summary.text(r, "item")) +
                 "</td><td>" + esc(summary.text(r, "replicates")) + "</td>";
            for (const char* c :
                 {"true_value", "mean_estimate", "bias", "rmse", "mean_width", "coverage", "lower95", "upper95"})
                s += "<td>" + fixed(summary.number(r, c), "%.4f") + "</td>";
            s += "</tr>\n";
        }
        s += "</table>\n";
    } else {
        s += "<p>No summary (" + esc(prefix) + ".summary.tsv) could be read.</p>\n";
    }
    s += "</body>\n</html>\n";
    const std::string html_path = prefix + ".report.html";
    // PREFIX.report.html is written last, after the plot, and checked in the same way.
    std::ofstream out(html_path, std::ios::binary);
    out << s;
    out.close();
    if (out)
        written.push_back(html_path);
    else if (errors != nullptr)
        errors->push_back(html_path);
    return written;
}

}  // namespace qvx::report
