/*
 * Writes a study-design run to its four files, and joins shards of one run into one set of files.
 * run_to_files locks the prefix and writes the run record marked "running". It streams each
 * finished replicate's rows into staged tables and commits them, then writes the summary and
 * rewrites the record with the final status and outputs. merge reads every shard's record and
 * tables and checks that version, settings hash and replicate ranges agree. It joins the rows in
 * order of first replicate, recomputes the summary from all estimate rows, and writes the tables
 * before the record.
 */
#include "design/shards.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "output_set/output_set.h"
#include "tables/merge_runs.h"
#include "tables/sha256.h"

namespace qvx::design {

namespace {

using json = nlohmann::ordered_json;

// Second-precision UTC time in ISO 8601 form with a trailing Z, e.g. 20 characters, which fit the
// 32-byte buffer; gmtime_r is the POSIX thread-safe form.
std::string utc_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Gives false when the file cannot be opened or the stream reports a failure after the whole
// buffer is copied into `text`.
bool read_file(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return static_cast<bool>(in) || in.eof();
}

// write_whole_file reports success as 0.
bool write_file(const std::string& path, const std::string& text) { return write_whole_file(path, text) == 0; }

// Splits each canonical line at " = " so the record's settings are exactly the text that is
// hashed; "people = 100" becomes key "people" with the string value "100".
json record_of(const Settings& s, int first, int last, const std::vector<std::string>& arguments) {
    const std::string canonical = canonical_text(s);
    json settings = json::object();
    std::istringstream in(canonical);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find(" = ");
        settings[line.substr(0, eq)] = line.substr(eq + 3);
    }
    return json{{"program", "quorvex"},
                {"version", QVX_VERSION},
                {"mode", "design"},
                {"engine", "exact"},
                {"command_line", arguments},
                {"settings", settings},
                {"settings_sha256", sha256_hex(canonical)},
                {"seed", s.seed},
                {"replicates_total", s.replicates},
                {"replicates_first", first},
                {"replicates_last", last},
                {"start_time", utc_now()}};
}

}  // namespace

int run_to_files(const RunRequest& request, Output& out, std::vector<std::string>* written) {
    const Settings& s = request.settings;
    // A last of 0 means through s.replicates: with 100 replicates, first 51 and last 0 run
    // 51..100.
    const int last = request.last == 0 ? s.replicates : request.last;
    const auto start = std::chrono::steady_clock::now();
    json record = record_of(s, request.first, last, request.arguments);
    // JSON null, not "", when no settings file was read.
    record["settings_file"] = request.settings_file.empty() ? json(nullptr) : json(request.settings_file);
    record["set"] = request.sets;

    const std::string reps_path = request.prefix + ".replicates.tsv";
    const std::string est_path = request.prefix + ".estimates.tsv";
    const std::string sum_path = request.prefix + ".summary.tsv";
    const std::string json_path = request.prefix + ".run.json";
    // One run per prefix; the record says "running" until the run ends, and
    // each table appears under its name only when whole.
    PrefixLock lock;
    // Any outcome other than held returns 1 before anything is written under the prefix.
    if (const PrefixLock::Outcome got = lock.acquire(request.prefix); got != PrefixLock::Outcome::held) {
        out.screen("%s", lock_refusal(lock, got, request.prefix).c_str());
        return 1;
    }
    record["status"] = "running";
    record["exit_status"] = nullptr;
    // The record goes out before any table, so an interrupted run leaves status "running" with a
    // null exit status, which merge refuses because the exit status is not 0.
    if (!write_file(json_path, record.dump(2) + "\n")) {
        out.screen("ERROR cannot write the run record %s\n", json_path.c_str());
        return 1;
    }
    StagedFile reps, est;
    if (!reps.open(reps_path) || !est.open(est_path)) {
        out.screen("ERROR cannot write the tables %s and %s\n", reps_path.c_str(), est_path.c_str());
        return 1;
    }
    reps.write(std::string(kReplicatesHeader) + "\n");
    est.write(std::string(kEstimatesHeader) + "\n");

    int status = 0;
    Result result;
    out.screen("study design: %d people, replicates %d-%d of %d, seed %u\n", s.people, request.first, last,
               s.replicates, s.seed);
    try {
        result = run(
            s, request.first, last, out,
            [&](const ReplicateRow& r, const std::vector<EstimateRow>& rows) {
                // Flushing after every replicate keeps the staged rows current with the replicates
                // finished so far.
                reps.write(replicate_line(r));
                reps.flush();
                for (const EstimateRow& e : rows) est.write(estimate_line(e));
                est.flush();
            },
            request.threads);
    } catch (const FatalStop&) {
        // After a stop the tables are still committed below, so the rows of replicates finished
        // before it are kept; only the summary is skipped.
        status = 1;
    }
    for (StagedFile* table : {&reps, &est}) {
        if (table->commit()) {
            written->push_back(table->path());
        } else {
            out.screen("ERROR writing the table %s failed: %s\n", table->path().c_str(), std::strerror(table->error()));
            status = 1;
        }
    }
    // The summary covers only result.estimates, the replicates this request ran.
    if (status == 0) {
        const std::vector<SummaryRow> summary = summarise(result.estimates);
        if (write_file(sum_path, summary_text(summary))) {
            written->push_back(sum_path);
            out.screen("study design: %zu replicates fitted; summary in %s\n", result.replicates.size(),
                       sum_path.c_str());
        } else {
            out.screen("ERROR cannot write the summary %s\n", sum_path.c_str());
            status = 1;
        }
    }
    record["status"] = status == 0 ? "completed" : "stopped";
    record["elapsed_seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    record["exit_status"] = status;
    // The record lists itself among its outputs before it is written.
    written->push_back(json_path);
    record["outputs"] = *written;
    // Overwrites the "running" record written at the start.
    if (!write_file(json_path, record.dump(2) + "\n")) {
        out.screen("ERROR cannot write the run record %s\n", json_path.c_str());
        status = 1;
    }
    return status;
}

int merge(const std::vector<std::string>& shards, const std::string& out_prefix,
          const std::vector<std::string>& arguments, Output& out, std::vector<std::string>* written) {
    struct Shard {
        std::string prefix;
        json record;
        int first = 0, last = 0;
        std::string replicates_text, estimates_text;
    };
    // Every refusal happens before any file is written.
    auto refuse = [&out](const std::string& message) {
        out.screen("ERROR merge: %s; nothing was written\n", message.c_str());
        return 1;
    };
    std::vector<Shard> list;
    for (const std::string& prefix : shards) {
        Shard sh;
        sh.prefix = prefix;
        const std::string json_path = prefix + ".run.json";
        const std::string problem = read_run_record(prefix, sh.record);
        if (!problem.empty()) return refuse(problem);
        if (sh.record.value("mode", "") != "design" || !sh.record.contains("settings_sha256"))
            return refuse(json_path + " is not the record of a study-design run");
        // Only a shard whose record shows exit status 0 is accepted.
        if (sh.record.value("exit_status", -1) != 0) return refuse(json_path + " records a run that did not complete");
        sh.first = sh.record.value("replicates_first", 0);
        sh.last = sh.record.value("replicates_last", 0);
        if (!read_file(prefix + ".replicates.tsv", sh.replicates_text) ||
            !read_file(prefix + ".estimates.tsv", sh.estimates_text))
            return refuse("cannot read the tables of " + prefix);
        list.push_back(std::move(sh));
    }
    if (list.empty()) return refuse("no shard named");
    const Shard& base = list.front();
    for (const Shard& sh : list) {
        // Each shard is compared with the first; the same settings hash means the same canonical
        // text, so the same replicate total and seed.
        if (sh.record["version"] != base.record["version"])
            return refuse(sh.prefix + " was made by version " + sh.record["version"].get<std::string>() + ", " +
                          base.prefix + " by " + base.record["version"].get<std::string>());
        if (sh.record["settings_sha256"] != base.record["settings_sha256"]) {
            std::string differ;
            // Names the settings, in the first shard's order, whose text is missing from or
            // differs in this shard.
            for (auto& [name, value] : base.record["settings"].items())
                if (!sh.record["settings"].contains(name) || sh.record["settings"][name] != value)
                    differ += (differ.empty() ? "" : ", ") + name;
            return refuse(sh.prefix + " and " + base.prefix +
                          " are shards of different runs (settings differ: " + differ + ")");
        }
    }
    const int total = base.record.value("replicates_total", 0);
    std::vector<ShardRange> ranges;
    for (const Shard& sh : list) ranges.push_back({sh.first, sh.last, sh.prefix});
    const std::string gap = shard_range_problem(ranges, total);
    if (!gap.empty()) return refuse(gap);
    // Sorting by first replicate puts the joined rows in replicate order, which summarise expects.
    std::sort(list.begin(), list.end(), [](const Shard& a, const Shard& b) { return a.first < b.first; });

    // Rows: each shard's rows in order after its header; every replicate of
    // its range present in its replicates table.
    std::string reps = std::string(kReplicatesHeader) + "\n", est = std::string(kEstimatesHeader) + "\n";
    std::vector<EstimateRow> rows;
    for (const Shard& sh : list) {
        const std::string header = std::string(kReplicatesHeader) + "\n";
        if (sh.replicates_text.compare(0, header.size(), header) != 0)
            return refuse(sh.prefix + ".replicates.tsv is not a replicates table of a study-design run");
        const std::string body = sh.replicates_text.substr(header.size());
        int count = 0;
        // Each replicate is one newline-terminated row, so a shard of 51-100 must hold 50 lines
        // after its header.
        for (char c : body) count += c == '\n';
        if (count != sh.last - sh.first + 1)
            return refuse(sh.prefix + ".replicates.tsv holds " + std::to_string(count) + " replicates, its record " +
                          std::to_string(sh.last - sh.first + 1));
        reps += body;
        // read_estimates appends to `rows`, so rows gather across shards in sorted order.
        const std::string problem = read_estimates(sh.estimates_text, sh.prefix + ".estimates.tsv", rows);
        if (!problem.empty()) return refuse(problem);
        // Copies the estimates body verbatim; the + 1 skips the header's newline.
        est += sh.estimates_text.substr(std::string(kEstimatesHeader).size() + 1);
    }
    // A replicate number outside 1..total means a table from another run or a damaged one.
    for (const EstimateRow& e : rows)
        if (e.replicate < 1 || e.replicate > total)
            return refuse("an estimate row names replicate " + std::to_string(e.replicate) + ", outside 1-" +
                          std::to_string(total));

    // The merged record inherits status and exit status 0 from the first shard, then claims the
    // whole range 1..total; elapsed time is null because no fit was timed here.
    json record = base.record;
    record["command_line"] = arguments;
    record["replicates_first"] = 1;
    record["replicates_last"] = total;
    record["merged_from"] = shards;
    record["start_time"] = utc_now();
    record["elapsed_seconds"] = nullptr;
    record.erase("set");
    record.erase("settings_file");
    // The summary is recomputed from every estimate row, not combined from the shards' summaries.
    const std::vector<std::pair<std::string, std::string>> files = {
        {out_prefix + ".replicates.tsv", reps},
        {out_prefix + ".estimates.tsv", est},
        {out_prefix + ".summary.tsv", summary_text(summarise(rows))}};
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.first);
    names.push_back(out_prefix + ".run.json");
    record["outputs"] = names;
    // Tables are written before the record; a failed write returns 1 with the files already
    // written listed in `written`.
    for (const auto& f : files) {
        if (!write_file(f.first, f.second)) {
            out.screen("ERROR merge: cannot write %s\n", f.first.c_str());
            return 1;
        }
        written->push_back(f.first);
    }
    if (!write_file(out_prefix + ".run.json", record.dump(2) + "\n")) {
        out.screen("ERROR merge: cannot write %s.run.json\n", out_prefix.c_str());
        return 1;
    }
    written->push_back(out_prefix + ".run.json");
    out.screen("merged %zu shards, replicates 1-%d, into %s\n", list.size(), total, out_prefix.c_str());
    return 0;
}

}  // namespace qvx::design
