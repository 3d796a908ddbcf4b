// The output set of a run (--out PREFIX): one run per prefix, files that are
// complete or absent, an earlier run's files cleared, every output failure
// named with status 1, and inputs of any size read in bounded memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "output_set/output_set.h"
#include "report/tables.h"
#include "support.h"
#include "tables/tables.h"

namespace {

namespace fs = std::filesystem;
using qvx::test::last_line;
using qvx::test::lines_of;
using qvx::test::parameter_file;
using qvx::test::read_file;
using qvx::test::repeated;
using qvx::test::run_quorvex_with;
using qvx::test::TempFolder;
using qvx::test::write_file;

// A short analysis, and a convergence check long enough to be caught running.
const std::vector<std::string> kShortRun = {"2", "2", "1", "3", "n", "0.1", "y", "0", "n", "n", "L", "100", "1"};
const std::string kShortData = repeated("0 0 0 1\n2 0 0 2\n1 0 0 2\n0 2 0 1\n", 6);
const std::vector<std::string> kLongRun = {"3", "6", "2", "12", "n", "0.1", "n", "0", "y", "n", "L", "100", "1000"};
const std::string kLongData = repeated("0 0 0 99\n2 2 2 99\n1 0 2 99\n0 1 1 99\n", 5);

void inputs(const TempFolder& dir, const std::vector<std::string>& params, const std::string& data) {
    write_file(dir / "QVXparameters.txt", parameter_file(params));
    write_file(dir / "QVXdatafile.txt", data);
}

// The program started in `cwd` with `args`, its screen in `cwd`/screen.txt.
pid_t start(const fs::path& cwd, const std::vector<std::string>& args) {
    std::string command = "cd '" + cwd.string() + "' && exec '" QVX_BINARY "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " > screen.txt 2> error.txt < /dev/null";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

int wait_status(pid_t pid) {
    int raw = 0;
    if (::waitpid(pid, &raw, 0) != pid) return -1;
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Waits (up to 20 s) until `path` exists.
bool wait_for(const fs::path& path) {
    for (int i = 0; i < 400; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Every file in `dir` with its contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().filename().string()] = read_file(e.path());
    return files;
}

// Two runs on one prefix, from two folders: the second stops at once naming
// the first's process, and leaves every file of the set as it was.
TEST(OutputSet, SecondRunOnTheSamePrefixStopsAndTouchesNothing) {
    TempFolder first, second, sets;
    inputs(first, kLongRun, kLongData);
    inputs(second, kShortRun, kShortData);
    const std::string prefix = sets / "shared";
    const pid_t running = start(first.path, {"--out", prefix});
    ASSERT_TRUE(wait_for(prefix + ".records.tsv.part"));
    const auto before = snapshot(sets.path);
    const auto r = run_quorvex_with(second.path, {"--out", prefix});
    const auto after = snapshot(sets.path);
    ::kill(running, SIGTERM);
    EXPECT_EQ(wait_status(running), 143);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR another Quorvex run (process " + std::to_string(running) + ") is writing the output set " +
                         prefix + "; wait until it ends\n");
    EXPECT_EQ(r.err, "");
    // The tables grow as the first run goes on; the second wrote nothing.
    for (const auto& [name, text] : before) {
        ASSERT_TRUE(after.count(name)) << name;
        EXPECT_EQ(after.at(name).compare(0, text.size(), text), 0) << name;
    }
    EXPECT_EQ(after.size(), before.size());
    EXPECT_FALSE(fs::exists(second / "QVXoutput.txt"));
    // The interrupted first run completed its set, and said how it ended.
    const auto record = nlohmann::json::parse(read_file(prefix + ".run.json"));
    EXPECT_EQ(record["status"], "interrupted");
    EXPECT_EQ(record["exit_status"], 143);
    for (const auto& e : fs::directory_iterator(sets.path)) EXPECT_NE(e.path().extension(), ".part") << e.path();
    EXPECT_FALSE(fs::exists(prefix + ".lock"));
}

// kill -9 in the middle of a run that replaces a finished set: nothing left
// under the prefix claims a finished run, and the next run starts clean.
TEST(OutputSet, KilledRunLeavesNoFileClaimingAFinishedRun) {
    TempFolder dir;
    inputs(dir, kShortRun, kShortData);
    ASSERT_EQ(run_quorvex_with(dir.path, {"--out", "set", "--report"}).status, 0);
    ASSERT_TRUE(fs::exists(dir / "set.report.html"));
    inputs(dir, kLongRun, kLongData);
    const pid_t pid = start(dir.path, {"--out", "set"});
    ASSERT_TRUE(wait_for(dir / "set.profile.tsv.part"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGKILL);
    EXPECT_EQ(wait_status(pid), 128 + SIGKILL);

    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path)) names.insert(e.path().filename().string());
    for (const std::string& name : names) {
        if (name.rfind("set.", 0) != 0) continue;
        // Only the run record, the lock and the unfinished tables remain.
        const bool staged = name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
        EXPECT_TRUE(staged || name == "set.run.json" || name == "set.lock") << name;
    }
    const auto record = nlohmann::json::parse(read_file(dir / "set.run.json"));
    EXPECT_EQ(record["status"], "running");
    EXPECT_TRUE(record["exit_status"].is_null());

    // The next run on the prefix clears what the killed one left.
    inputs(dir, kShortRun, kShortData);
    const auto r = run_quorvex_with(dir.path, {"--out", "set"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const auto& e : fs::directory_iterator(dir.path)) {
        const std::string name = e.path().filename().string();
        EXPECT_NE(e.path().extension(), ".part") << name;
        EXPECT_NE(name, "set.lock");
    }
    EXPECT_EQ(nlohmann::json::parse(read_file(dir / "set.run.json"))["status"], "completed");
}

// A study design's output set follows the same rules: one run per prefix,
// the record "running" until the end, no table under its name before it is
// whole.
TEST(OutputSet, StudyDesignHoldsItsPrefixAndKilledLeavesNoFinishedTable) {
    TempFolder dir;
    const std::vector<std::string> design = {"design",
                                             "--set",
                                             "frequencies=0.5,0,0,0,0.5,0,0,0",
                                             "--set",
                                             "data_type=1",
                                             "--set",
                                             "people=200",
                                             "--set",
                                             "replicates=100000",
                                             "--out",
                                             "d"};
    const pid_t pid = start(dir.path, design);
    ASSERT_TRUE(wait_for(dir / "d.replicates.tsv.part"));
    const auto second = run_quorvex_with(dir.path, design);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "ERROR another Quorvex run (process " + std::to_string(pid) +
                              ") is writing the output set d; wait until it ends\n");
    ::kill(pid, SIGKILL);
    EXPECT_EQ(wait_status(pid), 128 + SIGKILL);
    EXPECT_FALSE(fs::exists(dir / "d.replicates.tsv"));
    EXPECT_FALSE(fs::exists(dir / "d.estimates.tsv"));
    EXPECT_FALSE(fs::exists(dir / "d.summary.tsv"));
    EXPECT_EQ(nlohmann::json::parse(read_file(dir / "d.run.json"))["status"], "running");
}

// A name of the set that leads to something other than a regular file is
// refused before anything is written; it is left as it was.
TEST(OutputSet, TableThatIsADeviceIsRefused) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (const char* table : {"set.haplotypes.tsv", "set.run.json", "set.summary.tsv", "set.report.html"}) {
        SCOPED_TRACE(table);
        TempFolder dir;
        inputs(dir, kShortRun, kShortData);
        fs::create_symlink("/dev/full", dir / table);
        const auto r = run_quorvex_with(dir.path, {"--out", "set", "--report"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(last_line(r.out), std::string("ERROR ") + table +
                                        " is not a regular file (a device, a folder or a link to one): the output set "
                                        "set would write there; remove it or choose another --out prefix");
        EXPECT_EQ(fs::read_symlink(dir / table), "/dev/full");
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path)) names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"QVXparameters.txt", "QVXdatafile.txt", table}));
    }
}

// A full disk under a table: the table never appears under its name and
// the failure is told with the system's reason.
TEST(OutputSet, FullDiskUnderATableKeepsItsNameFree) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempFolder dir;
    const std::string prefix = dir / "t";
    fs::create_symlink("/dev/full", prefix + ".records.tsv.part");
    qvx::TableWriter tables(prefix);
    int error = 0;
    EXPECT_EQ(tables.open_failure(error), "");
    auto st = std::make_unique<qvx::State>();
    const int fields[4] = {0, 0, 0, 1};
    for (int line = 1; line <= 3000; ++line) tables.data_line(st->run_view(), line, fields, fields, nullptr);
    tables.finish(*st, 0);
    ASSERT_EQ(tables.failed().size(), 1u);
    EXPECT_EQ(tables.failed()[0].first, prefix + ".records.tsv");
    EXPECT_EQ(tables.failed()[0].second, ENOSPC);
    EXPECT_FALSE(fs::exists(prefix + ".records.tsv"));
    EXPECT_TRUE(fs::exists(prefix + ".haplotypes.tsv"));
    // The staged file is gone with the failure; a whole file appears whole.
    EXPECT_FALSE(fs::exists(fs::symlink_status(prefix + ".records.tsv.part")));
    EXPECT_EQ(qvx::write_whole_file(prefix + ".note", "whole\n"), 0);
    EXPECT_EQ(read_file(prefix + ".note"), "whole\n");
    EXPECT_FALSE(fs::exists(prefix + ".note.part"));
}

// A prefix whose names are too long for the file system, or a folder that
// cannot take them: status 1, the file named on the last line.
TEST(OutputSet, OutputThatCannotBeCreatedEndsWithStatusOne) {
    TempFolder dir;
    inputs(dir, kShortRun, kShortData);
    // The run record's staged name just fits; the staged tables' do not.
    const std::string stem(241, 'x');
    const auto r = run_quorvex_with(dir.path, {"--out", stem});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.out), "ERROR the table " + stem + ".haplotypes.tsv cannot be written: File name too long");
    EXPECT_FALSE(fs::exists(dir / "QVXoutput.txt"));
    const auto record = nlohmann::json::parse(read_file(dir / (stem + ".run.json")));
    EXPECT_EQ(record["status"], "stopped");
    EXPECT_EQ(record["stop_message"], last_line(r.out));
}

// A report file that cannot be written (here a plot's name is too long,
// though every table's fits) ends a completed run with status 1, named.
TEST(OutputSet, ReportFileThatCannotBeWrittenEndsWithStatusOne) {
    TempFolder dir;
    inputs(dir, {"2", "2", "1", "3", "n", "0.1", "y", "0", "y", "n", "L", "100", "2"}, kShortData);
    const std::string stem(228, 'x');
    const auto r = run_quorvex_with(dir.path, {"--out", stem, "--report"});
    EXPECT_EQ(r.status, 1);
    const std::string line =
        "ERROR the report file " + stem + ".convergence_loglik.svg was not written: File name too long";
    EXPECT_EQ(last_line(r.out), line);
    const auto record = nlohmann::json::parse(read_file(dir / (stem + ".run.json")));
    EXPECT_EQ(record["status"], "stopped");
    EXPECT_EQ(record["exit_status"], 1);
    EXPECT_EQ(record["stop_message"], line);
    for (const auto& f : record["outputs"]) EXPECT_TRUE(fs::exists(dir / f.get<std::string>())) << f;
    EXPECT_TRUE(fs::exists(dir / (stem + ".convergence.svg")));
}

// The report reads only regular files, and stops reading a table at a line
// no table holds; a device such as /dev/zero reads as an empty table.
TEST(OutputSet, ReportReadsTablesInBoundedMemory) {
    TempFolder dir;
    EXPECT_TRUE(qvx::report::read_table("/dev/zero").header.empty());
    write_file(dir / "t.tsv", "a\tb\n1\t2\n" + std::string(3 << 20, 'x') + "\n3\t4\n");
    const auto t = qvx::report::read_table(dir / "t.tsv");
    EXPECT_EQ(t.header, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0], (std::vector<std::string>{"1", "2"}));
}

// Files of an earlier run that this run does not write again go, named on
// the screen; those it writes are replaced silently.
TEST(OutputSet, EarlierRunsFilesAreRemovedWithAMessage) {
    TempFolder dir;
    inputs(dir, {"2", "2", "1", "3", "n", "0.1", "y", "0", "y", "n", "L", "100", "2"}, kShortData);
    ASSERT_EQ(run_quorvex_with(dir.path, {"--out", "set", "--report"}).status, 0);
    ASSERT_TRUE(fs::exists(dir / "set.summary.tsv"));
    ASSERT_TRUE(fs::exists(dir / "set.convergence.svg"));
    write_file(dir / "set.estimates.png", "a plot of the user's own");
    inputs(dir, kShortRun, kShortData);
    const auto r = run_quorvex_with(dir.path, {"--out", "set"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_of(r.out).at(0),
              "Removed the files of an earlier run under set that this run may not write again: set.summary.tsv "
              "set.report.html set.convergence.svg set.convergence_loglik.svg");
    for (const char* gone : {"set.summary.tsv", "set.report.html", "set.convergence.svg"})
        EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    EXPECT_EQ(read_file(dir / "set.estimates.png"), "a plot of the user's own");
}

// A prefix must end in a file stem.
TEST(OutputSet, PrefixWithoutAStemIsAUsageError) {
    for (const char* prefix : {"sub/", ".", "sub/.", "sub/.."}) {
        SCOPED_TRACE(prefix);
        TempFolder dir;
        inputs(dir, kShortRun, kShortData);
        fs::create_directory(dir / "sub");
        const auto r = run_quorvex_with(dir.path, {"--out", prefix});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("names a folder, not a prefix"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(dir / "sub"));
        EXPECT_FALSE(fs::exists(dir / "QVXoutput.txt"));
    }
}

// Thousands of unusable lines: the first thousand reported one by one on
// the screen and in records.tsv, the rest counted; the run record counts all.
TEST(OutputSet, UnusableLinesAreReportedUpToAThousandThenCounted) {
    TempFolder dir;
    inputs(dir, kShortRun, kShortData + repeated("\n", 1500));
    const auto r = run_quorvex_with(dir.path, {"--out", "set"});
    EXPECT_EQ(r.status, 0);
    std::size_t reported = 0;
    for (const std::string& line : lines_of(r.out))
        if (line.rfind("WARNING record ", 0) == 0) ++reported;
    EXPECT_EQ(reported, 1000u);
    EXPECT_NE(r.out.find("WARNING 500 more lines of QVXdatafile.txt were skipped without a message each: only the "
                         "first 1000 skipped lines are reported\n"),
              std::string::npos);
    const auto rows = lines_of(read_file(dir / "set.records.tsv"));
    ASSERT_EQ(rows.size(), 1u + 24u + 1000u + 1u);
    EXPECT_EQ(rows.back(),
              "NA\tNA\tNA\tNA\tNA\tnot_listed\t500 more skipped lines, not listed one by one (the run record counts "
              "every line)\tNA\tNA\tNA\tNA");
    const auto record = nlohmann::json::parse(read_file(dir / "set.run.json"));
    EXPECT_EQ(record["records"]["read"], 1524);
    EXPECT_EQ(record["records"]["skipped"], 1500);
    // The classic run still reports every line.
    const auto classic = run_quorvex_with(dir.path, {});
    std::size_t every = 0;
    for (const std::string& line : lines_of(classic.out))
        if (line.rfind("WARNING record ", 0) == 0) ++every;
    EXPECT_EQ(every, 1500u);
}

// The check of a data file of 10 MB of blank lines stays within 200 MB of
// address space (outside the sanitizers, which reserve far more).
TEST(OutputSet, CheckOfTenMegabytesOfBlankLinesInBoundedMemory) {
    TempFolder dir;
    write_file(dir / "QVXparameters.txt", parameter_file(kShortRun));
    write_file(dir / "QVXdatafile.txt", std::string(10 << 20, '\n'));
#if defined(__SANITIZE_ADDRESS__)
    const bool limited = false;
#else
    const bool limited = ::system("prlimit --version > /dev/null 2>&1") == 0;
#endif
    const std::string command = std::string(limited ? "prlimit --as=209715200 " : "") + "'" QVX_BINARY "' --check '" +
                                dir.path.string() + "' > '" + (dir / "screen.txt") + "' 2> '" + (dir / "err.txt") + "'";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    EXPECT_EQ(read_file(dir / "err.txt"), "");
    const std::string screen = read_file(dir / "screen.txt");
    EXPECT_EQ(last_line(screen), "a run could not start: no usable record");
    EXPECT_NE(screen.find("records in " + (dir / "QVXdatafile.txt") + ": 10485760 lines, 0 used, 10485760 skipped"),
              std::string::npos);
    EXPECT_NE(screen.find("WARNING 10484760 more lines of QVXdatafile.txt were skipped without a message each"),
              std::string::npos);
    EXPECT_LT(screen.size(), std::size_t{1} << 20);
}

// An interrupt while the inputs are fingerprinted ends the run like any
// other interrupt: a last line that says so, the status, and the record.
TEST(OutputSet, InterruptWhileHashingAHugeInput) {
    TempFolder dir;
    inputs(dir, kShortRun, kShortData);
    // A sparse file: 64 GB to read, no disk taken.
    fs::resize_file(dir / "QVXdatafile.txt", std::uintmax_t{64} << 30);
    const pid_t pid = start(dir.path, {"--out", "set"});
    ASSERT_TRUE(wait_for(dir / "set.lock"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_EQ(wait_status(pid), 130);
    EXPECT_EQ(read_file(dir / "screen.txt"), "run interrupted by SIGINT before it started: nothing was run\n");
    EXPECT_EQ(read_file(dir / "error.txt"), "");
    const auto record = nlohmann::json::parse(read_file(dir / "set.run.json"));
    EXPECT_EQ(record["status"], "interrupted");
    EXPECT_EQ(record["exit_status"], 130);
    EXPECT_FALSE(fs::exists(dir / "QVXoutput.txt"));
    EXPECT_FALSE(fs::exists(dir / "set.haplotypes.tsv.part"));
}

}  // namespace
