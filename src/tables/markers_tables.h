// Tables and run record of an analysis of markers (`quorvex analyse`):
// PREFIX.haplotypes.tsv, .moi.tsv, .moi_distribution.tsv, .markers.tsv,
// .ld.tsv and PREFIX.run.json.
#pragma once

#include <string>
#include <vector>

#include "markers/markers.h"

namespace qvx {

// Writes the tables of `result`; each path written goes to `written`, each
// that could not be written to `failed`.
void write_marker_tables(const std::string& prefix, const markers::Result& result, std::vector<std::string>& written,
                         std::vector<std::string>& failed);

// What the run record of an analysis of markers holds besides the result.
struct MarkerRunInfo {
    std::vector<std::string> arguments;  // the command line, program name first
    std::string sheet;
    std::vector<std::string> markers;
    markers::Settings settings;
    std::string start_time;  // UTC, ISO 8601
    double seconds = 0.0;
    int status = 0;
    std::string stop_message;  // empty when the run completed
    int rows = 0, used = 0, skipped = 0;
};

// Writes PREFIX.run.json; `result` is null after a stop. False when it
// cannot be written.
bool write_marker_record(const std::string& path, const MarkerRunInfo& info, const markers::Result* result,
                         const std::vector<std::string>& outputs);

}  // namespace qvx
