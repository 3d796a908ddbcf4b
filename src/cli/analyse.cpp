/*
 * Runs the `analyse` subcommand: analyse_sheet reads the sheet with import's readers, read_data
 * turns the chosen columns into the engine's data, and the fit from markers::analyse is printed as
 * haplotype, MOI, marker and pair tables. With --out, open_output_set first takes the prefix lock,
 * removes an earlier run's files and writes a run record marked running. Every return after that
 * goes through the finish lambda, so the record and the lock are settled the same way whether the
 * sheet has problems, the engine refuses or the fit completes. Failed writes are collected in one
 * list and each failed path is named once at the end.
 */
#include "cli/analyse.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "import/import.h"
#include "output_set/output_set.h"
#include "report/report.h"
#include "tables/markers_tables.h"
#include "tables/run_record.h"

namespace qvx {

namespace {

// At most this many sheet problems are printed one by one; the rest are counted on a single "...
// and N more" line.
constexpr std::size_t kErrorsShown = 20;
// Turned into markers::kMissing for marker codes and into 0, the no-clone-column value, for clone
// counts.
constexpr int kMissingCode = 99;  // what import's cell readers give for a missing cell

// Words for the clonality line printed before the fit; the empty string after the switch is
// returned only for a value outside the four enumerators.
const char* moi_text(markers::MoiFamily m) {
    switch (m) {
        case markers::MoiFamily::known:
            return "known for every sample";
        case markers::MoiFamily::nbinom:
            return "unknown, negative binomial";
        case markers::MoiFamily::poisson:
            return "unknown, Poisson";
        case markers::MoiFamily::cpoisson:
            return "unknown, conditional Poisson";
    }
    return "";
}

// The sheet turned into the engine's data; every problem is collected in
// `errors` with the file, line, column and value.
markers::Data read_data(const AnalyseOptions& o, const Sheet& sheet, std::vector<std::string>& errors,
                        std::vector<std::string>& header_names, int& rows, int& blank) {
    // The markers vector is filled before any row is read, so on an early column error `d` holds
    // only the columns found so far; callers must check `errors` before using it.
    markers::Data d;
    const std::vector<std::string>& header = sheet.rows[0].cells;
    std::vector<int> columns;
    std::string error;
    for (const std::string& spec : o.markers) {
        // The first marker column that cannot be found stops the whole read, since no row could be
        // interpreted without it.
        const int c = sheet_column(header, spec, sheet.name, error);
        if (c < 0) {
            errors.push_back(error);
            return d;
        }
        columns.push_back(c);
        header_names.push_back(header[static_cast<std::size_t>(c)]);
        d.markers.push_back(header[static_cast<std::size_t>(c)]);
    }
    // -1 stands for "option not given", and both columns are then skipped for every row.
    int clone_column = -1, id_column = -1;
    if (!o.clones.empty() && (clone_column = sheet_column(header, o.clones, sheet.name, error)) < 0) {
        errors.push_back(error);
        return d;
    }
    if (!o.id.empty() && (id_column = sheet_column(header, o.id, sheet.name, error)) < 0) {
        errors.push_back(error);
        return d;
    }
    // Row 0 is the header. `rows` counts every non-blank row, including rejected ones; the caller
    // only goes on when no row was rejected, so the count then equals the samples handed to the
    // engine.
    for (std::size_t r = 1; r < sheet.rows.size(); ++r) {
        const SheetRow& row = sheet.rows[r];
        if (sheet_blank_row(row)) {
            ++blank;
            continue;
        }
        ++rows;
        const std::string at = sheet.name + " line " + std::to_string(row.line);
        // A row with the wrong number of fields gets one message and none of its cells are read,
        // since column positions would not line up with the header.
        if (row.cells.size() != header.size()) {
            errors.push_back(at + " has " + std::to_string(row.cells.size()) + " field" +
                             (row.cells.size() == 1 ? "" : "s") + " but the header has " +
                             std::to_string(header.size()));
            continue;
        }
        std::vector<int> codes;
        bool ok = true;
        // Every marker cell is checked even after one fails, so each bad cell in a row gets its
        // own message.
        for (std::size_t k = 0; k < columns.size(); ++k) {
            const std::string& cell = row.cells[static_cast<std::size_t>(columns[k])];
            int code = 0;
            if (!sheet_marker_code(cell, code)) {
                errors.push_back(at + ", column \"" + header_names[k] + "\": \"" + cell +
                                 "\" is not a marker code (0 wildtype, 1 mixed, 2 mutant; empty, NA, . or 99 for "
                                 "missing)");
                ok = false;
            }
            // Example: a cell "99" is read as kMissingCode and stored as markers::kMissing, while
            // "2" is stored as 2.
            codes.push_back(code == kMissingCode ? markers::kMissing : code);
        }
        int clones = 0;
        if (clone_column >= 0) {
            const std::string& cell = row.cells[static_cast<std::size_t>(clone_column)];
            if (!sheet_clone_count(cell, clones)) {
                errors.push_back(at + ", column \"" + header[static_cast<std::size_t>(clone_column)] + "\": \"" + cell +
                                 "\" is not a number of clones (a whole number from 1; empty, NA, . or 99 "
                                 "for unknown)");
                ok = false;
            }
            // An unknown count (99) is stored as 0, the value also used when there is no clone
            // column.
            if (clones == kMissingCode) clones = 0;
        }
        // A rejected row adds nothing, so codes, clones and samples stay the same length and
        // parallel.
        if (!ok) continue;
        std::string name = at;
        if (id_column >= 0 && !row.cells[static_cast<std::size_t>(id_column)].empty())
            name += " (sample " + row.cells[static_cast<std::size_t>(id_column)] + ")";
        d.codes.push_back(codes);
        d.clones.push_back(clones);
        d.samples.push_back(name);
    }
    return d;
}

}  // namespace

namespace {

// The output set of an analysis with --out: its lock, the clearing of an
// earlier run's files and the run record written first as running.
// Returns 0 when the analysis may go on, else 1 after the message.
int open_output_set(const AnalyseOptions& o, PrefixLock& lock, const MarkerRunInfo& info, Output& out) {
    // The lock is taken before anything under the prefix is touched, so a second run stops before
    // removing the first run's files.
    switch (lock.acquire(o.out)) {
        case PrefixLock::Outcome::held:
            break;
        case PrefixLock::Outcome::taken_elsewhere:
            // A positive holder is a known process id and is shown; otherwise only the fact that
            // the prefix is held.
            if (lock.holder() > 0)
                out.screen(
                    "analyse: another Quorvex run (process %ld) is writing the output set %s; wait until it "
                    "ends\n",
                    lock.holder(), o.out.c_str());
            else
                out.screen("analyse: another Quorvex run is writing the output set %s; wait until it ends\n",
                           o.out.c_str());
            return 1;
        case PrefixLock::Outcome::failed:
            out.screen("analyse: the output set %s cannot be written: its lock file %s cannot be made: %s\n",
                       o.out.c_str(), lock.path().c_str(), std::strerror(lock.error()));
            return 1;
    }
    // Files of an earlier run under this prefix go before any is written,
    // so that none of them can pass for a file of this run.
    std::vector<std::string> names = marker_table_files(o.out);
    names.push_back(o.out + ".run.json");
    for (const std::string& f : report::markers_report_files(o.out)) names.push_back(f);
    // All names are checked before any removal, so a device or folder among them stops the run
    // with nothing deleted.
    for (const std::string& name : names)
        if (is_special_file(name)) {
            out.screen(
                "analyse: %s is not a regular file (a device, a folder or a link to one): the output set %s "
                "would write there; remove it or choose another --out prefix\n",
                name.c_str(), o.out.c_str());
            return 1;
        }
    std::vector<std::string> failed;
    remove_files(names, failed);
    // Every file that could not be removed is named before stopping, not just the first.
    for (const std::string& f : failed)
        out.screen("analyse: a file of an earlier run under %s cannot be removed: %s\n", o.out.c_str(), f.c_str());
    if (!failed.empty()) return 1;
    // A copy, so `info` keeps the caller's status for the final record; this first record lists no
    // result and no outputs, and an interrupted run leaves it saying running.
    MarkerRunInfo running = info;
    running.status = MarkerRunInfo::kRunning;
    if (const int error = write_marker_record(o.out + ".run.json", running, nullptr, {})) {
        out.screen("analyse: the run record %s.run.json cannot be written: %s\n", o.out.c_str(), std::strerror(error));
        return 1;
    }
    return 0;
}

}  // namespace

void print_fit_summary(const markers::Result& r, Output& out) {
    out.screen("maximum log-likelihood %.10g; optimality conditions met to %.1e", r.log_likelihood, r.kkt);
    // The spread is judged relative to the log-likelihood with a floor of 1: at -2000 the warning
    // threshold is 2e-3, at -0.5 it is 1e-6.
    out.screen(r.spread > 1e-6 * std::max(1.0, std::fabs(r.log_likelihood))
                   ? "; WARNING the starting points reached maxima up to %.3g apart\n"
                   : " (all starting points agree to %.1e)\n",
               r.spread);
    // Written as a negated <= so that a NaN kkt, for which every comparison is false, also gets
    // the warning.
    if (!(r.kkt <= kOptimalityWarning))
        out.screen(
            "WARNING the fit stopped short of the maximum (the optimality conditions are violated by %.1e, "
            "relative); its estimates and intervals may be off\n",
            r.kkt);
}

int analyse_sheet(const AnalyseOptions& o, const std::vector<std::string>& arguments, Output& out,
                  std::FILE* progress_stream) {
    // Start of the elapsed time stored in the run record as seconds.
    const auto start = std::chrono::steady_clock::now();
    MarkerRunInfo info;
    info.arguments = arguments;
    info.sheet = o.sheet;
    info.settings = o.settings;
    info.start_time = utc_time_now();
    PrefixLock lock;
    // Without --out no lock is taken and nothing is written; the later `lock.release()` is only
    // reached with --out.
    if (!o.out.empty() && open_output_set(o, lock, info, out) != 0) {
        out.flush();
        return 1;
    }
    std::vector<std::string> outputs;
    std::vector<std::pair<std::string, int>> failed;
    // The end of the run: the report drawn when asked (from the tables and a
    // record as written), the record written last, each output that failed
    // named with the system's reason; status 1 when one did.
    auto finish = [&](int status, const markers::Result* result, const std::string& message) {
        if (!message.empty()) out.screen("analyse: %s\n", message.c_str());
        if (!o.out.empty()) {
            const std::string json = o.out + ".run.json";
            // Writes the record with status 1 when any write has failed, the stop message falling
            // back to the last failure; the record lists itself among the outputs.
            auto record = [&] {
                info.status = failed.empty() ? status : 1;
                info.stop_message = message;
                if (info.stop_message.empty() && !failed.empty())
                    info.stop_message =
                        "could not write " + failed.back().first + ": " + std::strerror(failed.back().second);
                info.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::vector<std::string> listed = outputs;
                listed.push_back(json);
                return write_marker_record(json, info, result, listed);
            };
            // With a report the record is written first so the report can read it, then again
            // below so that it lists the report's files and any failures.
            if (o.report && result != nullptr) {
                if (const int error = record()) failed.emplace_back(json, error);
                std::vector<std::string> errors;
                std::vector<int> reasons;
                for (const std::string& path : report::write_markers_report(o.out, &errors, &reasons))
                    outputs.push_back(path);
                for (std::size_t i = 0; i < errors.size(); ++i) failed.emplace_back(errors[i], reasons[i]);
            }
            if (const int error = record()) failed.emplace_back(json, error);
            // Released only after the last record is written, so no other run can start on the
            // prefix while it is incomplete.
            lock.release();
        }
        std::vector<std::string> told;
        // The run record can fail both times it is written; `told` keeps it from being named
        // twice.
        for (const auto& [path, error] : failed) {
            if (std::find(told.begin(), told.end(), path) != told.end()) continue;
            told.push_back(path);
            out.screen("analyse: could not write %s: %s\n", path.c_str(), std::strerror(error));
        }
        out.flush();
        return failed.empty() ? status : 1;
    };

    Sheet sheet;
    std::string error;
    if (!read_sheet(o.sheet, sheet, error)) return finish(1, nullptr, error);
    std::vector<std::string> errors, names;
    int blank = 0;
    // The sample count goes straight into info.rows, so the record has it even when the sheet is
    // rejected.
    markers::Data data = read_data(o, sheet, errors, names, info.rows, blank);
    info.markers = data.markers;
    // Any problem stops the run before the engine is called; a partly read sheet is never
    // analysed.
    if (!errors.empty()) {
        for (std::size_t i = 0; i < errors.size() && i < kErrorsShown; ++i)
            out.screen("analyse: %s\n", errors[i].c_str());
        if (errors.size() > kErrorsShown) out.screen("analyse: ... and %zu more\n", errors.size() - kErrorsShown);
        return finish(1, nullptr,
                      std::to_string(errors.size()) + " problem" + (errors.size() == 1 ? "" : "s") + " in " + o.sheet +
                          "; nothing was analysed");
    }
    out.screen("analyse: read %s (%s separated): %d sample%s", o.sheet.c_str(), sheet_separator_name(sheet.separator),
               info.rows, info.rows == 1 ? "" : "s");
    if (blank > 0) out.screen(", %d empty row%s skipped", blank, blank == 1 ? "" : "s");
    out.screen("\nanalyse: %zu markers:", data.markers.size());
    for (const std::string& m : data.markers) out.screen(" %s", m.c_str());
    out.screen("\nanalyse: clonality %s; at most %d clones", moi_text(o.settings.moi), o.settings.max_clones);
    if (o.settings.lose_minority)
        out.screen("; clones below %g of a person's clones go undetected", o.settings.detection_limit);
    out.screen("\n");
    // Flushed before the fit so the summary of what was read is seen while a long fit runs.
    out.flush();

    markers::Progress progress;
    // The callback stays empty unless --progress was given and a stream exists.
    if (o.progress && progress_stream)
        progress = [&](const std::string& stage, int done, int total) {
            std::fprintf(progress_stream, "analyse: %s (%d of %d)\n", stage.c_str(), done, total);
            std::fflush(progress_stream);
        };
    markers::Result r;
    try {
        r = markers::analyse(data, o.settings, o.alleles, progress);
    } catch (const markers::Refused& e) {
        // The engine's refusal message becomes the run's last line and the record's stop message.
        return finish(1, nullptr, e.what());
    }
    info.used = r.samples;
    // Example: 120 rows read and 117 used by the engine leaves 3 samples reported as skipped.
    info.skipped = info.rows - r.samples;
    if (info.skipped > 0)
        out.screen("analyse: %d sample%s with no typed marker left out\n", info.skipped, info.skipped == 1 ? "" : "s");

    // Haplotypes marked not included are listed here as estimated at 0 and left out of the table
    // below.
    std::string left_out;
    for (const markers::HaplotypeResult& h : r.haplotypes)
        if (!h.included) left_out += " " + h.name;
    if (!left_out.empty()) out.screen("haplotypes no sample can hold, estimated at 0:%s\n", left_out.c_str());
    print_fit_summary(r, out);
    // The column width comes from the first haplotype's name and is at least 9, the length of the
    // heading "haplotype".
    const int width = std::max(9, static_cast<int>(r.haplotypes[0].name.size()));
    out.screen("\n%-*s  %-12s %-12s %-12s %s\n", width, "haplotype", "estimate", "lower95", "upper95", "prevalence");
    for (const markers::HaplotypeResult& h : r.haplotypes) {
        if (!h.included) continue;
        // Without an interval the bounds print as "-" so the columns still line up.
        if (h.has_interval)
            out.screen("%-*s  %-12.6f %-12.6f %-12.6f %.6f\n", width, h.name.c_str(), h.estimate, h.lower, h.upper,
                       h.prevalence);
        else
            out.screen("%-*s  %-12.6f %-12s %-12s %.6f\n", width, h.name.c_str(), h.estimate, "-", "-", h.prevalence);
    }
    if (!r.moi.empty()) {
        out.screen("\n");
        for (const markers::MoiResult& m : r.moi) {
            out.screen("MOI %s %.6f", m.parameter.c_str(), m.estimate);
            if (m.has_interval) out.screen(" (95 percent profile CI %.6f to %.6f)", m.lower, m.upper);
            out.screen("\n");
        }
    }
    out.screen("\n%-12s %-12s %s\n", "marker", "frequency", "prevalence");
    for (const markers::MarkerResult& m : r.markers)
        out.screen("%-12s %-12.6f %.6f\n", m.name.c_str(), m.frequency, m.prevalence);
    // D' and r2 print as NA where the result marks them as unavailable.
    if (!r.pairs.empty()) {
        out.screen("\n%-12s %-12s %-12s %-12s %s\n", "marker1", "marker2", "D", "D'", "r2");
        for (const markers::PairResult& p : r.pairs) {
            out.screen("%-12s %-12s %-12.6f ", p.first.c_str(), p.second.c_str(), p.D);
            if (p.has_Dprime)
                out.screen("%-12.6f ", p.Dprime);
            else
                out.screen("%-12s ", "NA");
            if (p.has_r2)
                out.screen("%.6f\n", p.r2);
            else
                out.screen("NA\n");
        }
    }
    // The tables are written after all screen output; their failures join `failed` and are
    // reported by finish.
    if (!o.out.empty()) write_marker_tables(o.out, r, outputs, failed);
    return finish(0, &r, "");
}

}  // namespace qvx
