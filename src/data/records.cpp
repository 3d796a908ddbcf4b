#include "data/records.h"

#include <algorithm>
#include <climits>

#include "state/limits.h"
#include "state/output.h"

namespace qvx {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool valid_codon(int code) { return code == 0 || code == 1 || code == 2; }

// Under data type 4 the haplotypes [1][0][0], [0][1][0] and [1][1][0] are
// excluded, so a mutant first or second codon only occurs together with a
// mutant third codon. A sample that is wildtype only at the third codon
// cannot show a mutant allele at the first or second, and one that is mixed
// at the third cannot be mutant only at the first or second. A missing (99)
// codon matches none of these.
bool genotype_forbidden_in_type_4(int i1, int i2, int i3) {
    if (i3 == 0 && (i1 == 1 || i1 == 2)) return true;
    if (i3 == 0 && (i2 == 1 || i2 == 2)) return true;
    if (i3 == 1 && i1 == 2) return true;
    if (i3 == 1 && i2 == 2) return true;
    return false;
}

}  // namespace

LineParse parse_record(const std::string& line, int (&value)[4]) {
    const char* p = line.c_str();
    for (int v = 0; v < 4; ++v) {
        while (is_space(*p)) ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') {
            negative = *p == '-';
            ++p;
        }
        if (*p < '0' || *p > '9') return LineParse::NotFourNumbers;
        long long magnitude = 0;
        bool too_large = false;
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (!too_large) magnitude = magnitude * 10 + (*p - '0');
            if (magnitude > static_cast<long long>(INT_MAX) + 1) too_large = true;
        }
        long long signed_value = negative ? -magnitude : magnitude;
        if (too_large || signed_value > INT_MAX || signed_value < INT_MIN) return LineParse::TooLarge;
        value[v] = static_cast<int>(signed_value);
    }
    while (is_space(*p)) ++p;
    // Anything left, a NUL byte included, makes it something else.
    if (static_cast<std::size_t>(p - line.c_str()) != line.size()) return LineParse::NotFourNumbers;
    return LineParse::Ok;
}

RecordRules record_rules(const RunParameters& params) {
    // Start-up refuses a max_clones outside 1..20 (1..60 with the exact
    // engine); the table has no room for more clones in any case.
    return {params.data_type, params.clonality_known, std::min(params.max_clones, kMaxObservedClones)};
}

RecordFate record_fate(const int (&fields)[4], long long record, const RecordRules& rules) {
    RecordFate fate;
    int& i1 = fate.codes[0];
    int& i2 = fate.codes[1];
    int& i3 = fate.codes[2];
    int& i4 = fate.codes[3];
    i1 = fields[0];
    i2 = fields[1];
    i3 = fields[2];
    i4 = fields[3];
    const int data_type = rules.data_type;
    bool accepted = true;
    auto say = [&fate](std::string text) { fate.messages.push_back(std::move(text)); };
    // The record as it stands now, ending its warning.
    auto record_is = [&](const char* end) { say(formatted("record is %d %d %d %d\n%s", i1, i2, i3, i4, end)); };
    // A missing codon the analysis does not look at is read as wildtype.
    auto recode_missing = [&](int& code, const char* ordinal) {
        say(formatted("missing data in %s codon of record %lld\n", ordinal, record));
        record_is("");
        say("this data is not required because this codon is not being analysed\n");
        say("Record will be included in analysis with missing data being set to 0 i.e. homozygous wildtype\n\n");
        code = 0;
    };
    auto reject = [&](const char* reason) {
        if (accepted) fate.reason = reason;
        accepted = false;
    };
    // A warning, then the record, then the record is skipped.
    auto refuse = [&](std::string warning, const char* reason) {
        say(std::move(warning));
        record_is("\n");
        reject(reason);
    };

    // First codon: always needed.
    if (!valid_codon(i1) && i1 != 99)
        refuse(
            formatted("WARNING value of %d in first codon of record %lld is invalid so this record will be ignored\n",
                      i1, record),
            "invalid first codon");
    if (accepted && i1 == 99)
        refuse(formatted("WARNING missing data in first codon of record %lld so this record will be ignored\n", record),
               "missing first codon");

    // Second codon: needed unless only the first codon is analysed.
    if (accepted && !valid_codon(i2) && i2 != 99)
        refuse(formatted("WARNING second value of %d in record %lld is invalid so this record will be ignored\n", i2,
                         record),
               "invalid second codon");
    if (accepted && i2 == 99) {
        if (data_type == 1)
            recode_missing(i2, "second");
        else
            refuse(formatted("WARNING missing data in second codon of record %lld so this record will be ignored\n",
                             record),
                   "missing second codon");
    }

    // Third codon: needed by data types 3 and 4 only.
    if (accepted && !valid_codon(i3) && i3 != 99)
        refuse(formatted("WARNING third value of %d in record %lld is invalid so this record will be ignored\n", i3,
                         record),
               "invalid third codon");
    if (accepted && i3 == 99) {
        if (data_type == 1 || data_type == 2)
            recode_missing(i3, "third");
        else
            refuse(formatted("missing data in third codon of record %lld. This data is required in the current "
                             "analsysis so this record will be ignored\n",
                             record),
                   "missing third codon");
    }

    // Number of clones: 1 to max_clones, or 99 for unknown.
    if ((i4 < 1 || i4 > rules.clone_limit) && i4 != 99)
        refuse(
            formatted("WARNING record %lld is invalid because it has less that one clone, more than the max number of "
                      "clones permitted so it will be ignored\n",
                      record),
            "number of clones out of range");
    // An unknown number of clones can only be used when clonality is
    // declared unknown ('n'), where every record is counted as one slot.
    // Any other setting counts the record under its number of clones, so
    // a missing number cannot be counted.
    if (i4 == 99 && rules.clonality_known != 'n') {
        say(formatted("WARNING record %lld has missing data for number of clones so will be ignored\n\n", record));
        reject("number of clones missing");
    }
    // A mixed codon means both alleles are present, so at least two
    // clones. This looks at the codons before any recoding below.
    if (i4 == 1 && (i1 == 1 || i2 == 1 || i3 == 1)) {
        say(formatted("WARNING for record %lld\n", record));
        say("min. number of clones is set as one but one codon is heterozygous\n");
        say("so there must be at least two clones SO this record will be ignored\n\n");
        reject("mixed codon with one clone");
    }

    // Codons that the analysis does not look at are read as wildtype.
    if (accepted && data_type == 1 && (i2 != 0 || i3 != 0)) {
        say(formatted("REFORMATTING record %lld whose data are %d %d %d %d\n", record, i1, i2, i3, i4));
        say("User has instructed programme to only investigate one codon so others must all be set to wiltype i.e. "
            "have values 0\n");
        say("programe will automatically recode and read other codons as wildtype\n\n");
        i2 = 0;
        i3 = 0;
    }
    if (accepted && data_type == 2 && i3 != 0) {
        say(formatted("REFORMATTING record %lld whose data are %d %d %d %d\n", record, i1, i2, i3, i4));
        say("User has instructed programme to only investigate two codons, other must be set to wildtype i.e. have "
            "values 0\n");
        say("programe will automatically recode and read genotypes at other codons as wildtype\n\n");
        i3 = 0;
    }

    if (data_type == 4 && genotype_forbidden_in_type_4(i1, i2, i3)) {
        say("WARNING certain dhfr genotypes are not allowed in this analysis\n");
        say(formatted("record %lld appears to contain invalid haplotypesie %d%d%d \n", record, i1, i2, i3));
        say("may cause real difficulties in calc_LnL if probs =0 as will return value -9999999999\n");
        say("THIS RECORD WILL BE IGNORED\n\n");
        reject("genotype not allowed in data type 4");
    }

    fate.accepted = accepted;
    return fate;
}

}  // namespace qvx
