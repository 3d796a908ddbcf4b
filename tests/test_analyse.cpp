// `quorvex analyse`: three markers of a sheet give the exact engine's
// numbers on the same data imported; problems in the sheet and on the
// command line stop with their message and status; the output set, its
// report, collisions and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "cli/analyse.h"
#include "output_set/output_set.h"
#include "support.h"

namespace qvx {
namespace {

using test::read_file;
using test::run_quorvex_with;
using test::TempFolder;
using test::write_file;

// A sheet of `people` samples of three markers (semicolon separated, with
// an id column), drawn from fixed frequencies with up to four clones each.
std::string sheet(int people, unsigned seed) {
    // A fixed seed makes the sheet the same on every run, so both engines read identical data and
    // the expected numbers can be compared.
    std::mt19937 gen(seed);
    // The eight weights sum to 1. The bits of the drawn index give a clone's alleles: bit 2 is the
    // first marker, bit 1 the second and bit 0 the third.
    std::discrete_distribution<int> hap({0.35, 0.05, 0.1, 0.05, 0.15, 0.05, 0.05, 0.2});
    std::uniform_int_distribution<int> clones(1, 4);
    std::string text = "id;dhfr51;dhfr59;dhfr108;moi\n";
    for (int p = 0; p < people; ++p) {
        const int n = clones(gen);
        int m[3] = {0, 0, 0};
        for (int c = 0; c < n; ++c) {
            const int h = hap(gen);
            // m[k] counts the clones that carry the mutant at marker k. For h = 6 (binary 110),
            // markers 0 and 1 each gain one and marker 2 gains none.
            for (int k = 0; k < 3; ++k) m[k] += (h >> (2 - k)) & 1;
        }
        text += "P" + std::to_string(p);
        // Each marker's code is 0 when no clone is mutant, 2 when every clone is, and 1 otherwise.
        // For example, n = 3 and m = 1 gives 1. With one clone only 0 or 2 can occur.
        for (int k = 0; k < 3; ++k) text += ";" + std::to_string(m[k] == 0 ? 0 : m[k] == n ? 2 : 1);
        // The last column is the true clone count. Tests with known clonality pass it by name
        // through --clones moi.
        text += ";" + std::to_string(n) + "\n";
    }
    return text;
}

// Rows of a table by the value of one column (or two, joined by a space),
// each row as column -> cell.
std::map<std::string, std::map<std::string, std::string>> rows_by(const std::string& path, const std::string& key,
                                                                  const std::string& second = "") {
    // Cells are read from tab-separated files. The first line is the header, and the other lines
    // become rows keyed by their key column.
    const std::vector<std::string> lines = test::lines_of(read_file(path));
    std::map<std::string, std::map<std::string, std::string>> rows;
    // An absent or empty file gives an empty map, which the size assertions of the callers then
    // catch.
    if (lines.empty()) return rows;
    auto split = [](const std::string& line) {
        std::vector<std::string> cells;
        std::size_t start = 0;
        while (true) {
            // When no tab is left, find returns npos and substr takes the rest of the line. So
            // "a\t" splits into {"a", ""}, keeping the trailing empty cell.
            const std::size_t tab = line.find('\t', start);
            cells.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        return cells;
    };
    const std::vector<std::string> header = split(lines[0]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> cells = split(lines[i]);
        std::map<std::string, std::string> row;
        // Cells beyond the header are dropped. A short row simply lacks the later columns, and the
        // key lookup below then reads "" for a missing key column.
        for (std::size_t c = 0; c < header.size() && c < cells.size(); ++c) row[header[c]] = cells[c];
        // Rows with the same key overwrite each other, so the last one wins. With a second column
        // the key is, for example, "quantity item" joined by one space.
        rows[second.empty() ? row[key] : row[key] + " " + row[second]] = row;
    }
    return rows;
}

// One clone-count model under test, with the matching setting for each of the two programs.
struct Family {
    const char* moi;  // --moi of analyse
    char known;       // clonality_known of the parameter file
    // This value is written as the eighth line of the parameter file.
    int distribution;
};

// Makes gtest print a parameter by its --moi name instead of its bytes.
void PrintTo(const Family& f, std::ostream* os) { *os << f.moi; }

class ThreeMarkerSheet : public testing::TestWithParam<Family> {};

// The same sheet is imported and fitted by the exact engine, then fitted directly by analyse.
// Haplotype estimates, moi mean and derived quantities must agree.
TEST_P(ThreeMarkerSheet, GivesTheExactEngineNumbers) {
    const Family fam = GetParam();
    TempFolder dir;
    write_file(dir / "field.csv", sheet(150, 7));
    // The three sheet columns become the imported codons. Only with known clonality is the
    // clone-count column handed over.
    std::vector<std::string> import = {"import", "field.csv", "--codons", "dhfr51,dhfr59,dhfr108"};
    if (fam.known == 'y') {
        import.push_back("--clones");
        import.push_back("moi");
    }
    // The parameter file is written after the import, so it replaces any parameter file already in
    // the folder.
    ASSERT_EQ(run_quorvex_with(dir.path, import).status, 0);
    write_file(dir / "QVXparameters.txt",
               test::parameter_file({"3", "3", "3", "8", "n", "0.2", std::string(1, fam.known),
                                     std::to_string(fam.distribution), "n", "n", "H", "100", "1"}));
    // The output prefixes ex and mk keep the two engines' tables apart in the same folder.
    const test::CommandResult exact = run_quorvex_with(
        dir.path, {"--engine", "exact", "--codon-names", "dhfr51,dhfr59,dhfr108", "--out", "ex", "--quiet"});
    ASSERT_EQ(exact.status, 0) << exact.out;

    // The same three markers and clone-count model as the exact run, read straight from the sheet.
    std::vector<std::string> args = {"analyse", "field.csv", "--markers",    "dhfr51,dhfr59,dhfr108",
                                     "--moi",   fam.moi,     "--max-clones", "8",
                                     "--out",   "mk"};
    if (fam.known == 'y') {
        args.push_back("--clones");
        args.push_back("moi");
    }
    const test::CommandResult mk = run_quorvex_with(dir.path, args);
    ASSERT_EQ(mk.status, 0) << mk.out;
    // analyse must print nothing on standard error, even on success.
    EXPECT_EQ(mk.err, "");

    // The exact engine keys its haplotype table by "haplotype" and analyse keys its table by
    // "code". Each of the eight values must appear in both.
    const auto want = rows_by(dir / "ex.haplotypes.tsv", "haplotype");
    const auto got = rows_by(dir / "mk.haplotypes.tsv", "code");
    ASSERT_EQ(want.size(), 8u);
    ASSERT_EQ(got.size(), 8u);
    for (const auto& [code, row] : want) {
        SCOPED_TRACE("haplotype " + code);
        ASSERT_EQ(got.count(code), 1u);
        // Every estimate and both bounds of its 95% interval must agree within an absolute 2e-6.
        for (const char* column : {"estimate", "lower95", "upper95"})
            EXPECT_NEAR(std::stod(got.at(code).at(column)), std::stod(row.at(column)), 2e-6) << column;
    }
    // A moi mean exists to compare only when clonality is estimated. The tolerance is relative, so
    // a mean of 1.5 allows 1.5e-5.
    if (fam.known == 'n') {
        const auto want_moi = rows_by(dir / "ex.moi.tsv", "parameter");
        const auto got_moi = rows_by(dir / "mk.moi.tsv", "parameter");
        const double mean = std::stod(want_moi.at("mean").at("estimate"));
        EXPECT_NEAR(std::stod(got_moi.at("mean").at("estimate")), mean, 1e-5 * mean);
    }
    // The derived quantities and their intervals, found by constrained solves.
    const auto want_derived = rows_by(dir / "ex.derived.tsv", "quantity", "item");
    // Both derived tables are keyed by quantity and item together, since one quantity has several
    // items.
    const auto got_derived = rows_by(dir / "mk.derived.tsv", "quantity", "item");
    EXPECT_EQ(got_derived.size(), want_derived.size());
    for (const auto& [key, row] : want_derived) {
        SCOPED_TRACE(key);
        ASSERT_EQ(got_derived.count(key), 1u);
        for (const char* column : {"estimate", "lower95", "upper95"})
            EXPECT_NEAR(std::stod(got_derived.at(key).at(column)), std::stod(row.at(column)), 2e-6) << column;
        // Whether an interval ends at a bound must match as text, not merely as a number.
        EXPECT_EQ(got_derived.at(key).at("at_bound"), row.at("at_bound"));
    }
    // The record is searched as text, so the key, the colon and the single space must be written
    // exactly this way.
    const std::string record = read_file(dir / "mk.run.json");
    EXPECT_NE(record.find("\"engine\": \"markers\""), std::string::npos);
    EXPECT_NE(record.find("\"exit_status\": 0"), std::string::npos);
}

// The three families become test names known, nbinom and cpoisson through the name lambda.
INSTANTIATE_TEST_SUITE_P(Families, ThreeMarkerSheet,
                         testing::Values(Family{"known", 'y', 0}, Family{"nbinom", 'n', 0}, Family{"cpoisson", 'n', 2}),
                         [](const testing::TestParamInfo<Family>& info) { return std::string(info.param.moi); });

// Each problem stops with its message naming file, line and value (status
// 1, nothing but the run record written), or as a usage error (status 2,
// nothing written).
struct Problem {
    // The name is used as the test name and by PrintTo.
    const char* name;
    std::string sheet;
    std::vector<std::string> args;
    // Status 1 is a stop while reading the sheet, and status 2 is a usage error.
    int status;
    // The message is searched in standard output for status 1 and in standard error for status 2.
    const char* message;
};

void PrintTo(const Problem& p, std::ostream* os) { *os << p.name; }

class AnalyseStops : public testing::TestWithParam<Problem> {};

TEST_P(AnalyseStops, WithItsMessageAndStatus) {
    const Problem& p = GetParam();
    TempFolder dir;
    write_file(dir / "s.csv", p.sheet);
    std::vector<std::string> args = {"analyse", "s.csv"};
    // Each case's arguments follow "analyse s.csv", so every case reads the sheet it wrote.
    args.insert(args.end(), p.args.begin(), p.args.end());
    const test::CommandResult r = run_quorvex_with(dir.path, args);
    EXPECT_EQ(r.status, p.status);
    EXPECT_NE((p.status == 2 ? r.err : r.out).find(p.message), std::string::npos) << r.out << r.err;
    // No case may produce a haplotype table.
    EXPECT_FALSE(std::filesystem::exists(dir / "o.haplotypes.tsv"));
    // The run record exists exactly when the status is 1, so a usage error leaves the folder as it
    // was.
    EXPECT_EQ(std::filesystem::exists(dir / "o.run.json"), p.status == 1);
}

// A comma-separated sheet with three columns and three rows whose codes are all valid, for cases
// whose problem lies on the command line.
const std::string kGood = "a,b,c\n0,1,2\n2,2,0\n1,0,0\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, AnalyseStops,
    testing::Values(
        Problem{"bad_code",
                "a,b,n\n0,1,2\n0,7,1\n",
                {"--markers", "a,b", "--out", "o"},
                1,
                "s.csv line 3, column \"b\": \"7\" is not a marker code"},
        Problem{"missing_column", kGood, {"--markers", "a,x", "--out", "o"}, 1, "there is no column \"x\""},
        Problem{"known_without_count",
                "a,b,n\n0,1,2\n0,1,NA\n",
                {"--markers", "a,b", "--clones", "n", "--out", "o"},
                1,
                "s.csv line 3 has no number of clones"},
        Problem{"too_many_clones",
                "a,b,n\n0,1,2\n0,1,30\n",
                {"--markers", "a,b", "--clones", "n", "--out", "o"},
                1,
                "s.csv line 3 has 30 clones, more than max_clones 20"},
        Problem{"lost_clones_beyond_cost",
                "a,b,c,d,e,f,g,h\n1,1,1,1,1,1,1,1\n",
                {"--markers", "a,b,c,d,e,f,g,h", "--lose-minority", "--detection-limit", "0.2", "--out", "o"},
                1,
                "lost minority clones at 8 markers and max_clones 20"},
        Problem{"known_needs_clones",
                kGood,
                {"--markers", "a,b", "--moi", "known", "--out", "o"},
                2,
                "--moi known needs --clones"},
        Problem{"limit_without_loss",
                kGood,
                {"--markers", "a,b", "--detection-limit", "0.1", "--out", "o"},
                2,
                "--detection-limit"},
        Problem{"loss_without_limit",
                kGood,
                {"--markers", "a,b", "--lose-minority", "--out", "o"},
                2,
                "--lose-minority needs --detection-limit"},
        Problem{"unknown_family", kGood, {"--markers", "a,b", "--moi", "geometric", "--out", "o"}, 2, "--moi"},
        Problem{"nine_markers", kGood, {"--markers", "a,b,c,a,b,c,a,b,c", "--out", "o"}, 2, "at most 8 markers"},
        Problem{"alleles_not_one_per_marker",
                kGood,
                {"--markers", "a,b", "--alleles", "N:I", "--out", "o"},
                2,
                "1 pairs for 2 markers"}),
    [](const testing::TestParamInfo<Problem>& info) { return std::string(info.param.name); });

namespace fs = std::filesystem;

// Gives the file names directly inside the folder, sorted, without descending into subfolders.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// The report is well-formed, shows every included haplotype and derived
// quantity, and lists itself in the run record; a second run on the prefix
// without --report leaves no report of the first behind.
// A fit short of its maximum is said so, not only as a number: the
// warning appears exactly when the optimality conditions are violated by
// more than the threshold, beside the starting points' agreement.
TEST(AnalyseSummary, FitShortOfTheMaximumIsWarned) {
    // Each row pairs a fit's condition and spread values with the two warnings expected for it.
    struct Row {
        double kkt, spread;
        bool short_of_maximum, starts_disagree;
    };
    // The kkt values 3e-15 and 1e-7 raise no shortfall warning, while 2e-6 and 0.04 do, so the
    // threshold lies between 1e-7 and 2e-6. A spread of 0.5 makes the starting points disagree,
    // and a spread of 0 does not.
    for (const Row& row : {Row{3e-15, 0.0, false, false}, Row{0.04, 0.0, true, false}, Row{2e-6, 0.5, true, true},
                           Row{1e-7, 0.5, false, true}}) {
        markers::Result r;
        r.log_likelihood = -2909.69;
        r.kkt = row.kkt;
        r.spread = row.spread;
        std::string screen, file;
        // The Output is captured on its own, with no results file opened, and both warnings are
        // looked for on the screen text.
        Output out;
        out.capture(&screen, &file);
        print_fit_summary(r, out);
        EXPECT_EQ(screen.find("WARNING the fit stopped short of the maximum") != std::string::npos,
                  row.short_of_maximum)
            << screen;
        EXPECT_EQ(screen.find("WARNING the starting points reached maxima") != std::string::npos, row.starts_disagree)
            << screen;
    }
}

TEST(AnalyseOutputSet, ReportIsWellFormedAndASecondRunClearsTheFirst) {
    TempFolder dir;
    write_file(dir / "field.csv", sheet(60, 3));
    const std::vector<std::string> args = {"analyse",      "field.csv", "--markers", "dhfr51,dhfr59,dhfr108",
                                           "--max-clones", "6",         "--out",     "mk"};
    // Only the first run asks for the report and its figure.
    std::vector<std::string> with_report = args;
    with_report.push_back("--report");
    const test::CommandResult first = run_quorvex_with(dir.path, with_report);
    ASSERT_EQ(first.status, 0) << first.out;
    // An empty string from xmllint means the file parsed as well-formed XML.
    EXPECT_EQ(test::xml_errors(dir / "mk.report.html"), "");
    EXPECT_EQ(test::xml_errors(dir / "mk.haplotypes.svg"), "");
    const std::string html = read_file(dir / "mk.report.html");
    // Each included haplotype must appear as the text of an element, between its closing ">" and
    // the next "<".
    for (const auto& [code, row] : rows_by(dir / "mk.haplotypes.tsv", "code")) {
        if (row.at("included") != "1") continue;
        EXPECT_NE(html.find(">" + row.at("haplotype") + "<"), std::string::npos) << code;
    }
    // Each derived row must appear as two adjacent cells, with the quantity first and the item
    // second.
    for (const auto& [key, row] : rows_by(dir / "mk.derived.tsv", "quantity", "item"))
        EXPECT_NE(html.find("<td>" + row.at("quantity") + "</td><td>" + row.at("item") + "</td>"), std::string::npos)
            << key;
    const auto record = nlohmann::json::parse(read_file(dir / "mk.run.json"));
    EXPECT_EQ(record["status"], "completed");
    // The record's outputs list names the report by its bare name, not by its path.
    EXPECT_NE(std::find(record["outputs"].begin(), record["outputs"].end(), "mk.report.html"), record["outputs"].end());

    const test::CommandResult second = run_quorvex_with(dir.path, args);
    ASSERT_EQ(second.status, 0) << second.out;
    // After the second run the folder holds the sheet and the seven tables and record only. The
    // report, the figure, the lock and any other files from either run are gone.
    EXPECT_EQ(names_in(dir.path),
              (std::set<std::string>{"field.csv", "mk.haplotypes.tsv", "mk.moi.tsv", "mk.moi_distribution.tsv",
                                     "mk.markers.tsv", "mk.ld.tsv", "mk.derived.tsv", "mk.run.json"}));
}

// One run at a time per prefix; a name of the set that is a device is never
// written through; an output that cannot be written ends with status 1
// naming it, and the record says the run failed.
TEST(AnalyseOutputSet, CollisionsAndFailuresStopWithStatusOne) {
    const std::vector<std::string> args = {"analyse",      "field.csv", "--markers",     "dhfr51,dhfr59,dhfr108",
                                           "--max-clones", "4",         "--no-intervals"};
    // Each case runs the same analysis and differs only in the --out prefix.
    auto run = [&](const TempFolder& dir, const std::string& prefix) {
        std::vector<std::string> a = args;
        a.push_back("--out");
        a.push_back(prefix);
        return run_quorvex_with(dir.path, a);
    };
    {
        TempFolder dir;
        write_file(dir / "field.csv", sheet(20, 5));
        // The test itself holds the prefix lock for the whole block, so the run finds mk already
        // taken.
        PrefixLock held;
        ASSERT_EQ(held.acquire(dir / "mk"), PrefixLock::Outcome::held);
        const test::CommandResult r = run(dir, "mk");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("is writing the output set mk; wait until it ends"), std::string::npos) << r.out;
        // Apart from the lock, the refused run left only the sheet, without even a run record.
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"field.csv", "mk.lock"}));
    }
    // Skipped where the system has no /dev/full.
    if (fs::exists("/dev/full")) {
        TempFolder dir;
        write_file(dir / "field.csv", sheet(20, 5));
        // A link bearing the name of one of the outputs points at a device that cannot be written.
        fs::create_symlink("/dev/full", dir / "mk.derived.tsv");
        const test::CommandResult r = run(dir, "mk");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("mk.derived.tsv is not a regular file"), std::string::npos) << r.out;
        // The link itself is left in place and still points at the device.
        EXPECT_EQ(fs::read_symlink(dir / "mk.derived.tsv"), "/dev/full");
        // No other output and no record are written when a name in the set is not a regular file.
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"field.csv", "mk.derived.tsv"}));
    }
    {
        // The record's staged name just fits; a staged table's does not.
        TempFolder dir;
        write_file(dir / "field.csv", sheet(20, 5));
        // A stem of 241 characters gives 250 with ".run.json" and 253 with ".derived.tsv".
        const std::string stem(241, 'x');
        const test::CommandResult r = run(dir, stem);
        EXPECT_EQ(r.status, 1);
        // The failure must be the last line printed, naming the table and the system's reason.
        EXPECT_EQ(test::last_line(r.out), "analyse: could not write " + stem + ".derived.tsv: File name too long");
        const auto record = nlohmann::json::parse(read_file(dir / (stem + ".run.json")));
        EXPECT_EQ(record["status"], "failed");
        EXPECT_EQ(record["exit_status"], 1);
        // The lock is released even when the run fails.
        EXPECT_FALSE(fs::exists(dir / (stem + ".lock")));
    }
}

}  // namespace
}  // namespace qvx
