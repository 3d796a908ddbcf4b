/*
 * Joins the outputs of several shard runs of one convergence or accuracy check into the tables of
 * the whole run. merge_runs reads each shard's run record, refuses any record that is not a
 * completed check, and loads every .tsv file the record lists under the shard's prefix. It then
 * checks that every shard agrees with the first in its settings, total and table names, and that
 * the ranges cover replicates 1 to total once each. Per-replicate tables are joined in replicate
 * order, summary.tsv is recomputed by combined_summary, and other tables are copied from the first
 * shard. Only after all texts are built does it take the prefix lock and write, so any refusal
 * before then writes nothing.
 */
#include "tables/merge_runs.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "output_set/output_set.h"
#include "tables/tables.h"

namespace qvx {

namespace {

using json = nlohmann::ordered_json;

// Reads the file in binary mode, so line endings are not translated. It returns false only when
// the file cannot be opened or the stream goes bad; an empty file gives true and empty text.
bool read_text(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return !in.bad();
}

std::vector<std::string> split(const std::string& line, char at) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    // getline drops an empty field at the end, so the next line puts it back: "a\tb\t" gives
    // {"a","b",""}.
    for (std::string cell; std::getline(in, cell, at);) cells.push_back(cell);
    if (!line.empty() && line.back() == at) cells.emplace_back();
    return cells;
}

// A table as header line and body lines.
struct Table {
    std::string header;
    std::vector<std::string> rows;
};

// The first line becomes the header and every later line is kept whole as a row. A final newline
// adds no empty row.
Table parse_table(const std::string& text) {
    Table t;
    std::stringstream in(text);
    std::string line;
    if (std::getline(in, line)) t.header = line;
    while (std::getline(in, line)) t.rows.push_back(line);
    return t;
}

// first, last and total come from the record's replicates object and are 0 when a key is absent.
// tables is filled only from the outputs the record lists.
struct Shard {
    std::string prefix;
    json record;
    int first = 0, last = 0, total = 0;
    std::map<std::string, Table> tables;  // by name after the prefix, e.g. "haplotypes.tsv"
};

// The settings that make two shards parts of one run; the first that
// differs is named.
std::string differing_setting(const json& a, const json& b) {
    // value with a null default makes a key missing from both records count as equal. A key
    // missing from one record but present in the other counts as a difference.
    for (const char* key : {"version", "engine", "parameters", "set", "seed", "focus", "codon_names", "ci_loglik_drop"})
        if (a.value(key, json()) != b.value(key, json())) return key;
    // Maps each input role to its hash. The results file is left out because each shard writes its
    // own.
    auto inputs = [](const json& record) {
        std::map<std::string, std::string> sums;
        for (const json& f : record.value("files", json::array()))
            if (f.value("role", "") != "results") sums[f.value("role", "")] = f.value("sha256", "");
        return sums;
    };
    // The inputs are compared as maps, so the order of the file entries does not matter.
    if (inputs(a) != inputs(b)) return "input files";
    return "";
}

// Sums the coverage counts of accuracy-check summaries row by row and
// recomputes the proportions and their ranges; takes the lowest and highest
// of convergence-check summaries.
std::string combined_summary(const std::vector<Table>& parts, std::string& problem) {
    // Called with one table per shard, and there is at least one shard, so front exists.
    const Table& base = parts.front();
    for (const Table& t : parts)
        if (t.header != base.header || t.rows.size() != base.rows.size()) {
            problem = "the shards' summary tables differ in shape";
            return "";
        }
    std::string text = base.header + "\n";
    // The layout is chosen by the first header cell: "haplotype" means a coverage summary, and
    // anything else is read as lowest/highest columns.
    const bool coverage = split(base.header, '\t').front() == "haplotype";
    for (std::size_t r = 0; r < base.rows.size(); ++r) {
        std::vector<std::vector<std::string>> cells;
        for (const Table& t : parts) cells.push_back(split(t.rows[r], '\t'));
        // Rows are matched by position, and each row's label is taken from the first shard.
        std::vector<std::string> row{cells.front().front()};
        if (coverage) {
            // haplotype replicates covered proportion lower95 upper95, then
            // the same four for the generating frequencies (or NA).
            long replicates = 0;
            // Replicate counts are summed across shards: shards of 50 and 30 replicates give 80.
            for (const auto& c : cells) replicates += std::atol(c.at(1).c_str());
            row.push_back(std::to_string(replicates));
            // Columns 2 and 6 hold the covered counts, for the estimates and for the generating
            // frequencies. Each count is followed by a proportion and two limits, and those four
            // columns are rebuilt together.
            for (std::size_t at : {std::size_t{2}, std::size_t{6}}) {
                // Whether a block is NA is decided from the first shard alone, and then all four
                // of its cells are written as NA.
                if (cells.front().at(at) == "NA") {
                    row.insert(row.end(), 4, "NA");
                    continue;
                }
                long covered = 0;
                for (const auto& c : cells) covered += std::atol(c.at(at).c_str());
                double lower = 0.0, upper = 0.0;
                // The range is recomputed from the pooled counts: 76 covered of 80 gives a
                // proportion of 0.95, with its Clopper-Pearson limits in lower and upper.
                clopper_pearson(static_cast<int>(covered), static_cast<int>(replicates), lower, upper);
                for (const std::string& cell :
                     {std::to_string(covered),
                      table_number(static_cast<double>(covered) / static_cast<double>(replicates)), table_number(lower),
                      table_number(upper)})
                    row.push_back(cell);
            }
        } else {
            // quantity lowest highest
            bool missing = false;
            double lowest = 0.0, highest = 0.0;
            // The first shard seeds lowest and highest. Shards with (0.2, 0.9) and (0.1, 0.8) give
            // 0.1 and 0.9.
            for (std::size_t k = 0; k < cells.size(); ++k) {
                // An NA in either column of any shard makes both merged cells NA.
                if (cells[k].at(1) == "NA" || cells[k].at(2) == "NA") missing = true;
                const double lo = std::strtod(cells[k].at(1).c_str(), nullptr);
                const double hi = std::strtod(cells[k].at(2).c_str(), nullptr);
                lowest = k == 0 ? lo : std::min(lowest, lo);
                highest = k == 0 ? hi : std::max(highest, hi);
            }
            row.push_back(missing ? "NA" : table_number(lowest));
            row.push_back(missing ? "NA" : table_number(highest));
        }
        std::string line;
        // Rejoins the rebuilt cells with tabs, the same way write_table writes rows.
        for (std::size_t k = 0; k < row.size(); ++k) line += (k ? "\t" : "") + row[k];
        text += line + "\n";
    }
    return text;
}

}  // namespace

// next is the first replicate not yet covered. With total 100, ranges 1-50 and 51-100 pass. Ranges
// 1-50 and 60-100 report 51-59 missing, and ranges 1-50 and 40-100 report an overlap.
std::string shard_range_problem(std::vector<ShardRange>& ranges, int total) {
    std::sort(ranges.begin(), ranges.end(), [](const ShardRange& a, const ShardRange& b) { return a.first < b.first; });
    int next = 1;
    for (const ShardRange& r : ranges) {
        const std::string range = std::to_string(r.first) + "-" + std::to_string(r.last);
        if (r.first < next) return "replicates " + range + " of " + r.prefix + " overlap replicates already given";
        if (r.first > next)
            return "replicates " + std::to_string(next) + "-" + std::to_string(r.first - 1) +
                   " are missing (no shard holds them)";
        // Each range moves next past its last replicate. The ranges are already sorted, so any gap
        // or overlap shows at the next range.
        next = r.last + 1;
    }
    // Catches a gap at the end: ranges ending at 90 of 100 report 91-100 missing. An empty list
    // with total 0 passes.
    if (next != total + 1)
        return "replicates " + std::to_string(next) + "-" + std::to_string(total) +
               " are missing (no shard holds them)";
    return "";
}

std::string read_run_record(const std::string& prefix, json& record) {
    std::string text;
    const std::string path = prefix + ".run.json";
    if (!read_text(path, text)) return "cannot read the run record " + path;
    try {
        // Parsing throws before anything is assigned, so on failure record keeps its earlier
        // value.
        record = json::parse(text);
    } catch (const std::exception&) {
        return path + " is not a run record (not JSON)";
    }
    return "";
}

bool is_design_record(const std::string& prefix) {
    json record;
    // True only when the record reads and parses and its "mode" is "design". A record without
    // "mode" gives false.
    return read_run_record(prefix, record).empty() && record.value("mode", "") == "design";
}

int merge_runs(const std::vector<std::string>& shards, const std::string& out_prefix,
               const std::vector<std::string>& arguments, Output& out, std::vector<std::string>* written) {
    // Reports the refusal and gives exit status 1. Every use comes before the lock is taken and
    // before any file is written.
    auto refuse = [&out](const std::string& message) {
        out.screen("ERROR merge: %s; nothing was written\n", message.c_str());
        return 1;
    };
    std::vector<Shard> list;
    for (const std::string& prefix : shards) {
        Shard sh;
        sh.prefix = prefix;
        const std::string problem = read_run_record(prefix, sh.record);
        if (!problem.empty()) return refuse(problem);
        const std::string json_path = prefix + ".run.json";
        std::string text;
        const json parameters = sh.record.value("parameters", json());
        // Requires "parameters" and "replicates" to be objects, which is how a run record of
        // quorvex sets them when the parameters were read.
        if (sh.record.value("program", "") != "quorvex" || !parameters.is_object() ||
            !sh.record.value("replicates", json()).is_object())
            return refuse(json_path + " is not the record of a run of quorvex with --out");
        // The check flags are compared as one-character strings, the form the run record uses for
        // character parameters.
        if (parameters.value("check_hillclimb", "") != "y" && parameters.value("check_programme_accuracy", "") != "y")
            return refuse(json_path + " records an analysis; only convergence and accuracy checks come in shards");
        // Both the status and the exit status must say the run completed.
        if (sh.record.value("status", "") != "completed" || sh.record.value("exit_status", -1) != 0)
            return refuse(json_path + " records a run that did not complete");
        const json& reps = sh.record["replicates"];
        sh.first = reps.value("first", 0);
        sh.last = reps.value("last", 0);
        sh.total = reps.value("total", 0);
        const std::string start = prefix + ".";
        for (const json& name : sh.record.value("outputs", json::array())) {
            const std::string path = name.get<std::string>();
            // Only outputs under this shard's prefix that end in ".tsv" are loaded, which skips
            // the run record and the results file. For prefix "p1", "p1.summary.tsv" is stored
            // under the key "summary.tsv".
            if (path.rfind(start, 0) != 0 || path.size() < 4 || path.compare(path.size() - 4, 4, ".tsv") != 0) continue;
            if (!read_text(path, text)) return refuse("cannot read " + path);
            sh.tables[path.substr(start.size())] = parse_table(text);
        }
        list.push_back(std::move(sh));
    }
    if (list.empty()) return refuse("no shard named");
    const Shard& base = list.front();
    // Every shard is compared with the first, the first included.
    for (const Shard& sh : list) {
        const std::string differ = differing_setting(base.record, sh.record);
        if (!differ.empty())
            return refuse(sh.prefix + " and " + base.prefix + " are shards of different runs (" + differ + " differ)");
        if (sh.total != base.total)
            return refuse(sh.prefix + " and " + base.prefix + " are shards of runs of different lengths");
        // std::map iterates in sorted order, so the two name lists can be compared directly.
        std::vector<std::string> names, base_names;
        for (const auto& t : sh.tables) names.push_back(t.first);
        for (const auto& t : base.tables) base_names.push_back(t.first);
        if (names != base_names) return refuse(sh.prefix + " and " + base.prefix + " hold different tables");
    }
    std::vector<ShardRange> ranges;
    for (const Shard& sh : list) ranges.push_back({sh.first, sh.last, sh.prefix});
    const std::string gap = shard_range_problem(ranges, base.total);
    if (!gap.empty()) return refuse(gap);
    // Sorting by first replicate makes the loop below append rows in replicate order. The ranges
    // vector was sorted on its own copy of these values.
    std::sort(list.begin(), list.end(), [](const Shard& a, const Shard& b) { return a.first < b.first; });

    // Each table: per-replicate tables joined in the order of the replicates
    // (each row within its shard's range), the records of the first shard,
    // the summary recomputed.
    std::vector<std::pair<std::string, std::string>> files;
    // The check on table names means every shard holds each name taken from the first shard, so
    // at() finds it.
    for (const auto& [name, first_table] : list.front().tables) {
        std::string text = first_table.header + "\n";
        if (name == "summary.tsv") {
            std::vector<Table> parts;
            for (const Shard& sh : list) parts.push_back(sh.tables.at(name));
            std::string problem;
            // combined_summary returns the header along with the rows, so its result replaces text
            // instead of being appended.
            text = combined_summary(parts, problem);
            if (!problem.empty()) return refuse(problem);
        } else if (split(first_table.header, '\t').front() == "replicate") {
            for (const Shard& sh : list) {
                const Table& t = sh.tables.at(name);
                if (t.header != first_table.header)
                    return refuse(sh.prefix + "." + name + " and " + list.front().prefix + "." + name +
                                  " have different columns");
                for (const std::string& row : t.rows) {
                    // atoi reads the leading replicate number of the row. A row outside the
                    // shard's own range is refused, so no replicate can come from two shards.
                    const int r = std::atoi(row.c_str());
                    if (r < sh.first || r > sh.last)
                        return refuse(sh.prefix + "." + name + " holds a row of replicate " + std::to_string(r) +
                                      ", outside its replicates " + std::to_string(sh.first) + "-" +
                                      std::to_string(sh.last));
                    text += row + "\n";
                }
            }
        } else {
            // Any other table, such as the records table, is copied from the first shard alone.
            for (const std::string& row : first_table.rows) text += row + "\n";
        }
        files.emplace_back(out_prefix + "." + name, text);
    }

    // The lock is taken only after every check has passed and every text is built, so a refusal up
    // to here leaves the output prefix untouched.
    PrefixLock lock;
    if (const PrefixLock::Outcome got = lock.acquire(out_prefix); got != PrefixLock::Outcome::held) {
        out.screen("%s", lock_refusal(lock, got, out_prefix).c_str());
        return 1;
    }
    // The merged record starts as a copy of the first shard's record, and only the fields below
    // are replaced.
    json record = base.record;
    record["command_line"] = arguments;
    // The merged record claims the whole run, so merging it again would treat it as a single shard
    // covering 1 to total.
    record["replicates"] = {{"first", 1}, {"last", base.total}, {"total", base.total}};
    record["merged_from"] = shards;
    // There is no single run time to report, so elapsed_seconds is null.
    record["elapsed_seconds"] = nullptr;
    json inputs = json::array();
    // Per-shard results files are dropped from files, and only the shared inputs are kept.
    for (const json& f : base.record.value("files", json::array()))
        if (f.value("role", "") != "results") inputs.push_back(f);
    record["files"] = inputs;
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.first);
    // The run record is listed last and written last, after every table it names.
    names.push_back(out_prefix + ".run.json");
    record["outputs"] = names;
    files.emplace_back(out_prefix + ".run.json", record.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
    for (const auto& [path, text] : files) {
        // Files are written in order, and writing stops at the first failure. Files already
        // written remain and are listed in written.
        if (write_whole_file(path, text) != 0) {
            out.screen("ERROR merge: cannot write %s\n", path.c_str());
            return 1;
        }
        written->push_back(path);
    }
    // The count of shards merged and the full replicate range are reported on the screen.
    out.screen("merged %zu shards, replicates 1-%d, into %s\n", list.size(), base.total, out_prefix.c_str());
    return 0;
}

}  // namespace qvx
