// The report of a run: one self-contained HTML file (inline SVG and CSS, no
// script, nothing fetched) and each plot as its own SVG file, built only from
// the tables and the run record a run writes with --out. Reading from disk
// keeps the report apart from the run: it shows exactly what the tables say,
// and the report of a stopped run shows what was written before the stop.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/svg.h"
#include "report/tables.h"

namespace qvx::report {

enum class Mode { analysis, convergence, accuracy };

struct Data {
    std::string prefix;
    nlohmann::json run;  // null if PREFIX.run.json is missing or unreadable
    Table haplotypes, moi, moi_distribution, replicates, profile, records, summary;
    Table models, gof, gof_test;  // exact engine: model choice and goodness of fit
    Table derived;                // exact engine: prevalence, codon frequencies, LD, mean clones
};

Data load(const std::string& prefix);

// The mode from the run record's parameters, else from what the tables hold.
Mode mode_of(const Data& d);

// The drop below the maximum log-likelihood that defines the interval
// limits: the run record's `ci_loglik_drop`, else 1.92 for the exact engine
// and 2 for the classic search.
double ci_drop(const Data& d);

struct Plot {
    std::string name;   // file PREFIX.<name>.svg
    std::string title;  // heading in the HTML report
    std::string note;   // one paragraph under the heading
    svg::Doc doc;
    std::string table_html;  // the numbers shown, as an HTML table
};

// The eight haplotype codes in table order, codon 1 first: "000".."111".
extern const char* const kHaplotypeCodes[8];

// One HTML table from a header and rows of cell texts (escaped here).
std::string html_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                       const std::string& cls = "");

// The exact engine's checks of its model (fit_checks.cpp): delta-AIC of each
// family of clone-number distributions, and observed against expected
// people per blood genotype, for one replicate.
Plot models_plot(const Data& d, int replicate);
Plot gof_plot(const Data& d, int replicate);

// The plots the data hold, in report order (a plot without data is left out).
std::vector<Plot> build_plots(const Data& d);

std::string build_html(const Data& d, const std::vector<Plot>& plots);

// Every plot a report may draw, by the name its file takes.
extern const char* const kPlotNames[9];

// Every file the report may write: PREFIX.report.html and PREFIX.<plot>.svg
// for the plots of every mode.
std::vector<std::string> report_files(const std::string& prefix);

// Writes PREFIX.report.html and PREFIX.<plot>.svg, each under a temporary
// name renamed into place once whole. Returns the names of the files
// written; `errors` receives the name of each file that could not be, and
// `reasons` the system's error number for it.
std::vector<std::string> write_report_files(const std::string& prefix, std::vector<std::string>* errors,
                                            std::vector<int>* reasons = nullptr);

// The report of a study-design run or of merged shards: PREFIX.report.html
// and PREFIX.coverage.svg, from PREFIX.summary.tsv and PREFIX.run.json.
std::vector<std::string> write_design_report(const std::string& prefix, std::vector<std::string>* errors);

// The report of a marker analysis (`quorvex analyse --report`):
// PREFIX.report.html and PREFIX.haplotypes.svg from the tables and the run
// record the analysis wrote, each staged and renamed into place. Returns the
// files written; `errors` and `reasons` as for write_report_files.
std::vector<std::string> write_markers_report(const std::string& prefix, std::vector<std::string>* errors,
                                              std::vector<int>* reasons = nullptr);
// Every file write_markers_report may write.
std::vector<std::string> markers_report_files(const std::string& prefix);

}  // namespace qvx::report
