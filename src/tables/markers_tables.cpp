/*
 * Turns a fitted analysis of markers into six tab-separated tables and a JSON run record.
 * write_marker_tables builds each table in memory as rows of strings, header row first, and hands
 * it to write_table, which joins the cells and writes the file. Each file's outcome goes to the
 * caller's written or failed list, so one failure does not stop the other tables.
 * write_marker_record gathers into one JSON object the run info, the sheet's size and hash, the
 * settings and, when a result is given, a summary of the fit. A missing limit is written as NA in
 * the tables and as null in the JSON.
 */
#include "tables/markers_tables.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "output_set/output_set.h"
#include "state/options.h"
#include "tables/sha256.h"
#include "tables/tables.h"

namespace qvx {

namespace {

using json = nlohmann::ordered_json;

// Gives the name the run record stores for the moi family. The empty string after the switch is
// returned only for a value that is none of the four enumerators.
const char* moi_name(markers::MoiFamily m) {
    switch (m) {
        case markers::MoiFamily::known:
            return "known";
        case markers::MoiFamily::nbinom:
            return "nbinom";
        case markers::MoiFamily::poisson:
            return "poisson";
        case markers::MoiFamily::cpoisson:
            return "cpoisson";
    }
    return "";
}

// One table: a header row and rows of cells, tab separated, staged and
// renamed into place. Returns 0 or the system's error number.
int write_table(const std::string& path, const std::vector<std::vector<std::string>>& rows) {
    // The whole table is built as one string so that the file is written with a single call.
    std::string text;
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            // A tab goes only between cells, so there is no trailing tab: the row {"a","b"}
            // becomes "a\tb\n".
            if (c > 0) text += '\t';
            text += row[c];
        }
        text += '\n';
    }
    return write_whole_file(path, text);
}

// Every number in these tables goes through table_number, so all columns share one format.
std::string num(double v) { return table_number(v); }
// When has is false the cell is "NA" whatever v holds: limit(false, 0.0) gives "NA", not a zero.
std::string limit(bool has, double v) { return has ? num(v) : "NA"; }

}  // namespace

// Gives the same names, in the same order, as the tables write_marker_tables writes. For example,
// prefix "out" gives "out.haplotypes.tsv" through "out.derived.tsv".
std::vector<std::string> marker_table_files(const std::string& prefix) {
    std::vector<std::string> out;
    for (const char* name : {"haplotypes", "moi", "moi_distribution", "markers", "ld", "derived"})
        out.push_back(prefix + "." + name + ".tsv");
    return out;
}

void write_marker_tables(const std::string& prefix, const markers::Result& r, std::vector<std::string>& written,
                         std::vector<std::pair<std::string, int>>& failed) {
    // On failure the path is recorded with its error number, and the remaining tables are still
    // attempted.
    auto put = [&](const std::string& name, const std::vector<std::vector<std::string>>& rows) {
        const std::string path = prefix + "." + name;
        if (const int error = write_table(path, rows))
            failed.emplace_back(path, error);
        else
            written.push_back(path);
    };
    // The replicate column holds "1" in every row, since an analysis makes a single fit.
    std::vector<std::vector<std::string>> rows = {
        {"replicate", "haplotype", "code", "included", "estimate", "lower95", "upper95", "prevalence"}};
    for (const markers::HaplotypeResult& h : r.haplotypes)
        rows.push_back({"1", h.name, h.code, h.included ? "1" : "0", num(h.estimate), limit(h.has_interval, h.lower),
                        limit(h.has_interval, h.upper), num(h.prevalence)});
    put("haplotypes.tsv", rows);

    // Assigning to rows replaces the previous table's contents, so the vector is reused for each
    // table.
    rows = {{"replicate", "parameter", "estimate", "lower95", "upper95"}};
    for (const markers::MoiResult& m : r.moi)
        rows.push_back(
            {"1", m.parameter, num(m.estimate), limit(m.has_interval, m.lower), limit(m.has_interval, m.upper)});
    put("moi.tsv", rows);

    rows = {{"replicate", "clones", "freq"}};
    // Index 0 of clone_distribution is never written. A distribution of size 4 gives rows for 1, 2
    // and 3 clones, and a size of 0 or 1 gives the header alone.
    for (std::size_t n = 1; n < r.clone_distribution.size(); ++n)
        rows.push_back({"1", std::to_string(n), num(r.clone_distribution[n])});
    put("moi_distribution.tsv", rows);

    rows = {{"marker", "frequency", "prevalence"}};
    for (const markers::MarkerResult& m : r.markers) rows.push_back({m.name, num(m.frequency), num(m.prevalence)});
    put("markers.tsv", rows);

    rows = {{"marker1", "marker2", "D", "Dprime", "r2"}};
    for (const markers::PairResult& p : r.pairs)
        rows.push_back({p.first, p.second, num(p.D), limit(p.has_Dprime, p.Dprime), limit(p.has_r2, p.r2)});
    put("ld.tsv", rows);

    rows = {{"quantity", "item", "estimate", "lower95", "upper95", "at_bound"}};
    for (const markers::DerivedResult& d : r.derived) {
        // Without an interval the cell is "NA" whatever the flags say. Otherwise the two flags
        // choose the value: lower only gives "lower", upper only gives "upper", both give "both",
        // neither gives "none".
        const char* bound = !d.has_interval    ? "NA"
                            : d.lower_at_bound ? (d.upper_at_bound ? "both" : "lower")
                                               : (d.upper_at_bound ? "upper" : "none");
        rows.push_back({d.quantity, d.item, num(d.estimate), limit(d.has_interval, d.lower),
                        limit(d.has_interval, d.upper), bound});
    }
    put("derived.tsv", rows);
}

int write_marker_record(const std::string& path, const MarkerRunInfo& info, const markers::Result* result,
                        const std::vector<std::string>& outputs) {
    // kRunning marks a record written before the run has ended. Such a record gets a null
    // exit_status.
    const bool running = info.status == MarkerRunInfo::kRunning;
    json files = json::array();
    std::string hex;
    std::uintmax_t size = 0;
    // The sheet is listed only when sha256_file reports success. Otherwise files stays an empty
    // array.
    if (sha256_file(info.sheet, hex, size))
        files.push_back({{"role", "sheet"}, {"name", info.sheet}, {"size", size}, {"sha256", hex}});
    const markers::Settings& s = info.settings;
    // detection_limit is null unless lose_minority is set, because the limit is not used without
    // it.
    json settings = {{"moi", moi_name(s.moi)},
                     {"max_clones", s.max_clones},
                     {"lose_minority", s.lose_minority},
                     {"detection_limit", s.lose_minority ? json(s.detection_limit) : json(nullptr)},
                     {"intervals", s.intervals}};
    // fit stays null when no result is given, which is the case after a stop or while the run is
    // going.
    json fit = nullptr;
    if (result) {
        json excluded = json::array();
        // Lists the name of each haplotype the fit left out, in the order of the result.
        for (const markers::HaplotypeResult& h : result->haplotypes)
            if (!h.included) excluded.push_back(h.name);
        fit = {{"max_log_likelihood", result->log_likelihood},
               {"optimality_violation", result->kkt},
               {"spread_over_starts", result->spread},
               {"haplotypes", result->haplotypes.size()},
               {"excluded_haplotypes", excluded}};
    }
    // ordered_json keeps the keys in the order written here. A status of 0 gives "completed",
    // kRunning gives "running" and any other value gives "failed". ci_loglik_drop is always that
    // of Engine::exact.
    json record = {
        {"program", "quorvex"},
        {"version", QVX_VERSION},
        {"engine", "markers"},
        {"command_line", info.arguments},
        {"files", files},
        {"markers", info.markers},
        {"settings", settings},
        {"ci_loglik_drop", ci_loglik_drop(Engine::exact)},
        {"start_time", info.start_time},
        {"elapsed_seconds", info.seconds},
        {"status", running            ? "running"
                   : info.status == 0 ? "completed"
                                      : "failed"},
        {"exit_status", running ? json(nullptr) : json(info.status)},
        {"records", {{"read", info.rows}, {"used", info.used}, {"skipped", info.skipped}}},
        {"fit", fit},
        {"stop_message", info.stop_message.empty() ? json(nullptr) : json(info.stop_message)},
        {"outputs", outputs},
    };
    // Indents by two spaces and replaces invalid UTF-8 instead of throwing. A final newline is
    // added.
    return write_whole_file(path, record.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

}  // namespace qvx
