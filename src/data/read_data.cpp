// The field data file "QVXdatafile.txt": one infected person per line, four
// whole numbers giving the blood genotype at each of the three dhfr codons
// (0 wildtype only, 1 mixed, 2 mutant only, 99 missing) and the number of
// parasite clones the person carries (99 when unknown). Every record is
// checked against the run parameters, codons that the analysis does not use
// are recoded to wildtype, unusable records are reported and skipped, and the
// rest are counted in `observed`.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "data/data.h"
#include "data/records.h"
#include "state/input_file.h"
#include "state/limits.h"
#include "state/text_input.h"

namespace qvx {

namespace {

// The log-likelihood looks counts up in the log-factorial table; this reader
// keeps the number of records well inside it.
constexpr int kMaxRecords = 1500;
// FNV-1a over every byte read, so a later replicate can tell whether it read
// the same file as the first.
struct Digest {
    std::uint64_t value = 14695981039346656037ull;
    void add(int byte) {
        value ^= static_cast<unsigned char>(byte);
        value *= 1099511628211ull;
    }
};

// What one reading of the file has seen so far.
struct Tally {
    long long lines = 0;    // lines read
    int accepted = 0;       // records counted
    long long skipped = 0;  // lines not counted, records or not
    // The codes of the last line that held four numbers, as its checks left
    // them. They start at zero, so a file without any such line reports
    // "i1=0 i2=0 i3=0 i4=0" after "last line is".
    int last[4] = {0, 0, 0, 0};
};

// Opens the data file, says so, and steps over a UTF-8 byte-order mark at its
// start (its bytes still go into the digest). Stops when the file cannot be
// opened.
InputFile open_data_file(const DataStage& data, const char* name, Digest& digest) {
    InputFile file = open_input_or_stop(data.out, data.params.options.data_file, name, "QVXdatafile");
    data.out.screen("file %s successfully opened for reading\n", name);
    const FileHead head = skip_byte_order_mark(file.get());
    if (head.utf8_mark())
        for (unsigned char c : head.bytes) digest.add(c);
    return file;
}

// Counts one skipped line; whether its messages are printed. With
// options.cap_line_warnings only the first kSkippedLinesShown skipped lines
// are, so a file of millions of unusable lines cannot flood the screen.
bool skip_shown(const DataStage& data, Tally& tally) {
    ++tally.skipped;
    return !data.params.options.cap_line_warnings || tally.skipped <= kSkippedLinesShown;
}

// A line longer than kMaxLineLength: prints its warning with its start and
// tells the observer. Nothing is counted; the last codes stay as they were.
void report_long_line(const DataStage& data, long long record, const std::string& line, bool shown) {
    if (shown) {
        data.out.screen("WARNING record %lld is longer than %zu characters so it will be ignored\n", record,
                        kMaxLineLength);
        data.out.screen("record starts %s\n\n", printable_start(line, 40).c_str());
    }
    if (data.observer != nullptr) data.observer->data_line(data, record, nullptr, nullptr, "line too long");
}

// A line that does not hold four whole numbers fitting in an int (a blank
// line, a comment, a short record, a huge number): prints its warning and the
// line, and tells the observer. Nothing is counted; the last codes stay as
// they were.
void report_not_a_record(const DataStage& data, long long record, const std::string& line, LineParse parsed,
                         bool shown) {
    const bool not_numbers = parsed == LineParse::NotFourNumbers;
    if (shown) {
        if (not_numbers)
            data.out.screen("WARNING record %lld does not hold four whole numbers so it will be ignored\n", record);
        else
            data.out.screen("WARNING record %lld holds a number too large to be read so it will be ignored\n", record);
        // A NUL byte would end the line as printed: it is shown as \0.
        std::string text;
        for (char c : line) c == '\0' ? text += "\\0" : text += c;
        data.out.screen("record is %s\n\n", text.c_str());
    }
    if (data.observer != nullptr)
        data.observer->data_line(data, record, nullptr, nullptr,
                                 not_numbers ? "not four whole numbers" : "number too large");
}

// A line holding four numbers: prints the text of its verdict; an accepted
// record is counted in `observed` (under slot 1 when clonality is unknown,
// else under its number of clones) and announced. Stops at the first
// accepted record beyond kMaxRecords, before announcing it. Then tells the
// observer, with the codes when the record is counted.
void take_record(const DataStage& data, const RecordRules& rules, const char* name, long long record,
                 const int (&fields)[4], Tally& tally) {
    const RecordFate fate = record_fate(fields, record, rules);
    // A quiet run leaves out the account of records it takes, never the
    // warnings of records it skips.
    const bool told = !(data.params.options.quiet && fate.accepted);
    const bool shown = fate.accepted || skip_shown(data, tally);
    if (told && shown)
        for (const std::string& text : fate.messages) data.out.screen("%s", text.c_str());
    std::memcpy(tally.last, fate.codes, sizeof tally.last);
    if (fate.accepted) {
        if (++tally.accepted > kMaxRecords)
            fatal(
                data.out,
                "ERROR record %lld of %s is usable but the file already holds %d usable records, the most that can be "
                "analysed\n",
                record, name, kMaxRecords);
        const int* c = fate.codes;
        if (told)
            data.out.screen("Record %lld being included in analysis with data %d %d %d %d\n\n", record, c[0], c[1],
                            c[2], c[3]);
        // An accepted record has codons 0..2 and 1 <= clones <= clone_limit,
        // or clones = 99 with clonality 'n'.
        ++data.obs.observed[c[0]][c[1]][c[2]][rules.clonality_known == 'n' ? 1 : c[3]];
    }
    if (data.observer != nullptr)
        data.observer->data_line(data, record, fields, fate.accepted ? fate.codes : nullptr, nullptr);
}

// Line number `record` as read: reported when it is not a record, else taken.
void take_line(const DataStage& data, const RecordRules& rules, const char* name, long long record, LineRead got,
               const std::string& line, Tally& tally) {
    tally.lines = record;
    if (got == LineRead::TooLong) return report_long_line(data, record, line, skip_shown(data, tally));
    int fields[4];
    const LineParse parsed = parse_record(line, fields);
    if (parsed != LineParse::Ok) return report_not_a_record(data, record, line, parsed, skip_shown(data, tally));
    take_record(data, rules, name, record, fields, tally);
}

// Closes the file; stops when reading it failed, after the lines read before
// the failure were reported.
void close_or_stop(const DataStage& data, InputFile file, const char* name) {
    const bool read_failed = std::ferror(file.get()) != 0;
    const int read_errno = errno;
    file.reset();
    if (read_failed) fatal(data.out, "ERROR cannot read %s: %s\n", name, std::strerror(read_errno));
}

// A convergence check reads the file again for every replicate; the
// replicates only describe one data set if every reading saw the same. The
// first reading keeps its digest; a later one that differs stops the run.
void check_same_data(const DataStage& data, const Digest& digest, const char* name) {
    if (!data.obs.data_digest_known) {
        data.obs.data_digest = digest.value;
        data.obs.data_digest_known = true;
    } else if (data.obs.data_digest != digest.value) {
        fatal(data.out,
              "ERROR %s changed during the run: replicate %d read other data than the first replicate, so the "
              "replicates would not describe one data set\n",
              name, data.summary.replicates_run + 1);
    }
}

// Sets n_records to the total counted and prints the totals: the first-codon
// table (data type 1 only), the number of observations and, below the size
// the data type asks for, a small-sample warning. Stops should the total
// exceed kMaxRecords.
void report_totals(const DataStage& data, const RecordRules& rules) {
    const int clone_limit = rules.clone_limit;
    int total = 0;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c)
                for (int n = 0; n <= clone_limit; ++n) total += data.obs.observed[a][b][c][n];
    data.obs.n_records = total;

    if (rules.data_type == 1) {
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
    const SmallSample& small = kSmall[rules.data_type];
    if (data.obs.n_records < small.threshold) {
        data.out.screen(
            "WARNING>>>> sample size is small i.e. %d while trying to estimate frequencies of %s haplotypes\n",
            data.obs.n_records, small.haplotypes);
        data.out.screen(
            "Suggest you need at least %d observations. You must check robustness by simulation datasets\n\n",
            small.threshold);
    }

    // The reader stops at the first record beyond the limit; this guards the
    // log-factorial table should that ever change.
    if (data.obs.n_records > kMaxRecords) fatal(data.out, "possible error... need to make Ln_factorial array larger\n");
}

}  // namespace

void read_real_data(const DataStage& data) {
    std::memset(data.obs.observed, 0, sizeof data.obs.observed);
    // Replicate initialisation refuses other data types before this runs;
    // the recoding relies on it, since an unrecoded missing codon (99)
    // cannot be counted.
    if (data.params.data_type < 1 || data.params.data_type > 4)
        fatal(data.out, "ERROR in read_real_data  data_type must have a value between 1 and 4\n");

    const std::string shown = data.params.options.shown(data.params.options.data_file);
    const char* name = shown.c_str();
    Digest digest;
    InputFile file = open_data_file(data, name, digest);
    const RecordRules rules = record_rules(data.params);
    Tally tally;
    std::string line;
    for (long long record = 1;; ++record) {
        const LineRead got = read_text_line(file.get(), line, LineEnds::any, [&](int c) { digest.add(c); });
        if (got == LineRead::End) break;
        take_line(data, rules, name, record, got, line, tally);
    }
    close_or_stop(data, std::move(file), name);
    if (tally.skipped > kSkippedLinesShown && data.params.options.cap_line_warnings)
        data.out.screen(
            "WARNING %lld more lines of %s were skipped without a message each: only the first %lld skipped "
            "lines are reported\n\n",
            tally.skipped - kSkippedLinesShown, name, kSkippedLinesShown);

    data.out.screen("last line is\n");
    data.out.screen("i1=%d i2=%d i3=%d i4=%d\n\n", tally.last[0], tally.last[1], tally.last[2], tally.last[3]);
    check_same_data(data, digest, name);
    if (tally.accepted == 0) {
        data.obs.n_records = 0;
        fatal(data.out,
              "ERROR no record of %s could be used: %lld lines were read and none was accepted. A record is four whole "
              "numbers separated by spaces or tabs\n",
              name, tally.lines);
    }
    report_totals(data, rules);
    data.out.screen("finished reading datafile\n");
    data.out.screen("read_real_data about to terminate\n");
}

}  // namespace qvx
