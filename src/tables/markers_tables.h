// Tables and run record of an analysis of markers (`quorvex analyse`):
// PREFIX.haplotypes.tsv, .moi.tsv, .moi_distribution.tsv, .markers.tsv,
// .ld.tsv, .derived.tsv and PREFIX.run.json.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "markers/markers.h"

namespace qvx {

// The tables an analysis writes under PREFIX.
std::vector<std::string> marker_table_files(const std::string& prefix);

// Writes the tables of `result`, each staged and renamed into place; each
// path written goes to `written`, each that could not be written to `failed`
// with the system's error number.
void write_marker_tables(const std::string& prefix, const markers::Result& result, std::vector<std::string>& written,
                         std::vector<std::pair<std::string, int>>& failed);

// What the run record of an analysis of markers holds besides the result.
struct MarkerRunInfo {
    std::vector<std::string> arguments;  // the command line, program name first
    std::string sheet;
    std::vector<std::string> markers;
    markers::Settings settings;
    std::string start_time;  // UTC, ISO 8601
    double seconds = 0.0;
    static constexpr int kRunning = -1;  // the run has not ended
    int status = 0;                      // exit status, or kRunning
    std::string stop_message;            // empty when the run completed
    int rows = 0, used = 0, skipped = 0;
};

// Writes PREFIX.run.json, staged and renamed into place; `result` is null
// after a stop or while running. Returns 0 or the system's error number.
int write_marker_record(const std::string& path, const MarkerRunInfo& info, const markers::Result* result,
                        const std::vector<std::string>& outputs);

}  // namespace qvx
