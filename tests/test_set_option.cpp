// --set NAME=VALUE: a value read in place of a line of the parameter file,
// shown in the echo as if the file held it, listed in the run record; a name
// that is not a parameter line is a usage error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace qvx::test {
namespace {

// An accuracy check small enough to finish at once: first codon only, known
// clonality, 20 simulated people, two replicates.
const std::vector<std::string> kParams = {"1", "2", "2", "4", "n", "0.2", "y", "0", "n", "y", "L", "20", "2"};

TEST(SetOption, ReplacesTheLineAndIsRecorded) {
    TempFolder dir;
    write_file(dir / "QVXparameters.txt", parameter_file(kParams));
    CommandResult r = run_quorvex_with(dir.path, {"--set", "required_dataset_size=30", "--set", "max_clones=5", "--set",
                                                  "max_clones=6", "--out", "run"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("required_dataset_size read as 30\n"), std::string::npos);
    EXPECT_NE(r.out.find("max_clones read as 6\n"), std::string::npos) << "the later --set wins";
    EXPECT_EQ(r.out.find("max_clones read as 4\n"), std::string::npos);
    const nlohmann::json record = nlohmann::json::parse(read_file(dir / "run.run.json"));
    EXPECT_EQ(record["parameters"]["required_dataset_size"], 30);
    EXPECT_EQ(record["parameters"]["max_clones"], 6);
    EXPECT_EQ(record["set"], nlohmann::json({"required_dataset_size=30", "max_clones=5", "max_clones=6"}));
    // Without --set the same file gives the file's values.
    CommandResult plain = run_quorvex_with(dir.path, {"--out", "plain"});
    ASSERT_EQ(plain.status, 0);
    EXPECT_NE(plain.out.find("max_clones read as 4\n"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(read_file(dir / "plain.run.json"))["set"], nlohmann::json::array());
}

TEST(SetOption, UnknownNameIsAUsageError) {
    TempFolder dir;
    write_file(dir / "QVXparameters.txt", parameter_file(kParams));
    for (const char* bad : {"maxclones=3", "max_clones"}) {
        CommandResult r = run_quorvex_with(dir.path, {"--set", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--set: '" + std::string(bad) + "' is not NAME=VALUE"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "QVXoutput.txt"));
    }
}

}  // namespace
}  // namespace qvx::test
