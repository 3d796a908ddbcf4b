// Reading back the tab-separated tables a run writes with --out, for the
// report. A missing or unreadable table reads as empty: the report of a
// stopped run shows what exists.
#pragma once

#include <string>
#include <vector>

namespace qvx::report {

struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;

    bool empty() const { return rows.empty(); }
    // Index of a column, -1 if absent.
    int column(const std::string& name) const;
    // Cell text ("" if the column or the cell is absent).
    const std::string& text(std::size_t row, const std::string& name) const;
    // Cell as a number; NA, empty or not a number gives NaN.
    double number(std::size_t row, const std::string& name) const;
};

// Reads PATH; lines are split at tabs, a trailing CR is dropped, blank lines
// are skipped. Returns an empty table if PATH is not a regular file or cannot
// be opened; reading ends at a line longer than a mebibyte.
Table read_table(const std::string& path);

// A number parsed in full (strtod) or NaN.
double parse_number(const std::string& text);

}  // namespace qvx::report
