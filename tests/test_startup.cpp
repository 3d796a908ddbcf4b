// The built program run as a user runs it, in a folder of its own: banner,
// results file, parameter echo, assumptions, replicate headers and the start
// of each replicate, exit status, and reproducibility from run to run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace {

using qvx::test::lines_of;
using qvx::test::parameter_file;
using qvx::test::run_quorvex;
using qvx::test::TempFolder;
using qvx::test::write_file;

// Convergence check over three replicates of data type 2, clonality unknown
// (conditional Poisson), minority clones below 0.1 lost.
const std::vector<std::string> kParameters = {"2,\tdata type", "3", "2", "6", "y", "0.1", "n", "2", "y", "n", "H",
                                              "100",           "3"};

const std::string kBanner = "This is Quorvex version 1.1.0\n\n";

const std::string kUpToFirstReplicate =
    "Now reading input parameters from file QVXparameters.txt\n"
    "data_type read as 2\n"
    "ML_precision read as 3\n"
    "CI_precision read as 2\n"
    "max_clones read as 6\n"
    "lose_minority_clones read as y\n"
    "detection_limit read as 0.100000\n"
    "clonality_known read as n\n"
    "distribution_type read as 2\n"
    "check_hillclimb read as y\n"
    "check_programme_accuracy read as n\n"
    "simulation_transmission_intensity read as H\n"
    "required_dataset_size read as 100\n"
    "required_reps read as 3\n"
    "finished reading external parametersThis programme estimates malaria haplotype frequency by max. likelihood\n"
    "It runs with the following user defined assumptions\n"
    "Data is type 2\n"
    "The multiplicity of infection is unknown for each person, so a distribution will be assumed\n"
    "A Conditional Poisson distribution of MOI will be assumed\n"
    "It is assumed that minority clonal genotypes are not detected if their frequency within a person is less than "
    "0.100000\n\n";

const std::string kHeader = "\n Starting replicate number 1\n";

// Starting wildtype frequency of the first replicate: the generator seeded
// with 3, eight draws, and data type 2 keeping [0][0][0], [0][1][0],
// [1][0][0] and [1][1][0] (flat 0, 2, 4, 6).
double first_wildtype_estimate() {
    std::uint32_t s = 3;
    double d[8];
    for (double& v : d) {
        s = s * 214013u + 2531011u;
        v = static_cast<int>((s >> 16) & 0x7FFF) / 32768.0;
    }
    double sum = d[0] + 0.0 + d[2] + 0.0 + d[4] + 0.0 + d[6] + 0.0;
    return d[0] / sum;
}

std::string replicate_start() {
    char estimate[96];
    std::snprintf(estimate, sizeof estimate, "starting estimate for the wildtype haplotype is %f\n",
                  first_wildtype_estimate());
    return std::string(
               "this system assumes 0 raised to the power 0 is 1.000000\n"
               "\n checking log factorials are being calculated correctly\n"
               "log factorial of 5 should be 4.787, programme calulates it as 4.787492\n"
               "log factorial of 50 calculated as 148.477767\n"
               "log factorial of 5000 calculated as 37591.143509\n") +
           estimate;
}

const std::string kNoDataFile = "cannot open QVXdatafile QVXdatafile.txt for reading\n";

void expect_same_text(const std::string& got, const std::string& want, const char* what) {
    const std::vector<std::string> g = lines_of(got);
    const std::vector<std::string> w = lines_of(want);
    for (size_t n = 0; n < g.size() && n < w.size(); ++n) EXPECT_EQ(g[n], w[n]) << what << " line " << n + 1;
    EXPECT_EQ(g.size(), w.size()) << what << ": number of lines";
    EXPECT_EQ(got, want) << what << ": whole text";
}

TEST(StartUp, RunsUpToTheMissingDataFile) {
    TempFolder dir;
    write_file(dir / "QVXparameters.txt", parameter_file(kParameters));
    const auto r = run_quorvex(dir.path);
    EXPECT_EQ(r.status, 1);
    expect_same_text(r.screen, kBanner + kUpToFirstReplicate + kHeader + replicate_start() + kNoDataFile, "screen");
    expect_same_text(r.results, kHeader, "QVXoutput.txt");
}

TEST(StartUp, TwoRunsInTheSameFolderAreByteIdentical) {
    TempFolder dir;
    write_file(dir / "QVXparameters.txt", parameter_file(kParameters));
    const auto first = run_quorvex(dir.path);
    const auto second = run_quorvex(dir.path);
    EXPECT_EQ(first.status, second.status);
    EXPECT_EQ(first.screen, second.screen);
    EXPECT_EQ(first.results, second.results);
    EXPECT_FALSE(first.results.empty());
}

// The results file cannot be created (a folder has its name): a warning, the
// screen output of an ordinary run, and a last line saying the results file
// was not written.
TEST(StartUp, ResultsFileThatCannotBeOpenedWarnsAndEndsSayingSo) {
    TempFolder dir;
    write_file(dir / "QVXparameters.txt", parameter_file(kParameters));
    std::filesystem::create_directory(dir / "QVXoutput.txt");
    const auto r = run_quorvex(dir.path);
    EXPECT_EQ(r.status, 1);
    expect_same_text(r.screen,
                     kBanner + "WARNING  cannot open file QVXoutput to write data\n" + kUpToFirstReplicate + kHeader +
                         replicate_start() + kNoDataFile +
                         "ERROR the results file QVXoutput.txt was not written: Is a directory\n",
                     "screen");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "QVXoutput.txt"));
}

TEST(StartUp, MissingParameterFileStopsAfterTheBanner) {
    TempFolder dir;
    write_file(dir / "QVXoutput.txt", "left over from an earlier run\n");
    const auto r = run_quorvex(dir.path);
    EXPECT_EQ(r.status, 1);
    expect_same_text(r.screen, kBanner + "cannot open QVXparameters file QVXparameters.txt for reading\n", "screen");
    ASSERT_TRUE(std::filesystem::is_regular_file(dir / "QVXoutput.txt"));
    EXPECT_EQ(std::filesystem::file_size(dir / "QVXoutput.txt"), 0u);
}

// Refused at start-up, before any replicate: exit status 1, results file
// created and empty.
TEST(StartUp, MaxClonesOutOfRangeStopsBeforeAnyReplicate) {
    TempFolder dir;
    std::vector<std::string> values = kParameters;
    values[3] = "25";
    write_file(dir / "QVXparameters.txt", parameter_file(values));
    const auto r = run_quorvex(dir.path);
    EXPECT_EQ(r.status, 1);
    std::string want = kBanner + kUpToFirstReplicate;
    want.replace(want.find("max_clones read as 6"), 20, "max_clones read as 25");
    expect_same_text(r.screen, want + "ERROR max_clones is 25 but must lie between 1 and 20\n", "screen");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "QVXoutput.txt"));
    EXPECT_EQ(r.results, "");
}

// No replicate to run (a convergence check with 0 replicates) is refused at
// start-up, after the parameters are echoed, with exit status 1.
TEST(StartUp, NoReplicatesIsRefusedAtStartUp) {
    TempFolder dir;
    std::vector<std::string> values = kParameters;
    values[12] = "0";
    write_file(dir / "QVXparameters.txt", parameter_file(values));
    const auto r = run_quorvex(dir.path);
    EXPECT_EQ(r.status, 1);
    std::string want = kBanner + kUpToFirstReplicate;
    want.replace(want.find("required_reps read as 3"), 23, "required_reps read as 0");
    want = want.substr(0, want.find("finished reading external parameters") +
                              std::string("finished reading external parameters").size());
    EXPECT_EQ(r.screen, want +
                            "\nERROR line 13 of QVXparameters.txt (required_reps) is 0 but must be a whole number "
                            "from 1\n");
    EXPECT_EQ(r.screen.find("Starting replicate"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "QVXoutput.txt"));
    EXPECT_EQ(r.results, "");
}

}  // namespace
