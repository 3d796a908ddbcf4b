// Promises of a whole run that nothing else would notice breaking: what a
// replicate wrote to the results file is on disk before the next starts,
// the interrupt handlers of a run are the process's own again afterwards,
// and the exact engine's drop of 1.92 is half the 95 percent point of the
// chi-square distribution with one degree of freedom.
#include <signal.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "exact/exact.h"
#include "run/run.h"
#include "support.h"

namespace qvx {
namespace {

extern "C" void marker_handler(int) {}

// A convergence check of three replicates on a small data set.
void write_convergence_folder(const test::TempFolder& dir) {
    test::write_file(dir / "QVXparameters.txt",
                     test::parameter_file({"2", "2", "2", "4", "n", "0.1", "y", "0", "y", "n", "L", "100", "3"}));
    test::write_file(dir / "QVXdatafile.txt", "0 0 0 1\n2 0 0 2\n1 1 0 2\n0 2 0 1\n2 2 0 3\n1 0 0 2\n0 0 0 1\n");
}

// Reads the results file from disk whenever a replicate starts, as a user
// watching a long run would.
struct ResultsOnDisk : RunObserver {
    std::string path;
    std::vector<std::string> seen;  // seen[r - 1]: the file when replicate r started
    void replicate_started(const RunView&, int) override { seen.push_back(test::read_file(path)); }
};

TEST(RunGuards, EachReplicateIsOnDiskBeforeTheNextStarts) {
    test::TempFolder dir;
    write_convergence_folder(dir);
    State st;
    std::string screen;
    st.out.capture(&screen, nullptr);  // the results file is a real file
    test::use_folder(st, dir);
    ResultsOnDisk watcher;
    watcher.path = dir / "QVXoutput.txt";
    st.observer = &watcher;
    ASSERT_EQ(run_program(st), 0) << screen;
    ASSERT_EQ(watcher.seen.size(), 3u);
    const std::string whole = test::read_file(dir / "QVXoutput.txt");
    for (int r = 2; r <= 3; ++r) {
        SCOPED_TRACE("replicate " + std::to_string(r));
        const std::string& at_start = watcher.seen[static_cast<std::size_t>(r - 1)];
        // Everything before this replicate's header is on disk, byte for byte.
        const std::string header = "\n Starting replicate number " + std::to_string(r) + "\n";
        const std::size_t here = whole.find(header);
        ASSERT_NE(here, std::string::npos);
        ASSERT_GT(here, 0u);
        EXPECT_EQ(at_start.substr(0, here), whole.substr(0, here));
    }
}

TEST(RunGuards, InterruptHandlersAreTheProcessesOwnAfterARun) {
    struct sigaction mine = {};
    mine.sa_handler = marker_handler;
    sigemptyset(&mine.sa_mask);
    struct sigaction before_int, before_term;
    ASSERT_EQ(::sigaction(SIGINT, &mine, &before_int), 0);
    ASSERT_EQ(::sigaction(SIGTERM, &mine, &before_term), 0);
    for (bool stops : {false, true}) {
        SCOPED_TRACE(stops ? "run that stops" : "run that completes");
        test::TempFolder dir;
        write_convergence_folder(dir);
        if (stops) test::write_file(dir / "QVXdatafile.txt", "no records here\n");
        State st;
        std::string screen;
        st.out.capture(&screen, nullptr);
        test::use_folder(st, dir);
        EXPECT_EQ(run_program(st), stops ? 1 : 0) << screen;
        struct sigaction now_int, now_term;
        ASSERT_EQ(::sigaction(SIGINT, nullptr, &now_int), 0);
        ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now_term), 0);
        EXPECT_EQ(now_int.sa_handler, &marker_handler);
        EXPECT_EQ(now_term.sa_handler, &marker_handler);
    }
    ::sigaction(SIGINT, &before_int, nullptr);
    ::sigaction(SIGTERM, &before_term, nullptr);
}

// The 95 percent point of chi-square with one degree of freedom is z^2 with
// P(|Z| > z) = 0.05, i.e. erfc(z / sqrt 2) = 0.05, solved here by bisection.
TEST(RunGuards, ProfileDropIsHalfTheChiSquarePoint) {
    double lo = 1.0, hi = 3.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (std::erfc(mid / std::sqrt(2.0)) > 0.05 ? lo : hi) = mid;
    }
    const double chi2_95 = lo * lo;
    EXPECT_NEAR(chi2_95, 3.841458820694124, 1e-12);
    // Printed to two decimals, as the drop is stated to users.
    EXPECT_NEAR(exact::kProfileDrop, chi2_95 / 2, 0.001);
    EXPECT_EQ(std::round(chi2_95 / 2 * 100) / 100, exact::kProfileDrop);
}

}  // namespace
}  // namespace qvx
