// Fuzz target: the spreadsheet import (`quorvex import`). The first line of
// the input names the columns as the command line would, "CODONS;CLONES;ID"
// (e.g. "1,2,3;4;5" or "a,b,c;;id"); the rest is the sheet. The import runs
// into an empty private folder. When it succeeds, every line of
// QVXdatafile.txt is a record the run's reader takes as four whole numbers
// with codes it knows, and QVXsamples.tsv has one row per record, numbered
// as the records are; when it refuses, nothing is left behind.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/records.h"
#include "fuzz_common.h"
#include "import/import.h"

namespace {

std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(at, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path& folder = fuzz::make_private_folder("quorvex-fuzz-import");
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    if (newline == std::string::npos) return 0;
    const std::vector<std::string> spec = split(input.substr(0, newline), ';');
    qvx::ImportOptions options;
    options.codons = split(spec[0], ',');
    if (options.codons.size() != 3) return 0;
    for (const std::string& c : options.codons)
        if (c.empty()) return 0;
    if (spec.size() > 1) options.clones = spec[1];
    if (spec.size() > 2) options.id = spec[2];

    const std::filesystem::path out_folder = folder / "out";
    std::error_code ec;
    std::filesystem::remove_all(out_folder, ec);
    std::filesystem::create_directory(out_folder);
    options.folder = out_folder.string();
    options.sheet = fuzz::write_input("sheet.csv", data + newline + 1, size - newline - 1);

    qvx::Output out;
    std::string screen, file;
    out.capture(&screen, &file);
    const int status = qvx::import_sheet(options, out);
    fuzz::require(status == 0 || status == 1);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(out_folder))
        left.push_back(entry.path().filename().string());
    if (status == 1) {
        fuzz::require(left.empty());
        return 0;
    }
    fuzz::require(left.size() == 2);
    const std::vector<std::string> records = lines_of((out_folder / "QVXdatafile.txt").string());
    const std::vector<std::string> samples = lines_of((out_folder / "QVXsamples.tsv").string());
    fuzz::require(!samples.empty() && samples[0] == "line\tsheet_line\tsample");
    fuzz::require(samples.size() == records.size() + 1);
    for (std::size_t r = 0; r < records.size(); ++r) {
        int fields[4];
        fuzz::require(qvx::parse_record(records[r], fields) == qvx::LineParse::Ok);
        for (int c = 0; c < 3; ++c)
            fuzz::require(fields[c] == 0 || fields[c] == 1 || fields[c] == 2 || fields[c] == 99);
        fuzz::require(fields[3] >= 1);
        const std::vector<std::string> row = split(samples[r + 1], '\t');
        fuzz::require(row.size() == 3 && row[0] == std::to_string(r + 1));
    }
    return 0;
}
