// Spreadsheet import: separators, line ends, quoting and missing cells; the
// errors that name file, line and value; nothing written on an error; and a
// whole run on an imported sheet whose records line up with the samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "import/import.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using qvx::test::read_file;
using qvx::test::TempFolder;
using qvx::test::write_file;

// Holds what one import left behind: the exit status, the captured screen text, the contents of
// the two output files, and the name of every entry in the folder afterwards.
struct Imported {
    // Starts at -1, which is neither the 0 nor the 1 the tests expect, so a status that was never
    // filled in cannot pass by accident.
    int status = -1;
    std::string screen;
    std::string data;     // QVXdatafile.txt ("" if absent)
    std::string samples;  // QVXsamples.tsv ("" if absent)
    // Compared with an exact set, so a test catches both a stray extra file and a file that should
    // not have appeared.
    std::set<std::string> files;
};

// Writes the sheet as sheet.csv inside dir and points both the sheet option and the output folder
// at that same dir. It then runs import_sheet and reads back everything it left. The options are
// taken by value, so the caller's table entry stays untouched.
Imported import_in(const fs::path& dir, const std::string& sheet, qvx::ImportOptions options) {
    write_file(dir / "sheet.csv", sheet);
    options.sheet = (dir / "sheet.csv").string();
    options.folder = dir.string();
    Imported r;
    qvx::Output out;
    std::string file;
    // The second capture target is a local that is dropped on return; only the screen text is
    // kept.
    out.capture(&r.screen, &file);
    r.status = qvx::import_sheet(options, out);
    // The files are read even after a failed import, so a refusal can be checked to have left an
    // older data file unchanged.
    r.data = read_file(dir / "QVXdatafile.txt");
    r.samples = read_file(dir / "QVXsamples.tsv");
    // The listing is taken after the run and includes sheet.csv itself, which is why every
    // expected set names it.
    for (const auto& e : fs::directory_iterator(dir)) r.files.insert(e.path().filename().string());
    return r;
}

// Codon, clone and id columns are each given as a header name or as a 1-based column number. An
// empty clones value means there is no clone column, so every clone count is written as 99. An
// empty id gives NA as the sample in the samples file.
qvx::ImportOptions columns(std::vector<std::string> codons, std::string clones = "", std::string id = "") {
    qvx::ImportOptions o;
    o.codons = std::move(codons);
    o.clones = std::move(clones);
    o.id = std::move(id);
    return o;
}

// Matches the header sample,dhfr51,dhfr59,dhfr108,moi that most good cases use.
const qvx::ImportOptions kNamed = columns({"dhfr51", "dhfr59", "dhfr108"}, "moi", "sample");

// A sheet that must import with status 0, together with the exact text expected in both output
// files.
struct Case {
    const char* what;
    std::string sheet;
    qvx::ImportOptions options;
    std::string data;
    std::string samples;
};

const std::string kSamplesHeader = "line\tsheet_line\tsample\n";

std::vector<Case> good_cases() {
    // Each data line is codon1 codon2 codon3 clones, joined by single spaces. For example, S1 with
    // 0,1,2 and moi 3 becomes "0 1 2 3".
    const std::string two = "0 1 2 3\n2 2 2 1\n";
    const std::string two_samples = kSamplesHeader + "1\t2\tS1\n2\t3\tS2\n";
    return {
        {"comma, LF", "sample,dhfr51,dhfr59,dhfr108,moi\nS1,0,1,2,3\nS2,2,2,2,1\n", kNamed, two, two_samples},
        {"CR LF and no final line end", "sample,dhfr51,dhfr59,dhfr108,moi\r\nS1,0,1,2,3\r\nS2,2,2,2,1", kNamed, two,
         two_samples},
        {"CR alone", "sample,dhfr51,dhfr59,dhfr108,moi\rS1,0,1,2,3\rS2,2,2,2,1\r", kNamed, two, two_samples},
        {"byte-order mark", "\xEF\xBB\xBFsample,dhfr51,dhfr59,dhfr108,moi\nS1,0,1,2,3\nS2,2,2,2,1\n", kNamed, two,
         two_samples},
        {"semicolons, decimal commas elsewhere",
         "sample;dhfr51;dhfr59;dhfr108;moi;parasitaemia\nS1;0;1;2;3;0,5\n"
         "S2;2;2;2;1;1,25\n",
         kNamed, two, two_samples},
        {"tabs, blanks around cells", "sample\tdhfr51\tdhfr59\tdhfr108\tmoi\nS1\t 0\t1 \t2\t3\nS2\t2\t2\t2\t1\n",
         kNamed, two, two_samples},
        {"quoted fields with separators, quotes and a line end",
         "\"sample\",\"dhfr51\",dhfr59,dhfr108,moi\n\"S1, ward \"\"B\"\"\",\"0\",1,2,3\n\"S2\nrepeat\",2,2,2,1\n",
         columns({"dhfr51", "dhfr59", "dhfr108"}, "moi"), two, kSamplesHeader + "1\t2\tNA\n2\t3\tNA\n"},
        {"NA, empty and . cells are missing; 99 kept",
         "sample,dhfr51,dhfr59,dhfr108,moi\nS1,NA,,.,\nS2,2,99,0,NA\nS3,1,1,1,.\n", kNamed,
         "99 99 99 99\n2 99 0 99\n1 1 1 99\n", kSamplesHeader + "1\t2\tS1\n2\t3\tS2\n3\t4\tS3\n"},
        {"columns by number, no clone column, empty rows skipped", "id,a,b,c\n\nX,1,0,2\n,,,\nY,0,0,0\n",
         columns({"2", "3", "4"}, "", "1"), "1 0 2 99\n0 0 0 99\n", kSamplesHeader + "1\t3\tX\n2\t5\tY\n"},
        {"names matched ignoring case when unambiguous", "Sample,DHFR51,DHFR59,DHFR108,MOI\nS1,0,1,2,3\nS2,2,2,2,1\n",
         kNamed, two, two_samples},
    };
}

// Each case gets a fresh folder. A data file left by the previous case would otherwise make the
// import refuse without --force.
TEST(Import, TableOfSheets) {
    for (const Case& k : good_cases()) {
        SCOPED_TRACE(k.what);
        TempFolder dir;
        Imported r = import_in(dir.path, k.sheet, k.options);
        // Printing the screen on failure shows the import's own explanation.
        EXPECT_EQ(r.status, 0) << r.screen;
        EXPECT_EQ(r.data, k.data);
        EXPECT_EQ(r.samples, k.samples);
        // Exactly the sheet and the two outputs: the import writes nothing else.
        EXPECT_EQ(r.files, (std::set<std::string>{"sheet.csv", "QVXdatafile.txt", "QVXsamples.tsv"}));
    }
}

// In "a;b;c\n0;1;NA\n\n", the trailing blank line counts as a second row read, then skipped. The
// NA is the one missing cell. The 99 clone counts that come from having no clone column are not
// counted as missing cells.
TEST(Import, ReportsWhatItRead) {
    TempFolder dir;
    Imported r = import_in(dir.path, "a;b;c\n0;1;NA\n\n", columns({"a", "b", "c"}));
    EXPECT_EQ(r.status, 0);
    // Messages name files by their full path, built from the folder with "/" and the file name.
    const std::string folder = dir.path.string();
    // Compared as the whole screen, so both the order of the report lines and their wording are
    // fixed.
    EXPECT_EQ(r.screen, "import: read " + folder +
                            "/sheet.csv (semicolon separated), header row: yes (column \"a\" is named by header text)\n"
                            "import: column 1 \"a\" -> codon1\n"
                            "import: column 2 \"b\" -> codon2\n"
                            "import: column 3 \"c\" -> codon3\n"
                            "import: rows read 2, written 1, skipped 1 (1 empty row)\n"
                            "import: 1 missing cell written as 99\n"
                            "import: no clone column: every number of clones is written as 99 (unknown), so set "
                            "clonality_known to n\n"
                            "import: wrote " +
                            folder + "/QVXdatafile.txt and " + folder + "/QVXsamples.tsv\n");
}

// Sheets with and without a header row, columns by number and by name: the
// records written, or the refusal, and what the summary says of the header.
struct HeaderCase {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* what;
    std::string sheet;
    qvx::ImportOptions options;
    std::string data;  // "" when refused
    std::string says;  // a whole line of the screen
};

// The header option is "yes" or "no". Left empty, as columns() leaves it, the import decides for
// itself. A first row counts as a header when one of its codon or clone cells is not a valid
// value, as the "c51" case shows.
qvx::ImportOptions with_header(qvx::ImportOptions o, const char* header) {
    o.header = header;
    return o;
}

// A digit string always means a column number. So a header cell "1" in column 2 is refused as
// confusable with column 1. An over-long number such as 666... is reported as an absent column
// rather than failing in another way. Roles may mix names and numbers, but no column may serve two
// roles.
std::vector<HeaderCase> header_cases() {
    return {
        // The first row is data: every codon cell in it is a code.
        {"no header, columns by number", "2,1,2,99\n", columns({"1", "2", "3"}), "2 1 2 99\n",
         "import: read SHEET (comma separated), header row: no (its codon and clone cells are all values)"},
        {"no header, clones by number", "2,1,2,3\n0,0,1,1\n", columns({"1", "2", "3"}, "4"), "2 1 2 3\n0 0 1 1\n",
         "import: column 4 -> clones"},
        {"one-row sheet without a header", "0;0;2\n", columns({"1", "2", "3"}), "0 0 2 99\n",
         "import: rows read 1, written 1, skipped 0"},
        {"header found by its codon cells", "c51,c59,c108,moi\n0,1,2,3\n", columns({"1", "2", "3"}, "4"), "0 1 2 3\n",
         "import: read SHEET (comma separated), header row: yes (its cell \"c51\" in column 1 is not a codon code)"},
        {"header declared", "0,0,0,0\n0,1,2,3\n", with_header(columns({"1", "2", "3"}, "4"), "yes"), "0 1 2 3\n",
         "import: read SHEET (comma separated), header row: yes (as declared by --header yes)"},
        {"no header declared, bad first cell reported", "x,1,2\n", with_header(columns({"1", "2", "3"}), "no"), "",
         "import: SHEET line 1, column 1: \"x\" is not a codon code (0 wildtype, 1 mixed, 2 mutant; empty, NA or . "
         "for missing)"},
        {"names without a header", "0,1,2\n", with_header(columns({"a", "b", "c"}), "no"), "",
         "import: column \"a\" is named by header text, but --header no says the sheet has none; name columns by "
         "number"},
        {"names and numbers together", "id,c51,c59,c108\nP1,0,1,2\n", columns({"c51", "3", "4"}, "", "id"),
         "0 1 2 99\n", "import: column 3 \"c59\" -> codon2"},
        // A number is a column number, never a header name.
        {"number that the header gives to another column", "id,1,2,3\nP1,0,1,2\n", columns({"1", "2", "3"}, "", "id"),
         "",
         "import: SHEET: \"1\" is column 1 by number, but the header calls column 2 \"1\"; rename that header cell so "
         "the two cannot be confused"},
        {"same column for two codons", "0,1,2\n", columns({"1", "1", "3"}), "",
         "import: SHEET: column 1 is given for both codon1 and codon2; each column serves one role"},
        {"same column by name and by number", "a,b,c\n0,1,2\n", columns({"a", "b", "1"}), "",
         "import: SHEET: column 1 \"a\" is given for both codon1 and codon3; each column serves one role"},
        {"a codon column as the clone count", "a,b,c\n0,1,2\n", columns({"a", "b", "c"}, "c"), "",
         "import: SHEET: column 3 \"c\" is given for both codon3 and clones; each column serves one role"},
        {"missing column by number without a header", "0,1,2\n", columns({"1", "2", "4"}), "",
         "import: SHEET: there is no column 4; the first row has 3 columns"},
        {"column number too long to be one", "0,1,2\n", columns({"1", "2", "66666666666666666666"}), "",
         "import: SHEET: there is no column 66666666666666666666; the first row has 3 columns"},
        {"blank column", "0,1,2\n", columns({" ", "1", "3"}), "",
         "import: the column given for codon1 is blank; give a column number or a header name"},
        {"column number 0", "0,1,2\n", columns({"0", "1", "2"}), "",
         "import: SHEET: there is no column 0; the first row has 3 columns"},
        {"one-row sheet with a header", "a,b,c\n", columns({"a", "b", "c"}), "",
         "import: SHEET has no data row below its header"},
    };
}

// A case with empty expected data must fail with status 1 and write no data file; every other case
// must succeed.
TEST(Import, HeaderRowAndColumns) {
    for (const HeaderCase& k : header_cases()) {
        SCOPED_TRACE(k.what);
        TempFolder dir;
        Imported r = import_in(dir.path, k.sheet, k.options);
        // Status 1 is the import's failure status for sheet and column problems.
        EXPECT_EQ(r.status, k.data.empty() ? 1 : 0) << r.screen;
        EXPECT_EQ(r.data, k.data);
        std::string says = k.says;
        // Only the first "SHEET" is replaced; each expected line holds at most one.
        if (const std::size_t at = says.find("SHEET"); at != std::string::npos)
            says.replace(at, 5, (dir.path / "sheet.csv").string());
        // The expected text must equal one whole screen line, so a longer line that merely
        // contains it does not pass.
        const std::vector<std::string> lines = qvx::test::lines_of(r.screen);
        EXPECT_NE(std::find(lines.begin(), lines.end(), says), lines.end()) << r.screen;
    }
}

TEST(Import, RepeatedSampleIdsAreWarnedOf) {
    TempFolder dir;
    Imported r = import_in(dir.path, "sample,a,b,c\nP1,0,1,2\nP2,0,0,0\nP1,2,2,2\nP3,1,1,1\nP2,0,0,0\n",
                           columns({"a", "b", "c"}, "", "sample"));
    EXPECT_EQ(r.status, 0) << r.screen;
    EXPECT_NE(r.screen.find("WARNING sample id \"P1\" is on 2 rows (sheet lines 2, 4)\n"), std::string::npos)
        << r.screen;
    EXPECT_NE(r.screen.find("WARNING sample id \"P2\" is on 2 rows (sheet lines 3, 6)\n"), std::string::npos);
    // An id that appears only once is never mentioned on the screen.
    EXPECT_EQ(r.screen.find("\"P3\""), std::string::npos);
}

// A sheet or column choice that must be refused, with the exact screen that explains it.
struct BadCase {
    const char* what;
    std::string sheet;
    qvx::ImportOptions options;
    std::vector<std::string> messages;  // the whole screen, line by line, "SHEET" standing for the sheet's path
};

// Cell errors are gathered across every row before giving up, hence the closing count of 4. 1.5 is
// not a whole number, and 0 is below 1. Structural faults such as an absent column, an unclosed
// quote or a sheet with only a header end with a plain "nothing was written", without a count.
std::vector<BadCase> bad_cases() {
    const std::string header = "sample,dhfr51,dhfr59,dhfr108,moi\n";
    return {
        {"bad codon and bad clone count, all reported",
         header + "S1,0,3,2,3\nS2,2,2,2,1.5\nS3,1,1,1,0\nS4,x,0,0,2\n",
         kNamed,
         {"import: SHEET line 2, column \"dhfr59\": \"3\" is not a codon code (0 wildtype, 1 mixed, 2 mutant; empty, "
          "NA or . for missing)",
          "import: SHEET line 3, column \"moi\": \"1.5\" is not a number of clones (a whole number from 1; empty, NA "
          "or . for missing)",
          "import: SHEET line 4, column \"moi\": \"0\" is not a number of clones (a whole number from 1; empty, NA or "
          ". for missing)",
          "import: SHEET line 5, column \"dhfr51\": \"x\" is not a codon code (0 wildtype, 1 mixed, 2 mutant; empty, "
          "NA or . for missing)",
          "import: 4 problems in SHEET; nothing was written"}},
        {"missing column",
         header + "S1,0,1,2,3\n",
         columns({"dhfr51", "dhfr59", "dhfr164"}, "moi"),
         {"import: SHEET: there is no column \"dhfr164\" in the header; its columns are \"sample\", \"dhfr51\", "
          "\"dhfr59\", \"dhfr108\", \"moi\"",
          "import: nothing was written"}},
        {"column number beyond the header",
         header + "S1,0,1,2,3\n",
         columns({"2", "3", "9"}),
         {"import: SHEET: there is no column 9; the header has 5 columns", "import: nothing was written"}},
        {"ragged row",
         header + "S1,0,1,2,3\nS2,0,1,2\n",
         kNamed,
         {"import: SHEET line 3 has 4 fields but the header has 5", "import: 1 problem in SHEET; nothing was written"}},
        {"unclosed quote",
         header + "\"S1,0,1,2,3\nS2,0,1,2,3\n",
         kNamed,
         {"import: SHEET line 2: a quoted field is never closed", "import: nothing was written"}},
        {"header only",
         header,
         kNamed,
         {"import: SHEET has no data row below its header", "import: nothing was written"}},
    };
}

// Every bad case must leave the folder holding only sheet.csv, so no partial output survives.
TEST(Import, ErrorsNameFileLineAndValueAndWriteNothing) {
    for (const BadCase& k : bad_cases()) {
        SCOPED_TRACE(k.what);
        TempFolder dir;
        Imported r = import_in(dir.path, k.sheet, k.options);
        EXPECT_EQ(r.status, 1);
        std::string expected;
        // The line is taken by value so that the path substitution edits a copy, not the case
        // table.
        for (std::string line : k.messages) {
            std::size_t at = line.find("SHEET");
            if (at != std::string::npos) line.replace(at, 5, (dir.path / "sheet.csv").string());
            expected += line + "\n";
        }
        EXPECT_EQ(r.screen, expected);
        EXPECT_EQ(r.files, std::set<std::string>{"sheet.csv"});
    }
}

// An existing data file alone is enough to stop the import. The samples file is then not written
// either, and the old data is left byte for byte.
TEST(Import, RefusesToReplaceADataFileUnlessForced) {
    TempFolder dir;
    write_file(dir.path / "QVXdatafile.txt", "2 2 2 1\n");
    const std::string sheet = "a,b,c\n0,1,2\n";
    Imported r = import_in(dir.path, sheet, columns({"a", "b", "c"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.screen, "import: " + (dir.path / "QVXdatafile.txt").string() +
                            " exists already; use --force to replace it\nimport: nothing was written\n");
    EXPECT_EQ(r.data, "2 2 2 1\n");
    EXPECT_EQ(r.samples, "");

    // Same sheet and columns, but with force set, so only the refusal rule changes between the two
    // runs.
    qvx::ImportOptions forced = columns({"a", "b", "c"});
    forced.force = true;
    // The second call rewrites sheet.csv with the same text and imports over the old data file.
    r = import_in(dir.path, sheet, forced);
    EXPECT_EQ(r.status, 0) << r.screen;
    // With no clone column, the clone count is 99, giving "0 1 2 99".
    EXPECT_EQ(r.data, "0 1 2 99\n");
}

// A sheet imported, then a whole run of the program on the result: the
// record the run includes at each line is the sheet row QVXsamples.tsv
// names for that line.
TEST(Import, EndToEndRecordsLineUpWithSamples) {
    TempFolder dir;
    // Each row is id, c51, c59, c108, moi. P03 has an NA codon and P05 an empty clone count; every
    // other row is complete.
    const std::vector<std::vector<std::string>> rows = {
        {"P01", "0", "0", "2", "2"}, {"P02", "2", "2", "2", "1"}, {"P03", "NA", "1", "1", "3"},
        {"P04", "1", "1", "1", "4"}, {"P05", "0", "2", "2", ""},  {"P06", "2", "0", "0", "1"},
        {"P07", "2", "2", "0", "2"}, {"P08", "1", "0", "1", "2"},
    };
    // The moi column comes second, and the sheet uses semicolons and CR LF. The columns must
    // therefore be found by name, not by position.
    std::string sheet = "patient;moi;c51;c59;c108\r\n";
    // The clone count r[4] is placed right after the id to match that header order.
    for (const auto& r : rows) sheet += r[0] + ";" + r[4] + ";" + r[1] + ";" + r[2] + ";" + r[3] + "\r\n";
    qvx::ImportOptions options = columns({"c51", "c59", "c108"}, "moi", "patient");
    Imported imported = import_in(dir.path, sheet, options);
    ASSERT_EQ(imported.status, 0) << imported.screen;

    // The run reads its parameters from this folder, next to the imported data file.
    write_file(dir.path / "QVXparameters.txt",
               qvx::test::parameter_file({"3", "2", "1", "6", "n", "0", "y", "0", "n", "n", "L", "150", "1"}));
    // The whole program runs on the imported files in the same folder.
    qvx::test::RunResult run = qvx::test::run_quorvex(dir.path);
    ASSERT_EQ(run.status, 0) << run.screen;

    // One header line plus one line per sheet row, so 9 lines for 8 rows.
    const std::vector<std::string> samples = qvx::test::lines_of(imported.samples);
    ASSERT_EQ(samples.size(), rows.size() + 1);
    int included = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const std::vector<std::string>& row = rows[i - 1];
        EXPECT_EQ(samples[i], std::to_string(i) + "\t" + std::to_string(i + 1) + "\t" + row[0]);
        // Mirrors the import's rule for the two kinds of missing cell present in these rows: NA
        // and empty become 99.
        auto code = [](const std::string& cell) { return cell == "NA" || cell.empty() ? "99" : cell; };
        // Codons first, then the clone count. For example, P03 gives "99 1 1 3" and P05 gives "0 2
        // 2 99".
        const std::string values = code(row[1]) + " " + code(row[2]) + " " + code(row[3]) + " " + code(row[4]);
        const std::string line = "Record " + std::to_string(i) + " being included in analysis with data " + values;
        // Records with a missing codon or clone count are skipped under known
        // clonality; every other row must be the record of its line.
        const bool usable = values.find("99") == std::string::npos;
        // The inclusion line must appear exactly for the usable records and never for P03 or P05.
        EXPECT_EQ(run.screen.find(line + "\n") != std::string::npos, usable) << line;
        included += usable ? 1 : 0;
    }
    // Six of the eight rows are usable, so the run must report 6 observations.
    EXPECT_NE(run.screen.find("total no.of observations incorporated into analysis=" + std::to_string(included) + "\n"),
              std::string::npos);
}

// Puts the program name in as argv[0]. The argv pointers point into args, which outlives the parse
// call.
qvx::CommandLine parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quorvex");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return qvx::parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(ImportCommand, EveryOptionLands) {
    TempFolder dir;
    // Both are built under the temporary folder so that the existence checks run on real paths.
    const std::string sheet = dir / "s.csv", folder = dir / "out";
    // The sheet must exist and the folder must be a directory, or parsing fails with status 2, as
    // the "missing sheet" and "missing folder" cases show.
    write_file(sheet, "a\n");
    fs::create_directory(folder);
    // The codon list is one argument split at commas, so names and numbers can be mixed.
    qvx::CommandLine cl = parse({"import", sheet, "--codons", "c51,2,c108", "--clones", "moi", "--id", "sample",
                                 "--folder", folder, "--force", "--header", "no"});
    ASSERT_EQ(cl.outcome, qvx::CommandLine::Outcome::import) << cl.err_text;
    EXPECT_EQ(cl.import.sheet, sheet);
    EXPECT_EQ(cl.import.codons, (std::vector<std::string>{"c51", "2", "c108"}));
    EXPECT_EQ(cl.import.clones, "moi");
    EXPECT_EQ(cl.import.id, "sample");
    EXPECT_EQ(cl.import.folder, folder);
    EXPECT_TRUE(cl.import.force);
    EXPECT_EQ(cl.import.header, "no");

    // Defaults: the output folder is ".", and an empty header means the import decides whether
    // there is a header row.
    cl = parse({"import", sheet, "--codons", "a,b,c"});
    ASSERT_EQ(cl.outcome, qvx::CommandLine::Outcome::import) << cl.err_text;
    EXPECT_EQ(cl.import.clones, "");
    EXPECT_EQ(cl.import.id, "");
    EXPECT_EQ(cl.import.folder, ".");
    EXPECT_FALSE(cl.import.force);
    EXPECT_EQ(cl.import.header, "");
    // --header accepts only the values shown, so "maybe" is a usage error with status 2.
    EXPECT_EQ(parse({"import", sheet, "--codons", "a,b,c", "--header", "maybe"}).status, 2);
}

// Through the program: the exit status, which stream speaks, and what is in
// the folder afterwards.
TEST(ImportCommand, StatusStreamsAndFiles) {
    // Printed after every command-line error, on standard error.
    const std::string usage =
        "usage: quorvex import SHEET --codons COL1,COL2,COL3 [--clones COL] [--id COL] [--folder DIR] [--force]\n"
        "Run 'quorvex import --help' for the options.\n";
    // Shadows the file-level Case within this test.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err;              // whole standard error
        // An empty text is found in any output, so those cases check nothing on standard output.
        const char* out_has;          // in standard output
        std::set<std::string> files;  // the folder afterwards
    };
    const std::set<std::string> sheet_only = {"s.csv"};
    const std::set<std::string> written = {"s.csv", "QVXdatafile.txt", "QVXsamples.tsv"};
    // Status 0 is success, 1 is a refusal over the sheet's contents (reported on standard output),
    // and 2 is a command-line error (reported on standard error with the usage text). "--seed"
    // before "import" is still refused. With the default folder ".", the written paths start with
    // "./".
    const std::vector<Case> cases = {
        {"imported",
         {"import", "s.csv", "--codons", "c1,c2,c3", "--id", "id"},
         0,
         "",
         "import: wrote ./QVXdatafile.txt and ./QVXsamples.tsv\n",
         written},
        {"bad cell",
         {"import", "s.csv", "--codons", "c1,c2,id"},
         1,
         "",
         "import: s.csv line 2, column \"id\": \"P1\" is not a codon code",
         sheet_only},
        {"two codon columns",
         {"import", "s.csv", "--codons", "c1,c2"},
         2,
         "quorvex: import --codons: 'c1,c2' must name three columns separated by commas, e.g. dhfr51,dhfr59,dhfr108\n" +
             usage,
         "",
         sheet_only},
        {"no --codons", {"import", "s.csv"}, 2, "quorvex: --codons is required\n" + usage, "", sheet_only},
        {"missing sheet",
         {"import", "none.csv", "--codons", "a,b,c"},
         2,
         "quorvex: import: file 'none.csv' does not exist\n" + usage,
         "",
         sheet_only},
        {"missing folder",
         {"import", "s.csv", "--codons", "c1,c2,c3", "--folder", "nowhere"},
         2,
         "quorvex: import --folder: folder 'nowhere' does not exist\n" + usage,
         "",
         sheet_only},
        {"an option of a run",
         {"--seed", "4", "import", "s.csv", "--codons", "c1,c2,c3"},
         2,
         "quorvex: import: --seed is an option of a run, not of import\n" + usage,
         "",
         sheet_only},
        {"help", {"import", "--help"}, 0, "", "--codons COL1,COL2,COL3", sheet_only},
        {"headerless sheet",
         {"import", "plain.csv", "--codons", "1,2,3"},
         0,
         "",
         "header row: no",
         {"s.csv", "plain.csv", "QVXdatafile.txt", "QVXsamples.tsv"}},
    };
    // Each case starts from a fresh folder holding only the two-row s.csv.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        write_file(dir / "s.csv", "id,c1,c2,c3\nP1,0,1,2\n");
        // plain.csv is written only for the case whose expected files name it, so every other
        // case's exact file set stays true.
        if (c.files.count("plain.csv") > 0) write_file(dir / "plain.csv", "2,1,2,99\n");
        // Relative names such as s.csv resolve inside dir, which is why messages show them as
        // given.
        const qvx::test::CommandResult r = qvx::test::run_quorvex_with(dir.path, c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.err, c.err);
        // A missing text is reported with the whole standard output.
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
        std::set<std::string> files;
        // The listing proves that refused or usage-error runs wrote nothing and that successful
        // ones wrote exactly the two outputs.
        for (const auto& e : fs::directory_iterator(dir.path)) files.insert(e.path().filename().string());
        EXPECT_EQ(files, c.files);
    }
}

}  // namespace
