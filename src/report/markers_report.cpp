// The report of `quorvex analyse`, read back from the tables and the run
// record it wrote: the run and its fit, the haplotype frequencies with their
// intervals (plot and table), the number of clones per person and the
// derived quantities with their intervals.
#include <cmath>
#include <fstream>

#include "output_set/output_set.h"
#include "report/report.h"

namespace qvx::report {

namespace {

// Shorthand for the svg escaping applied to every text placed into the page.
std::string esc(const std::string& t) { return svg::escape(t); }

// A cell as the table holds it, "NA" where it is empty.
std::string cell(const Table& t, std::size_t r, const std::string& column) {
    const std::string& v = t.text(r, column);
    return v.empty() ? "NA" : v;
}

// Formats a number to four decimals, or returns "NA" for a NaN or infinite value.
std::string fixed(double v) {
    if (!std::isfinite(v)) return "NA";
    char text[40];
    std::snprintf(text, sizeof text, "%.4f", v);
    return text;
}

// Returns a run-record value as text: strings without their quotes, null as "NA", and numbers,
// booleans, arrays and objects as their JSON text.
std::string json_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "NA";
    return v.dump();
}

// One row per included haplotype: a dot at the estimate, its interval as a
// whisker, the haplotype's name left of the area.
svg::Doc haplotype_plot(const Table& t) {
    // Only rows whose included column is exactly "1" are drawn. The label column is as wide as the
    // widest drawn name, at least 60 px, plus a 30-px gap.
    std::vector<std::size_t> rows;
    double widest = 60.0;
    for (std::size_t r = 0; r < t.rows.size(); ++r)
        if (t.text(r, "included") == "1") {
            rows.push_back(r);
            widest = std::max(widest, svg::text_width(t.text(r, "haplotype")));
        }
    const double row_h = 18.0, left = widest + 30.0, top = 40.0, width = 420.0;
    const double n = static_cast<double>(rows.size());
    // The height grows by 18 px per drawn haplotype, with 40 px above the area for the title and
    // 60 px below it for the axis.
    svg::Doc doc(left + width + 30.0, top + row_h * n + 60.0, "Haplotype frequencies with 95% intervals");
    doc.text(10.0, 20.0, "Haplotype frequencies with 95% profile-likelihood intervals", svg::Anchor::start, 13.0, true);
    const svg::Box area{left, top, width, row_h * n};
    // The frequency axis is fixed at 0 to 1 and spans the whole area width, with ticks every 0.2.
    const svg::Scale x{0.0, 1.0, area.x, area.right()};
    const std::vector<double> ticks = svg::ticks(0.0, 1.0, 0.2);
    svg::plot_area(doc, area, x, ticks, svg::Scale{}, {});
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double cy = area.y + row_h * (static_cast<double>(i) + 0.5);
        doc.text(area.x - 8.0, cy + 4.0, t.text(rows[i], "haplotype"), svg::Anchor::end);
        const double lo = t.number(rows[i], "lower95"), hi = t.number(rows[i], "upper95");
        // The whisker is drawn only when both limits are finite, while the dot is always drawn at
        // the estimate.
        if (std::isfinite(lo) && std::isfinite(hi)) doc.hwhisker(cy, x(lo), x(hi), 4.0);
        doc.circle(x(t.number(rows[i], "estimate")), cy, 3.5, svg::kInk);
    }
    svg::x_axis(doc, area, x, ticks, 0.2, "frequency");
    svg::frame(doc, area);
    return doc;
}

std::string table_of(const Table& t, const std::vector<std::string>& columns, const std::vector<std::string>& header) {
    std::vector<std::vector<std::string>> rows;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        std::vector<std::string> row;
        for (const std::string& c : columns) {
            // Only these four columns are reformatted to four decimals, and only when the cell is
            // not empty or "NA". Every other column is copied as the table holds it, with empty
            // cells shown as NA.
            const bool number = c == "estimate" || c == "lower95" || c == "upper95" || c == "prevalence";
            row.push_back(number && cell(t, r, c) != "NA" ? fixed(t.number(r, c)) : cell(t, r, c));
        }
        rows.push_back(row);
    }
    return html_table(header, rows);
}

}  // namespace

std::vector<std::string> markers_report_files(const std::string& prefix) {
    // Lists the two files write_markers_report can produce, the page and the haplotype plot.
    return {prefix + ".report.html", prefix + ".haplotypes.svg"};
}

std::vector<std::string> write_markers_report(const std::string& prefix, std::vector<std::string>* errors,
                                              std::vector<int>* reasons) {
    // Each section below is added only when its table is not empty, so a run that wrote fewer
    // tables still gives a page.
    const Table haplotypes = read_table(prefix + ".haplotypes.tsv");
    const Table moi = read_table(prefix + ".moi.tsv");
    const Table clones = read_table(prefix + ".moi_distribution.tsv");
    const Table derived = read_table(prefix + ".derived.tsv");
    nlohmann::json run;
    {
        std::ifstream in(prefix + ".run.json");
        // Parsing without exceptions yields a discarded value on malformed JSON. That value is not
        // an object, so the page then says that no run record could be read.
        if (in) run = nlohmann::json::parse(in, nullptr, false);
    }
    std::string s =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>Quorvex marker "
        "analysis: " +
        esc(prefix) +
        "</title>\n<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse;margin:"
        "0.5em 0}td,th{border:1px solid #999;padding:2px 6px;text-align:right}</style>\n</head>\n<body>\n";
    s += "<h1>Quorvex marker analysis</h1>\n";
    if (run.is_object()) {
        std::vector<std::vector<std::string>> rows;
        auto add = [&](const std::string& name, const nlohmann::json& v) { rows.push_back({name, json_text(v)}); };
        // A missing status becomes null, which json_text shows as NA.
        add("status", run.value("status", nlohmann::json(nullptr)));
        if (run.contains("command_line")) {
            std::string line;
            // Joins the command-line arguments with single spaces.
            for (const auto& a : run["command_line"]) line += (line.empty() ? "" : " ") + json_text(a);
            add("command line", line);
        }
        std::string markers;
        if (run.contains("markers"))
            for (const auto& m : run["markers"]) markers += (markers.empty() ? "" : ", ") + json_text(m);
        // The markers row is added even when the record lists none, with an empty value.
        add("markers", markers);
        if (run.contains("settings") && run["settings"].is_object())
            for (auto& [name, value] : run["settings"].items()) add(name, value);
        if (run.contains("records") && run["records"].is_object())
            for (auto& [name, value] : run["records"].items()) add("samples " + name, value);
        if (run.contains("fit") && run["fit"].is_object())
            for (auto& [name, value] : run["fit"].items())
                if (!value.is_array()) add(name, value);
        if (run.contains("stop_message") && !run["stop_message"].is_null()) add("stop message", run["stop_message"]);
        s += "<h2>Run</h2>\n" + html_table({"item", "value"}, rows) + "\n";
    } else {
        s += "<p>No run record (" + esc(prefix) + ".run.json) could be read.</p>\n";
    }

    std::vector<std::string> written;
    // write_whole_file returns 0 on success, and any other value is the error. That value is
    // pushed to reasons at the same index as its path in errors, and either list may be absent.
    auto write = [&](const std::string& path, const std::string& text) {
        if (const int error = write_whole_file(path, text)) {
            if (errors) errors->push_back(path);
            if (reasons) reasons->push_back(error);
        } else {
            written.push_back(path);
        }
    };
    if (!haplotypes.empty()) {
        const svg::Doc plot = haplotype_plot(haplotypes);
        s += "<h2>Haplotype frequencies</h2>\n<p>Each dot is a maximum-likelihood estimate and each whisker its 95% "
             "profile-likelihood interval; haplotypes no sample can hold are left out of the plot and estimated at "
             "0.</p>\n" +
             plot.str() + "\n";
        s += table_of(haplotypes, {"haplotype", "code", "included", "estimate", "lower95", "upper95", "prevalence"},
                      {"haplotype", "code", "included", "estimate", "lower 95%", "upper 95%", "prevalence"}) +
             "\n";
        // The same SVG string goes inline into the page and into its own file.
        write(prefix + ".haplotypes.svg", plot.str());
    }
    if (!moi.empty())
        s += "<h2>Clones per infected person</h2>\n" +
             table_of(moi, {"parameter", "estimate", "lower95", "upper95"},
                      {"parameter", "estimate", "lower 95%", "upper 95%"}) +
             "\n";
    if (!clones.empty()) {
        std::vector<std::vector<std::string>> rows;
        for (std::size_t r = 0; r < clones.rows.size(); ++r)
            rows.push_back({cell(clones, r, "clones"), fixed(clones.number(r, "freq"))});
        s += "<h3>Share of infected people by number of clones</h3>\n" + html_table({"clones", "share"}, rows) + "\n";
    }
    if (!derived.empty())
        s += "<h2>Derived quantities</h2>\n<p>Prevalence is the chance that an infected person carries at least one "
             "clone of the haplotype or allele; LD is between the mutant alleles of two markers. at_bound names the "
             "limits where the quantity's range, not the likelihood, ends the interval.</p>\n" +
             table_of(derived, {"quantity", "item", "estimate", "lower95", "upper95", "at_bound"},
                      {"quantity", "item", "estimate", "lower 95%", "upper 95%", "at_bound"}) +
             "\n";
    s += "</body>\n</html>\n";
    // The page is written last, after the plot file. The returned list holds only the paths that
    // were written without error.
    write(prefix + ".report.html", s);
    return written;
}

}  // namespace qvx::report
