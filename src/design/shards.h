// A study-design run written to files (PREFIX.replicates.tsv,
// PREFIX.estimates.tsv, PREFIX.summary.tsv, PREFIX.run.json), possibly one
// shard (a range of replicates) of a larger run, and the merge of shards.
#pragma once

#include <string>
#include <vector>

#include "design/design.h"

namespace qvx::design {

struct RunRequest {
    Settings settings;
    int first = 1, last = 0;             // replicates to fit; last 0: all
    std::string prefix;                  // tables PREFIX.*.tsv and PREFIX.run.json
    std::vector<std::string> arguments;  // the command line, for the record
    std::vector<std::string> sets;       // the --set name=value given, for the record
    std::string settings_file;           // "" when none was read
    int threads = 1;                     // threads of the interval solves (0: one per core)
};

// Runs the replicates and writes the tables as it goes, the summary of the
// replicates run and the run record. Returns the exit status (0, or 1 after
// a stop whose message is the last line on the screen).
int run_to_files(const RunRequest& request, Output& out, std::vector<std::string>* written);

// Joins shards of one run into PREFIX `out_prefix`. Refuses (exit 1, a
// message on `out`, nothing written) shards of different settings or program
// versions, overlapping ranges, and ranges that leave replicates out.
int merge(const std::vector<std::string>& shards, const std::string& out_prefix,
          const std::vector<std::string>& arguments, Output& out, std::vector<std::string>* written);

}  // namespace qvx::design
