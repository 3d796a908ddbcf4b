#include "import/import.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qvx {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDataName = "QVXdatafile.txt";
constexpr const char* kSamplesName = "QVXsamples.tsv";
constexpr int kMissing = 99;
// What a run accepts; more records are written but a run stops at the limit.
constexpr std::size_t kRunRecordLimit = 1500;
constexpr std::size_t kErrorsShown = 20;

struct Row {
    int line = 0;  // line of the sheet the row starts on
    std::vector<std::string> cells;
    bool quoted = false;  // some cell was quoted: never a blank row
};

// Picks the separator from the header line: the most frequent of tab,
// semicolon and comma (in that order of preference on a tie). A header with
// none of them is a single column.
char separator_of(const std::string& text) {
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

const char* separator_name(char sep) { return sep == '\t' ? "tab" : sep == ';' ? "semicolon" : "comma"; }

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
    int line = 1;
    Row row;
    row.line = 1;
    std::string cell;
    bool in_quotes = false, cell_quoted = false;
    int quote_line = 0;
    auto end_cell = [&] {
        row.cells.push_back(cell_quoted ? cell : trimmed(cell));
        cell.clear();
        cell_quoted = false;
    };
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
                if (i + 1 < n && text[i + 1] == '"') {
                    cell.push_back('"');
                    i += 2;
                    continue;
                }
                in_quotes = false;
                ++i;
                continue;
            }
            if (c == '\r' || c == '\n') {
                // A line end inside quotes is part of the cell; it keeps the
                // line count right for later messages.
                if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
                ++line;
                c = '\n';
            }
            cell.push_back(c);
            ++i;
            continue;
        }
        if (c == '"' && trimmed(cell).empty() && !cell_quoted) {
            cell.clear();
            in_quotes = true;
            cell_quoted = true;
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
    if (in_quotes) {
        open_quote_line = quote_line;
        return false;
    }
    // A last row without a line end.
    if (!cell.empty() || cell_quoted || !row.cells.empty()) end_row();
    return true;
}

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

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A column named by its header name (exactly, or else ignoring case when
// that is unambiguous) or by its 1-based number. Returns -1 and sets `error`
// when there is no such column.
int find_column(const std::vector<std::string>& header, const std::string& spec, const std::string& sheet,
                std::string& error) {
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
    if (all_digits(wanted) && wanted.size() < 9) {
        int number = std::stoi(wanted);
        if (number >= 1 && number <= static_cast<int>(header.size())) return number - 1;
        error = sheet + ": there is no column " + wanted + "; the header has " + std::to_string(header.size()) +
                " column" + (header.size() == 1 ? "" : "s");
        return -1;
    }
    error = sheet + ": there is no column \"" + wanted + "\" in the header; its columns are";
    for (std::size_t i = 0; i < header.size(); ++i) error += (i == 0 ? " \"" : ", \"") + header[i] + "\"";
    return -1;
}

bool missing_cell(const std::string& cell) { return cell.empty() || cell == "NA" || cell == "."; }

// A codon: 0 wildtype, 1 mixed, 2 mutant, or missing (an empty, NA or . cell,
// or the data file's own 99).
bool codon_code(const std::string& cell, int& code) {
    if (missing_cell(cell) || cell == "99") {
        code = kMissing;
        return true;
    }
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
    if (!all_digits(cell) || cell.size() > 9) return false;
    count = std::stoi(cell);
    return count >= 1;
}

std::string quoted(const std::string& value) {
    std::string shown = value.size() <= 40 ? value : value.substr(0, 40) + "...";
    return "\"" + shown + "\"";
}

bool read_bytes(const std::string& name, std::string& text, std::string& error) {
    std::error_code ec;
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
    bool ok = std::fwrite(content.data(), 1, content.size(), fp) == content.size();
    ok = (std::fclose(fp) == 0) && ok;
    if (!ok) error = "cannot write " + temporary.string() + ": " + std::strerror(errno);
    return ok;
}

int refuse(Output& out, const std::string& message) {
    out.screen("import: %s\n", message.c_str());
    out.screen("import: nothing was written\n");
    out.flush();
    return 1;
}

}  // namespace

int import_sheet(const ImportOptions& options, Output& out) {
    const std::string& sheet = options.sheet;
    if (options.codons.size() != 3) return refuse(out, "--codons needs three columns, separated by commas");

    const fs::path folder = options.folder.empty() ? fs::path(".") : fs::path(options.folder);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return refuse(out, "the folder " + folder.string() + " does not exist");
    const fs::path data_path = folder / kDataName;
    const fs::path samples_path = folder / kSamplesName;
    if (!options.force)
        for (const fs::path& p : {data_path, samples_path})
            if (fs::exists(p, ec)) return refuse(out, p.string() + " exists already; use --force to replace it");

    std::string text, error;
    if (!read_bytes(sheet, text, error)) return refuse(out, error);
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    if (text.rfind("\xFF\xFE", 0) == 0 || text.rfind("\xFE\xFF", 0) == 0)
        return refuse(out, sheet + " is UTF-16 text; save it as UTF-8 or as plain CSV");

    const char sep = separator_of(text);
    std::vector<Row> rows;
    int open_quote = 0;
    if (!split_rows(text, sep, rows, open_quote))
        return refuse(out, sheet + " line " + std::to_string(open_quote) + ": a quoted field is never closed");
    if (rows.empty() || blank_row(rows[0])) return refuse(out, sheet + " has no header row");
    const std::vector<std::string>& header = rows[0].cells;

    // Columns: the three codons, then clones and sample id when named.
    const char* const kRoles[5] = {"codon1", "codon2", "codon3", "clones", "id"};
    int column[5] = {-1, -1, -1, -1, -1};
    for (int k = 0; k < 5; ++k) {
        const std::string spec = k < 3 ? options.codons[static_cast<std::size_t>(k)] : k == 3 ? options.clones : options.id;
        if (k >= 3 && spec.empty()) continue;
        column[k] = find_column(header, spec, sheet, error);
        if (column[k] < 0) return refuse(out, error);
    }

    std::vector<std::string> errors;
    std::string data, samples = "line\tsheet_line\tsample\n";
    std::size_t records = 0, blank = 0, missing_cells = 0;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const Row& row = rows[r];
        if (blank_row(row)) {
            ++blank;
            continue;
        }
        const std::string at = sheet + " line " + std::to_string(row.line);
        if (row.cells.size() != header.size()) {
            errors.push_back(at + " has " + std::to_string(row.cells.size()) + " field" +
                             (row.cells.size() == 1 ? "" : "s") + " but the header has " +
                             std::to_string(header.size()));
            continue;
        }
        int value[4] = {kMissing, kMissing, kMissing, kMissing};
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            if (column[k] < 0) continue;
            const std::string& cell = row.cells[static_cast<std::size_t>(column[k])];
            const std::string name = header[static_cast<std::size_t>(column[k])];
            if (k < 3 ? !codon_code(cell, value[k]) : !clone_count(cell, value[k])) {
                errors.push_back(at + ", column \"" + name + "\": " + quoted(cell) +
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
            if (id.find_first_of("\t\r\n") != std::string::npos) {
                errors.push_back(at + ", column \"" + header[static_cast<std::size_t>(column[4])] +
                                 "\": the sample id holds a tab or a line end");
                ok = false;
            } else if (!id.empty()) {
                sample = id;
            }
        }
        if (!ok) continue;
        ++records;
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%d %d %d %d\n", value[0], value[1], value[2], value[3]);
        data += buffer;
        samples += std::to_string(records) + "\t" + std::to_string(row.line) + "\t" + sample + "\n";
    }

    if (!errors.empty()) {
        for (std::size_t i = 0; i < errors.size() && i < kErrorsShown; ++i)
            out.screen("import: %s\n", errors[i].c_str());
        if (errors.size() > kErrorsShown) out.screen("import: ... and %zu more\n", errors.size() - kErrorsShown);
        out.screen("import: %zu problem%s in %s; nothing was written\n", errors.size(),
                   errors.size() == 1 ? "" : "s", sheet.c_str());
        out.flush();
        return 1;
    }
    if (records == 0) return refuse(out, sheet + " has no data row below its header");

    const fs::path data_temporary = folder / (std::string(kDataName) + ".part");
    const fs::path samples_temporary = folder / (std::string(kSamplesName) + ".part");
    bool written = write_temporary(data_temporary, data, error) && write_temporary(samples_temporary, samples, error);
    if (written) {
        fs::rename(data_temporary, data_path, ec);
        if (!ec) fs::rename(samples_temporary, samples_path, ec);
        if (ec) {
            error = "cannot put the files in place in " + folder.string() + ": " + ec.message();
            written = false;
        }
    }
    if (!written) {
        fs::remove(data_temporary, ec);
        fs::remove(samples_temporary, ec);
        out.screen("import: %s\n", error.c_str());
        out.flush();
        return 1;
    }

    out.screen("import: read %s (%s separated): %zu record%s", sheet.c_str(), separator_name(sep), records,
               records == 1 ? "" : "s");
    if (blank > 0) out.screen(", %zu empty row%s skipped", blank, blank == 1 ? "" : "s");
    out.screen(", %zu missing cell%s written as 99\n", missing_cells, missing_cells == 1 ? "" : "s");
    out.screen("import: columns");
    for (int k = 0; k < 5; ++k)
        if (column[k] >= 0)
            out.screen(" %s=\"%s\"", kRoles[k], header[static_cast<std::size_t>(column[k])].c_str());
    out.screen("\n");
    if (column[3] < 0)
        out.screen("import: no clone column: every number of clones is written as 99 (unknown), so set "
                   "clonality_known to n\n");
    if (records > kRunRecordLimit)
        out.screen("WARNING %zu records: a run accepts at most %zu\n", records, kRunRecordLimit);
    out.screen("import: wrote %s and %s\n", data_path.c_str(), samples_path.c_str());
    out.flush();
    return 0;
}

}  // namespace qvx
