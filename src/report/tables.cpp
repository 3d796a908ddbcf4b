#include "report/tables.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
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
    std::ifstream in(path, std::ios::binary);
    if (!in) return t;
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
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
