// Study design: the simulator against the chances the likelihood gives,
// settings as text, shards of one run joined into the whole run byte for
// byte, and the merge refusing shards that do not belong together.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "design/design.h"
#include "support.h"

namespace qvx::test {
namespace {

namespace fs = std::filesystem;

struct SimCase {
    const char* name;
    const char* settings;
};
void PrintTo(const SimCase& c, std::ostream* os) { *os << c.name; }

// Each instance parses its own settings text, so one test body covers every MOI family, lost
// minority clones and known clonality.
class Simulator : public ::testing::TestWithParam<SimCase> {};

// A large simulated data set matches the pattern chances of the exact
// likelihood (computed by its own recursions, not by drawing clones): the
// Pearson statistic over the blood-genotype patterns (and clone counts with
// known clonality) stays within what chance gives.
TEST_P(Simulator, CountsFollowTheLikelihoodsChances) {
    design::Settings s;
    ASSERT_EQ(design::parse(s, GetParam().settings, "case"), "");
    ASSERT_EQ(design::validate(s), "");
    // This is set after validation, so the case texts need not give people. Forty thousand people
    // make the expected counts large enough for the Pearson statistic to mean something.
    s.people = 40000;
    const exact::Moi q = design::truth_moi(s);
    exact::Model model = design::empty_model(s);
    Rng rng;
    // Seeding from the settings makes every case draw the same data on each run, so a failure can
    // be reproduced.
    rng.seed(s.seed);
    design::simulate(s, q, rng, model);
    exact::PatternChances chances(model);
    double f[8];
    // compute takes a plain array of the eight haplotype frequencies, in the settings' order.
    for (int h = 0; h < 8; ++h) f[h] = s.frequencies[static_cast<std::size_t>(h)];
    chances.compute(f);
    double chi2 = 0.0;
    int cells = 0, people = 0;
    // With known clonality the counts are kept by clone number, rows 1 to max_clones. Otherwise
    // the test reads only row 1, which holds everyone pooled over clone numbers.
    const int last = s.clonality_known ? s.max_clones : 1;
    for (int k = 1; k <= last; ++k)
        for (int p = 0; p < exact::kPatterns; ++p) {
            // For example, 40000 people, q[k] = 0.2 and P(k, p) = 0.05 give an expected count of
            // 400. With unknown clonality the expected count for a pattern is the mixture over
            // every clone number n.
            double expected = 0.0;
            if (s.clonality_known)
                expected = s.people * q.q[static_cast<std::size_t>(k)] * chances.P(k, p);
            else
                for (int n = 1; n <= s.max_clones; ++n)
                    expected += s.people * q.q[static_cast<std::size_t>(n)] * chances.P(n, p);
            const int observed = model.counts[static_cast<std::size_t>(k)][static_cast<std::size_t>(p)];
            people += observed;
            // A cell the model gives no chance must stay empty. It is left out of the statistic,
            // because dividing by a near-zero expectation would swamp it.
            if (expected < 1e-9) {
                EXPECT_EQ(observed, 0) << "pattern " << p << " with " << k << " clones cannot arise";
                continue;
            }
            chi2 += (observed - expected) * (observed - expected) / expected;
            ++cells;
        }
    // Every simulated person must land in one of the rows read above, so no one is lost or counted
    // twice.
    EXPECT_EQ(people, s.people);
    // Mean of the statistic is about the number of cells; 2 * cells + 30 is
    // far in the tail for any of these.
    EXPECT_LT(chi2, 2.0 * cells + 30.0) << cells << " cells";
}

// The eight values sum to 1. It is used where a test appends its own settings after the
// frequencies.
const char* const kFreqs = "frequencies = 0.3, 0.05, 0.1, 0.05, 0.1, 0.05, 0.15, 0.2\n";

// The data_type_4 case gives zero frequency to the haplotypes that data type leaves out; validate
// refuses a nonzero one, as the haplotype_outside_data_type refusal shows. distribution_type is
// given both as a number and as a name.
INSTANTIATE_TEST_SUITE_P(
    Cases, Simulator,
    ::testing::Values(SimCase{"nb_lost_clones",
                              "frequencies = 0.3, 0.05, 0.1, 0.05, 0.1, 0.05, 0.15, 0.2\n"
                              "distribution_type = 0\nmean = 2.5\ndispersal = 1.5\nmax_clones = 9\n"
                              "lose_minority_clones = y\ndetection_limit = 0.3\n"},
                      SimCase{"conditional_poisson",
                              "frequencies = 0.3, 0.05, 0.1, 0.05, 0.1, 0.05, 0.15, 0.2\n"
                              "distribution_type = conditional_poisson\nmean = 1.5\nmax_clones = 8\n"},
                      SimCase{"poisson_known_clonality_folded",
                              "frequencies = 0.3, 0.05, 0.1, 0.05, 0.1, 0.05, 0.15, 0.2\n"
                              "distribution_type = poisson\nmean = 3\nmax_clones = 4\n"
                              "clonality_known = y\n"},
                      SimCase{"data_type_4_lost_clones",
                              "data_type = 4\nfrequencies = 0.5, 0.2, 0, 0.1, 0, 0.1, 0, 0.1\n"
                              "mean = 3\ndispersal = 0.5\nmax_clones = 12\n"
                              "lose_minority_clones = y\ndetection_limit = 0.1\nclonality_known = y\n"}),
    [](const ::testing::TestParamInfo<SimCase>& info) { return std::string(info.param.name); });

// The input mixes a trailing comment and the largest 32-bit seed. Dispersal 3.25 is exact in
// binary, so it can be compared with ==.
TEST(DesignSettings, CanonicalTextReadsBackToTheSameSettings) {
    design::Settings s;
    ASSERT_EQ(design::parse(s,
                            std::string(kFreqs) + "mean = 0.1\ndispersal = 3.25 # comment\nseed = 4294967295\n"
                                                  "lose_minority_clones = y\ndetection_limit = 0.15\n",
                            "f"),
              "");
    design::Settings back;
    ASSERT_EQ(design::parse(back, design::canonical_text(s), "canonical"), "");
    // Parsing the canonical text and writing it again must give the same text, so canonical_text
    // is a fixed point of parse.
    EXPECT_EQ(design::canonical_text(back), design::canonical_text(s));
    EXPECT_EQ(back.seed, 4294967295u);
    EXPECT_EQ(back.dispersal, 3.25);
    EXPECT_EQ(back.frequencies, s.frequencies);
}

struct BadSetting {
    const char* name;
    const char* text;
    const char* message;  // what the problem says
};
void PrintTo(const BadSetting& c, std::ostream* os) { *os << c.name; }

class DesignSettingsRefused : public ::testing::TestWithParam<BadSetting> {};

TEST_P(DesignSettingsRefused, NamesLineAndValue) {
    design::Settings s;
    // validate runs only when parse accepts the text, so each case is refused at exactly one
    // stage. For example, frequencies_missing parses and is then refused by validate.
    std::string problem = design::parse(s, GetParam().text, "study.txt");
    if (problem.empty()) problem = design::validate(s);
    // The expected message is matched as a substring, so a case may name only its distinctive
    // part, such as "eight frequencies".
    EXPECT_NE(problem.find(GetParam().message), std::string::npos) << problem;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DesignSettingsRefused,
    ::testing::Values(
        BadSetting{"unknown_name", "\n# x\npeeple = 3\n", "study.txt:3: unknown setting 'peeple'"},
        BadSetting{"no_equals", "people 3\n", "study.txt:1: 'people 3' is not a line 'name = value'"},
        BadSetting{"people_not_whole", "people = 2.5\n", "study.txt:1: people: '2.5' is not a whole number"},
        BadSetting{"seven_frequencies", "frequencies = 0.2,0.2,0.2,0.2,0.1,0.05,0.05\n", "eight frequencies"},
        BadSetting{"negative_frequency", "frequencies = 1.2,-0.2,0,0,0,0,0,0\n", "eight frequencies"},
        BadSetting{"frequencies_sum", "frequencies = 0.2,0.2,0.2,0.2,0.1,0.05,0.05,0.1\n", "they sum to 1.1, not 1"},
        BadSetting{"frequencies_missing", "people = 10\n", "frequencies: not given"},
        BadSetting{"haplotype_outside_data_type", "data_type = 1\nfrequencies = 0.5,0.5,0,0,0,0,0,0\n",
                   "haplotype 001 has frequency 0.5 but data_type 1 leaves it out"},
        BadSetting{"detection_limit_half", "detection_limit = 0.5\n", "detection_limit: '0.5' is not"},
        BadSetting{"family", "distribution_type = 3\n", "distribution_type: '3' is not"},
        BadSetting{"yes_no_upper_case", "clonality_known = Y\n", "clonality_known: 'Y' is not y or n"},
        BadSetting{"max_clones", "max_clones = 61\n", "max_clones: '61' is not"}),
    [](const ::testing::TestParamInfo<BadSetting>& info) { return std::string(info.param.name); });

// A small, quick study: two codons, unknown clonality under the negative
// binomial, so frequencies and both MOI parameters are estimated.
const char* const kSmallStudy =
    "people = 40\nreplicates = 40\ndata_type = 2\nfrequencies = 0.5, 0, 0.2, 0, 0.2, 0, 0.1, 0\n"
    "distribution_type = 0\nmean = 1.5\ndispersal = 2\nmax_clones = 5\n";

// The names are sorted because directory iteration order is unspecified; this makes
// before-and-after listings comparable.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The whole run and four shards of 10 replicates each are run from the same settings file, then
// the shards are merged.
TEST(DesignShards, FourShardsMergedEqualTheWholeRunByteForByte) {
    TempFolder dir;
    write_file(dir / "study.txt", kSmallStudy);
    CommandResult whole = run_quorvex_with(dir.path, {"design", "--settings", "study.txt", "--out", "whole"});
    ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
    std::vector<std::string> args = {"merge"};
    for (int k = 0; k < 4; ++k) {
        // k = 0 gives "1-10" and k = 3 gives "31-40", so together the shards cover replicates 1 to
        // 40 of kSmallStudy.
        const std::string range = std::to_string(10 * k + 1) + "-" + std::to_string(10 * k + 10);
        const std::string prefix = "shard" + std::to_string(k);
        CommandResult r =
            run_quorvex_with(dir.path, {"design", "--settings", "study.txt", "--replicates", range, "--out", prefix});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Inserting each prefix at position 1 leaves merge with shard3 shard2 shard1 shard0, the
        // reverse of the order they were made.
        args.insert(args.begin() + 1, prefix);  // shards in any order
    }
    // --report also makes merged.report.html, which is checked for XML errors at the end.
    args.insert(args.end(), {"--out", "merged", "--report"});
    CommandResult m = run_quorvex_with(dir.path, args);
    ASSERT_EQ(m.status, 0) << m.out << m.err;
    for (const char* table : {"replicates", "estimates", "summary"}) {
        const std::string a = read_file(dir / ("whole." + std::string(table) + ".tsv"));
        EXPECT_FALSE(a.empty());
        // The merged table files must equal the whole run's files exactly, not just agree in
        // value.
        EXPECT_EQ(read_file(dir / ("merged." + std::string(table) + ".tsv")), a) << table;
    }
    // Replicate 1 starts from the seed; each shard's first replicate records
    // the state the whole run had there.
    const std::vector<std::string> reps = lines_of(read_file(dir / "whole.replicates.tsv"));
    // 41 lines are one header line and one row per replicate.
    ASSERT_EQ(reps.size(), 41u);
    EXPECT_EQ(reps[1].substr(0, 4), "1\t3\t");
    // Index 21 is replicate 21, the first of shard2's range 21-30, because index 0 is the header.
    EXPECT_EQ(lines_of(read_file(dir / "shard2.replicates.tsv"))[1], reps[21]);
    // Every estimated quantity is summarised over all 40 replicates: four
    // frequencies, three MOI quantities and the derived ones of two codons
    // (four prevalences, two mutant frequencies and prevalences, D, D', r^2).
    const std::vector<std::string> summary = lines_of(read_file(dir / "merged.summary.tsv"));
    ASSERT_EQ(summary.size(), 1u + 4u + 3u + 11u);
    for (std::size_t i = 1; i < summary.size(); ++i)
        EXPECT_NE(summary[i].find("\t40\t"), std::string::npos) << summary[i];
    EXPECT_EQ(xml_errors(dir / "merged.report.html"), "");
}

struct Refusal {
    const char* name;
    // Each inner vector is appended to the design arguments of one shard, and its length fixes how
    // many shards there are.
    std::vector<std::vector<std::string>> shards;  // extra arguments of each shard's run (after --out NAME)
    const char* message;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class MergeRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(MergeRefuses, ExitsOneAndWritesNothing) {
    TempFolder dir;
    // The study has 6 replicates, so the shard ranges in the cases are checked against 1 to 6.
    write_file(dir / "study.txt",
               "people = 10\nreplicates = 6\ndata_type = 1\nfrequencies = 0.7,0,0,0,0.3,0,0,0\n"
               "clonality_known = y\nmax_clones = 3\n");
    std::vector<std::string> args = {"merge"};
    int k = 0;
    for (const auto& extra : GetParam().shards) {
        const std::string prefix = "s" + std::to_string(k++);
        std::vector<std::string> a = {"design", "--settings", "study.txt", "--out", prefix};
        a.insert(a.end(), extra.begin(), extra.end());
        CommandResult r = run_quorvex_with(dir.path, a);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        args.push_back(prefix);
    }
    // Only this case alters a shard after it is made; the other refusals come from the shard
    // arguments alone.
    if (std::string(GetParam().name) == "different_version") {
        std::string record = read_file(dir / "s1.run.json");
        const std::size_t at = record.find("\"version\": \"");
        ASSERT_NE(at, std::string::npos);
        // The 12 replaced characters are exactly "version": ", so this inserts "0." in front of
        // the recorded version and makes it differ from the running program's.
        record.replace(at, 12, "\"version\": \"0.");
        write_file(dir / "s1.run.json", record);
    }
    // The listing is taken after the shards exist, so only files written by the merge would change
    // it.
    const std::vector<std::string> before = files_in(dir.path);
    args.insert(args.end(), {"--out", "merged", "--report"});
    CommandResult m = run_quorvex_with(dir.path, args);
    EXPECT_EQ(m.status, 1);
    // Merge refusals go to standard output, while usage errors in DesignUsage go to standard
    // error.
    EXPECT_NE(m.out.find(GetParam().message), std::string::npos) << m.out;
    EXPECT_NE(m.out.find("nothing was written"), std::string::npos) << m.out;
    EXPECT_EQ(files_in(dir.path), before);
}

// In overlap the two ranges share replicate 4. In gap replicate 3 is uncovered. end_missing covers
// only 1-5 of the 6 replicates.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeRefuses,
    ::testing::Values(
        Refusal{"different_seed",
                {{"--replicates", "1-3"}, {"--replicates", "4-6", "--set", "seed=4"}},
                "shards of different runs (settings differ: seed)"},
        Refusal{"different_people",
                {{"--replicates", "1-3", "--set", "people=11"}, {"--replicates", "4-6"}},
                "settings differ: people"},
        Refusal{"different_version", {{"--replicates", "1-3"}, {"--replicates", "4-6"}}, "was made by version"},
        Refusal{"overlap",
                {{"--replicates", "1-4"}, {"--replicates", "4-6"}},
                "replicates 4-6 of s1 overlap replicates already given"},
        Refusal{"same_shard_twice", {{"--replicates", "1-6"}, {"--replicates", "1-6"}}, "overlap"},
        Refusal{"gap", {{"--replicates", "1-2"}, {"--replicates", "4-6"}}, "replicates 3-3 are missing"},
        Refusal{"end_missing", {{"--replicates", "1-2"}, {"--replicates", "3-5"}}, "replicates 6-6 are missing"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class DesignUsage : public ::testing::TestWithParam<UsageCase> {};

// Usage errors exit with 2 rather than 1. Afterwards the folder must still hold only study.txt, so
// nothing was written, not even a partial file.
TEST_P(DesignUsage, ExitsTwoAndWritesNothing) {
    TempFolder dir;
    write_file(dir / "study.txt", kSmallStudy);
    CommandResult r = run_quorvex_with(dir.path, GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(files_in(dir.path), std::vector<std::string>{"study.txt"});
}

// range_beyond_run asks for 30-41 while kSmallStudy sets replicates = 40. range_reversed gives its
// start after its end.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesignUsage,
    ::testing::Values(
        UsageCase{"unknown_setting",
                  {"design", "--settings", "study.txt", "--set", "peple=3", "--out", "x"},
                  "--set: unknown setting 'peple'"},
        UsageCase{"bad_value",
                  {"design", "--settings", "study.txt", "--set", "mean=-1", "--out", "x"},
                  "--set: mean: '-1' is not"},
        UsageCase{"range_reversed",
                  {"design", "--settings", "study.txt", "--replicates", "5-2", "--out", "x"},
                  "--replicates: '5-2' is not a range"},
        UsageCase{"range_beyond_run",
                  {"design", "--settings", "study.txt", "--replicates", "30-41", "--out", "x"},
                  "goes beyond the run's 40 replicates"},
        UsageCase{"missing_settings_file", {"design", "--settings", "nofile.txt", "--out", "x"}, "does not exist"},
        UsageCase{"merge_without_out", {"merge", "a"}, "--out is required"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvx::test
