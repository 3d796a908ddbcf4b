// `quorvex analyse SHEET --markers COL,...`: haplotype frequencies of any
// number of biallelic markers from a spreadsheet export.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "markers/markers.h"
#include "state/output.h"

namespace qvx {

struct AnalyseOptions {
    std::string sheet;
    std::vector<std::string> markers;  // columns, by header name or 1-based number
    std::string clones;                // column of clone counts; empty: none
    std::string id;                    // column of sample ids; empty: none
    std::string out;                   // PREFIX of the tables and run record; empty: none
    markers::Settings settings;
    markers::Alleles alleles;  // wildtype and mutant letters per marker, or empty
    bool progress = false;
    bool report = false;  // with out: PREFIX.report.html too
};

// Largest violation of the optimality conditions (relative) that a fit may
// show without a warning; a fit that reaches its maximum meets them to
// rounding, some 1e-12.
inline constexpr double kOptimalityWarning = 1e-6;

// The fit's summary: its maximum and how well it meets the optimality
// conditions, with a WARNING where the starting points reached different
// maxima or the conditions are violated by more than kOptimalityWarning.
void print_fit_summary(const markers::Result& r, Output& out);

// Reads the sheet, analyses it and prints the results; with `out` also the
// tables and the run record. Returns the exit status: 0 done, 1 a problem in
// the sheet or an analysis the engine refuses (its message the last line).
int analyse_sheet(const AnalyseOptions& options, const std::vector<std::string>& arguments, Output& out,
                  std::FILE* progress_stream);

}  // namespace qvx
