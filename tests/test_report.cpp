// The report built from tables and run records on disk: which plots each
// mode gives, marks at the expected coordinates, labels outside the plot
// areas, well-formed XML (checked by xmllint), nothing fetched from outside,
// and the report of a stopped run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "report/report.h"
#include "support.h"

namespace qvx::report {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempFolder;
using test::write_file;
using test::xml_errors;

const fs::path kFixtures = fs::path(QVX_SOURCE_DIR) / "tests" / "fixtures" / "report";

// Copies the fixture tables of `name` (analysis, convergence, accuracy) into
// `dir`.
void copy_fixture(const TempFolder& dir, const std::string& name) {
    for (const auto& e : fs::directory_iterator(kFixtures))
        if (e.path().filename().string().rfind(name + ".", 0) == 0)
            fs::copy_file(e.path(), dir.path / e.path().filename());
}

TEST(Report, EachModeWritesItsPlotsAsWellFormedSvgAndOneSelfContainedPage) {
    struct Case {
        std::string mode;
        Mode expected;
        std::vector<std::string> plots;
    } cases[] = {
        {"analysis", Mode::analysis, {"haplotypes", "clones", "profile"}},
        {"convergence", Mode::convergence, {"convergence", "convergence_loglik"}},
        {"accuracy", Mode::accuracy, {"accuracy", "coverage"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TempFolder dir;
        copy_fixture(dir, c.mode);
        const std::string prefix = dir / c.mode;
        EXPECT_EQ(mode_of(load(prefix)), c.expected);
        std::vector<std::string> errors;
        std::vector<std::string> written = write_report_files(prefix, &errors);
        EXPECT_TRUE(errors.empty());
        std::vector<std::string> expected;
        for (const auto& p : c.plots) expected.push_back(prefix + "." + p + ".svg");
        expected.push_back(prefix + ".report.html");
        EXPECT_EQ(written, expected);
        for (const auto& f : expected) EXPECT_EQ(xml_errors(f), "") << f;
        // Every file is among those a later run on the prefix clears.
        const std::vector<std::string> set = report_files(prefix);
        for (const auto& f : written) EXPECT_NE(std::find(set.begin(), set.end(), f), set.end()) << f;

        std::string html = read_file(prefix + ".report.html");
        // Opens offline: no script, no style sheet, font or image fetched.
        for (const char* banned : {"<script", "<link", "<img", "url(", "@import", "src=", "href=", "https:"})
            EXPECT_EQ(html.find(banned), std::string::npos) << banned;
        std::string stripped = std::regex_replace(html, std::regex("xmlns=\"http://www.w3.org/2000/svg\""), "");
        EXPECT_EQ(stripped.find("http"), std::string::npos);
        // Every plot is inline, each with a table of its numbers beside it.
        std::size_t svgs = 0, tables = 0;
        for (std::size_t at = 0; (at = html.find("<svg ", at)) != std::string::npos; ++at) ++svgs;
        for (std::size_t at = 0; (at = html.find("<table", at)) != std::string::npos; ++at) ++tables;
        EXPECT_EQ(svgs, c.plots.size());
        EXPECT_GE(tables, c.plots.size() + 2);
        EXPECT_NE(html.find("quorvex 1.1.0"), std::string::npos);
        EXPECT_NE(html.find("2026-12-12T15:00:00Z"), std::string::npos);
        EXPECT_NE(html.find("2.25 s"), std::string::npos);
    }
}

// The haplotype plot of the analysis fixture: estimates at x = 138 + 444 f
// (the area runs from 130 to 590, inset 8 pixels), rows 28 pixels apart from
// y = 88, worked out by hand.
TEST(Report, HaplotypeEstimatesAtTheExpectedCoordinates) {
    TempFolder dir;
    copy_fixture(dir, "analysis");
    std::vector<Plot> plots = build_plots(load(dir / "analysis"));
    ASSERT_FALSE(plots.empty());
    ASSERT_EQ(plots[0].name, "haplotypes");
    std::string s = plots[0].doc.str();
    const char* expected[] = {"cx=\"261.24\" cy=\"88\"",  "cx=\"156.4\" cy=\"116\"",  "cx=\"167.01\" cy=\"144\"",
                              "cx=\"208.96\" cy=\"172\"", "cx=\"163.11\" cy=\"200\"", "cx=\"186.84\" cy=\"228\"",
                              "cx=\"151.1\" cy=\"256\"",  "cx=\"253.34\" cy=\"284\""};
    for (const char* e : expected) EXPECT_NE(s.find(std::string("<circle ") + e), std::string::npos) << e;
    // 000: whisker from 0.211421 to 0.349520.
    EXPECT_NE(s.find("<line x1=\"231.87\" y1=\"88\" x2=\"293.19\" y2=\"88\""), std::string::npos);
    // The numbers beside the picture.
    EXPECT_NE(plots[0].table_html.find("<td>000</td><td>yes</td><td>0.2776</td><td>0.2114</td><td>0.3495</td>"),
              std::string::npos);
}

// The profile of one frequency: the limit line 2 below the maximum (classic
// engine) at the height worked out by hand, and a point far out shown as
// outside the view rather than stretching it.
TEST(Report, ProfileLimitLineAndPointsOutsideTheView) {
    TempFolder dir;
    write_file(dir / "p.haplotypes.tsv",
               "replicate\thaplotype\tincluded\testimate\tlower95\tupper95\ttrue_freq\tcovered\n"
               "1\t000\t1\t0.3\t0.2\t0.4\tNA\tNA\n");
    write_file(dir / "p.replicates.tsv",
               "replicate\tengine\tmax_log_likelihood\trecords\tclimb_passes\tpasses_at_cap\tseconds\n"
               "1\tclassic\t-637.1\t148\t10\t0\t1\n");
    write_file(dir / "p.profile.tsv",
               "replicate\tparameter\tvalue\tlog_likelihood\n"
               "1\t000\t0.2\t-639.1\n1\t000\t0.4\t-639.1\n1\t000\t0.3\t-637.5\n1\t000\t1e-08\t-1057.5\n");
    std::vector<Plot> plots = build_plots(load(dir / "p"));
    ASSERT_EQ(plots.size(), 2u);
    ASSERT_EQ(plots[1].name, "profile");
    std::string s = plots[1].doc.str();
    // View from -644 to -636 (round step 2 around [-642.1, -636.85]) on
    // pixels 222 (bottom) to 108 (top): -639.1 lies at 222 - 114 * 4.9 / 8.
    EXPECT_NE(s.find("<line x1=\"80\" y1=\"152.18\" x2=\"250\" y2=\"152.18\" stroke=\"#000000\" stroke-width=\"1.2\" "
                     "stroke-dasharray=\"5,3\"/>"),
              std::string::npos)
        << s;
    EXPECT_NE(plots[1].table_html.find("<td>000</td><td>0.3000</td><td>0.2000</td><td>0.4000</td><td>4</td><td>1</td>"),
              std::string::npos);
    EXPECT_NE(plots[1].note.find("falls 2 below the maximum (the classic"), std::string::npos);
    // A stop before the maximum was recorded: no limit line from a guess.
    fs::remove(dir / "p.replicates.tsv");
    plots = build_plots(load(dir / "p"));
    ASSERT_EQ(plots.size(), 2u);
    EXPECT_EQ(plots[1].doc.str().find("x1=\"80\" y1=\"152.18\""), std::string::npos);
    EXPECT_NE(plots[1].note.find("not recorded (no limit line drawn)"), std::string::npos);
    // The exact engine's limits are 1.92 below.
    write_file(dir / "p.run.json", R"({"engine": "exact"})");
    EXPECT_EQ(ci_drop(load(dir / "p")), 1.92);
}

// Points at 0 and 1 and an interval of [0, 1]: every mark lies whole inside
// the plot area.
TEST(Report, EndsOfTheUnitIntervalStayInsideTheFrame) {
    TempFolder dir;
    write_file(dir / "edge.haplotypes.tsv",
               "replicate\thaplotype\tincluded\testimate\tlower95\tupper95\ttrue_freq\tcovered\n"
               "1\t000\t1\t0\t0\t1\tNA\tNA\n"
               "1\t111\t1\t1\t0\t1\tNA\tNA\n"
               "1\t010\t0\t0\tNA\tNA\tNA\tNA\n");
    std::vector<Plot> plots = build_plots(load(dir / "edge"));
    ASSERT_EQ(plots.size(), 1u);
    const svg::Box area = plots[0].doc.areas().at(0);
    std::string s = plots[0].doc.str();
    std::smatch m;
    std::regex circle("<circle cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\" r=\"([0-9.]+)\"");
    std::regex line("<line x1=\"([-0-9.]+)\" y1=\"([-0-9.]+)\" x2=\"([-0-9.]+)\" y2=\"([-0-9.]+)\" stroke=\"#000000\"");
    int circles = 0, lines = 0;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), circle); it != std::sregex_iterator(); ++it, ++circles) {
        double cx = std::stod((*it)[1]), cy = std::stod((*it)[2]), r = std::stod((*it)[3]);
        if (cy > area.bottom() + 30) {  // the legend under the axis
            --circles;
            continue;
        }
        EXPECT_GE(cx - r, area.x);
        EXPECT_LE(cx + r, area.right());
        EXPECT_GE(cy - r, area.y);
        EXPECT_LE(cy + r, area.bottom());
    }
    for (auto it = std::sregex_iterator(s.begin(), s.end(), line); it != std::sregex_iterator(); ++it) {
        double y = std::stod((*it)[2]);
        if (y > area.bottom()) continue;  // tick marks of the axis
        ++lines;
        for (int k : {1, 3}) {
            double x = std::stod((*it)[k]);
            EXPECT_GE(x, area.x);
            EXPECT_LE(x, area.right());
        }
    }
    EXPECT_EQ(circles, 2);
    EXPECT_EQ(lines, 6);  // two whiskers of three strokes
    EXPECT_NE(s.find("010 (excluded)"), std::string::npos);
}

// No label of any plot overlaps a plot area or leaves the picture.
TEST(Report, LabelsStayOutsidePlotAreasAndInsideThePicture) {
    for (const char* mode : {"analysis", "convergence", "accuracy"}) {
        TempFolder dir;
        copy_fixture(dir, mode);
        for (const Plot& p : build_plots(load(dir / mode))) {
            SCOPED_TRACE(p.name);
            ASSERT_FALSE(p.doc.areas().empty());
            for (const svg::Box& t : p.doc.text_boxes()) {
                for (const svg::Box& a : p.doc.areas()) EXPECT_FALSE(t.overlaps(a)) << t.x << "," << t.y;
                EXPECT_GE(t.x, 0.0);
                EXPECT_GE(t.y, 0.0);
                EXPECT_LE(t.right(), p.doc.width()) << t.x << "," << t.y;
                EXPECT_LE(t.bottom(), p.doc.height()) << t.x << "," << t.y;
            }
        }
    }
}

// A stop after the estimates: the page says so, shows what exists, and the
// skipped records keep their reasons, escaped.
TEST(Report, StoppedRunShowsTheStopAndWhatWasWritten) {
    TempFolder dir;
    copy_fixture(dir, "analysis");
    const std::string prefix = dir / "analysis";
    fs::remove(prefix + ".profile.tsv");
    fs::remove(prefix + ".moi_distribution.tsv");
    std::string run = read_file(prefix + ".run.json");
    run = std::regex_replace(run, std::regex("\"stop_message\": null"), "\"stop_message\": \"upper <limit> & beyond\"");
    write_file(prefix + ".run.json", run);
    std::vector<std::string> errors;
    std::vector<std::string> written = write_report_files(prefix, &errors);
    EXPECT_EQ(written, (std::vector<std::string>{prefix + ".haplotypes.svg", prefix + ".report.html"}));
    std::string html = read_file(prefix + ".report.html");
    EXPECT_NE(html.find("The run stopped: upper &lt;limit&gt; &amp; beyond"), std::string::npos);
    EXPECT_NE(html.find("<summary>3 records skipped, with the reasons</summary>"), std::string::npos);
    EXPECT_NE(
        html.find(
            "<td>89</td><td>1</td><td>99</td><td>0</td><td>99</td><td>codon 2 missing &amp; &lt;unusable&gt;</td>"),
        std::string::npos);
    EXPECT_EQ(xml_errors(prefix + ".report.html"), "");
}

// Nothing on disk but a broken run record: still a valid page that says so.
TEST(Report, MissingTablesAndBrokenRunRecordStillGiveAValidPage) {
    TempFolder dir;
    const std::string prefix = dir / "none";
    write_file(prefix + ".run.json", "{ not json");
    std::vector<std::string> errors;
    EXPECT_EQ(write_report_files(prefix, &errors), std::vector<std::string>{prefix + ".report.html"});
    std::string html = read_file(prefix + ".report.html");
    EXPECT_NE(html.find("No run record"), std::string::npos);
    EXPECT_NE(html.find("no plot to draw"), std::string::npos);
    EXPECT_EQ(xml_errors(prefix + ".report.html"), "");
    // A folder that cannot be written to is reported, not ignored.
    write_report_files(dir / "missing-folder/x", &errors);
    EXPECT_EQ(errors, std::vector<std::string>{dir / "missing-folder/x.report.html"});
}

// A whole run that stops in the interval search, with --out and --report:
// the screen is that of the run without them, the report shows the stop
// and what was written, and the run record lists the report's files.
TEST(Report, WholeRunThatStopsKeepsAReportOfWhatWasWritten) {
    TempFolder dir;
    const fs::path golden = fs::path(QVX_SOURCE_DIR) / "tests" / "golden" / "stop_unbounded_mean";
    for (const char* f : {"QVXparameters.txt", "QVXdatafile.txt"}) fs::copy_file(golden / f, dir / f);
    const test::CommandResult r = test::run_quorvex_with(dir.path, {"--out", "run", "--report"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, read_file(golden / "screen.expected"));
    EXPECT_EQ(r.err, "");
    std::string html = read_file(dir / "run.report.html");
    EXPECT_NE(html.find("The run stopped: probable error, CI for NB mean can exceed 5.000000"), std::string::npos);
    EXPECT_EQ(xml_errors(dir / "run.report.html"), "");
    auto record = nlohmann::json::parse(read_file(dir / "run.run.json"));
    std::vector<std::string> outputs = record["outputs"];
    for (const char* f : {"run.report.html", "run.profile.svg"})
        EXPECT_NE(std::find(outputs.begin(), outputs.end(), f), outputs.end()) << f;
    for (const auto& f : outputs) EXPECT_TRUE(fs::exists(dir.path / f)) << f;
}

TEST(Report, ConvergenceAndAccuracyNumbersBesideThePictures) {
    TempFolder dir;
    copy_fixture(dir, "convergence");
    copy_fixture(dir, "accuracy");
    std::vector<Plot> conv = build_plots(load(dir / "convergence"));
    ASSERT_EQ(conv.size(), 2u);
    // 000 over three replicates: 0.277558 + {0, 2, -1} * 0.00015.
    EXPECT_NE(conv[0].table_html.find("<td>000</td><td>3</td><td>0.277408</td><td>0.277558</td><td>0.277858</td>"),
              std::string::npos);
    EXPECT_NE(conv[1].note.find("Spread (largest - lowest): 0.00107."), std::string::npos);
    std::vector<Plot> acc = build_plots(load(dir / "accuracy"));
    ASSERT_EQ(acc.size(), 2u);
    EXPECT_NE(acc[0].doc.str().find("haplotype 001 (excluded)"), std::string::npos);
    EXPECT_NE(acc[1].table_html.find("<td>010</td><td>3</td><td>2</td><td>0.6667</td><td>0.0943</td><td>0.9916</td>"),
              std::string::npos);
}

// The exact engine's score against the generating frequency stands in the
// coverage table beside the score against the truth, and as an open circle
// in the plot; a summary without it (the classic engine) shows neither.
TEST(Report, CoverageShowsTheGeneratingScoreBesideTheTruth) {
    TempFolder dir;
    copy_fixture(dir, "accuracy");
    const std::string plain_table = build_plots(load(dir / "accuracy"))[1].table_html;
    EXPECT_EQ(plain_table.find("generating"), std::string::npos);

    std::string summary;
    for (const std::string& line : test::lines_of(read_file(dir / "accuracy.summary.tsv")))
        summary +=
            line + (line.rfind("haplotype", 0) == 0 ? "\tcovered_generating\tproportion_generating\tlower95_generating"
                                                      "\tupper95_generating\n"
                                                    : "\t1\t0.3333333333333333\t0.008403758\t0.9057007\n");
    write_file(dir / "accuracy.summary.tsv", summary);
    const std::vector<Plot> acc = build_plots(load(dir / "accuracy"));
    ASSERT_EQ(acc.size(), 2u);
    EXPECT_NE(acc[1].table_html.find("<th>proportion (generating)</th>"), std::string::npos) << acc[1].table_html;
    EXPECT_NE(acc[1].table_html.find("<td>010</td><td>3</td><td>2</td><td>0.6667</td><td>0.0943</td><td>0.9916</td>"
                                     "<td>1</td><td>0.3333</td><td>0.0084</td><td>0.9057</td>"),
              std::string::npos)
        << acc[1].table_html;
    EXPECT_NE(acc[1].doc.str().find("share holding the generating frequency"), std::string::npos);
}

}  // namespace
}  // namespace qvx::report
