// The field data file "QVXdatafile.txt": one infected person per line, four
// whole numbers giving the blood genotype at each of the three dhfr codons
// (0 wildtype only, 1 mixed, 2 mutant only, 99 missing) and the number of
// parasite clones the person carries (99 when unknown). Every record is
// checked against the run parameters, codons that the analysis does not use
// are recoded to wildtype, unusable records are reported and skipped, and the
// rest are counted in `observed`.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "data/data.h"

namespace qvx {

namespace {

// The log-likelihood looks counts up in the log-factorial table; this reader
// keeps the number of records well inside it.
constexpr int kMaxRecords = 1500;
// Longest line kept; a record is four short numbers, so anything longer is
// not one, and keeping it whole would let one line take all the memory.
constexpr std::size_t kMaxLineLength = 65536;

// FNV-1a over every byte read, so a later replicate can tell whether it read
// the same file as the first.
struct Digest {
    std::uint64_t value = 14695981039346656037ull;
    void add(int byte) {
        value ^= static_cast<unsigned char>(byte);
        value *= 1099511628211ull;
    }
};

enum class LineRead { End, Ok, TooLong };

// Reads one line without its line end: LF, CR LF and a lone CR each end a
// line. A line longer than kMaxLineLength is read to its end but only its
// start is kept. End: nothing at all was read.
LineRead read_line(std::FILE* fp, std::string& line, Digest& digest) {
    line.clear();
    int ch;
    bool any = false;
    std::size_t length = 0;
    while ((ch = std::getc(fp)) != EOF) {
        digest.add(ch);
        any = true;
        if (ch == '\n') break;
        if (ch == '\r') {
            const int next = std::getc(fp);
            if (next == '\n')
                digest.add(next);
            else if (next != EOF)
                std::ungetc(next, fp);
            break;
        }
        if (++length <= kMaxLineLength) line.push_back(static_cast<char>(ch));
    }
    if (!any) return LineRead::End;
    return length > kMaxLineLength ? LineRead::TooLong : LineRead::Ok;
}

// Steps over a UTF-8 byte-order mark at the start of the file.
void skip_byte_order_mark(std::FILE* fp, Digest& digest) {
    unsigned char head[3] = {0, 0, 0};
    const std::size_t got = std::fread(head, 1, 3, fp);
    if (got == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
        for (unsigned char c : head) digest.add(c);
        return;
    }
    std::rewind(fp);
}

// The first characters of a line, for a message; non-printing bytes as '?'.
std::string start_of(const std::string& line, std::size_t count) {
    std::string shown = line.substr(0, count);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '?';
    return shown;
}

enum class Parse { Ok, NotFourNumbers, TooLarge };

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads four whole numbers as the pattern "%d %d %d %d" does: each may be
// preceded by white space and carry a sign. Only white space may follow the
// fourth number: "2 0 0 2.9" or "2 0 0 2 abc" is not a record (the C library
// would read 2 clones and drop the rest). Unlike the C library, a number that
// does not fit in an int is reported instead of being converted into some
// other value.
Parse parse_record(const std::string& line, int (&value)[4]) {
    const char* p = line.c_str();
    for (int v = 0; v < 4; ++v) {
        while (is_space(*p)) ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') {
            negative = *p == '-';
            ++p;
        }
        if (*p < '0' || *p > '9') return Parse::NotFourNumbers;
        long long magnitude = 0;
        bool too_large = false;
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (!too_large) magnitude = magnitude * 10 + (*p - '0');
            if (magnitude > static_cast<long long>(INT_MAX) + 1) too_large = true;
        }
        long long signed_value = negative ? -magnitude : magnitude;
        if (too_large || signed_value > INT_MAX || signed_value < INT_MIN) return Parse::TooLarge;
        value[v] = static_cast<int>(signed_value);
    }
    while (is_space(*p)) ++p;
    if (*p != '\0') return Parse::NotFourNumbers;
    return Parse::Ok;
}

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

struct FileCloser {
    std::FILE* fp;
    ~FileCloser() {
        if (fp != nullptr) std::fclose(fp);
    }
};

}  // namespace

void read_real_data(const DataStage& data) {
    std::memset(data.obs.observed, 0, sizeof data.obs.observed);

    // Replicate initialisation refuses other data types before this runs;
    // the recoding below relies on it, since an unrecoded missing codon (99)
    // cannot be counted.
    if (data.params.data_type < 1 || data.params.data_type > 4)
        fatal(data.out, "ERROR in read_real_data  data_type must have a value between 1 and 4\n");

    const std::string shown = data.params.options.shown(data.params.options.data_file);
    const char* name = shown.c_str();
    std::FILE* fp = std::fopen(data.params.options.data_file.c_str(), "r");
    if (fp == nullptr) {
        const int reason = errno;
        // A missing file keeps its one classic line; any other failure also
        // gives the system's reason.
        if (reason != ENOENT) data.out.screen("cannot open %s: %s\n", name, std::strerror(reason));
        fatal(data.out, "cannot open QVXdatafile %s for reading\n", name);
    }
    FileCloser closer{fp};
    data.out.screen("file %s successfully opened for reading\n", name);
    Digest digest;
    skip_byte_order_mark(fp, digest);

    // Start-up refuses a max_clones outside 1..20 (1..60 with the exact
    // engine); the table has no room for more clones in any case.
    const int clone_limit = std::min(data.params.max_clones, kMaxObservedClones);
    const int data_type = data.params.data_type;

    // The four values of the last line that held four numbers. They start at
    // zero, so a file without any such line reports "i1=0 i2=0 i3=0 i4=0"
    // after "last line is".
    int i1 = 0, i2 = 0, i3 = 0, i4 = 0;
    std::string line;
    int accepted_records = 0;
    int lines = 0;
    // The per-record lines are left out of a quiet run's screen.
    data.out.set_muted(data.params.options.quiet);
    for (int record = 1;; ++record) {
        const LineRead got = read_line(fp, line, digest);
        if (got == LineRead::End) break;
        lines = record;
        if (got == LineRead::TooLong) {
            data.out.screen("WARNING record %d is longer than %zu characters so it will be ignored\n", record,
                          kMaxLineLength);
            data.out.screen("record starts %s\n\n", start_of(line, 40).c_str());
            if (data.observer != nullptr) data.observer->data_line(data, record, nullptr, nullptr, "line too long");
            continue;
        }
        int value[4];
        Parse parsed = parse_record(line, value);
        if (parsed != Parse::Ok) {
            // A blank line, a comment, a short record or a number beyond the
            // range of an int: nothing to count, and the previous record's
            // values are left as they were.
            if (parsed == Parse::NotFourNumbers)
                data.out.screen("WARNING record %d does not hold four whole numbers so it will be ignored\n", record);
            else
                data.out.screen("WARNING record %d holds a number too large to be read so it will be ignored\n", record);
            data.out.screen("record is %s\n\n", line.c_str());
            if (data.observer != nullptr)
                data.observer->data_line(data, record, nullptr, nullptr,
                                       parsed == Parse::NotFourNumbers ? "not four whole numbers" : "number too large");
            continue;
        }
        i1 = value[0];
        i2 = value[1];
        i3 = value[2];
        i4 = value[3];
        bool accepted = true;

        // First codon: always needed.
        if (!valid_codon(i1) && i1 != 99) {
            data.out.screen("WARNING value of %d in first codon of record %d is invalid so this record will be ignored\n",
                          i1, record);
            data.out.screen("record is %d %d %d %d\n\n", i1, i2, i3, i4);
            accepted = false;
        }
        if (accepted && i1 == 99) {
            data.out.screen("WARNING missing data in first codon of record %d so this record will be ignored\n", record);
            data.out.screen("record is %d %d %d %d\n\n", i1, i2, i3, i4);
            accepted = false;
        }

        // Second codon: needed unless only the first codon is analysed.
        if (accepted && !valid_codon(i2) && i2 != 99) {
            data.out.screen("WARNING second value of %d in record %d is invalid so this record will be ignored\n", i2,
                          record);
            data.out.screen("record is %d %d %d %d\n\n", i1, i2, i3, i4);
            accepted = false;
        }
        if (accepted && i2 == 99) {
            if (data_type == 1) {
                data.out.screen("missing data in second codon of record %d\n", record);
                data.out.screen("record is %d %d %d %d\n", i1, i2, i3, i4);
                data.out.screen("this data is not required because this codon is not being analysed\n");
                data.out.screen(
                    "Record will be included in analysis with missing data being set to 0 i.e. homozygous wildtype\n\n");
                i2 = 0;
            } else {
                data.out.screen("WARNING missing data in second codon of record %d so this record will be ignored\n",
                              record);
                data.out.screen("record is %d %d %d %d\n\n", i1, i2, i3, i4);
                accepted = false;
            }
        }

        // Third codon: needed by data types 3 and 4 only.
        if (accepted && !valid_codon(i3) && i3 != 99) {
            data.out.screen("WARNING third value of %d in record %d is invalid so this record will be ignored\n", i3,
                          record);
            data.out.screen("record is %d %d %d %d\n\n", i1, i2, i3, i4);
            accepted = false;
        }
        if (accepted && i3 == 99) {
            if (data_type == 1 || data_type == 2) {
                data.out.screen("missing data in third codon of record %d\n", record);
                data.out.screen("record is %d %d %d %d\n", i1, i2, i3, i4);
                data.out.screen("this data is not required because this codon is not being analysed\n");
                data.out.screen(
                    "Record will be included in analysis with missing data being set to 0 i.e. homozygous wildtype\n\n");
                i3 = 0;
            } else {
                data.out.screen(
                    "missing data in third codon of record %d. This data is required in the current analsysis so this "
                    "record will be ignored\n",
                    record);
                data.out.screen("record is %d %d %d %d\n\n", i1, i2, i3, i4);
                accepted = false;
            }
        }

        // Number of clones: 1 to max_clones, or 99 for unknown.
        if ((i4 < 1 || i4 > clone_limit) && i4 != 99) {
            data.out.screen(
                "WARNING record %d is invalid because it has less that one clone, more than the max number of clones "
                "permitted so it will be ignored\n",
                record);
            data.out.screen("record is %d %d %d %d\n\n", i1, i2, i3, i4);
            accepted = false;
        }
        // An unknown number of clones can only be used when clonality is
        // declared unknown ('n'), where every record is counted as one slot.
        // Any other setting counts the record under its number of clones, so
        // a missing number cannot be counted.
        if (i4 == 99 && data.params.clonality_known != 'n') {
            data.out.screen("WARNING record %d has missing data for number of clones so will be ignored\n\n", record);
            accepted = false;
        }
        // A mixed codon means both alleles are present, so at least two
        // clones. This looks at the codons before any recoding below.
        if (i4 == 1 && (i1 == 1 || i2 == 1 || i3 == 1)) {
            data.out.screen("WARNING for record %d\n", record);
            data.out.screen("min. number of clones is set as one but one codon is heterozygous\n");
            data.out.screen("so there must be at least two clones SO this record will be ignored\n\n");
            accepted = false;
        }

        // Codons that the analysis does not look at are read as wildtype.
        if (accepted && data_type == 1 && (i2 != 0 || i3 != 0)) {
            data.out.screen("REFORMATTING record %d whose data are %d %d %d %d\n", record, i1, i2, i3, i4);
            data.out.screen(
                "User has instructed programme to only investigate one codon so others must all be set to wiltype i.e. "
                "have values 0\n");
            data.out.screen("programe will automatically recode and read other codons as wildtype\n\n");
            i2 = 0;
            i3 = 0;
        }
        if (accepted && data_type == 2 && i3 != 0) {
            data.out.screen("REFORMATTING record %d whose data are %d %d %d %d\n", record, i1, i2, i3, i4);
            data.out.screen(
                "User has instructed programme to only investigate two codons, other must be set to wildtype i.e. "
                "have values 0\n");
            data.out.screen("programe will automatically recode and read genotypes at other codons as wildtype\n\n");
            i3 = 0;
        }

        if (data_type == 4 && genotype_forbidden_in_type_4(i1, i2, i3)) {
            data.out.screen("WARNING certain dhfr genotypes are not allowed in this analysis\n");
            data.out.screen("record %d appears to contain invalid haplotypesie %d%d%d \n", record, i1, i2, i3);
            data.out.screen("may cause real difficulties in calc_LnL if probs =0 as will return value -9999999999\n");
            data.out.screen("THIS RECORD WILL BE IGNORED\n\n");
            accepted = false;
        }

        if (accepted && ++accepted_records > kMaxRecords)
            fatal(data.out,
                  "ERROR record %d of %s is usable but the file already holds %d usable records, the most that can be "
                  "analysed\n",
                  record, name, kMaxRecords);
        if (accepted) {
            data.out.screen("Record %d being included in analysis with data %d %d %d %d\n\n", record, i1, i2, i3, i4);
            // An accepted record has codons 0..2 and 1 <= i4 <= max_clones,
            // or i4 = 99 with clonality 'n'.
            if (data.params.clonality_known == 'n')
                ++data.obs.observed[i1][i2][i3][1];
            else
                ++data.obs.observed[i1][i2][i3][i4];
        }
        if (data.observer != nullptr) {
            const int codes[4] = {i1, i2, i3, i4};
            data.observer->data_line(data, record, value, accepted ? codes : nullptr, nullptr);
        }
    }

    data.out.set_muted(false);
    const bool read_failed = std::ferror(fp) != 0;
    const int read_errno = errno;
    std::fclose(fp);
    closer.fp = nullptr;
    if (read_failed) fatal(data.out, "ERROR cannot read %s: %s\n", name, std::strerror(read_errno));

    data.out.screen("last line is\n");
    data.out.screen("i1=%d i2=%d i3=%d i4=%d\n\n", i1, i2, i3, i4);

    // A convergence check reads the file again for every replicate; the
    // replicates only describe one data set if every reading saw the same.
    if (!data.obs.data_digest_known) {
        data.obs.data_digest = digest.value;
        data.obs.data_digest_known = true;
    } else if (data.obs.data_digest != digest.value) {
        fatal(data.out,
              "ERROR %s changed during the run: replicate %d read other data than the first replicate, so the "
              "replicates would not describe one data set\n",
              name, data.summary.replicates_run + 1);
    }
    if (accepted_records == 0) {
        data.obs.n_records = 0;
        fatal(data.out,
              "ERROR no record of %s could be used: %d lines were read and none was accepted. A record is four whole "
              "numbers separated by spaces or tabs\n",
              name, lines);
    }

    int total = 0;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c)
                for (int n = 0; n <= clone_limit; ++n) total += data.obs.observed[a][b][c][n];
    data.obs.n_records = total;

    if (data_type == 1) {
        data.out.screen("Observed data are as follows\n");
        data.out.screen("MOI wildtype mutant mixed\n");
        for (int n = 0; n <= clone_limit; ++n)
            data.out.screen("%d %d %d %d\n", n, data.obs.observed[0][0][0][n], data.obs.observed[2][0][0][n],
                          data.obs.observed[1][0][0][n]);
    }

    data.out.screen("**********************************\n\n");
    data.out.screen("total no.of observations incorporated into analysis=%d\n", data.obs.n_records);
    data.out.screen("\n**********************************\n");

    struct SmallSample {
        int threshold;
        const char* haplotypes;
    };
    static const SmallSample kSmall[5] = {{0, ""}, {20, "two"}, {40, "four"}, {80, "eight"}, {50, "five"}};
    const SmallSample& small = kSmall[data_type];
    if (data.obs.n_records < small.threshold) {
        data.out.screen("WARNING>>>> sample size is small i.e. %d while trying to estimate frequencies of %s haplotypes\n",
                      data.obs.n_records, small.haplotypes);
        data.out.screen("Suggest you need at least %d observations. You must check robustness by simulation datasets\n\n",
                      small.threshold);
    }

    // The reader stops at the first record beyond the limit; this guards the
    // log-factorial table should that ever change.
    if (data.obs.n_records > kMaxRecords) fatal(data.out, "possible error... need to make Ln_factorial array larger\n");

    data.out.screen("finished reading datafile\n");
    data.out.screen("read_real_data about to terminate\n");
}

}  // namespace qvx
