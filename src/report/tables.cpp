#include "report/tables.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qvx::report {

namespace {

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    while (true) {
        std::size_t tab = line.find('\t', start);
        cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return cells;
}

// One line without its end into `line`. False at the end of the file, and
// at a line longer than kMaxLineLength: a table holds short lines, so such a
// line is not part of one and what follows it is not read.
constexpr std::size_t kMaxLineLength = 1 << 20;
bool read_line(std::istream& in, std::string& line) {
    line.clear();
    std::streambuf* buffer = in.rdbuf();
    bool any = false;
    for (int c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
        any = true;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        if (line.size() >= kMaxLineLength) return false;
        line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

}  // namespace

int Table::column(const std::string& name) const {
    for (std::size_t i = 0; i < header.size(); ++i)
        if (header[i] == name) return static_cast<int>(i);
    return -1;
}

const std::string& Table::text(std::size_t row, const std::string& name) const {
    static const std::string none;
    int c = column(name);
    if (c < 0 || row >= rows.size() || static_cast<std::size_t>(c) >= rows[row].size()) return none;
    return rows[row][static_cast<std::size_t>(c)];
}

double Table::number(std::size_t row, const std::string& name) const { return parse_number(text(row, name)); }

double parse_number(const std::string& text) {
    if (text.empty() || text == "NA") return std::nan("");
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(begin, &end);
    if (end == begin || *end != '\0') return std::nan("");
    return v;
}

Table read_table(const std::string& path) {
    Table t;
    // Only a regular file can be a table: a device such as /dev/zero would
    // never end.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return t;
    std::ifstream in(path, std::ios::binary);
    if (!in) return t;
    std::string line;
    bool first = true;
    while (read_line(in, line)) {
        if (line.empty()) continue;
        if (first) {
            t.header = split_tabs(line);
            first = false;
        } else {
            t.rows.push_back(split_tabs(line));
        }
    }
    return t;
}

}  // namespace qvx::report
