// Tidy tables and run record (--out PREFIX): whole runs in each mode read
// back and checked against the numbers the same run printed, a run that
// stops, and the pieces with independent facts (SHA-256 test vectors,
// binomial limits in closed form, the reader's own verdict on each line).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cli/run_command.h"
#include "report/report.h"
#include "data/data.h"
#include "support.h"
#include "tables/sha256.h"
#include "tables/tables.h"

namespace {

namespace fs = std::filesystem;
using qvx::test::lines_of;
using qvx::test::read_file;
using qvx::test::write_file;

// Root of the stored cases. Each case folder holds QVXparameters.txt and QVXdatafile.txt as
// inputs, and screen.expected and QVXoutput.expected as outputs, as run_stored_case reads them.
// QVX_SOURCE_DIR must be defined when this file is compiled.
const fs::path kGolden = fs::path(QVX_SOURCE_DIR) / "tests" / "golden";

using Folder = qvx::test::TempFolder;

// A table read back: its header and rows as column -> cell.
struct Table {
    // Column names in file order. expect_headers joins them with single spaces to compare the
    // whole header against one string.
    std::vector<std::string> header;
    // Each row maps a column name to its cell. A short line leaves its later columns out of the
    // map. Cells past the header's width are dropped.
    std::vector<std::map<std::string, std::string>> rows;
    // Uses vector::at and map::at, so a missing row or column throws std::out_of_range. Google
    // Test then reports that as a failure of the current test instead of reading past the table.
    const std::string& at(std::size_t row, const std::string& column) const { return rows.at(row).at(column); }
};

// Splits on every tab and keeps empty cells, so n tabs always give n + 1 cells. For example,
// "a\tb\t\tc" gives a, b, "" and c, and an empty line gives one empty cell.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> cells;
    std::size_t from = 0;
    // Finds the next tab at or after `from`, keeps the text before it, then resumes just past that
    // tab.
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        cells.push_back(line.substr(from, tab - from));
    // The text after the last tab, or the whole line when it has no tab, is always the final cell.
    cells.push_back(line.substr(from));
    return cells;
}

// Every row has one cell per column, each NA or a whole text (no tab, no
// end of line inside).
Table read_table(const fs::path& path) {
    Table t;
    const std::string text = read_file(path);
    // These two checks are recorded as failures, but parsing still goes on so later checks can
    // report more.
    EXPECT_FALSE(text.empty()) << path;
    EXPECT_EQ(text.back(), '\n') << path;
    // The first line is the header, and every later line is one row.
    const auto lines = lines_of(text);
    // An empty file gives a table with no header and no rows. Callers that index rows then fail
    // through Table::at.
    if (lines.empty()) return t;
    t.header = split_tabs(lines[0]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto cells = split_tabs(lines[i]);
        EXPECT_EQ(cells.size(), t.header.size()) << path << " line " << i + 1;
        std::map<std::string, std::string> row;
        // Bounded by both lengths, so a line with too few or too many cells cannot index past
        // either vector.
        for (std::size_t c = 0; c < cells.size() && c < t.header.size(); ++c) row[t.header[c]] = cells[c];
        t.rows.push_back(row);
    }
    return t;
}

// Formats one double with a printf-style format, the way the program prints to the screen. This
// lets a table cell be compared as text with a printed number. Output longer than 63 characters is
// cut short by snprintf.
std::string fmt(const char* format, double v) {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}
// A table cell printed as the screen prints it.
std::string as(const char* format, const std::string& cell) { return fmt(format, std::stod(cell)); }

// Every match of `pattern` on the lines of `text`, as its groups.
std::vector<std::vector<std::string>> grep(const std::string& text, const std::string& pattern) {
    // Only whole-line matches count (regex_match, not regex_search), so each pattern must cover
    // the full line. That is why some patterns end in ".*".
    std::vector<std::vector<std::string>> found;
    const std::regex re(pattern);
    for (const std::string& line : lines_of(text)) {
        std::smatch m;
        // For a match, capture groups 1 onward are kept and group 0, the whole line, is dropped.
        // For example, pattern "x=" + D on the line "x=12" adds {"12"}.
        if (std::regex_match(line, m, re)) {
            std::vector<std::string> groups;
            for (std::size_t g = 1; g < m.size(); ++g) groups.push_back(m[g].str());
            found.push_back(groups);
        }
    }
    return found;
}

// Matches an optional minus sign, digits, a point and digits. Exponent forms and text such as nan
// do not match, so a line printing those is simply not found.
const std::string F = "(-?[0-9]+\\.[0-9]+)";  // a number printed with %f
// An unsigned whole number, used for counts, line numbers and clone numbers.
const std::string D = "([0-9]+)";

// The eight haplotype codes, in the order the haplotype and summary tables list their rows. The
// tests index rows by the same k they use here.
const std::vector<std::string> kCodes = {"000", "001", "010", "011", "100", "101", "110", "111"};

// Everything one run leaves behind: its exit status, both captured output streams, the tables that
// exist and the parsed run record.
struct TableRun {
    // Stays -1 only if run_watched never returns a status.
    int status = -1;
    // The screen and results streams, captured in memory, so the results file is not written to
    // disk.
    std::string screen, results;
    // Keyed by table name, such as "moi". A table whose file was not written is absent, so count()
    // tests whether it exists.
    std::map<std::string, Table> tables;
    nlohmann::json record;
};

// One run in this process with the tables on: inputs by path, output
// captured, tables under a scratch prefix.
TableRun run_with_tables(const std::string& params_path, const std::string& data_path, const Folder& out,
                         qvx::Engine engine = qvx::Engine::classic, bool intervals = true) {
    TableRun r;
    auto st = std::make_unique<qvx::State>();
    // Capture must be set before the run so that every line lands in these strings.
    st->out.capture(&r.screen, &r.results);
    // Files inside a folder print by name alone, as in a run inside it.
    st->setup().options.folder = fs::path(params_path).parent_path().string() + "/";
    st->setup().options.params_file = params_path;
    st->setup().options.data_file = data_path;
    // With the prefix "<out>/t", the tables are read back from t.<name>.tsv and the record from
    // t.run.json.
    st->setup().options.out_prefix = (out.path / "t").string();
    st->setup().options.engine = engine;
    st->setup().options.intervals = intervals;
    // The argument list is what the run record stores as command_line, checked exactly in
    // AnalysisAgreesWithTheScreen. A stopped run returns 1 in the tests below.
    r.status = qvx::run_watched(*st, {"quorvex", "--out", st->params.options.out_prefix});
    // Every known table name is tried. Only files that exist are read, which lets tests assert
    // that "summary" is missing in an analysis.
    for (const char* name : {"haplotypes", "moi", "moi_distribution", "replicates", "profile", "records", "summary"}) {
        const fs::path path = out.path / (std::string("t.") + name + ".tsv");
        if (fs::exists(path)) r.tables[name] = read_table(path);
    }
    // The record is expected in every case, including runs that stop. nlohmann::json::parse throws
    // on text that is not JSON.
    r.record = nlohmann::json::parse(read_file(out.path / "t.run.json"));
    return r;
}

// Checks the six tables whose columns are the same in every mode. The summary table is left out
// because its columns differ between the convergence and accuracy checks, and an analysis has
// none. An ASSERT here leaves only this helper, and the calling test goes on.
void expect_headers(const TableRun& r) {
    const std::map<std::string, std::string> headers = {
        {"haplotypes", "replicate haplotype included estimate lower95 upper95 true_freq covered replicate_status"},
        {"moi", "replicate parameter estimate lower95 upper95 replicate_status"},
        {"moi_distribution", "replicate clones freq freq_at_lower_limit freq_at_upper_limit replicate_status"},
        {"replicates",
         "replicate engine max_log_likelihood records climb_passes passes_at_cap seconds replicate_status rng_state"},
        {"profile", "replicate parameter value log_likelihood"},
        {"records", "line codon1 codon2 codon3 clones status reason code1 code2 code3 clones_used"},
    };
    for (const auto& [name, want] : headers) {
        ASSERT_TRUE(r.tables.count(name)) << name;
        std::string got;
        // Joins the names with single spaces and no leading space, for example "line codon1 ...".
        for (const std::string& h : r.tables.at(name).header) got += (got.empty() ? "" : " ") + h;
        EXPECT_EQ(got, want) << name;
    }
}

// A stored case (tests/golden) run with the tables: its screen and results
// must stay those stored.
TableRun run_stored_case(const std::string& name, const Folder& out) {
    const fs::path dir = kGolden / name;
    TableRun r = run_with_tables((dir / "QVXparameters.txt").string(), (dir / "QVXdatafile.txt").string(), out);
    // The screen and results must be byte for byte those stored. This shows that writing the
    // tables does not change either stream.
    EXPECT_TRUE(r.screen == read_file(dir / "screen.expected")) << "the tables changed the screen";
    EXPECT_TRUE(r.results == read_file(dir / "QVXoutput.expected")) << "the tables changed the results";
    return r;
}

// --- The exact engine: its tables name it, and the mean number of clones
// per infected person carries the profile interval the engine printed.
TEST(Tables, ExactEngineTablesCarryItsOwnIntervals) {
    Folder out;
    const fs::path dir = kGolden / "poisson_unknown";
    // The last argument chooses the exact engine; intervals stay on by default.
    const TableRun r = run_with_tables((dir / "QVXparameters.txt").string(), (dir / "QVXdatafile.txt").string(), out,
                                       qvx::Engine::exact);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.tables.at("replicates").at(0, "engine"), "exact");
    EXPECT_EQ(r.record["engine"], "exact");
    // Compared as a JSON number. The classic analysis in AnalysisAgreesWithTheScreen records 2.0
    // here instead.
    EXPECT_EQ(r.record["ci_loglik_drop"], 1.92);
    // The pattern must match exactly one screen line. Its three groups are the estimate, the lower
    // limit and the upper limit.
    const auto clones = grep(r.screen, "mean number of clones per infected person is " + F +
                                           " with 95 percent profile CI " + F + " to " + F);
    ASSERT_EQ(clones.size(), 1u);
    const Table& m = r.tables.at("moi");
    ASSERT_EQ(m.rows.size(), 2u);  // Poisson: mean and mean clones
    EXPECT_EQ(m.at(1, "parameter"), "mean_clones_per_infected_person");
    // Row 1 is the mean clone number. Its cells are reformatted with %f, so they must round to the
    // six decimals the screen shows.
    EXPECT_EQ(as("%f", m.at(1, "estimate")), clones[0][0]);
    EXPECT_EQ(as("%f", m.at(1, "lower95")), clones[0][1]);
    EXPECT_EQ(as("%f", m.at(1, "upper95")), clones[0][2]);
    // The notes name the family for what it is and define the mean; the
    // exact engine has no pass cap to report.
    ASSERT_EQ(r.record["notes"].size(), 2u) << r.record["notes"];
    EXPECT_EQ(r.record["notes"][0],
              "Distribution type 1 (\"Poisson\") is fitted as a negative binomial whose "
              "dispersal is fixed at 20: close to a Poisson, but not exactly one.");
    // rfind(prefix, 0) == 0 tests only that the note begins with this text; what follows the
    // semicolon is not checked.
    EXPECT_EQ(r.record["notes"][1].get<std::string>().rfind("mean is the mean of the negative binomial distribution "
                                                            "of clones per person before its truncation, people with "
                                                            "zero clones included; ",
                                                            0),
              0u);
}

// --- The classic climb of the analysis example stops at its pass cap: the
// run record says how often (as the replicates table counts it) and what it
// means, and the report shows the same words.
TEST(Tables, ClimbsAtThePassCapAreExplainedInPlainWords) {
    Folder out;
    const TableRun r = run_stored_case("analysis_example", out);
    ASSERT_EQ(r.status, 0);
    // The count is kept as text so it can be spliced into the expected note word for word.
    const std::string at_cap = r.tables.at("replicates").at(0, "passes_at_cap");
    // Guards the premise: if this stored case stopped hitting the cap, the rest of the test would
    // check nothing.
    ASSERT_NE(at_cap, "0");
    // The record stores the count as a number, and the table stores it as text; both must agree.
    EXPECT_EQ(r.record["warnings"]["climb_pass_cap"], std::stol(at_cap));
    // notes.at(0) throws if the record has no notes, which fails the test.
    const std::string note = r.record["notes"].at(0);
    EXPECT_EQ(note, "The classic hill-climb stopped at its cap of 1000 passes " + at_cap +
                        " times: it may not have reached the maximum of the likelihood, so the estimates and "
                        "intervals may not be those of the maximum. The exact engine (--engine exact) climbs until "
                        "the optimality conditions hold and finds it.");
    // Given the same prefix the run wrote under, the report must produce at least one file. The
    // HTML at that prefix must then hold the note verbatim inside a note paragraph.
    ASSERT_TRUE(qvx::report::write_report_files((out.path / "t").string(), nullptr).size() > 0);
    EXPECT_NE(read_file(out.path / "t.report.html").find("<p class=\"note\">" + note + "</p>"), std::string::npos);

    // A run whose climbs all end before the cap has no such note.
    Folder plain;
    const TableRun k = run_stored_case("known_clonality_type4", plain);
    // This case's climbs all end before the cap, so the notes must be empty.
    ASSERT_EQ(k.tables.at("replicates").at(0, "passes_at_cap"), "0");
    EXPECT_TRUE(k.record["notes"].empty()) << k.record["notes"];
}

// --- An analysis asked for no intervals (RunOptions::intervals, used by the
// R package) gives each engine's estimates and maximum unchanged, limits NA,
// no profile points and no interval lines.
TEST(Tables, AnalysisWithoutIntervalsKeepsTheEstimates) {
    const fs::path dir = kGolden / "poisson_unknown";
    // The same data is run under both engines, with and without intervals.
    for (qvx::Engine engine : {qvx::Engine::classic, qvx::Engine::exact}) {
        // Labels any failure inside this loop with the engine in use.
        SCOPED_TRACE(engine == qvx::Engine::exact ? "exact engine" : "classic engine");
        // Separate folders keep the two runs from overwriting each other's t.* files.
        Folder with_out, without_out;
        const std::string params = (dir / "QVXparameters.txt").string(), data = (dir / "QVXdatafile.txt").string();
        const TableRun with = run_with_tables(params, data, with_out, engine);
        // The final false turns intervals off.
        const TableRun without = run_with_tables(params, data, without_out, engine, false);
        ASSERT_EQ(with.status, 0);
        ASSERT_EQ(without.status, 0);
        const Table& h = without.tables.at("haplotypes");
        ASSERT_EQ(h.rows.size(), 8u);
        for (std::size_t i = 0; i < h.rows.size(); ++i) {
            // Compared as raw text, not through %f, so the estimates must be identical to every
            // printed digit.
            EXPECT_EQ(h.at(i, "estimate"), with.tables.at("haplotypes").at(i, "estimate")) << kCodes[i];
            EXPECT_EQ(h.at(i, "lower95"), "NA");
            EXPECT_EQ(h.at(i, "upper95"), "NA");
        }
        EXPECT_EQ(without.tables.at("moi").at(0, "estimate"), with.tables.at("moi").at(0, "estimate"));
        EXPECT_EQ(without.tables.at("moi").at(0, "lower95"), "NA");
        EXPECT_EQ(without.tables.at("replicates").at(0, "max_log_likelihood"),
                  with.tables.at("replicates").at(0, "max_log_likelihood"));
        // With intervals off, no profile points are written. The run with intervals must have
        // some, so this check cannot pass by accident.
        EXPECT_TRUE(without.tables.at("profile").rows.empty());
        EXPECT_FALSE(with.tables.at("profile").rows.empty());
        // No line anywhere on the screen may mention a 95 percent interval.
        EXPECT_EQ(without.screen.find("95 percent"), std::string::npos);
        EXPECT_NE(with.screen.find("95 percent"), std::string::npos);
    }
}

// --- Analysis: negative binomial, lost minority clones, two codons.
TEST(Tables, AnalysisAgreesWithTheScreen) {
    Folder out;
    const fs::path dir = kGolden / "nb_lost_clones_type2";
    const TableRun r = run_stored_case("nb_lost_clones_type2", out);
    ASSERT_EQ(r.status, 0);
    expect_headers(r);
    // An analysis writes no summary file at all, which is different from writing an empty one.
    EXPECT_EQ(r.tables.count("summary"), 0u) << "an analysis has no summary";

    const Table& h = r.tables.at("haplotypes");
    // Each match holds the three code digits (groups 0 to 2), then the estimate, the lower limit
    // and the upper limit (groups 3 to 5).
    const auto intervals = grep(r.screen, "allele\\[(\\d)\\]\\[(\\d)\\]\\[(\\d)\\] " + F + " CI " + F + " to " + F);
    ASSERT_EQ(h.rows.size(), 8u);
    ASSERT_EQ(intervals.size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(h.at(k, "replicate"), "1");
        EXPECT_EQ(h.at(k, "haplotype"), kCodes[k]);
        // Under data type 2, only codes ending in 0 are included. For example, "010" gives "1" and
        // "011" gives "0".
        EXPECT_EQ(h.at(k, "included"), kCodes[k][2] == '0' ? "1" : "0");  // data type 2: third codon wildtype
        // The table may carry more digits than the screen. Equality is checked on the text after
        // rounding to %f's six decimals.
        EXPECT_EQ(as("%f", h.at(k, "estimate")), intervals[k][3]);
        EXPECT_EQ(as("%f", h.at(k, "lower95")), intervals[k][4]);
        EXPECT_EQ(as("%f", h.at(k, "upper95")), intervals[k][5]);
        // true_freq and covered are filled only by the accuracy check; in an analysis both are NA.
        EXPECT_EQ(h.at(k, "true_freq"), "NA");
        EXPECT_EQ(h.at(k, "covered"), "NA");
    }

    const Table& m = r.tables.at("moi");
    ASSERT_EQ(m.rows.size(), 3u);
    const auto mean = grep(r.screen, "best estimate of NB or Poisson mean is " + F + " with CI " + F + " to " + F);
    const auto disp = grep(r.screen, "best estimate of NB dispersal parameter is " + F + " with CI " + F + " to " + F);
    const auto cond =
        grep(r.screen, "conditional mean of NB distribution is " + F + " with 95 percent CI " + F + " to " + F);
    ASSERT_EQ(mean.size(), 1u);
    ASSERT_EQ(disp.size(), 1u);
    ASSERT_EQ(cond.size(), 1u);
    // The moi rows must come in this order: mean, dispersal, then mean clones at the limits of the
    // mean. Each row is paired with the three numbers of its screen line.
    const std::vector<std::pair<std::string, std::vector<std::string>>> moi_rows = {
        {"mean", mean[0]}, {"dispersal", disp[0]}, {"mean_clones_at_limits_of_mean", cond[0]}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(m.at(i, "parameter"), moi_rows[i].first);
        EXPECT_EQ(as("%f", m.at(i, "estimate")), moi_rows[i].second[0]);
        EXPECT_EQ(as("%f", m.at(i, "lower95")), moi_rows[i].second[1]);
        EXPECT_EQ(as("%f", m.at(i, "upper95")), moi_rows[i].second[2]);
    }

    const Table& md = r.tables.at("moi_distribution");
    const auto multiplicity =
        grep(r.screen, "multiplicity " + D + "  freq is " + F + " with values at CI limits " + F + " to " + F);
    // Group 0 is the clone number and group 1 the frequency. The frequency pattern accepts any
    // digits and points because the line is printed with %20.19f, not %f.
    const auto printed_freq = grep(r.screen, "frequency of clonal multiplicity " + D + " if (-?[0-9.]+)");
    ASSERT_EQ(md.rows.size(), 6u);  // max_clones 6
    ASSERT_EQ(multiplicity.size(), 6u);
    for (std::size_t n = 0; n < 6; ++n) {
        EXPECT_EQ(md.at(n, "clones"), multiplicity[n][0]);
        // Reformatting the cell with %20.19f must reproduce the 19-decimal screen value. So the
        // table keeps enough digits for that.
        EXPECT_EQ(as("%20.19f", md.at(n, "freq")), printed_freq[n][1]);
        EXPECT_EQ(as("%f", md.at(n, "freq")), multiplicity[n][1]);
        EXPECT_EQ(as("%f", md.at(n, "freq_at_lower_limit")), multiplicity[n][2]);
        EXPECT_EQ(as("%f", md.at(n, "freq_at_upper_limit")), multiplicity[n][3]);
    }

    const Table& rep = r.tables.at("replicates");
    ASSERT_EQ(rep.rows.size(), 1u);
    EXPECT_EQ(rep.at(0, "engine"), "classic");
    // The whole screen line is captured, so any text after the number would make the two differ.
    EXPECT_EQ("maximum log likelihood=" + as("%20.19f", rep.at(0, "max_log_likelihood")),
              grep(r.screen, "(maximum log likelihood=.*)").at(0)[0]);
    EXPECT_EQ(rep.at(0, "records"), grep(r.screen, "total no. of records in field data set=" + D).at(0)[0]);
    EXPECT_GT(std::stol(rep.at(0, "climb_passes")), 0);
    // Each "Hillclimb is breaking out" line on the screen is one climb stopped at the cap, and the
    // table must count the same number.
    EXPECT_EQ(std::stoul(rep.at(0, "passes_at_cap")), grep(r.screen, "Hillclimb is breaking out.*").size());

    // The mean's trial points are those the results file logs, in order
    // (after the check at the search's upper end, 5).
    const Table& p = r.tables.at("profile");
    std::vector<std::pair<std::string, std::string>> mean_points;
    for (const auto& row : p.rows)
        if (row.at("parameter") == "mean") mean_points.push_back({row.at("value"), row.at("log_likelihood")});
    const auto logged = grep(r.results, "LL for NB_mean " + F + " is " + F);
    // The table has one point more than the results log: the first point, at 5, is not logged.
    ASSERT_EQ(mean_points.size(), logged.size() + 1);
    // Written as "5", not "5.000000", so whole values appear in the table without decimals.
    EXPECT_EQ(mean_points[0].first, "5");
    for (std::size_t i = 0; i < logged.size(); ++i) {
        // Table point i + 1 pairs with logged line i because of the unlogged first point.
        EXPECT_EQ(as("%f", mean_points[i + 1].first), logged[i][0]);
        EXPECT_EQ(as("%f", mean_points[i + 1].second), logged[i][1]);
    }
    // Each limit found by bisection is one of the values tried.
    for (const auto& found :
         grep(r.screen, "find_CI has found (lower|upper) CI for allele\\[(\\d)\\]\\[(\\d)\\]\\[(\\d)\\]=" + F)) {
        const std::string code = found[1] + found[2] + found[3];
        bool tried = false;
        for (const auto& row : p.rows)
            tried = tried || (row.at("parameter") == code && as("%f", row.at("value")) == found[4]);
        EXPECT_TRUE(tried) << code << " " << found[0] << " limit " << found[4];
    }
    for (const auto& row : p.rows) EXPECT_EQ(row.at("replicate"), "1");

    const Table& rec = r.tables.at("records");
    // One records row is expected per line of the data file, whether that line was used or
    // skipped.
    const auto data_lines = lines_of(read_file(dir / "QVXdatafile.txt"));
    const auto included =
        grep(r.screen, "Record " + D + " being included in analysis with data " + D + " " + D + " " + D + " " + D);
    ASSERT_EQ(rec.rows.size(), data_lines.size());
    std::size_t used = 0;
    for (std::size_t i = 0; i < rec.rows.size(); ++i) {
        EXPECT_EQ(rec.at(i, "line"), std::to_string(i + 1));
        // Only used lines have a matching screen line. They are matched in order, so the i-th used
        // row pairs with the i-th "being included" line.
        if (rec.at(i, "status") != "used") continue;
        ASSERT_LT(used, included.size());
        const auto& inc = included[used++];
        EXPECT_EQ(rec.at(i, "line"), inc[0]);
        // The three codes and the clone count are joined, so both sides must agree in every field
        // and in order.
        EXPECT_EQ(rec.at(i, "code1") + rec.at(i, "code2") + rec.at(i, "code3") + rec.at(i, "clones_used"),
                  inc[1] + inc[2] + inc[3] + inc[4]);
        EXPECT_EQ(rec.at(i, "reason"), "NA");
    }
    // Every "being included" line must have been matched by a used row, no more and no fewer.
    EXPECT_EQ(used, included.size());

    const nlohmann::json& j = r.record;
    EXPECT_EQ(j["program"], "quorvex");
    EXPECT_EQ(j["version"], QVX_VERSION);
    EXPECT_EQ(j["engine"], "classic");
    // The stored command line is the argument list passed to run_watched, as a JSON array.
    EXPECT_EQ(j["command_line"], nlohmann::json({"quorvex", "--out", (out.path / "t").string()}));
    EXPECT_EQ(j["exit_status"], 0);
    EXPECT_TRUE(j["stop_message"].is_null());
    EXPECT_EQ(j["seed"], 3);
    EXPECT_EQ(j["parameters"]["data_type"], 2);
    EXPECT_EQ(j["parameters"]["max_clones"], 6);
    EXPECT_EQ(j["parameters"]["detection_limit"], 0.25);
    EXPECT_EQ(j["parameters"]["clonality_known"], "n");
    // The parameters object must have exactly 13 entries; the four checked above are a sample of
    // them.
    EXPECT_EQ(j["parameters"].size(), 13u);
    EXPECT_EQ(j["ci_loglik_drop"], 2.0);
    // Lines read, used and skipped must add up: skipped equals read minus used.
    EXPECT_EQ(j["records"]["read"], data_lines.size());
    EXPECT_EQ(j["records"]["used"], included.size());
    EXPECT_EQ(j["records"]["skipped"], data_lines.size() - included.size());
    ASSERT_EQ(j["files"].size(), 2u);  // the results file is captured here, not written
    EXPECT_EQ(j["files"][0]["role"], "parameters");
    // The parameters file's hash is the SHA-256 of its bytes, as sha256_hex gives for the same
    // text.
    EXPECT_EQ(j["files"][0]["sha256"], qvx::sha256_hex(read_file(dir / "QVXparameters.txt")));
    EXPECT_EQ(j["files"][1]["role"], "data");
    EXPECT_EQ(j["files"][1]["size"], fs::file_size(dir / "QVXdatafile.txt"));
    EXPECT_TRUE(
        std::regex_match(j["start_time"].get<std::string>(), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
    EXPECT_EQ(j["outputs"].size(), 7u);  // six tables and the record
    // Every output path listed in the record must exist on disk after the run.
    for (const auto& name : j["outputs"]) EXPECT_TRUE(fs::exists(name.get<std::string>())) << name;
}

// --- Convergence check: three replicates from random starts.
TEST(Tables, ConvergenceAgreesWithTheScreen) {
    Folder out;
    const fs::path dir = kGolden / "known_clonality_type4";
    // A parameter file written for this test, run against the stored case's data file. The record
    // below shows it turns on check_hillclimb.
    write_file(out.path / "p.txt", "4\n3\n2\n4\nn\n0.1\ny\n0\ny\nn\nL\n100\n3\n");
    const TableRun r = run_with_tables((out.path / "p.txt").string(), (dir / "QVXdatafile.txt").string(), out);
    ASSERT_EQ(r.status, 0);
    expect_headers(r);

    const Table& h = r.tables.at("haplotypes");
    const auto estimates = grep(r.screen, "best estimate of freq\\[(\\d)\\]\\[(\\d)\\]\\[(\\d)\\]=" + F);
    // 24 rows, eight haplotypes for each of three replicates, in replicate order.
    ASSERT_EQ(h.rows.size(), 24u);
    ASSERT_EQ(estimates.size(), 24u);
    for (std::size_t k = 0; k < 24; ++k) {
        // Rows 0 to 7 belong to replicate 1 and rows 8 to 15 to replicate 2. For example, k = 17
        // gives 17 / 8 + 1 = 3.
        EXPECT_EQ(h.at(k, "replicate"), std::to_string(k / 8 + 1));
        EXPECT_EQ(h.at(k, "haplotype"), estimates[k][0] + estimates[k][1] + estimates[k][2]);
        EXPECT_EQ(as("%f", h.at(k, "estimate")), estimates[k][3]);
        // Limits are NA in every replicate of a convergence check.
        EXPECT_EQ(h.at(k, "lower95"), "NA");
        EXPECT_EQ(h.at(k, "upper95"), "NA");
    }
    const auto lnl = grep(r.screen, "(maximum log likelihood=.*)");
    const Table& rep = r.tables.at("replicates");
    ASSERT_EQ(rep.rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ("maximum log likelihood=" + as("%20.19f", rep.at(i, "max_log_likelihood")), lnl.at(i)[0]);
    EXPECT_TRUE(r.tables.at("profile").rows.empty());
    EXPECT_TRUE(r.tables.at("moi").rows.empty());  // clonality known
    EXPECT_EQ(r.tables.at("records").rows.size(), lines_of(read_file(dir / "QVXdatafile.txt")).size())
        << "the data file is listed once";

    const Table& s = r.tables.at("summary");
    // In a convergence check, the summary gives each quantity's lowest and highest value across
    // replicates.
    ASSERT_EQ(s.header, (std::vector<std::string>{"quantity", "lowest", "highest"}));
    // Nine rows: the maximum log likelihood first, then the eight haplotypes in kCodes order.
    ASSERT_EQ(s.rows.size(), 9u);
    const auto range = grep(r.screen, "largest ML was " + F + " lowest was " + F).at(0);
    EXPECT_EQ(s.at(0, "quantity"), "max_log_likelihood");
    // The screen prints the largest value first, so range[0] is the highest.
    EXPECT_EQ(as("%f", s.at(0, "highest")), range[0]);
    EXPECT_EQ(as("%f", s.at(0, "lowest")), range[1]);
    const auto spread =
        grep(r.screen, "lowest estimate of haplotype\\[\\d\\]\\[\\d\\]\\[\\d\\] was " + F + " highest was " + F);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(s.at(k + 1, "quantity"), kCodes[k]);
        EXPECT_EQ(as("%f", s.at(k + 1, "lowest")), spread.at(k)[0]);
        EXPECT_EQ(as("%f", s.at(k + 1, "highest")), spread.at(k)[1]);
    }
    EXPECT_EQ(r.record["parameters"]["check_hillclimb"], "y");
    // The record's count of lines read must equal the records table rows, which is one pass over
    // the data file.
    EXPECT_EQ(r.record["records"]["read"], r.tables.at("records").rows.size());
}

// --- Accuracy check: five simulated data sets, scored against the truth.
TEST(Tables, AccuracyAgreesWithTheScreenAndAHandCount) {
    Folder out;
    // The data path names a file that is never created. The accuracy check simulates its data, so
    // the path is not read.
    write_file(out.path / "p.txt", "2\n3\n2\n3\nn\n0.1\ny\n0\nn\ny\nL\n60\n5\n");
    const TableRun r = run_with_tables((out.path / "p.txt").string(), (out.path / "none.txt").string(), out);
    ASSERT_EQ(r.status, 0);
    expect_headers(r);

    const Table& h = r.tables.at("haplotypes");
    const auto scored = grep(r.screen, "for haplotype\\[(\\d)\\]\\[(\\d)\\]\\[(\\d)\\] best estimate is " + F +
                                           " true freq is " + F + " and whether falls into CI is ([01]) ");
    // 40 rows, eight haplotypes for each of five simulated data sets.
    ASSERT_EQ(h.rows.size(), 40u);
    ASSERT_EQ(scored.size(), 40u);
    std::map<std::string, int> hand_count;
    for (std::size_t k = 0; k < 40; ++k) {
        EXPECT_EQ(h.at(k, "haplotype"), scored[k][0] + scored[k][1] + scored[k][2]);
        EXPECT_EQ(as("%f", h.at(k, "estimate")), scored[k][3]);
        EXPECT_EQ(as("%f", h.at(k, "true_freq")), scored[k][4]);
        // The covered cell must be the same 0 or 1 the screen printed for that replicate.
        EXPECT_EQ(h.at(k, "covered"), scored[k][5]);
        EXPECT_NE(h.at(k, "lower95"), "NA");
        // Adds 1 for each replicate whose interval holds the true frequency, counted independently
        // of the summary table.
        hand_count[h.at(k, "haplotype")] += scored[k][5] == "1";
    }
    EXPECT_TRUE(r.tables.at("records").rows.empty()) << "no data file is read";
    // The first replicate's records cell must be 60.
    EXPECT_EQ(r.tables.at("replicates").at(0, "records"), "60");

    const Table& s = r.tables.at("summary");
    ASSERT_EQ(s.header, (std::vector<std::string>{"haplotype", "replicates", "covered", "proportion", "lower95",
                                                  "upper95", "covered_generating", "proportion_generating",
                                                  "lower95_generating", "upper95_generating"}));
    ASSERT_EQ(s.rows.size(), 8u);
    // One proportion line per haplotype, in kCodes order, each matched to the summary row at the
    // same index.
    const auto proportions = grep(r.screen, "a proportion " + F + " of true haplotype.*");
    for (std::size_t k = 0; k < 8; ++k) {
        const int covered = hand_count[kCodes[k]];
        EXPECT_EQ(s.at(k, "haplotype"), kCodes[k]);
        EXPECT_EQ(s.at(k, "replicates"), "5");
        EXPECT_EQ(s.at(k, "covered"), std::to_string(covered));
        EXPECT_EQ(as("%f", s.at(k, "proportion")), proportions.at(k)[0]);
        // The classic engine does not score the generating frequency.
        EXPECT_EQ(s.at(k, "proportion_generating"), "NA");
        // Clopper-Pearson in closed form at the ends: all covered gives
        // (0.025^(1/5), 1), none gives (0, 1 - 0.025^(1/5)).
        if (covered == 5) {
            // For all 5 covered, the lower limit is 0.025^(1/5), which is about 0.4782. The upper
            // limit is written exactly "1".
            EXPECT_NEAR(std::stod(s.at(k, "lower95")), std::pow(0.025, 0.2), 1e-12);
            EXPECT_EQ(s.at(k, "upper95"), "1");
        }
        if (covered == 0) {
            // For none covered, the lower limit is written exactly "0", and the upper is 1 -
            // 0.4782, about 0.5218.
            EXPECT_EQ(s.at(k, "lower95"), "0");
            EXPECT_NEAR(std::stod(s.at(k, "upper95")), 1 - std::pow(0.025, 0.2), 1e-12);
        }
    }
    // Only the parameters file is listed as an input, because no data file is opened.
    EXPECT_EQ(r.record["files"].size(), 1u) << "the data file is not an input of the accuracy check";
}

// --- Accuracy check by the exact engine: the score against the generating
// frequency is in the summary table beside the score against the truth, as
// the screen printed it and as a count of its per-replicate verdicts gives.
TEST(Tables, ExactAccuracySummaryCarriesTheGeneratingScore) {
    Folder out;
    // The same parameters as the classic accuracy test except the final value, giving the four
    // replicates the rest of this test assumes.
    write_file(out.path / "p.txt", "2\n3\n2\n3\nn\n0.1\ny\n0\nn\ny\nL\n60\n4\n");
    const TableRun r =
        run_with_tables((out.path / "p.txt").string(), (out.path / "none.txt").string(), out, qvx::Engine::exact);
    ASSERT_EQ(r.status, 0);
    const auto verdicts = grep(r.screen, "for haplotype\\[(\\d)\\]\\[(\\d)\\]\\[(\\d)\\] generating freq is " + F +
                                             " and whether falls into CI is ([01]) ");
    // 32 verdicts, eight haplotypes for each of four replicates.
    ASSERT_EQ(verdicts.size(), 32u);
    std::map<std::string, int> hand_count;
    // v[4] is the 0 or 1 verdict; the generating frequency in v[3] is not used.
    for (const auto& v : verdicts) hand_count[v[0] + v[1] + v[2]] += v[4] == "1";
    const auto printed = grep(r.screen, "a proportion " + F + " of generating haplotype.*");
    ASSERT_EQ(printed.size(), 8u);
    const Table& s = r.tables.at("summary");
    ASSERT_EQ(s.rows.size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) {
        SCOPED_TRACE(kCodes[k]);
        const int covered = hand_count[kCodes[k]];
        EXPECT_EQ(s.at(k, "covered_generating"), std::to_string(covered));
        EXPECT_EQ(as("%f", s.at(k, "proportion_generating")), printed[k][0]);
        double lower = 0, upper = 0;
        // Limits are computed from the hand count out of 4. They are compared exactly after stod,
        // so the cells must carry enough digits to read back to the same double.
        qvx::clopper_pearson(covered, 4, lower, upper);
        EXPECT_EQ(std::stod(s.at(k, "lower95_generating")), lower);
        EXPECT_EQ(std::stod(s.at(k, "upper95_generating")), upper);
        if (covered == 4) {
            // With all 4 covered, the lower limit is 0.025^(1/4), which is about 0.3976.
            EXPECT_NEAR(lower, std::pow(0.025, 0.25), 1e-12);
        }
    }
}

// --- A stop in the middle of the interval search keeps what was done.
TEST(Tables, StopKeepsTheTablesAndRecordsTheMessage) {
    Folder out;
    const fs::path dir = kGolden / "stop_unbounded_mean";
    const TableRun r = run_stored_case("stop_unbounded_mean", out);
    // A run that stops returns 1, and the record stores the same exit status.
    ASSERT_EQ(r.status, 1);
    expect_headers(r);
    EXPECT_EQ(r.record["exit_status"], 1);
    // The stop message is the last line the screen shows.
    EXPECT_EQ(r.record["stop_message"], lines_of(r.screen).back());
    EXPECT_EQ(r.record["stop_message"], "probable error, CI for NB mean can exceed 5.000000");
    // The replicate did not finish, but what the screen showed of it is kept,
    // marked as stopped: the estimates and the maximum, without limits.
    const Table& h = r.tables.at("haplotypes");
    const auto estimates = grep(r.screen, "best estimate of freq\\[(\\d)\\]\\[(\\d)\\]\\[(\\d)\\]=" + F);
    ASSERT_EQ(h.rows.size(), 8u);
    ASSERT_EQ(estimates.size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(h.at(k, "haplotype"), estimates[k][0] + estimates[k][1] + estimates[k][2]);
        EXPECT_EQ(as("%f", h.at(k, "estimate")), estimates[k][3]);
        EXPECT_EQ(h.at(k, "lower95"), "NA");
        EXPECT_EQ(h.at(k, "upper95"), "NA");
        // Each row of the unfinished replicate is marked "stopped", with no limits.
        EXPECT_EQ(h.at(k, "replicate_status"), "stopped");
    }
    const Table& rep = r.tables.at("replicates");
    ASSERT_EQ(rep.rows.size(), 1u);
    EXPECT_EQ("maximum log likelihood=" + as("%20.19f", rep.at(0, "max_log_likelihood")),
              grep(r.screen, "(maximum log likelihood=.*)").at(0)[0]);
    EXPECT_EQ(rep.at(0, "replicate_status"), "stopped");
    const Table& m = r.tables.at("moi");
    ASSERT_FALSE(m.rows.empty());
    EXPECT_EQ(m.at(0, "parameter"), "mean");
    // The screen prints this mean with ten decimals, so the cell is reformatted with %.10f to
    // match.
    EXPECT_EQ(as("%.10f", m.at(0, "estimate")),
              grep(r.screen, "best estimate of Poisson or NB_mean=([0-9.]+)").at(0)[0]);
    for (const auto& row : m.rows) EXPECT_EQ(row.at("replicate_status"), "stopped");
    EXPECT_EQ(r.record["status"], "stopped");
    EXPECT_EQ(r.tables.at("records").rows.size(), lines_of(read_file(dir / "QVXdatafile.txt")).size());
    const Table& p = r.tables.at("profile");
    ASSERT_FALSE(p.rows.empty());
    // The last profile point is the mean at 5, the value named in the stop message. So the points
    // tried before the stop are kept.
    EXPECT_EQ(p.rows.back().at("parameter"), "mean");
    EXPECT_EQ(p.rows.back().at("value"), "5");
    // Stopping does not make an analysis write a summary.
    EXPECT_EQ(r.tables.count("summary"), 0u);
}

// A stop before any parameter is known: empty tables, no parameters.
TEST(Tables, StopAtStartUpGivesEmptyTablesAndTheMessage) {
    Folder out;
    // Neither file exists, so the run stops before reading any parameter.
    const TableRun r =
        run_with_tables((out.path / "missing.txt").string(), (out.path / "missing_data.txt").string(), out);
    ASSERT_EQ(r.status, 1);
    // The table headers are still written even though no parameter was read.
    expect_headers(r);
    // Every table that was read back has no rows.
    for (const auto& [name, t] : r.tables) EXPECT_TRUE(t.rows.empty()) << name;
    EXPECT_TRUE(r.record["parameters"].is_null());
    EXPECT_TRUE(r.record["ci_loglik_drop"].is_null());
    EXPECT_TRUE(r.record["files"].empty());
    // The message names the file alone, without its folder, because options.folder is set to that
    // folder.
    EXPECT_EQ(r.record["stop_message"], "cannot open QVXparameters file missing.txt for reading");
}

// --- Pieces checked against independent facts.

TEST(Sha256, FipsTestVectors) {
    // Standard SHA-256 test vectors. The million-byte input runs many blocks through the hash.
    EXPECT_EQ(qvx::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(qvx::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(qvx::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(qvx::sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Lengths either side of the padding boundary agree with the file path.
    Folder f;
    // SHA-256 pads with one 0x80 byte and an 8-byte length. So 55 bytes fit in one 64-byte block,
    // while 56 needs a second. Lengths 63 to 65 straddle one block, and 70000 spans many.
    for (std::size_t n : {55u, 56u, 63u, 64u, 65u, 70000u}) {
        const std::string text(n, 'x');
        write_file(f.path / "x", text);
        std::string hex;
        std::uintmax_t size = 0;
        // sha256_file returns success and fills in the hex digest and the byte count. Both must
        // agree with hashing the same text in memory.
        ASSERT_TRUE(qvx::sha256_file((f.path / "x").string(), hex, size));
        EXPECT_EQ(size, n);
        EXPECT_EQ(hex, qvx::sha256_hex(text));
    }
    std::string hex;
    std::uintmax_t size = 0;
    // A file that does not exist makes sha256_file return false.
    EXPECT_FALSE(qvx::sha256_file((f.path / "absent").string(), hex, size));
}

TEST(ClopperPearson, ClosedFormsAndTailsAtTheLimits) {
    double lo = 0, hi = 0;
    for (int n : {1, 5, 20, 200}) {
        // With no successes, the lower limit is exactly 0 and the upper is 1 - 0.025^(1/n). For
        // example, n = 1 gives 0.975.
        qvx::clopper_pearson(0, n, lo, hi);
        EXPECT_EQ(lo, 0.0);
        EXPECT_NEAR(hi, 1 - std::pow(0.025, 1.0 / n), 1e-13);
        // With all successes, the lower limit is 0.025^(1/n) and the upper is exactly 1. For
        // example, n = 1 gives a lower limit of 0.025.
        qvx::clopper_pearson(n, n, lo, hi);
        EXPECT_NEAR(lo, std::pow(0.025, 1.0 / n), 1e-13);
        EXPECT_EQ(hi, 1.0);
    }
    // Published: 5 of 10 gives 0.187086 to 0.812914.
    qvx::clopper_pearson(5, 10, lo, hi);
    EXPECT_NEAR(lo, 0.187086, 1e-6);
    EXPECT_NEAR(hi, 0.812914, 1e-6);
    // 1 of 3: the lower limit solves 1 - (1-p)^3 = 0.025; the upper limit
    // solves (1-p)^3 + 3p(1-p)^2 = 0.025.
    qvx::clopper_pearson(1, 3, lo, hi);
    // The checks are on tail probabilities, not on stored limits, so any value that solves the
    // equation to 1e-13 passes.
    EXPECT_NEAR(1 - std::pow(1 - lo, 3), 0.025, 1e-13);
    EXPECT_NEAR(std::pow(1 - hi, 3) + 3 * hi * std::pow(1 - hi, 2), 0.025, 1e-13);
    // Symmetry: x of n and n - x of n mirror each other.
    double lo2 = 0, hi2 = 0;
    qvx::clopper_pearson(7, 19, lo, hi);
    qvx::clopper_pearson(12, 19, lo2, hi2);
    // 7 and 12 add up to 19, so each limit of one must be 1 minus the opposite limit of the other.
    EXPECT_NEAR(lo, 1 - hi2, 1e-13);
    EXPECT_NEAR(hi, 1 - lo2, 1e-13);
}

// The reason given for each skipped line names the reader's first objection,
// and a line the reader uses gets none.
TEST(SkipReason, MatchesTheReadersVerdictOnEachLine) {
    // One data line with the data type and clonality flag it is read under, and the expected
    // reason, or null if the line is used.
    struct Case {
        int data_type;
        char clonality_known;
        const char* line;
        const char* reason;  // null: used
    };
    // max_clones is set to 3 below, so clone counts of 4 and 0 are out of range. In these cases,
    // 99 is read as a missing field.
    const Case cases[] = {
        {3, 'y', "0 0 0 1", nullptr},
        {3, 'y', "5 0 0 1", "invalid first codon"},
        {3, 'y', "99 0 0 1", "missing first codon"},
        {3, 'y', "0 7 0 1", "invalid second codon"},
        {3, 'y', "0 99 0 1", "missing second codon"},
        {1, 'y', "0 99 99 1", nullptr},
        {3, 'y', "0 0 -1 1", "invalid third codon"},
        {3, 'y', "0 0 99 2", "missing third codon"},
        {2, 'y', "2 0 99 1", nullptr},
        {3, 'y', "0 0 0 4", "number of clones out of range"},
        {3, 'y', "0 0 0 0", "number of clones out of range"},
        {3, 'y', "0 0 0 99", "number of clones missing"},
        {3, 'n', "0 0 0 99", nullptr},
        {3, 'y', "1 0 0 1", "mixed codon with one clone"},
        {4, 'y', "2 0 0 1", "genotype not allowed in data type 4"},
        {4, 'y', "0 2 1 2", "genotype not allowed in data type 4"},
        {4, 'y', "2 2 2 1", nullptr},
        {3, 'y', "99 0 0 99", "missing first codon"},
        {2, 'y', "1 2 2 3", nullptr},
    };
    // Records, for each data line, whether the reader passed codes (used) or a null pointer
    // (skipped).
    struct Verdicts : qvx::RunObserver {
        std::vector<bool> used;
        void data_line(const qvx::RunView&, long long, const int*, const int* codes, const char*) override {
            used.push_back(codes != nullptr);
        }
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so one case's data file cannot leak into another.
        Folder f;
        // A usable second record, since a file with none stops the reader.
        write_file(f.path / "d.txt", std::string(c.line) + "\n0 0 0 2\n");
        // A fresh State for each case, with its output captured, set up field by field instead of
        // from a parameter file.
        qvx::test::Captured cap;
        qvx::State& st = *cap;
        st.setup().options.data_file = (f.path / "d.txt").string();
        st.setup().data_type = c.data_type;
        st.setup().max_clones = 3;
        st.setup().clonality_known = c.clonality_known;
        Verdicts v;
        st.observer = &v;
        // Reading the two-line file must give exactly two verdicts; only the first one, for the
        // case's line, is compared.
        qvx::read_real_data(st.data_stage());
        ASSERT_EQ(v.used.size(), 2u) << c.line;
        int fields[4];
        // Parses the case line into the four integer fields that skip_reason takes.
        ASSERT_EQ(std::sscanf(c.line, "%d %d %d %d", &fields[0], &fields[1], &fields[2], &fields[3]), 4);
        // skip_reason is asked separately, from the same state. It must agree with both the
        // reader's verdict and the expected reason.
        const char* reason = qvx::skip_reason(st.run_view(), fields);
        EXPECT_EQ(v.used[0], c.reason == nullptr) << "type " << c.data_type << ": " << c.line;
        // A null reason is compared as "used", so a mismatch prints readable text on both sides.
        EXPECT_EQ(reason == nullptr ? std::string("used") : std::string(reason),
                  c.reason == nullptr ? std::string("used") : std::string(c.reason))
            << "type " << c.data_type << ": " << c.line;
    }
}

}  // namespace
