// Shards of one run (`--replicates A-B` with `--out PREFIX`) joined into the
// tables of the whole run, and the check of shard ranges that the
// study-design merge shares.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "state/output.h"

namespace qvx {

// The replicates a shard holds, and which shard it is (its prefix).
struct ShardRange {
    int first = 0, last = 0;
    std::string prefix;
};

// Sorts `ranges` by their first replicate and says what keeps them from
// being replicates 1 to `total` exactly once each: an overlap or a gap, as a
// message; "" when they are.
std::string shard_range_problem(std::vector<ShardRange>& ranges, int total);

// Reads the run record PREFIX.run.json into `record`. Returns "" or why it
// cannot be taken (it cannot be read, or is not JSON), naming the file.
std::string read_run_record(const std::string& prefix, nlohmann::ordered_json& record);

// Whether PREFIX.run.json is the record of a study-design run (read as text;
// false when it cannot be read).
bool is_design_record(const std::string& prefix);

// Joins shards of one convergence or accuracy check into the tables of the
// whole run under `out_prefix`: every per-replicate table the shards wrote,
// their rows in the order of the replicates, the records table of the first
// shard, the summary recomputed over all the replicates (coverage with its
// Clopper-Pearson range; the lowest and highest maxima and estimates) and a
// run record. Refuses (exit 1, a message naming the shards, nothing written)
// shards of different versions, engines, settings, inputs or seeds, runs that
// did not complete, and ranges that overlap or leave replicates out.
int merge_runs(const std::vector<std::string>& shards, const std::string& out_prefix,
               const std::vector<std::string>& arguments, Output& out, std::vector<std::string>* written);

}  // namespace qvx
