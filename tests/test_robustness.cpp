// Whole runs on inputs and file faults that used to end in a stop on valid
// data, a made-up answer or lost results: valid runs up to 20 clones finish,
// unusable input stops at once with its message and status 1, the results
// file is checked, locked and completed on an interrupt.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using qvx::test::last_line;
using qvx::test::lines_of;
using qvx::test::parameter_file;
using qvx::test::read_file;
using qvx::test::repeated;
using qvx::test::run_quorvex;
using qvx::test::RunResult;
using qvx::test::TempFolder;
using qvx::test::write_file;

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool has_nan_or_inf(const std::string& text) {
    static const std::regex word("(^|[^A-Za-z])(nan|inf)([^A-Za-z]|$)", std::regex::icase);
    return std::regex_search(text, word);
}

// Two codons, clones unknown, no mixed blood: the fitted mean of clones is
// small, so 1 - P(0) is small and magnifies the 1e-8 error of the clone-
// number distribution; at 20 clones a negative binomial or Poisson run used
// to stop with "total freq of clonal multiplicity is 1.0000013... so does not
// sum to unity".
const std::string kFewClones = repeated("0 0 0 99\n", 10) + repeated("2 0 0 99\n", 10) + "0 2 0 99\n" + "2 2 0 99\n";

TEST(ValidRunsFinish, UnknownClonalityAtTwentyClones) {
    for (const char* distribution : {"0", "1", "2"})
        for (const char* lose : {"n", "y"}) {
            SCOPED_TRACE(testing::Message() << "distribution " << distribution << " lose " << lose);
            TempFolder dir;
            write_file(dir / "QVXparameters.txt", parameter_file({"2", "2", "1", "20", lose, "0.2", "n", distribution,
                                                                  "n", "n", "L", "100", "1"}));
            write_file(dir / "QVXdatafile.txt", kFewClones);
            const RunResult r = run_quorvex(dir.path);
            ASSERT_EQ(r.status, 0) << last_line(r.screen);
            EXPECT_FALSE(has_nan_or_inf(r.screen));
            EXPECT_FALSE(has_nan_or_inf(r.results));
            // Estimates within [0, 1] summing to 1 (to the six printed digits).
            static const std::regex estimate("^best estimate of freq\\[\\d\\]\\[\\d\\]\\[\\d\\]=(.*)$");
            double sum = 0.0;
            int count = 0;
            for (const std::string& line : lines_of(r.screen)) {
                std::smatch m;
                if (!std::regex_match(line, m, estimate)) continue;
                const double f = std::stod(m[1]);
                EXPECT_TRUE(f >= 0.0 && f <= 1.0) << line;
                sum += f;
                ++count;
            }
            EXPECT_EQ(count, 8);
            EXPECT_NEAR(sum, 1.0, 8e-6);
        }
}

// Runs that stopped on rounding alone now go on.
TEST(ValidRunsFinish, RunsThatStoppedOnRounding) {
    struct Case {
        const char* what;
        std::vector<std::string> parameters;
        std::string data;
        int status;
        const char* last;  // nullptr: not checked
    };
    const Case cases[] = {
        // The climb halves the dispersal towards 0 (P(0) -> 1): used to stop
        // with "total freq of clonal multiplicity is 1.025446427989". Two
        // records cannot bound the mean, which is the stop that remains.
        {"dispersal towards 0",
         {"3", "4", "2", "5", "n", "0.0", "n", "0", "n", "n", "L", "100", "1"},
         "1 1 0 99\n0 2 1 99\n",
         1,
         "probable error, CI for NB mean can exceed 5.000000"},
        // One mutant of six clones is a share just below 1 - 0.34 by
        // rounding, so every split of six lands in one cell, which summed to
        // 1 + 2e-16: "prob[2][0][0][6] equals 1.000000 so lies outwith range".
        {"share on the detection limit",
         {"1", "3", "2", "6", "y", "0.34", "y", "0", "n", "n", "L", "150", "1"},
         "0 0 0 6\n1 0 0 6\n" + repeated("2 0 0 6\n", 5),
         0,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        write_file(dir / "QVXparameters.txt", parameter_file(c.parameters));
        write_file(dir / "QVXdatafile.txt", c.data);
        const RunResult r = run_quorvex(dir.path);
        EXPECT_EQ(r.status, c.status) << last_line(r.screen);
        EXPECT_EQ(r.screen.find("so does not sum to unity"), std::string::npos);
        EXPECT_EQ(r.screen.find("outwith range"), std::string::npos);
        EXPECT_FALSE(has_nan_or_inf(r.screen));
        if (c.last != nullptr) {
            EXPECT_EQ(last_line(r.screen), c.last);
        }
    }
}

// Each unusable input stops the whole program with its message as the last
// line and status 1.
TEST(UnusableInputStops, MessageAndStatus) {
    const std::vector<std::string> base = {"2", "2", "1", "3", "n", "0.1", "y", "0", "n", "n", "L", "100", "1"};
    const std::string good = repeated("0 0 0 1\n2 0 0 2\n", 3);
    struct Case {
        const char* what;
        int line;  // 1..13, 0: none changed
        const char* value;
        std::string data;
        const char* last;
    };
    const Case cases[] = {
        {"detection limit 1 with lost clones", 6, "1", good,
         "ERROR detection_limit is 1 but must lie from 0 up to (not including) 0.5 when minority clones are lost"},
        {"detection limit nan", 6, "nan", good,
         "ERROR line 6 of QVXparameters.txt (detection_limit) is nan but must be a finite number"},
        {"upper-case N", 5, "N", good,
         "ERROR line 5 of QVXparameters.txt (lose_minority_clones) is 'N' but must be a lower-case y or n"},
        {"upper-case Y before the data are read", 7, "Y", good,
         "ERROR line 7 of QVXparameters.txt (clonality_known) is 'Y' but must be a lower-case y or n"},
        {"ML_precision 0", 2, "0", good, "ERROR ML_precision is 0 but must lie between 1 and 12"},
        {"CI_precision 13", 3, "13", good, "ERROR CI_precision is 13 but must lie between 1 and 12"},
        {"comma-separated data", 0, "", "0,0,0,1\n2,0,0,2\n1,0,0,2\n",
         "ERROR no record of QVXdatafile.txt could be used: 3 lines were read and none was accepted. A record is "
         "four whole numbers separated by spaces or tabs"},
        {"sample names first", 0, "", "S1 0 0 0 1\nS2 2 0 0 2\n",
         "ERROR no record of QVXdatafile.txt could be used: 2 lines were read and none was accepted. A record is "
         "four whole numbers separated by spaces or tabs"},
        {"1501 records", 0, "", repeated("0 0 0 1\n", 1501) + repeated("2 0 0 1\n", 100),
         "ERROR record 1501 of QVXdatafile.txt is usable but the file already holds 1500 usable records, the most "
         "that can be analysed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        std::vector<std::string> values = base;
        if (c.line > 0) values[c.line - 1] = c.value;
        if (c.line == 6) values[4] = "y";
        write_file(dir / "QVXparameters.txt", parameter_file(values));
        write_file(dir / "QVXdatafile.txt", c.data);
        const RunResult r = run_quorvex(dir.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(last_line(r.screen), c.last);
        // Settings are refused before any replicate starts.
        if (c.line > 0) {
            EXPECT_EQ(r.screen.find("Starting replicate"), std::string::npos);
        }
    }
}

const std::vector<std::string> kShortRun = {"2", "2", "1", "3", "n", "0.1", "y", "0", "n", "n", "L", "100", "1"};
const std::string kShortData = repeated("0 0 0 1\n2 0 0 2\n1 0 0 2\n0 2 0 1\n", 6);

// Disk full: every write, flush and close is checked; the screen still has
// every result and the last line says the results file was not written.
TEST(ResultsFile, WriteFailureIsReported) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempFolder dir;
    write_file(dir / "QVXparameters.txt", parameter_file(kShortRun));
    write_file(dir / "QVXdatafile.txt", kShortData);
    std::filesystem::create_symlink("/dev/full", dir / "QVXoutput.txt");
    // Only the screen: reading /dev/full back would never end.
    const int raw =
        std::system(("cd '" + dir.path.string() + "' && '" QVX_BINARY "' > screen.txt 2>/dev/null").c_str());
    RunResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.screen = read_file(dir / "screen.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.screen,
                          "allele[1][1][1] 0.000000 CI 0.000000 to 0.000000\n"
                          "ERROR the results file QVXoutput.txt was not written: No space left on device\n"))
        << last_line(r.screen);
}

// A second run in the same folder stops at once, naming the running one, and
// leaves its results file alone.
TEST(ResultsFile, SecondRunInTheSameFolderStops) {
    TempFolder dir;
    write_file(dir / "QVXparameters.txt", parameter_file(kShortRun));
    write_file(dir / "QVXdatafile.txt", kShortData);
    write_file(dir / "QVXoutput.txt", "results of the running one\n");
    const int fd = ::open((dir / "QVXoutput.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
    RunResult r = run_quorvex(dir.path);
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.screen, "This is Quorvex version 1.1.0\n\nERROR another Quorvex run (process " +
                            std::to_string(::getpid()) +
                            ") is writing QVXoutput.txt in this folder; wait until it ends\n");
    EXPECT_EQ(r.results, "results of the running one\n");
    // Once the lock is gone the run goes ahead and replaces the file.
    r = run_quorvex(dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.results.rfind("\n Starting replicate number 1\n", 0), 0u);
}

// An interrupt ends the run with the results file completed by a line
// saying so, and the conventional status 128 + signal.
TEST(Interrupt, ResultsFileEndsWithTheInterruptLine) {
    struct Case {
        int signal;
        int status;
        const char* name;
    };
    for (const Case& c : {Case{SIGINT, 130, "SIGINT"}, Case{SIGTERM, 143, "SIGTERM"}}) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        // A convergence check of many replicates: long enough to interrupt.
        write_file(dir / "QVXparameters.txt",
                   parameter_file({"3", "6", "2", "12", "n", "0.1", "n", "0", "y", "n", "L", "100", "1000"}));
        write_file(dir / "QVXdatafile.txt", repeated("0 0 0 99\n2 2 2 99\n1 0 2 99\n0 1 1 99\n", 5));
        // The shell enters the folder and becomes the program, so the signal
        // reaches the program itself.
        const std::string command = "cd '" + dir.path.string() + "' && exec '" QVX_BINARY "' > screen.txt";
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Let it get well into the first replicate.
        for (int i = 0;
             i < 200 && read_file(dir / "screen.txt").find("Starting replicate number 1") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(::kill(pid, c.signal), 0);
        int raw = 0;
        ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), c.status);
        const std::string line =
            std::string("run interrupted by ") + c.name + " before it finished: the results above are incomplete\n";
        EXPECT_TRUE(ends_with(read_file(dir / "screen.txt"), "\n" + line)) << last_line(read_file(dir / "screen.txt"));
        const std::string results = read_file(dir / "QVXoutput.txt");
        EXPECT_TRUE(ends_with(results, "\n" + line)) << results;
        EXPECT_EQ(results.find('\0'), std::string::npos);
    }
}

}  // namespace
