/*
 * Turns a spreadsheet export (tab-, semicolon- or comma-separated) into a data file of four
 * numbers per record plus a tab-separated samples table, and lends its reader and cell rules to
 * other commands. import_sheet reads the bytes, picks the separator from the first line, splits
 * rows with quote handling, and decides whether the first non-blank row is a header. It then
 * resolves each role's column by number or by header name and checks every data row, collecting
 * all problems before writing anything. Both outputs go to .part files and are renamed into place
 * only after every check and write has succeeded; any failure returns 1 without writing the target
 * files.
 */
#include "import/import.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "state/text_input.h"

namespace qvx {

namespace {

namespace fs = std::filesystem;

// The two output names in the target folder; import_sheet refuses to replace either one unless
// --force is given.
constexpr const char* kDataName = "QVXdatafile.txt";
constexpr const char* kSamplesName = "QVXsamples.tsv";
// The code for a missing codon and for an unknown clone count alike, written as is into the data
// file.
constexpr int kMissing = 99;
// What a run accepts; more records are written but a run stops at the limit.
constexpr std::size_t kRunRecordLimit = 1500;
// Caps the printed error lines and the repeated-id warnings; those past the cap are only counted.
constexpr std::size_t kErrorsShown = 20;

using Row = SheetRow;

// Picks the separator from the header line: the most frequent of tab,
// semicolon and comma (in that order of preference on a tie). A header with
// none of them is a single column.
char separator_of(const std::string& text) {
    // Only the first line counts, with one vote per separator character in it: "a;b;c" scores tab
    // 0, semicolon 2, comma 0 and gives ';'. Because the test is strict, a tie keeps the earlier
    // candidate, and zero counts leave the default ','.
    std::size_t end = text.find_first_of("\r\n");
    const std::string header = text.substr(0, end);
    const char candidates[3] = {'\t', ';', ','};
    char best = ',';
    std::size_t best_count = 0;
    for (char c : candidates) {
        std::size_t count = 0;
        for (char h : header)
            if (h == c) ++count;
        if (count > best_count) {
            best = c;
            best_count = count;
        }
    }
    return best;
}

// Any character other than tab or semicolon is reported as comma, which matches separator_of's
// default.
const char* separator_name(char sep) { return sep == '\t' ? "tab" : sep == ';' ? "semicolon" : "comma"; }

// Only spaces and tabs are stripped from the ends; a string made only of blanks becomes empty.
std::string trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// Splits the sheet into rows of cells. LF, CR LF and CR end a row; a field
// that starts with a double quote runs to the closing quote and may hold the
// separator, line ends and doubled quotes. Cells are trimmed of blanks
// outside quotes. Returns false, with the line, when a quote is not closed.
bool split_rows(const std::string& text, char sep, std::vector<Row>& rows, int& open_quote_line) {
    // Counts physical lines, including those inside quoted cells, so row.line is the sheet line on
    // which each row starts.
    int line = 1;
    Row row;
    row.line = 1;
    std::string cell;
    bool in_quotes = false, cell_quoted = false;
    // The line of the most recent opening quote; it is reported if the text ends while still
    // inside quotes.
    int quote_line = 0;
    // Quoted cells are stored untrimmed so blanks inside the quotes survive; resetting cell_quoted
    // means the next cell starts out unquoted.
    auto end_cell = [&] {
        row.cells.push_back(cell_quoted ? cell : trimmed(cell));
        cell.clear();
        cell_quoted = false;
    };
    // Closing the pending cell first means n separators give n+1 cells: "a,,b" yields three cells,
    // the middle one empty.
    auto end_row = [&] {
        end_cell();
        rows.push_back(row);
        row = Row();
    };
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (in_quotes) {
            if (c == '"') {
                // Inside quotes a doubled quote is one literal quote, so "a""b" becomes a"b.
                if (i + 1 < n && text[i + 1] == '"') {
                    cell.push_back('"');
                    i += 2;
                    continue;
                }
                // A single quote ends the quoted part. Later characters up to the separator are
                // appended to the same cell, untrimmed, since cell_quoted stays true.
                in_quotes = false;
                ++i;
                continue;
            }
            if (c == '\r' || c == '\n') {
                // A line end inside quotes is part of the cell; it keeps the
                // line count right for later messages.
                if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
                ++line;
                // LF, CR LF and a lone CR inside quotes are all stored as a single '\n'.
                c = '\n';
            }
            cell.push_back(c);
            ++i;
            continue;
        }
        // A quote opens a field only when blanks alone precede it in the cell; those blanks are
        // dropped. A quote after text, as in 5"x, stays a literal character.
        if (c == '"' && trimmed(cell).empty() && !cell_quoted) {
            cell.clear();
            in_quotes = true;
            cell_quoted = true;
            // Marks the row as non-blank even when its quoted cells are empty; blank_row relies on
            // this.
            row.quoted = true;
            quote_line = line;
            ++i;
            continue;
        }
        if (c == sep) {
            end_cell();
            ++i;
            continue;
        }
        if (c == '\r' || c == '\n') {
            // CR LF counts as one line end, so line numbers match what an editor shows.
            if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
            ++i;
            end_row();
            ++line;
            row.line = line;
            continue;
        }
        // Text after a closing quote belongs to the same cell.
        cell.push_back(c);
        ++i;
    }
    // Rows already pushed stay in `rows`, but both callers refuse the whole sheet when this
    // returns false.
    if (in_quotes) {
        open_quote_line = quote_line;
        return false;
    }
    // A last row without a line end.
    if (!cell.empty() || cell_quoted || !row.cells.empty()) end_row();
    return true;
}

// A row such as ",,," counts as blank; a row holding an empty quoted cell "" does not.
bool blank_row(const Row& row) {
    if (row.quoted) return false;
    for (const std::string& c : row.cells)
        if (!c.empty()) return false;
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Empty input is false; signs, blanks and decimal points also make it false.
bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A column given by its 1-based number.
bool is_number_spec(const std::string& spec) { return all_digits(trimmed(spec)); }

// The column number a numeric spec gives; 0 (no column) when it is not a
// number or has too many digits to be one.
int column_number(const std::string& spec) {
    const std::string digits = trimmed(spec);
    // Requiring fewer than nine digits keeps stoi inside int range: "123456789" gives 0 and is
    // then reported as no such column.
    return all_digits(digits) && digits.size() < 9 ? std::stoi(digits) : 0;
}

// A column named by its header name (exactly, or else ignoring case when
// that is unambiguous). Returns -1 and sets `error` when there is no such
// column.
int find_named_column(const std::vector<std::string>& header, const std::string& spec, const std::string& sheet,
                      std::string& error) {
    // Exact matches win: with headers "Clones" and "clones", the spec "clones" finds only the
    // second. "CLONES" folds to both and is refused as ambiguous.
    const std::string wanted = trimmed(spec);
    std::vector<int> exact, folded;
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == wanted) exact.push_back(static_cast<int>(i));
        if (lower(header[i]) == lower(wanted)) folded.push_back(static_cast<int>(i));
    }
    const std::vector<int>& found = !exact.empty() ? exact : folded;
    if (found.size() == 1) return found[0];
    if (found.size() > 1) {
        error = sheet + ": the header names column \"" + wanted + "\" more than once; name it by its number";
        return -1;
    }
    // The message lists every header cell so the right name can be copied from it.
    error = sheet + ": there is no column \"" + wanted + "\" in the header; its columns are";
    for (std::size_t i = 0; i < header.size(); ++i) error += (i == 0 ? " \"" : ", \"") + header[i] + "\"";
    return -1;
}

// A column given by number: it must exist, and no other column may carry
// that number as its header name (numbers and names never mix silently).
int find_numbered_column(const std::vector<std::string>* header, std::size_t width, const std::string& spec,
                         const std::string& sheet, std::string& error) {
    const std::string wanted = trimmed(spec);
    const int number = column_number(wanted);
    // Numbers count from 1, so with a width of 4 only "1" to "4" are accepted.
    if (number < 1 || number > static_cast<int>(width)) {
        error = sheet + ": there is no column " + wanted + "; the " + (header ? "header" : "first row") + " has " +
                std::to_string(width) + " column" + (width == 1 ? "" : "s");
        return -1;
    }
    // A header cell "3" on column 1 makes the spec "3" ambiguous and is refused; with no header
    // there is no name to clash with.
    if (header != nullptr)
        for (std::size_t i = 0; i < header->size(); ++i)
            if (static_cast<int>(i) != number - 1 && trimmed((*header)[i]) == wanted) {
                error = sheet + ": \"" + wanted + "\" is column " + wanted +
                        " by number, but the header calls column " + std::to_string(i + 1) + " \"" + wanted +
                        "\"; rename that header cell so the two cannot be "
                        "confused";
                return -1;
            }
    // Returns the 0-based index.
    return number - 1;
}

// Comparison is exact, so "na" or "N/A" is not a missing cell.
bool missing_cell(const std::string& cell) { return cell.empty() || cell == "NA" || cell == "."; }

// A codon: 0 wildtype, 1 mixed, 2 mutant, or missing (an empty, NA or . cell,
// or the data file's own 99).
bool codon_code(const std::string& cell, int& code) {
    // A literal 99 is accepted and maps to the same missing code.
    if (missing_cell(cell) || cell == "99") {
        code = kMissing;
        return true;
    }
    // Only the exact one-character cells match; "00" and "1.0" are rejected.
    if (cell == "0" || cell == "1" || cell == "2") {
        code = cell[0] - '0';
        return true;
    }
    return false;
}

// A number of clones: a positive whole number (99 meaning unknown, as in the
// data file), or missing.
bool clone_count(const std::string& cell, int& count) {
    if (missing_cell(cell)) {
        count = kMissing;
        return true;
    }
    // Up to nine digits fit in an int. "0" parses but fails the check below, so zero clones is an
    // error, while "99" passes as a count equal to the unknown code.
    if (!all_digits(cell) || cell.size() > 9) return false;
    count = std::stoi(cell);
    return count >= 1;
}

std::string quoted(const std::string& value) {
    // Cells longer than 40 characters are cut in messages and marked with "...".
    std::string shown = value.size() <= 40 ? value : value.substr(0, 40) + "...";
    return "\"" + shown + "\"";
}

bool read_bytes(const std::string& name, std::string& text, std::string& error) {
    std::error_code ec;
    // A folder gets its own message instead of a generic open or read error.
    if (fs::is_directory(name, ec)) {
        error = "cannot read " + name + ": it is a folder";
        return false;
    }
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        error = "cannot open " + name + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) {
        error = "cannot read " + name;
        return false;
    }
    text = s.str();
    return true;
}

// Writes `content` to a temporary name beside `target`; rename() puts it in
// place only once both files are complete.
bool write_temporary(const fs::path& temporary, const std::string& content, std::string& error) {
    std::FILE* fp = std::fopen(temporary.c_str(), "wb");
    if (fp == nullptr) {
        error = "cannot write " + temporary.string() + ": " + std::strerror(errno);
        return false;
    }
    // fclose runs even after a short write, so the handle is always released, and its result is
    // combined so that a failed final flush also fails.
    bool ok = std::fwrite(content.data(), 1, content.size(), fp) == content.size();
    ok = (std::fclose(fp) == 0) && ok;
    if (!ok) error = "cannot write " + temporary.string() + ": " + std::strerror(errno);
    return ok;
}

// Every early refusal goes through here: it prints the reason, says nothing was written, and
// returns the exit status 1.
int refuse(Output& out, const std::string& message) {
    out.screen("import: %s\n", message.c_str());
    out.screen("import: nothing was written\n");
    out.flush();
    return 1;
}

}  // namespace

int import_sheet(const ImportOptions& options, Output& out) {
    const std::string& sheet = options.sheet;
    // Exactly three codon entries are needed; an empty clones or id spec simply leaves that role
    // unused.
    if (options.codons.size() != 3) return refuse(out, "--codons needs three columns, separated by commas");

    const fs::path folder = options.folder.empty() ? fs::path(".") : fs::path(options.folder);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return refuse(out, "the folder " + folder.string() + " does not exist");
    const fs::path data_path = folder / kDataName;
    const fs::path samples_path = folder / kSamplesName;
    // Both targets are checked before the sheet is read, so an existing file stops the import
    // before any work is done.
    if (!options.force)
        for (const fs::path& p : {data_path, samples_path})
            if (fs::exists(p, ec)) return refuse(out, p.string() + " exists already; use --force to replace it");

    std::string text, error;
    if (!read_bytes(sheet, text, error)) return refuse(out, error);
    // Runs before the separator is picked and the rows are split, so whatever it removes from the
    // front never reaches the first cell.
    strip_byte_order_mark(text);
    if (starts_utf16(text)) return refuse(out, sheet + " is UTF-16 text; save it as UTF-8 or as plain CSV");

    const char sep = separator_of(text);
    std::vector<Row> rows;
    int open_quote = 0;
    if (!split_rows(text, sep, rows, open_quote))
        return refuse(out, sheet + " line " + std::to_string(open_quote) + ": a quoted field is never closed");
    // Rows before the first with a cell are not part of the sheet.
    std::size_t first = 0;
    while (first < rows.size() && blank_row(rows[first])) ++first;
    // A sheet made only of blank rows is refused.
    if (first == rows.size()) return refuse(out, sheet + " has no row with a cell");

    // Columns: the three codons, then clones and sample id when named.
    const char* const kRoles[5] = {"codon1", "codon2", "codon3", "clones", "sample id"};
    // Roles are indexed 0 to 4 in the same order in specs, column and kRoles: three codons,
    // clones, sample id.
    std::string specs[5];
    for (int k = 0; k < 5; ++k)
        specs[k] = k < 3 ? options.codons[static_cast<std::size_t>(k)] : k == 3 ? options.clones : options.id;
    // A spec made only of blanks is refused, while an empty spec means that role is absent.
    for (int k = 0; k < 5; ++k)
        if (!specs[k].empty() && trimmed(specs[k]).empty())
            return refuse(out, std::string("the column given for ") + kRoles[k] +
                                   " is blank; give a column number or a header name");
    // The first spec given by text; it forces a header and is quoted in the reason shown to the
    // user.
    std::string named;  // the first column given by header text
    for (int k = 0; k < 5; ++k)
        if (!specs[k].empty() && !is_number_spec(specs[k]) && named.empty()) named = trimmed(specs[k]);

    // The header row: as declared, else there is one when a column is named
    // by text, or when a cell of the first row in a codon or clone column is
    // not a value of that column.
    bool has_header = false;
    std::string why;
    if (options.header == "yes") {
        has_header = true;
        why = "as declared by --header yes";
    } else if (options.header == "no") {
        if (!named.empty())
            return refuse(out, "column \"" + named +
                                   "\" is named by header text, but --header no says the sheet has none; name columns "
                                   "by number");
        why = "as declared by --header no";
    } else if (!named.empty()) {
        has_header = true;
        why = "column \"" + named + "\" is named by header text";
    } else {
        // Guessing: with --codons 2,3,4 and a first row "id,G1,G2,G3", "G1" is no codon code, so
        // the row is taken as a header. The sample-id column is not tested, since any text is a
        // valid id; columns past the row's end are skipped here and reported by
        // find_numbered_column.
        const std::vector<std::string>& cells = rows[first].cells;
        for (int k = 0; k < 4 && !has_header; ++k) {
            if (specs[k].empty()) continue;
            const int number = column_number(specs[k]);
            if (number < 1) continue;
            const std::size_t c = static_cast<std::size_t>(number - 1);
            if (c >= cells.size()) continue;
            int value = 0;
            if (k < 3 ? !codon_code(cells[c], value) : !clone_count(cells[c], value)) {
                has_header = true;
                why = "its cell " + quoted(cells[c]) + " in column " + std::to_string(c + 1) + " is not a " +
                      (k < 3 ? "codon code" : "number of clones");
            }
        }
        if (!has_header) why = "its codon and clone cells are all values";
    }
    // Null exactly when there is no header. find_named_column dereferences it only for a named
    // spec, and a named spec implies a header, since --header no with one was refused above.
    const std::vector<std::string>* header = has_header ? &rows[first].cells : nullptr;
    // The width comes from the first non-blank row, header or not, and every data row must match
    // it.
    const std::size_t width = rows[first].cells.size();
    const std::size_t data_start = has_header ? first + 1 : first;
    auto column_name = [&](int c) {
        return has_header ? "column " + std::to_string(c + 1) + " \"" + (*header)[static_cast<std::size_t>(c)] + "\""
                          : "column " + std::to_string(c + 1);
    };

    // -1 marks an unused role. Each new column is compared with all earlier ones, so one column
    // cannot serve two roles.
    int column[5] = {-1, -1, -1, -1, -1};
    for (int k = 0; k < 5; ++k) {
        if (specs[k].empty()) continue;
        column[k] = is_number_spec(specs[k]) ? find_numbered_column(header, width, specs[k], sheet, error)
                                             : find_named_column(*header, specs[k], sheet, error);
        if (column[k] < 0) return refuse(out, error);
        for (int earlier = 0; earlier < k; ++earlier)
            if (column[earlier] == column[k])
                return refuse(out, sheet + ": " + column_name(column[k]) + " is given for both " + kRoles[earlier] +
                                       " and " + kRoles[k] + "; each column serves one role");
    }

    std::vector<std::string> errors;
    // The samples table starts with its own header line; the data file has none.
    std::string data, samples = "line\tsheet_line\tsample\n";
    // records numbers the kept rows 1, 2, ... and is written as the first samples column, the
    // record's position in the data file.
    std::size_t records = 0, blank = 0, missing_cells = 0;
    std::vector<std::pair<std::string, int>> ids;  // sample id and sheet line of each record
    for (std::size_t r = data_start; r < rows.size(); ++r) {
        const Row& row = rows[r];
        if (blank_row(row)) {
            ++blank;
            continue;
        }
        const std::string at = sheet + " line " + std::to_string(row.line);
        // A row of the wrong width is reported and skipped, but checking goes on so that all
        // problems are listed in one run.
        if (row.cells.size() != width) {
            errors.push_back(at + " has " + std::to_string(row.cells.size()) + " field" +
                             (row.cells.size() == 1 ? "" : "s") + " but the " + (has_header ? "header" : "first row") +
                             " has " + std::to_string(width));
            continue;
        }
        // Roles without a column, such as an absent clone column, stay at 99.
        int value[4] = {kMissing, kMissing, kMissing, kMissing};
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            if (column[k] < 0) continue;
            const std::string& cell = row.cells[static_cast<std::size_t>(column[k])];
            const std::string name = has_header ? "column \"" + (*header)[static_cast<std::size_t>(column[k])] + "\""
                                                : "column " + std::to_string(column[k] + 1);
            // A valid cell may still be missing; missing_cells counts only empty, NA or . cells,
            // not a literal 99.
            if (k < 3 ? !codon_code(cell, value[k]) : !clone_count(cell, value[k])) {
                errors.push_back(at + ", " + name + ": " + quoted(cell) +
                                 (k < 3 ? " is not a codon code (0 wildtype, 1 mixed, 2 mutant; empty, NA or . "
                                          "for missing)"
                                        : " is not a number of clones (a whole number from 1; empty, NA or . for "
                                          "missing)"));
                ok = false;
            } else if (missing_cell(cell)) {
                ++missing_cells;
            }
        }
        std::string sample = "NA";
        if (column[4] >= 0) {
            const std::string& id = row.cells[static_cast<std::size_t>(column[4])];
            // A tab or a line end would break the tab-separated samples line.
            if (id.find_first_of("\t\r\n") != std::string::npos) {
                errors.push_back(at + ", " + column_name(column[4]) + ": the sample id holds a tab or a line end");
                ok = false;
            } else if (!id.empty()) {
                sample = id;
            }
        }
        // A row with any error adds nothing, but later rows are still checked.
        if (!ok) continue;
        ++records;
        if (sample != "NA") ids.emplace_back(sample, row.line);
        char buffer[64];
        // Each value has at most nine digits, so the line fits in 64 bytes.
        std::snprintf(buffer, sizeof buffer, "%d %d %d %d\n", value[0], value[1], value[2], value[3]);
        data += buffer;
        samples += std::to_string(records) + "\t" + std::to_string(row.line) + "\t" + sample + "\n";
    }

    // Any error means nothing is written, even when other rows were valid.
    if (!errors.empty()) {
        for (std::size_t i = 0; i < errors.size() && i < kErrorsShown; ++i)
            out.screen("import: %s\n", errors[i].c_str());
        if (errors.size() > kErrorsShown) out.screen("import: ... and %zu more\n", errors.size() - kErrorsShown);
        out.screen("import: %zu problem%s in %s; nothing was written\n", errors.size(), errors.size() == 1 ? "" : "s",
                   sheet.c_str());
        out.flush();
        return 1;
    }
    if (records == 0)
        return refuse(out, sheet + (has_header ? " has no data row below its header" : " has no data row"));

    const fs::path data_temporary = folder / (std::string(kDataName) + ".part");
    const fs::path samples_temporary = folder / (std::string(kSamplesName) + ".part");
    // The samples temporary is written only if the data temporary succeeded.
    bool written = write_temporary(data_temporary, data, error) && write_temporary(samples_temporary, samples, error);
    if (written) {
        // Renaming starts only after both temporaries are complete, and the samples rename is
        // tried only when the data rename succeeded.
        fs::rename(data_temporary, data_path, ec);
        if (!ec) fs::rename(samples_temporary, samples_path, ec);
        if (ec) {
            error = "cannot put the files in place in " + folder.string() + ": " + ec.message();
            written = false;
        }
    }
    // Removal errors are ignored; the message printed is the one built earlier.
    if (!written) {
        fs::remove(data_temporary, ec);
        fs::remove(samples_temporary, ec);
        out.screen("import: %s\n", error.c_str());
        out.flush();
        return 1;
    }

    out.screen("import: read %s (%s separated), header row: %s (%s)\n", sheet.c_str(), separator_name(sep),
               has_header ? "yes" : "no", why.c_str());
    for (int k = 0; k < 5; ++k)
        if (column[k] >= 0) out.screen("import: %s -> %s\n", column_name(column[k]).c_str(), kRoles[k]);
    // Every error returned earlier, so the rows read here are the written records plus the blank
    // rows.
    const std::size_t rows_read = rows.size() - data_start;
    out.screen("import: rows read %zu, written %zu, skipped %zu", rows_read, records, blank);
    if (blank > 0) out.screen(" (%zu empty row%s)", blank, blank == 1 ? "" : "s");
    out.screen("\n");
    if (missing_cells > 0)
        out.screen("import: %zu missing cell%s written as 99\n", missing_cells, missing_cells == 1 ? "" : "s");
    if (column[3] < 0)
        out.screen(
            "import: no clone column: every number of clones is written as 99 (unknown), so set "
            "clonality_known to n\n");
    // The same sample id on several rows is allowed but most often a slip.
    std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t repeated = 0;
    for (std::size_t i = 0; i < ids.size();) {
        std::size_t end = i + 1;
        while (end < ids.size() && ids[end].first == ids[i].first) ++end;
        // Every repeated id is counted, but only the first kErrorsShown are printed.
        if (end - i > 1 && repeated++ < kErrorsShown) {
            std::string lines;
            for (std::size_t d = i; d < end; ++d) lines += (d == i ? "" : ", ") + std::to_string(ids[d].second);
            out.screen("WARNING sample id %s is on %zu rows (sheet lines %s)\n", qvx::quoted(ids[i].first).c_str(),
                       end - i, lines.c_str());
        }
        i = end;
    }
    if (repeated > kErrorsShown) out.screen("WARNING ... and %zu more repeated sample ids\n", repeated - kErrorsShown);
    // Only a warning: the files have already been written.
    if (records > kRunRecordLimit)
        out.screen("WARNING %zu records: a run accepts at most %zu\n", records, kRunRecordLimit);
    out.screen("import: wrote %s and %s\n", data_path.c_str(), samples_path.c_str());
    out.flush();
    return 0;
}

// The sheet reader and cell rules of import, for other commands.
bool read_sheet(const std::string& name, Sheet& sheet, std::string& error) {
    std::string text;
    if (!read_bytes(name, text, error)) return false;
    strip_byte_order_mark(text);
    if (starts_utf16(text)) {
        error = name + " is UTF-16 text; save it as UTF-8 or as plain CSV";
        return false;
    }
    sheet.name = name;
    sheet.separator = separator_of(text);
    sheet.rows.clear();
    int open_quote = 0;
    if (!split_rows(text, sheet.separator, sheet.rows, open_quote)) {
        error = name + " line " + std::to_string(open_quote) + ": a quoted field is never closed";
        return false;
    }
    if (sheet.rows.empty() || blank_row(sheet.rows[0])) {
        error = name + " has no header row";
        return false;
    }
    return true;
}

// Thin wrappers that expose the helpers in the unnamed namespace to other commands; sheet_column
// always treats the first row as the header.
const char* sheet_separator_name(char separator) { return separator_name(separator); }
bool sheet_blank_row(const SheetRow& row) { return blank_row(row); }
int sheet_column(const std::vector<std::string>& header, const std::string& spec, const std::string& sheet,
                 std::string& error) {
    return is_number_spec(spec) ? find_numbered_column(&header, header.size(), spec, sheet, error)
                                : find_named_column(header, spec, sheet, error);
}
bool sheet_marker_code(const std::string& cell, int& code) { return codon_code(cell, code); }
bool sheet_clone_count(const std::string& cell, int& count) { return clone_count(cell, count); }

}  // namespace qvx
