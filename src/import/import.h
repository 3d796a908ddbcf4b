// Spreadsheet import (`quorvex import`): a comma, semicolon or tab separated
// sheet with a header row turned into the data file a run reads, plus a table
// that ties every record back to its sample.
#pragma once

#include <string>
#include <vector>

#include "state/output.h"

namespace qvx {

struct ImportOptions {
    std::string sheet;                // the spreadsheet export to read
    std::vector<std::string> codons;  // three columns: header names or 1-based numbers
    std::string clones;               // column of clone counts; empty: none (written as 99)
    std::string id;                   // column of sample ids; empty: none
    // "yes": the first row is a header row; "no": every row is data; empty:
    // decided by the rule of import_sheet.
    std::string header;
    std::string folder = ".";         // receives QVXdatafile.txt and QVXsamples.tsv
    bool force = false;               // replace files that exist already
};

// Writes FOLDER/QVXdatafile.txt (four whole numbers per line) and
// FOLDER/QVXsamples.tsv (line, sheet_line, sample). Every problem found in the
// sheet is reported on `out`'s screen with file, line and value, and then
// nothing is written. Returns 0 when both files were written, 1 otherwise.
//
// A column given as a whole number is that column, counting from 1; any
// other text is a header name. Unless `header` says otherwise, the sheet
// has a header row when a column is named by text, or else when a cell of
// its first row in a codon or clone column is not a value such a column
// holds. A column named for two roles, and a number that the header gives
// as the name of another column, are refused. On success it prints which
// column went to which role, whether there was a header row, and the rows
// read, written and skipped with their reasons.
int import_sheet(const ImportOptions& options, Output& out);

}  // namespace qvx
