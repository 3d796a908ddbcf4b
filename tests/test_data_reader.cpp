// The field data reader: every check, recoding and rejection message of a
// record, the table of observations, the sample-size warnings, the record
// limit, lines that are not records, and a missing file. Expected messages
// are written out here in full, so any change in wording, order or recoding
// shows up as a text difference.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "data/data.h"
#include "run/run.h"
#include "support.h"

namespace {

using qvx::test::Captured;
using qvx::test::TempFolder;

// Every expected screen begins with this line; record_messages uses it to find where the record
// messages start.
const std::string kOpened = "file QVXdatafile.txt successfully opened for reading\n";
// Marks the end of the record messages. After it come the last line's four values, any table, the
// totals and the closing lines.
const std::string kLastLine = "last line is\n";

// The format attribute lets GCC and Clang check each call's arguments against its printf format.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats like printf into a fixed 1024-byte buffer. vsnprintf cuts longer output short, and every
// message built here is far shorter.
std::string fmt(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// The messages a record can draw, for record number r.
std::string record_is(int a, int b, int c, int d) { return fmt("record is %d %d %d %d\n\n", a, b, c, d); }
std::string invalid_first(int r, int a, int b, int c, int d) {
    return fmt("WARNING value of %d in first codon of record %d is invalid so this record will be ignored\n", a, r) +
           record_is(a, b, c, d);
}
std::string missing_first(int r, int a, int b, int c, int d) {
    return fmt("WARNING missing data in first codon of record %d so this record will be ignored\n", r) +
           record_is(a, b, c, d);
}
std::string invalid_second(int r, int a, int b, int c, int d) {
    return fmt("WARNING second value of %d in record %d is invalid so this record will be ignored\n", b, r) +
           record_is(a, b, c, d);
}
// A missing codon that is recoded keeps the record. Its "record is" line has no blank line after
// it; the blank line comes after the two lines saying the codon is set to 0.
std::string missing_second_recoded(int r, int a, int b, int c, int d) {
    return fmt("missing data in second codon of record %d\n", r) + fmt("record is %d %d %d %d\n", a, b, c, d) +
           "this data is not required because this codon is not being analysed\n"
           "Record will be included in analysis with missing data being set to 0 i.e. homozygous wildtype\n\n";
}
std::string missing_second_rejected(int r, int a, int b, int c, int d) {
    return fmt("WARNING missing data in second codon of record %d so this record will be ignored\n", r) +
           record_is(a, b, c, d);
}
std::string invalid_third(int r, int a, int b, int c, int d) {
    return fmt("WARNING third value of %d in record %d is invalid so this record will be ignored\n", c, r) +
           record_is(a, b, c, d);
}
std::string missing_third_recoded(int r, int a, int b, int c, int d) {
    return fmt("missing data in third codon of record %d\n", r) + fmt("record is %d %d %d %d\n", a, b, c, d) +
           "this data is not required because this codon is not being analysed\n"
           "Record will be included in analysis with missing data being set to 0 i.e. homozygous wildtype\n\n";
}
// Unlike the other rejections, a missing third codon that is required draws a message with no
// WARNING in front.
std::string missing_third_rejected(int r, int a, int b, int c, int d) {
    return fmt("missing data in third codon of record %d. This data is required in the current analsysis so this "
               "record will be ignored\n",
               r) +
           record_is(a, b, c, d);
}
std::string bad_clones(int r, int a, int b, int c, int d) {
    return fmt("WARNING record %d is invalid because it has less that one clone, more than the max number of clones "
               "permitted so it will be ignored\n",
               r) +
           record_is(a, b, c, d);
}
// Has no "record is" line, only the warning and a blank line.
std::string missing_clones(int r) {
    return fmt("WARNING record %d has missing data for number of clones so will be ignored\n\n", r);
}
std::string one_clone(int r) {
    return fmt("WARNING for record %d\n", r) +
           "min. number of clones is set as one but one codon is heterozygous\n"
           "so there must be at least two clones SO this record will be ignored\n\n";
}
std::string reformat_one(int r, int a, int b, int c, int d) {
    return fmt("REFORMATTING record %d whose data are %d %d %d %d\n", r, a, b, c, d) +
           "User has instructed programme to only investigate one codon so others must all be set to wiltype i.e. "
           "have values 0\n"
           "programe will automatically recode and read other codons as wildtype\n\n";
}
std::string reformat_two(int r, int a, int b, int c, int d) {
    return fmt("REFORMATTING record %d whose data are %d %d %d %d\n", r, a, b, c, d) +
           "User has instructed programme to only investigate two codons, other must be set to wildtype i.e. have "
           "values 0\n"
           "programe will automatically recode and read genotypes at other codons as wildtype\n\n";
}
// Shows the three codons run together with no spaces, e.g. 1, 0, 0 as 100, with a space before the
// line end.
std::string dhfr(int r, int a, int b, int c) {
    return "WARNING certain dhfr genotypes are not allowed in this analysis\n" +
           fmt("record %d appears to contain invalid haplotypesie %d%d%d \n", r, a, b, c) +
           "may cause real difficulties in calc_LnL if probs =0 as will return value -9999999999\n"
           "THIS RECORD WILL BE IGNORED\n\n";
}
std::string included(int r, int a, int b, int c, int d) {
    return fmt("Record %d being included in analysis with data %d %d %d %d\n\n", r, a, b, c, d);
}
std::string not_numbers(int r, const std::string& text) {
    return fmt("WARNING record %d does not hold four whole numbers so it will be ignored\n", r) + "record is " + text +
           "\n\n";
}
std::string too_large(int r, const std::string& text) {
    return fmt("WARNING record %d holds a number too large to be read so it will be ignored\n", r) + "record is " +
           text + "\n\n";
}
// The reader's echo of the last line read, whether or not that record was accepted.
std::string last_line(int a, int b, int c, int d) { return kLastLine + fmt("i1=%d i2=%d i3=%d i4=%d\n\n", a, b, c, d); }
std::string totals(int n) {
    return "**********************************\n\n" +
           fmt("total no.of observations incorporated into analysis=%d\n", n) +
           "\n**********************************\n";
}
const std::string kFinished = "finished reading datafile\nread_real_data about to terminate\n";

// What each reading depends on: the data type 1 to 4, the clonality answer (y, n and other
// characters are all tried), and the most clones a record may have.
struct Settings {
    int data_type;
    char clonality;
    int max_clones;
};

// Runs the reader on `content` in a fresh folder. The table is filled with
// junk first: the reader must clear it itself.
struct Reading {
    Captured c;
    // True when read_real_data stopped the run instead of returning.
    bool stopped = false;
    int cells_counted = 0;  // number of non-zero cells of `observed`
};

// With write false no data file is made, for the missing-file case.
void read(Reading& r, Settings s, const std::string& content, bool write = true) {
    TempFolder dir;
    if (write) qvx::test::write_file(dir / "QVXdatafile.txt", content);
    qvx::test::use_folder(*r.c, dir);
    r.c->setup().data_type = s.data_type;
    r.c->setup().clonality_known = s.clonality;
    r.c->setup().max_clones = s.max_clones;
    // Junk fill: zero the whole table, then put 7 in three diagonal cells of clone slot 7 and -5
    // in the count. A correct reading leaves none of these values behind.
    std::memset(r.c->obs.observed, 0, sizeof r.c->obs.observed);
    for (int a = 0; a < 3; ++a) r.c->obs.observed[a][a][a][7] = 7;
    r.c->obs.n_records = -5;
    r.stopped = qvx::test::stops([&] { qvx::read_real_data(r.c->data_stage()); });
    // The table is read as one flat run of ints, its byte size over sizeof(int), so every cell in
    // all four dimensions is counted.
    const int* flat = &r.c->obs.observed[0][0][0][0];
    for (std::size_t i = 0; i < sizeof r.c->obs.observed / sizeof(int); ++i)
        if (flat[i] != 0) ++r.cells_counted;
}

// The record messages: the text between the opening line and "last line is".
std::string record_messages(const std::string& screen) {
    // rfind at 0 checks that the screen starts with the opening line.
    EXPECT_EQ(screen.rfind(kOpened, 0), 0u) << screen;
    std::size_t end = screen.find(kLastLine);
    EXPECT_NE(end, std::string::npos) << screen;
    // Without the end marker the whole screen is returned, so the caller's comparison fails and
    // shows all of it.
    if (end == std::string::npos) return screen;
    return screen.substr(kOpened.size(), end - kOpened.size());
}

struct RecordCase {
    const char* what;
    Settings settings;
    const char* line;
    std::string messages;
    int cell[4];  // a, b, c, clone slot of the one counted record; a = -1 when rejected
};

const int kRejected[4] = {-1, 0, 0, 0};

std::vector<RecordCase> record_cases() {
    // Settings named by data type and clonality answer, each allowing at most 5 clones.
    const Settings t1y{1, 'y', 5}, t1n{1, 'n', 5}, t2y{2, 'y', 5}, t3y{3, 'y', 5}, t3n{3, 'n', 5}, t4y{4, 'y', 5};
    // Each case's expected text shows the record as it stands after the earlier steps. Under type
    // 1, "0 99 99 2" is shown first as 0 99 99 2, then with the second codon set to 0 as 0 0 99 2,
    // and is finally accepted as 0 0 0 2.
    std::vector<RecordCase> v = {
        {"type 1: missing second and third codons recoded without REFORMATTING",
         t1y,
         "0 99 99 2",
         missing_second_recoded(1, 0, 99, 99, 2) + missing_third_recoded(1, 0, 0, 99, 2) + included(1, 0, 0, 0, 2),
         {0, 0, 0, 2}},
        {"type 1, clonality unknown: counted in slot 1",
         t1n,
         "0 99 99 2",
         missing_second_recoded(1, 0, 99, 99, 2) + missing_third_recoded(1, 0, 0, 99, 2) + included(1, 0, 0, 0, 2),
         {0, 0, 0, 1}},
        {"type 1: other codons reformatted",
         t1y,
         "2 1 0 3",
         reformat_one(1, 2, 1, 0, 3) + included(1, 2, 0, 0, 3),
         {2, 0, 0, 3}},
        {"type 2: third codon reformatted",
         t2y,
         "1 2 1 3",
         reformat_two(1, 1, 2, 1, 3) + included(1, 1, 2, 0, 3),
         {1, 2, 0, 3}},
        {"type 2: missing second codon rejected",
         t2y,
         "1 99 0 3",
         missing_second_rejected(1, 1, 99, 0, 3),
         {-1, 0, 0, 0}},
        {"type 2: missing third codon recoded, no REFORMATTING after",
         t2y,
         "1 1 99 2",
         missing_third_recoded(1, 1, 1, 99, 2) + included(1, 1, 1, 0, 2),
         {1, 1, 0, 2}},
        {"type 3: missing third codon rejected",
         t3y,
         "1 1 99 2",
         missing_third_rejected(1, 1, 1, 99, 2),
         {-1, 0, 0, 0}},
        {"type 1: one clone with a mixed codon that is not analysed", t1y, "0 1 0 1", one_clone(1), {-1, 0, 0, 0}},
        {"type 1: recoded missing second codon, then the one-clone test on the third",
         t1y,
         "0 99 1 1",
         missing_second_recoded(1, 0, 99, 1, 1) + one_clone(1),
         {-1, 0, 0, 0}},
        {"type 4: one clone, mixed first codon, forbidden genotype",
         t4y,
         "1 0 0 1",
         one_clone(1) + dhfr(1, 1, 0, 0),
         {-1, 0, 0, 0}},
        {"type 4: mutant first codon with wildtype third", t4y, "2 0 0 3", dhfr(1, 2, 0, 0), {-1, 0, 0, 0}},
        {"type 4: mixed second codon with wildtype third", t4y, "0 1 0 2", dhfr(1, 0, 1, 0), {-1, 0, 0, 0}},
        {"type 4: mutant first codon with mixed third", t4y, "2 0 1 3", dhfr(1, 2, 0, 1), {-1, 0, 0, 0}},
        {"type 4: mutant second codon with mixed third", t4y, "0 2 1 3", dhfr(1, 0, 2, 1), {-1, 0, 0, 0}},
        {"type 4: all mutant allowed", t4y, "2 2 2 3", included(1, 2, 2, 2, 3), {2, 2, 2, 3}},
        {"type 4: mixed first with mixed third allowed", t4y, "1 0 1 2", included(1, 1, 0, 1, 2), {1, 0, 1, 2}},
        {"type 4: wildtype allowed", t4y, "0 0 0 1", included(1, 0, 0, 0, 1), {0, 0, 0, 1}},
        {"type 4: invalid first codon draws no dhfr lines",
         t4y,
         "5 0 0 0",
         invalid_first(1, 5, 0, 0, 0) + bad_clones(1, 5, 0, 0, 0),
         {-1, 0, 0, 0}},
        {"type 3: invalid first codon and no clones",
         t3y,
         "5 0 0 0",
         invalid_first(1, 5, 0, 0, 0) + bad_clones(1, 5, 0, 0, 0),
         {-1, 0, 0, 0}},
        {"type 4: invalid first codon, one clone, forbidden genotype",
         t4y,
         "5 1 0 1",
         invalid_first(1, 5, 1, 0, 1) + one_clone(1) + dhfr(1, 5, 1, 0),
         {-1, 0, 0, 0}},
        {"missing first codon", t3y, "99 0 0 2", missing_first(1, 99, 0, 0, 2), {-1, 0, 0, 0}},
        {"invalid second codon stops the codon checks", t3y, "0 7 -3 2", invalid_second(1, 0, 7, -3, 2), {-1, 0, 0, 0}},
        {"invalid third codon", t3y, "0 0 -3 2", invalid_third(1, 0, 0, -3, 2), {-1, 0, 0, 0}},
        {"invalid first codon, missing clones with clonality known",
         t3y,
         "3 0 0 99",
         invalid_first(1, 3, 0, 0, 99) + missing_clones(1),
         {-1, 0, 0, 0}},
        {"99 clones rejected when clonality is known", t3y, "1 1 1 99", missing_clones(1), {-1, 0, 0, 0}},
        {"99 clones counted in slot 1 when clonality is unknown",
         t3n,
         "1 1 1 99",
         included(1, 1, 1, 1, 99),
         {1, 1, 1, 1}},
        {"99 clones rejected with a clonality that is neither y nor n",
         {3, 'x', 5},
         "1 1 1 99",
         missing_clones(1),
         {-1, 0, 0, 0}},
        {"clonality neither y nor n counts under the number of clones",
         {3, 'Y', 5},
         "1 1 1 3",
         included(1, 1, 1, 1, 3),
         {1, 1, 1, 3}},
        {"no clones, clonality known", t3y, "0 0 0 0", bad_clones(1, 0, 0, 0, 0), {-1, 0, 0, 0}},
        {"no clones, clonality unknown", t3n, "0 0 0 0", bad_clones(1, 0, 0, 0, 0), {-1, 0, 0, 0}},
        {"more than max_clones, clonality unknown", t3n, "2 2 2 6", bad_clones(1, 2, 2, 2, 6), {-1, 0, 0, 0}},
        {"exactly max_clones 8", {3, 'y', 8}, "2 0 2 8", included(1, 2, 0, 2, 8), {2, 0, 2, 8}},
        {"one above max_clones 8", {3, 'y', 8}, "2 0 2 9", bad_clones(1, 2, 0, 2, 9), {-1, 0, 0, 0}},
        {"max_clones 20 uses the last slot", {3, 'y', 20}, "1 1 0 20", included(1, 1, 1, 0, 20), {1, 1, 0, 20}},
        {"largest int as first codon", t3y, "2147483647 0 0 2", invalid_first(1, 2147483647, 0, 0, 2), {-1, 0, 0, 0}},
        {"smallest int everywhere",
         t3y,
         "-2147483648 -2147483648 -2147483648 -2147483648",
         invalid_first(1, INT_MIN, INT_MIN, INT_MIN, INT_MIN) + bad_clones(1, INT_MIN, INT_MIN, INT_MIN, INT_MIN),
         {-1, 0, 0, 0}},
        {"largest int clone count", t3y, "0 0 0 2147483647", bad_clones(1, 0, 0, 0, 2147483647), {-1, 0, 0, 0}},
        {"tabs, signs and trailing blanks", t3y, "\t+1  0\t2 +3 \t ", included(1, 1, 0, 2, 3), {1, 0, 2, 3}},
        {"line end of another system", t3y, "2 2 0 4\r", included(1, 2, 2, 0, 4), {2, 2, 0, 4}},
        // A record is exactly four whole numbers: the C library would read
        // 1 clone, 2 clones and an accepted record from these.
        {"exponent in the clone count", t3y, "2 0 0 1e3", not_numbers(1, "2 0 0 1e3"), {-1, 0, 0, 0}},
        {"fraction in the clone count", t3y, "2 0 0 2.9", not_numbers(1, "2 0 0 2.9"), {-1, 0, 0, 0}},
        {"a fifth field", t3y, "2 0 0 2 abc", not_numbers(1, "2 0 0 2 abc"), {-1, 0, 0, 0}},
        {"a fifth number", t3y, "2 0 0 2 7", not_numbers(1, "2 0 0 2 7"), {-1, 0, 0, 0}},
    };
    return v;
}

TEST(ReadRealData, EachRecordDrawsItsMessagesAndCountsItsCell) {
    for (const RecordCase& rc : record_cases()) {
        SCOPED_TRACE(rc.what);
        Reading r;
        // Each case is a single record line ending in a newline.
        read(r, rc.settings, std::string(rc.line) + "\n");
        // A file whose only record is rejected has nothing to analyse.
        ASSERT_EQ(r.stopped, rc.cell[0] < 0) << r.c.screen;
        EXPECT_EQ(record_messages(r.c.screen), rc.messages);
        if (rc.cell[0] < 0) {
            // A rejected record leaves no cell counted, which also shows the junk fill was
            // cleared.
            EXPECT_EQ(r.cells_counted, 0);
            EXPECT_EQ(r.c->obs.n_records, 0);
        } else {
            // Exactly one cell is non-zero, and it holds 1 at the expected genotype and clone
            // slot.
            EXPECT_EQ(r.cells_counted, 1);
            EXPECT_EQ(r.c->obs.observed[rc.cell[0]][rc.cell[1]][rc.cell[2]][rc.cell[3]], 1);
            EXPECT_EQ(r.c->obs.n_records, 1);
        }
        EXPECT_EQ(r.c.file, "");  // nothing of the reader goes to the results file
    }
}

TEST(ReadRealData, OneClonedMixedRecordIsRejectedUnderEveryDataType) {
    // A one-clone record with a mixed first codon is refused under every type. Type 4 also finds
    // the genotype 1 0 0 forbidden and says so afterwards.
    for (int type = 1; type <= 4; ++type) {
        SCOPED_TRACE(type);
        Reading r;
        read(r, {type, 'y', 5}, "1 0 0 1\n");
        std::string expected = one_clone(1) + (type == 4 ? dhfr(1, 1, 0, 0) : "");
        EXPECT_EQ(record_messages(r.c.screen), expected);
        EXPECT_EQ(r.c->obs.n_records, 0);
    }
    // An invalid first value does not end the checks: the one-clone test still runs and adds its
    // message. Only types 1 to 3 are tried here, since type 4 would also add the genotype warning.
    for (int type = 1; type <= 3; ++type) {
        SCOPED_TRACE(type);
        Reading r;
        read(r, {type, 'y', 5}, "5 1 0 1\n");
        EXPECT_EQ(record_messages(r.c.screen), invalid_first(1, 5, 1, 0, 1) + one_clone(1));
    }
}

TEST(ReadRealData, LinesThatAreNotRecordsAreReportedAndSkipped) {
    // Record numbers are line numbers; a line that does not hold four numbers
    // never repeats the previous record, and a number too large for an int
    // is not silently turned into another one (4294967395 would wrap to 99).
    const std::string content =
        "1 1 0 2\n"
        "\n"
        "# a comment\n"
        "1 2 3\n"
        "1,0,0,2\n"
        "a b c d\n"
        "0 0 0 4294967395\n"
        "-\n"
        "2 0 1 3 and a note\n"
        "   \n"
        "2 0 1 3 \n";
    Reading r;
    read(r, {2, 'y', 5}, content);
    ASSERT_FALSE(r.stopped);
    // Record 2, the empty line, is shown with empty text. Record 7 gets its own message for a
    // number beyond int. Record 11's trailing blank is allowed and its third codon is reformatted
    // to 0. Two records under type 2 draw the warning against 40.
    const std::string expected = kOpened + included(1, 1, 1, 0, 2) + not_numbers(2, "") +
                                 not_numbers(3, "# a comment") + not_numbers(4, "1 2 3") + not_numbers(5, "1,0,0,2") +
                                 not_numbers(6, "a b c d") + too_large(7, "0 0 0 4294967395") + not_numbers(8, "-") +
                                 not_numbers(9, "2 0 1 3 and a note") + not_numbers(10, "   ") +
                                 reformat_two(11, 2, 0, 1, 3) + included(11, 2, 0, 0, 3) + last_line(2, 0, 0, 3) +
                                 totals(2) +
                                 "WARNING>>>> sample size is small i.e. 2 while trying to estimate frequencies of four "
                                 "haplotypes\n"
                                 "Suggest you need at least 40 observations. You must check robustness by simulation "
                                 "datasets\n\n" +
                                 kFinished;
    // Comparing the lists of lines first makes a failure show which line differs; the whole string
    // then checks the exact text.
    EXPECT_EQ(qvx::test::lines_of(r.c.screen), qvx::test::lines_of(expected));
    EXPECT_EQ(r.c.screen, expected);
    // The two accepted records: 1 1 0 2, and 2 0 0 3 after its third codon was set to 0.
    EXPECT_EQ(r.c->obs.observed[1][1][0][2], 1);
    EXPECT_EQ(r.c->obs.observed[2][0][0][3], 1);
    EXPECT_EQ(r.cells_counted, 2);
}

// A NUL byte after the four numbers (or among them) makes a line that is not
// a record; the message shows the byte.
TEST(ReadRealData, LineWithANulByteIsNotARecord) {
    // The length 22 keeps the two NUL bytes, where a plain literal would end the string: 13 bytes
    // for the first line and 9 for the second.
    const std::string content = std::string("1 1 0 2\0junk\n2 0\0 0 3\n", 22) + "2 0 1 3\n";
    Reading r;
    read(r, {2, 'y', 5}, content);
    ASSERT_FALSE(r.stopped);
    const std::string screen = r.c.screen;
    // The NUL appears in the message as a backslash followed by 0.
    EXPECT_NE(screen.find(not_numbers(1, "1 1 0 2\\0junk")), std::string::npos) << screen;
    EXPECT_NE(screen.find(not_numbers(2, "2 0\\0 0 3")), std::string::npos) << screen;
    // Only the third line, 2 0 1 3, is accepted.
    EXPECT_EQ(r.cells_counted, 1);
}

TEST(ReadRealData, LongLinesAreNotRecords) {
    // A note after the four numbers makes a line that is not a record, however
    // long; beyond 65536 characters only its start is kept and shown. The
    // lines after it are still records 2 and 4.
    const std::string note = "0 2 2 3 " + std::string(5000, 'x');
    // Over three times the 65536-character limit.
    const std::string huge = "0 2 2 3 " + std::string(200000, 'y');
    Reading r;
    read(r, {3, 'y', 5}, note + "\n0 0 2 2\n" + huge + "\r\n0 0 2 3\n");
    // The message for the over-long line shows only its start here: the eight characters of
    // numbers and spaces, then 32 y's.
    EXPECT_EQ(record_messages(r.c.screen),
              not_numbers(1, note) + included(2, 0, 0, 2, 2) +
                  "WARNING record 3 is longer than 65536 characters so it will be ignored\n"
                  "record starts 0 2 2 3 yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\n\n" +
                  included(4, 0, 0, 2, 3));
    EXPECT_EQ(r.c->obs.n_records, 2);
}

// Every way a line can end ends a record: LF, CR LF and a lone CR (files of
// old Macintosh programs); and a UTF-8 byte-order mark is not part of the
// first record.
TEST(ReadRealData, LineEndsAndByteOrderMark) {
    const std::string records[] = {"0 0 0 1", "2 2 2 1", "0 0 2 2"};
    // Three line ends, each with and without the mark: six readings of the same three records.
    for (const char* end : {"\n", "\r\n", "\r"})
        for (const bool mark : {false, true}) {
            // Labels the run: a newline first is LF, otherwise a second byte means CRLF, otherwise
            // it is a lone CR.
            SCOPED_TRACE(testing::Message() << (mark ? "mark " : "")
                                            << (end[0] == '\n' ? "LF"
                                                : end[1]       ? "CRLF"
                                                               : "CR"));
            std::string content = mark ? "\xEF\xBB\xBF" : "";
            for (const std::string& rec : records) content += rec + end;
            Reading r;
            read(r, {3, 'y', 5}, content);
            ASSERT_FALSE(r.stopped) << r.c.screen;
            // Every form gives the same three accepted records, numbered 1 to 3.
            EXPECT_EQ(record_messages(r.c.screen),
                      included(1, 0, 0, 0, 1) + included(2, 2, 2, 2, 1) + included(3, 0, 0, 2, 2));
        }
}

TEST(ReadRealData, FileWithoutAnyUsableRecordStops) {
    // Separators other than blanks, sample names in front, nothing at all,
    // only rejected records: nothing to estimate from, said at once.
    struct Case {
        const char* content;
        // The line count the final error must report for that content.
        int lines;
    };
    // Commas, semicolons and a name before the numbers all make lines that are not records. In the
    // last case both records are rejected, one for its first codon and one for 9 clones against
    // the limit of 5.
    const Case cases[] = {{"", 0},
                          {"\n\n", 2},
                          {"not data\n", 1},
                          {"0,0,0,1\n2,2,2,1\n0,0,2,2\n", 3},
                          {"0;0;0;1\n", 1},
                          {"P01 0 0 0 1\nP02 2 2 2 1\n", 2},
                          {"5 0 0 1\n0 0 0 9\n", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        Reading r;
        read(r, {3, 'y', 5}, c.content);
        ASSERT_TRUE(r.stopped);
        EXPECT_EQ(r.c->obs.n_records, 0);
        EXPECT_EQ(r.cells_counted, 0);
        // The error ends the screen, after whatever per-line warnings came before it.
        const std::string tail =
            fmt("ERROR no record of QVXdatafile.txt could be used: %d lines were read and none was accepted. A record "
                "is four whole numbers separated by spaces or tabs\n",
                c.lines);
        ASSERT_GE(r.c.screen.size(), tail.size());
        EXPECT_EQ(r.c.screen.substr(r.c.screen.size() - tail.size()), tail);
    }
}

// A whole fixture under data type 1, compared line by line: recoding, a
// rejection, the first-codon table (with its row for 0 clones) and the
// small-sample warning.
TEST(ReadRealData, WholeOutputUnderDataTypeOne) {
    // Six records under type 1 with at most 3 clones. Record 4 is a one-clone record with a mixed
    // codon and is rejected; the other five are counted.
    const std::string content =
        "0 0 0 1\n"
        "2 1 0 3\n"
        "1 99 99 2\n"
        "1 0 0 1\n"
        "2 0 0 1\n"
        "1 0 2 2\n";
    Reading r;
    read(r, {1, 'y', 3}, content);
    ASSERT_FALSE(r.stopped);
    // The table counts the first codon by number of clones. Records 1 and 5 give a wildtype and a
    // mutant at 1, records 3 and 6 are mixed at 2, and record 2 is a mutant at 3; the row for 0
    // stays empty. Five records under type 1 warn against 20.
    const std::string expected =
        kOpened + included(1, 0, 0, 0, 1) + reformat_one(2, 2, 1, 0, 3) + included(2, 2, 0, 0, 3) +
        missing_second_recoded(3, 1, 99, 99, 2) + missing_third_recoded(3, 1, 0, 99, 2) + included(3, 1, 0, 0, 2) +
        one_clone(4) + included(5, 2, 0, 0, 1) + reformat_one(6, 1, 0, 2, 2) + included(6, 1, 0, 0, 2) +
        last_line(1, 0, 0, 2) +
        "Observed data are as follows\n"
        "MOI wildtype mutant mixed\n"
        "0 0 0 0\n"
        "1 1 1 0\n"
        "2 0 0 2\n"
        "3 0 1 0\n" +
        totals(5) +
        "WARNING>>>> sample size is small i.e. 5 while trying to estimate frequencies of two haplotypes\n"
        "Suggest you need at least 20 observations. You must check robustness by simulation datasets\n\n" +
        kFinished;
    EXPECT_EQ(qvx::test::lines_of(r.c.screen), qvx::test::lines_of(expected));
    EXPECT_EQ(r.c.screen, expected);
    EXPECT_EQ(r.c->obs.n_records, 5);
}

TEST(ReadRealData, FirstCodonTableWithUnknownClonality) {
    Reading r;
    // Unknown clonality with at most 2 clones: all four records count in clone slot 1, both
    // 99-clone records included. Row 1 therefore reads 1 wildtype, 1 mutant and 2 mixed, and row 2
    // stays empty.
    read(r, {1, 'n', 2}, "0 0 0 99\n2 0 0 2\n1 2 2 2\n1 0 0 99\n");
    const std::string table =
        "Observed data are as follows\n"
        "MOI wildtype mutant mixed\n"
        "0 0 0 0\n"
        "1 1 1 2\n"
        "2 0 0 0\n";
    EXPECT_NE(r.c.screen.find(last_line(1, 0, 0, 99) + table + totals(4)), std::string::npos) << r.c.screen;
    // Records 3 and 4 both end up as 1 0 0 in slot 1.
    EXPECT_EQ(r.c->obs.observed[1][0][0][1], 2);
}

// Data type 4, clonality unknown: only the allowed genotypes are counted,
// all in slot 1, and there is no first-codon table.
TEST(ReadRealData, WholeOutputUnderDataTypeFour) {
    // Records 1 and 3 are accepted, 2 and 4 are forbidden genotypes, and 5 lacks its third codon,
    // which type 4 needs. The echoed last line is record 5 even though it was rejected.
    const std::string content =
        "2 2 2 99\n"
        "1 0 0 3\n"
        "0 1 1 2\n"
        "1 2 1 4\n"
        "0 0 99 2\n";
    Reading r;
    read(r, {4, 'n', 4}, content);
    const std::string expected =
        kOpened + included(1, 2, 2, 2, 99) + dhfr(2, 1, 0, 0) + included(3, 0, 1, 1, 2) + dhfr(4, 1, 2, 1) +
        missing_third_rejected(5, 0, 0, 99, 2) + last_line(0, 0, 99, 2) + totals(2) +
        "WARNING>>>> sample size is small i.e. 2 while trying to estimate frequencies of five haplotypes\n"
        "Suggest you need at least 50 observations. You must check robustness by simulation datasets\n\n" +
        kFinished;
    EXPECT_EQ(qvx::test::lines_of(r.c.screen), qvx::test::lines_of(expected));
    // Slot 1 holds both accepted records, the one with 99 clones and the one with 2.
    EXPECT_EQ(r.c->obs.observed[2][2][2][1], 1);
    EXPECT_EQ(r.c->obs.observed[0][1][1][1], 1);
    EXPECT_EQ(r.cells_counted, 2);
}

// Joins n copies of line; n = 0 gives an empty string.
std::string repeated(const std::string& line, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += line;
    return s;
}

TEST(ReadRealData, SampleSizeWarnings) {
    struct Case {
        int data_type;
        int records;
        const char* warning;  // nullptr: none
    };
    const Case cases[] = {
        {1, 19, "two"},   {1, 20, nullptr}, {1, 30, nullptr}, {2, 39, "four"}, {2, 40, nullptr},
        {3, 79, "eight"}, {3, 80, nullptr}, {4, 45, "five"},  {4, 49, "five"}, {4, 50, nullptr},
    };
    // The observation count below which each data type warns, indexed by type, with index 0
    // unused. Each case sits at the threshold or just below it: type 4 warns at 49 but not at 50.
    const int thresholds[5] = {0, 20, 40, 80, 50};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.data_type << " records " << c.records);
        Reading r;
        // The record 2 2 2 2 is accepted under every type with up to 3 clones, so the count equals
        // the records written.
        read(r, {c.data_type, 'y', 3}, repeated("2 2 2 2\n", c.records));
        ASSERT_FALSE(r.stopped);
        EXPECT_EQ(r.c->obs.n_records, c.records);
        // Everything after the totals, which must be the warning (if any) and then the closing
        // lines, with nothing between them.
        std::string after_totals = r.c.screen.substr(r.c.screen.find(totals(c.records)) + totals(c.records).size());
        std::string expected;
        if (c.warning != nullptr)
            expected = fmt("WARNING>>>> sample size is small i.e. %d while trying to estimate frequencies of %s "
                           "haplotypes\n",
                           c.records, c.warning) +
                       fmt("Suggest you need at least %d observations. You must check robustness by simulation "
                           "datasets\n\n",
                           thresholds[c.data_type]);
        EXPECT_EQ(after_totals, expected + kFinished);
    }
}

TEST(ReadRealData, AtMost1500RecordsAreAccepted) {
    {
        Reading r;
        // The limit counts only usable records: a rejected line after the 1500th does not stop the
        // reading.
        read(r, {3, 'y', 2}, repeated("0 0 0 1\n", 1500) + "5 5 5 5\n");
        ASSERT_FALSE(r.stopped);
        EXPECT_EQ(r.c->obs.n_records, 1500);
        EXPECT_EQ(r.c->obs.observed[0][0][0][1], 1500);
    }
    {
        Reading r;
        // A 1501st usable record stops the reading.
        read(r, {3, 'y', 2}, repeated("0 0 0 1\n", 1501));
        ASSERT_TRUE(r.stopped);
        // Stopped at the 1501st record, before it is counted or echoed.
        EXPECT_EQ(r.c->obs.observed[0][0][0][1], 1500);
        // The last echo is of record 1500, followed by the error for record 1501.
        const std::string tail = included(1500, 0, 0, 0, 1) +
                                 "ERROR record 1501 of QVXdatafile.txt is usable but the file already holds 1500 "
                                 "usable records, the most that can be analysed\n";
        ASSERT_GE(r.c.screen.size(), tail.size());
        EXPECT_EQ(r.c.screen.substr(r.c.screen.size() - tail.size()), tail);
    }
}

TEST(ReadRealData, MissingFileStops) {
    Reading r;
    // No file is written, so opening fails and the screen holds only that one line.
    read(r, {3, 'y', 5}, "", /*write=*/false);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.c.screen, "cannot open QVXdatafile QVXdatafile.txt for reading\n");
}

TEST(ReadRealData, MissingFileEndsTheProgramWithStatusOne) {
    TempFolder dir;
    // The whole program runs on a folder that holds parameters but no data file.
    qvx::test::write_file(dir / "QVXparameters.txt", qvx::test::parameter_file({"3", "2", "2", "5", "n", "0.1", "y",
                                                                                "0", "n", "n", "H", "100", "1"}));
    qvx::test::RunResult run = qvx::test::run_quorvex(dir.path);
    // A missing data file ends the program with status 1, unlike the status 2 of the command-line
    // errors.
    EXPECT_EQ(run.status, 1);
    const std::string tail = "cannot open QVXdatafile QVXdatafile.txt for reading\n";
    ASSERT_GE(run.screen.size(), tail.size());
    EXPECT_EQ(run.screen.substr(run.screen.size() - tail.size()), tail);
}

// The size of a simulated data set is checked once at start-up: between 1
// and 5000 people in an accuracy check, not looked at otherwise.
TEST(RequiredDatasetSize, CheckedAtStartUpInAccuracyMode) {
    struct Case {
        char accuracy;
        int size;
        bool stops;
    };
    // In accuracy mode y the size must lie from 1 to 5000, both ends included; under n it is not
    // checked, so 0 and 9000 pass.
    const Case cases[] = {{'y', 0, true},    {'y', -3, true}, {'y', 1, false},   {'y', 5000, false},
                          {'y', 5001, true}, {'n', 0, false}, {'n', 9000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.accuracy << " " << c.size);
        Captured cap;
        // The other settings print_assumptions reads, kept the same in every case.
        cap->setup().simulation_transmission_intensity = 'L';
        cap->setup().data_type = 3;
        cap->setup().clonality_known = 'y';
        cap->setup().lose_minority_clones = 'n';
        cap->setup().max_clones = 5;
        cap->setup().check_hillclimb = 'n';
        cap->setup().check_programme_accuracy = c.accuracy;
        cap->setup().required_dataset_size = c.size;
        bool stopped = qvx::test::stops([&] { qvx::print_assumptions(*cap); });
        EXPECT_EQ(stopped, c.stops);
        const std::string message =
            fmt("ERROR required_dataset_size is %d but must lie between 1 and 5000 for simulated data sets\n", c.size);
        // The size test comes first, so compare is never given a start position before the screen
        // begins.
        const bool ends_with_message =
            cap.screen.size() >= message.size() &&
            cap.screen.compare(cap.screen.size() - message.size(), message.size(), message) == 0;
        // The error is the last thing printed exactly when the run stops.
        EXPECT_EQ(ends_with_message, c.stops) << cap.screen;
    }
}

}  // namespace

namespace {

// A convergence check reads the data file for every replicate: the same
// bytes go on, other bytes (the file replaced mid-run) stop the run rather
// than mix two data sets into one summary.
TEST(ReadRealData, DataFileChangedBetweenReplicatesStops) {
    TempFolder dir;
    Captured c;
    qvx::test::use_folder(*c, dir);
    c->setup().data_type = 2;
    c->setup().clonality_known = 'y';
    c->setup().max_clones = 3;
    qvx::test::write_file(dir / "QVXdatafile.txt", "0 0 0 1\n2 0 0 2\n");
    // The first reading takes the file as it is.
    ASSERT_FALSE(qvx::test::stops([&] { qvx::read_real_data(c->data_stage()); }));
    c->summary.replicates_run = 1;
    // With one replicate run, the same bytes are read again without stopping.
    ASSERT_FALSE(qvx::test::stops([&] { qvx::read_real_data(c->data_stage()); }));
    c->summary.replicates_run = 2;
    // Before the third replicate, the file now differs in one clone count.
    qvx::test::write_file(dir / "QVXdatafile.txt", "0 0 0 1\n2 0 0 1\n");
    // Clears the captured screen so the tail checked below comes from this reading alone.
    c.clear();
    EXPECT_TRUE(qvx::test::stops([&] { qvx::read_real_data(c->data_stage()); }));
    // The replicate named is replicates_run plus one: 2 gives replicate 3.
    const std::string tail =
        "ERROR QVXdatafile.txt changed during the run: replicate 3 read other data than the first replicate, so the "
        "replicates would not describe one data set\n";
    EXPECT_TRUE(c.screen.size() >= tail.size() && c.screen.substr(c.screen.size() - tail.size()) == tail) << c.screen;
}

}  // namespace
