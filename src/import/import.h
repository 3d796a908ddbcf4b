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
    std::string folder = ".";         // receives QVXdatafile.txt and QVXsamples.tsv
    bool force = false;               // replace files that exist already
};

// Writes FOLDER/QVXdatafile.txt (four whole numbers per line) and
// FOLDER/QVXsamples.tsv (line, sheet_line, sample). Every problem found in the
// sheet is reported on `out`'s screen with file, line and value, and then
// nothing is written. Returns 0 when both files were written, 1 otherwise.
int import_sheet(const ImportOptions& options, Output& out);

}  // namespace qvx
