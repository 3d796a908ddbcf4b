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
    std::string folder = ".";  // receives QVXdatafile.txt and QVXsamples.tsv
    bool force = false;        // replace files that exist already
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

// A sheet as import reads it: rows of cells (the header first), each with
// the line of the sheet it starts on.
struct SheetRow {
    int line = 0;
    std::vector<std::string> cells;
    bool quoted = false;  // some cell was quoted: never a blank row
};
struct Sheet {
    std::string name;
    char separator = ',';
    std::vector<SheetRow> rows;
};
// Reads a comma, semicolon or tab separated sheet with a header row (the
// separator the header uses most; byte-order mark, CR LF or CR line ends and
// quoted fields handled). False, with the reason naming the file, when it
// cannot be read or has no header row.
bool read_sheet(const std::string& name, Sheet& sheet, std::string& error);
const char* sheet_separator_name(char separator);
// A row with every cell empty.
bool sheet_blank_row(const SheetRow& row);
// The column given by 1-based number or named by header text (exactly, or
// ignoring case when that is unambiguous); -1 and the reason when there is
// none.
int sheet_column(const std::vector<std::string>& header, const std::string& spec, const std::string& sheet,
                 std::string& error);
// A marker cell: 0, 1 or 2, or missing (empty, NA, ., 99) as 99.
bool sheet_marker_code(const std::string& cell, int& code);
// A number of clones: a whole number from 1, or missing as 99.
bool sheet_clone_count(const std::string& cell, int& count);

}  // namespace qvx
