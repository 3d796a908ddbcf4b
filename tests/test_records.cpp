// The two pure steps of the data reader: reading a line as four whole numbers,
// and the verdict on a record under each data type and clonality. The reader's
// screen text for the same records is checked in test_data_reader.
#include <gtest/gtest.h>

#include <string>

#include "data/records.h"
#include "state/limits.h"

namespace {

using qvx::LineParse;

TEST(ParseRecord, ReadsFourWholeNumbersAndNothingElse) {
    struct Case {
        const char* line;
        LineParse parsed;
        int value[4];
    };
    const Case cases[] = {
        {"0 1 2 3", LineParse::Ok, {0, 1, 2, 3}},
        {"\t2\t0  1 \t20\t", LineParse::Ok, {2, 0, 1, 20}},
        {"  +1 -0 -5 007", LineParse::Ok, {1, 0, -5, 7}},
        {"99 99 99 99\r", LineParse::Ok, {99, 99, 99, 99}},
        {"2147483647 -2147483648 0 1", LineParse::Ok, {2147483647, -2147483647 - 1, 0, 1}},
        {"0 0 0 2147483648", LineParse::TooLarge, {}},
        {"-2147483649 0 0 1", LineParse::TooLarge, {}},
        {"0 0 0 99999999999999999999999", LineParse::TooLarge, {}},
        // What "%d" would read as a shorter number, or as four numbers with
        // the rest dropped, is not a record.
        {"0 0 0 1e3", LineParse::NotFourNumbers, {}},
        {"0 0 0 2.9", LineParse::NotFourNumbers, {}},
        {"0 0 0 2 1", LineParse::NotFourNumbers, {}},
        {"0 0 0 2 # note", LineParse::NotFourNumbers, {}},
        {"0 0 0", LineParse::NotFourNumbers, {}},
        {"0,0,0,2", LineParse::NotFourNumbers, {}},
        {"0 0 - 2", LineParse::NotFourNumbers, {}},
        {"0 0 +-1 2", LineParse::NotFourNumbers, {}},
        {"", LineParse::NotFourNumbers, {}},
        {" \t ", LineParse::NotFourNumbers, {}},
    };
    for (const Case& c : cases) {
        int value[4] = {-7, -7, -7, -7};
        EXPECT_EQ(qvx::parse_record(c.line, value), c.parsed) << '"' << c.line << '"';
        if (c.parsed != LineParse::Ok) continue;
        for (int v = 0; v < 4; ++v) EXPECT_EQ(value[v], c.value[v]) << '"' << c.line << "\" value " << v;
    }
}

TEST(RecordFate, EachDataTypeAndClonality) {
    struct Case {
        int data_type;
        char clonality;
        int fields[4];
        const char* reason;  // null: accepted
        int codes[4];
    };
    // Clone limit 3 throughout. Codes are the values as the checks leave them,
    // also for a rejected record.
    const Case cases[] = {
        // Data type 1: codons 2 and 3 read as wildtype, missing ones too.
        {1, 'y', {2, 1, 2, 3}, nullptr, {2, 0, 0, 3}},
        {1, 'y', {0, 99, 99, 2}, nullptr, {0, 0, 0, 2}},
        {1, 'y', {99, 0, 0, 2}, "missing first codon", {99, 0, 0, 2}},
        {1, 'y', {3, 0, 0, 2}, "invalid first codon", {3, 0, 0, 2}},
        {1, 'y', {0, 7, 0, 2}, "invalid second codon", {0, 7, 0, 2}},
        // One clone cannot be mixed, even at a codon the analysis leaves out.
        {1, 'y', {0, 1, 0, 1}, "mixed codon with one clone", {0, 1, 0, 1}},
        // The missing second codon is recoded before the clones are refused.
        {1, 'y', {0, 99, 0, 4}, "number of clones out of range", {0, 0, 0, 4}},
        // Data type 2: only the third codon is left out.
        {2, 'y', {1, 2, 99, 2}, nullptr, {1, 2, 0, 2}},
        {2, 'y', {1, 2, 1, 2}, nullptr, {1, 2, 0, 2}},
        {2, 'y', {0, 99, 0, 2}, "missing second codon", {0, 99, 0, 2}},
        {2, 'y', {0, 0, -1, 2}, "invalid third codon", {0, 0, -1, 2}},
        // Data type 3: every codon is needed.
        {3, 'y', {1, 1, 1, 3}, nullptr, {1, 1, 1, 3}},
        {3, 'y', {0, 0, 99, 2}, "missing third codon", {0, 0, 99, 2}},
        {3, 'y', {0, 0, 0, 0}, "number of clones out of range", {0, 0, 0, 0}},
        {3, 'y', {0, 0, 0, 99}, "number of clones missing", {0, 0, 0, 99}},
        // Data type 4: a mutant first or second codon needs a mutant third.
        {4, 'y', {2, 2, 2, 2}, nullptr, {2, 2, 2, 2}},
        {4, 'y', {1, 1, 1, 2}, nullptr, {1, 1, 1, 2}},
        {4, 'y', {2, 0, 0, 2}, "genotype not allowed in data type 4", {2, 0, 0, 2}},
        {4, 'y', {0, 1, 0, 2}, "genotype not allowed in data type 4", {0, 1, 0, 2}},
        {4, 'y', {2, 2, 1, 2}, "genotype not allowed in data type 4", {2, 2, 1, 2}},
        {4, 'y', {0, 99, 2, 2}, "missing second codon", {0, 99, 2, 2}},
        // Unknown clonality takes an unknown number of clones, and a known one.
        {3, 'n', {0, 1, 2, 99}, nullptr, {0, 1, 2, 99}},
        {3, 'n', {0, 1, 2, 3}, nullptr, {0, 1, 2, 3}},
        {1, 'n', {1, 2, 99, 99}, nullptr, {1, 0, 0, 99}},
        {3, 'n', {0, 0, 0, 4}, "number of clones out of range", {0, 0, 0, 4}},
    };
    for (const Case& c : cases) {
        const qvx::RecordFate fate = qvx::record_fate(c.fields, 7, {c.data_type, c.clonality, 3});
        const std::string label = "type " + std::to_string(c.data_type) + " " + c.clonality + ": " +
                                  std::to_string(c.fields[0]) + " " + std::to_string(c.fields[1]) + " " +
                                  std::to_string(c.fields[2]) + " " + std::to_string(c.fields[3]);
        EXPECT_EQ(fate.accepted, c.reason == nullptr) << label;
        EXPECT_EQ(std::string(fate.reason != nullptr ? fate.reason : "accepted"),
                  std::string(c.reason != nullptr ? c.reason : "accepted"))
            << label;
        for (int v = 0; v < 4; ++v) EXPECT_EQ(fate.codes[v], c.codes[v]) << label << " code " << v;
        // A rejected record always says so; an accepted one draws no warning.
        std::string text;
        for (const std::string& m : fate.messages) text += m;
        EXPECT_EQ(text.find("WARNING") == std::string::npos && text.find("ignored") == std::string::npos,
                  c.reason == nullptr)
            << label << "\n"
            << text;
    }
}

TEST(RecordFate, EveryFailingCheckWarnsButTheFirstNamesTheReason) {
    // A missing codon, no clones and (data type 4) a barred genotype: three
    // warnings, in the order of the checks.
    const qvx::RecordFate fate = qvx::record_fate({2, 99, 0, 0}, 12, {4, 'y', 3});
    EXPECT_FALSE(fate.accepted);
    EXPECT_STREQ(fate.reason, "missing second codon");
    std::string text;
    for (const std::string& m : fate.messages) text += m;
    const auto first = text.find("missing data in second codon of record 12");
    const auto clones = text.find("record 12 is invalid because it has less that one clone");
    const auto barred = text.find("record 12 appears to contain invalid haplotypesie 2990");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(clones, std::string::npos) << text;
    ASSERT_NE(barred, std::string::npos) << text;
    EXPECT_LT(first, clones);
    EXPECT_LT(clones, barred);
}

TEST(RecordRules, ClonesBoundedByTheObservationTable) {
    qvx::RunParameters p;
    p.data_type = 2;
    p.clonality_known = 'n';
    p.max_clones = 8;
    EXPECT_EQ(qvx::record_rules(p).clone_limit, 8);
    p.max_clones = 500;
    EXPECT_EQ(qvx::record_rules(p).clone_limit, qvx::kMaxObservedClones);
    EXPECT_EQ(qvx::record_rules(p).data_type, 2);
    EXPECT_EQ(qvx::record_rules(p).clonality_known, 'n');
}

}  // namespace
