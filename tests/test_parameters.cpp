// The parameter file QVXparameters.txt (thirteen positional lines, a value at
// the start of each, anything after a space, tab or comma ignored) and the
// assumptions banner that follows it, with its start-up refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "run/run.h"
#include "support.h"

namespace {

using qvx::test::Captured;
using qvx::test::stops;
using qvx::test::TempFolder;
using qvx::test::write_file;

// Thirteen values in file order, one for each key in kKeys, so kBase[n] is the value of kKeys[n].
// Most tests start from this file and change one line or drop its tail.
const std::vector<std::string> kBase = {"3", "4", "2", "8", "n", "0.05", "y", "1", "n", "n", "H", "250", "1000"};

// The echo line of each of the thirteen lines, with the value as printed.
const char* const kKeys[13] = {"data_type",
                               "ML_precision",
                               "CI_precision",
                               "max_clones",
                               "lose_minority_clones",
                               "detection_limit",
                               "clonality_known",
                               "distribution_type",
                               "check_hillclimb",
                               "check_programme_accuracy",
                               "simulation_transmission_intensity",
                               "required_dataset_size",
                               "required_reps"};
// The values as the echo prints them: the same text as kBase except detection_limit, which is
// echoed with six decimals, so "0.05" shows as "0.050000".
const std::vector<std::string> kBaseShown = {"3", "4", "2", "8", "n",   "0.050000", "y",
                                             "1", "n", "n", "H", "250", "1000"};

// Only the opening line ends with a line end. The closing and failure messages below have none, so
// on screen they run into whatever follows.
const std::string kOpening = "Now reading input parameters from file QVXparameters.txt\n";
const std::string kFinished = "finished reading external parameters";
// Printed for a missing line. With no line end, two missing lines give kProblem twice on one line,
// then kFinished.
const std::string kProblem = "problem reading external parameters";
// Printed in place of kProblem when the missing line is the eleventh,
// simulation_transmission_intensity.
const std::string kProblemIntensity = "problem reading parameter for simulation_transmission_intensity";

// Builds the echo lines for the first `count` parameters, one "key read as value" line each;
// `shown` must hold at least `count` entries. For example, count 12 stops after
// required_dataset_size and leaves out required_reps.
std::string echo_lines(const std::vector<std::string>& shown, size_t count = 13) {
    std::string s;
    for (size_t n = 0; n < count; ++n) s += std::string(kKeys[n]) + " read as " + shown[n] + "\n";
    return s;
}

// Writes the file text as QVXparameters.txt in a scratch folder and reads it.
struct Reading {
    // Each Reading has its own scratch folder, so cases never see one another's files.
    TempFolder dir;
    Captured cap;
    // What `stops` reported for the read; tests of refused files expect true.
    bool stopped = false;
    // The file is written before the read, and use_folder points the captured state at the scratch
    // folder, so read_parameters finds this text under its fixed name.
    explicit Reading(const std::string& text) {
        write_file(dir / "QVXparameters.txt", text);
        qvx::test::use_folder(*cap, dir);
        stopped = stops([&] { qvx::read_parameters(*cap); });
    }
};

// Every parameter is checked against kBase. CI_LnL_drop comes out 2.0 although the file has no
// line for it, so it is not taken from the file.
TEST(ReadParameters, BareValuesFillEveryParameter) {
    Reading r(qvx::test::parameter_file(kBase));
    ASSERT_FALSE(r.stopped);
    const qvx::State& st = *r.cap.st;
    EXPECT_EQ(st.params.data_type, 3);
    EXPECT_EQ(st.params.ML_precision, 4);
    EXPECT_EQ(st.params.CI_precision, 2);
    EXPECT_EQ(st.params.max_clones, 8);
    EXPECT_EQ(st.params.lose_minority_clones, 'n');
    EXPECT_EQ(st.params.detection_limit, 0.05);
    EXPECT_EQ(st.params.clonality_known, 'y');
    EXPECT_EQ(st.params.distribution_type, 1);
    EXPECT_EQ(st.params.check_hillclimb, 'n');
    EXPECT_EQ(st.params.check_programme_accuracy, 'n');
    EXPECT_EQ(st.params.simulation_transmission_intensity, 'H');
    EXPECT_EQ(st.params.required_dataset_size, 250);
    EXPECT_EQ(st.params.required_reps, 1000);
    EXPECT_EQ(st.params.CI_LnL_drop, 2.0);
    // Opening line, thirteen echoes and the closing line, which has no line end.
    EXPECT_EQ(r.cap.screen, kOpening + echo_lines(kBaseShown) + kFinished);
    // The read writes to the screen only; the captured file output stays empty.
    EXPECT_EQ(r.cap.file, "");  // screen only
}

// Ways of writing a line that must read exactly as the bare value does.
struct Decoration {
    const char* name;
    // Turns a bare value into one whole line, line end included.
    std::string (*decorate)(const std::string& value);
};

// Lets gtest name a failing case by its name rather than dumping the struct.
void PrintTo(const Decoration& c, std::ostream* os) { *os << c.name; }

// Each style follows the value with a separator and a comment, or ends it with CR LF. The tab case
// puts a digit in the comment to show that digits after the separator are not read.
const Decoration kDecorations[] = {
    {"comma_comment", [](const std::string& v) { return v + ",this is the value\n"; }},
    {"space_comment", [](const std::string& v) { return v + " value, with words\n"; }},
    {"tab_comment", [](const std::string& v) { return v + "\t4 (a number in the comment)\n"; }},
    {"comma_then_tab", [](const std::string& v) { return v + ",\t\tcomment\n"; }},
    {"windows_line_ends", [](const std::string& v) { return v + "\r\n"; }},
};

class ReadParametersDecorated : public ::testing::TestWithParam<Decoration> {};

// Every one of the thirteen lines is decorated the same way, and the echo must equal the bare
// file's echo exactly.
TEST_P(ReadParametersDecorated, ReadsTheSameAsBareValues) {
    std::string text;
    for (const std::string& v : kBase) text += GetParam().decorate(v);
    Reading r(text);
    ASSERT_FALSE(r.stopped);
    EXPECT_EQ(r.cap.screen, kOpening + echo_lines(kBaseShown) + kFinished);
    // The real value is also checked directly, since the echo rounds it to six decimals.
    EXPECT_EQ(r.cap->params.detection_limit, 0.05);
}

// Test names come from the case names.
INSTANTIATE_TEST_SUITE_P(Styles, ReadParametersDecorated, ::testing::ValuesIn(kDecorations),
                         [](const auto& info) { return std::string(info.param.name); });

// One line of the base file replaced; the echo of that line shows the value
// stored, every other echo stays as in the base file.
struct LineCase {
    const char* name;
    // Which line of the base file is replaced, counting from 1.
    int line;           // 1..13
    std::string text;   // the line without its line end
    std::string shown;  // as echoed
    // When false, the thirteenth line is left without a line end, as at the end of a file saved
    // without one.
    bool final_line_end = true;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

const LineCase kLineCases[] = {
    {"leading_space_integer", 1, " 4", "0"},
    {"leading_comma_integer", 4, ",8", "0"},
    {"leading_tab_real", 6, "\t0.05", "0.000000"},
    // A character parameter on a line starting with a separator is the zero
    // character (a real NUL byte in the echo).
    {"leading_tab_character", 5, "\ty", std::string(1, '\0')},
    {"empty_line_integer", 2, "", "0"},
    {"empty_line_real", 6, "", "0.000000"},
    // On an empty line the character stored is the line end itself.
    {"empty_line_character", 7, "", "\n"},
    {"not_a_number", 3, "two", "0"},
    {"digits_then_letters", 12, "120people", "120"},
    {"negative_integer", 13, "-5", "-5"},
    {"plus_sign", 8, "+2", "2"},
    // Beyond the range of int the value is held at the end of the range.
    {"integer_too_large", 13, "99999999999", "2147483647"},
    {"integer_too_small", 2, "-99999999999999999999999", "-2147483648"},
    {"exponent_real", 6, "5e-2", "0.050000"},
    {"character_takes_first_byte_only", 9, "yes", "y"},
    {"lower_case_intensity_is_read_as_is", 11, "h", "h"},
    {"file_without_final_line_end", 13, "77", "77", false},
};

class ReadParametersLine : public ::testing::TestWithParam<LineCase> {};

// The file is kBase with line c.line swapped for c.text. Every line ends with "\n" except a
// thirteenth whose case asks for none.
TEST_P(ReadParametersLine, EchoShowsTheStoredValue) {
    const LineCase& c = GetParam();
    std::string text;
    for (int n = 1; n <= 13; ++n) {
        text += n == c.line ? c.text : kBase[n - 1];
        if (n < 13 || c.final_line_end) text += "\n";
    }
    Reading r(text);
    ASSERT_FALSE(r.stopped);
    // Only the changed line's echo differs from the base echo.
    std::vector<std::string> shown = kBaseShown;
    shown[c.line - 1] = c.shown;
    EXPECT_EQ(r.cap.screen, kOpening + echo_lines(shown) + kFinished);
}

INSTANTIATE_TEST_SUITE_P(Lines, ReadParametersLine, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadParameters, EmptyLineGivesTheLineEndCharacter) {
    std::vector<std::string> values = kBase;
    values[6] = "";
    Reading r(qvx::test::parameter_file(values));
    EXPECT_EQ(r.cap->params.clonality_known, '\n');
}

// A missing line keeps the parameter at zero; its failure message has no
// line end, so messages and the closing line run together.
TEST(ReadParameters, TwelveLines) {
    // The first twelve lines only: required_reps is missing.
    Reading r(qvx::test::parameter_file({kBase.begin(), kBase.begin() + 12}));
    ASSERT_FALSE(r.stopped);
    EXPECT_EQ(r.cap.screen, kOpening + echo_lines(kBaseShown, 12) + kProblem + kFinished);
    // The missing parameter stays at zero.
    EXPECT_EQ(r.cap->params.required_reps, 0);
    // A short file leaves CI_LnL_drop at 2.0 all the same.
    EXPECT_EQ(r.cap->params.CI_LnL_drop, 2.0);
}

TEST(ReadParameters, TenLinesThenTheIntensityCheckStops) {
    Reading r(qvx::test::parameter_file({kBase.begin(), kBase.begin() + 10}));
    ASSERT_FALSE(r.stopped);
    EXPECT_EQ(r.cap.screen,
              kOpening + echo_lines(kBaseShown, 10) + kProblemIntensity + kProblem + kProblem + kFinished);
    // The intensity left unread is the zero character.
    EXPECT_EQ(r.cap->params.simulation_transmission_intensity, '\0');
    EXPECT_EQ(r.cap->params.required_dataset_size, 0);
    EXPECT_EQ(r.cap->params.required_reps, 0);

    // Cleared so the screen holds only what print_assumptions writes.
    r.cap.clear();
    // The zero intensity stops the run right after the heading line, before "It runs with…" is
    // printed.
    EXPECT_TRUE(stops([&] { qvx::print_assumptions(*r.cap); }));
    EXPECT_EQ(r.cap.screen,
              "This programme estimates malaria haplotype frequency by max. likelihood\n"
              "Error reading intensity of transmission to be used for simulations. Must be either H or L\n");
}

// Files that cannot be parameter files draw one message saying what is wrong
// with them, instead of thirteen run-together failed reads.
TEST(ReadParameters, FilesThatAreNotParameterFilesStop) {
    std::string cr_only;
    // Each value ends with a carriage return alone, with no LF anywhere in the file.
    for (const std::string& v : kBase) cr_only += v + "\r";
    std::string utf16;
    // Each byte is followed by a zero byte, the UTF-16 little-endian form of ASCII text. The case
    // without a mark tests detection by the zero bytes alone.
    for (char c : qvx::test::parameter_file(kBase)) utf16 += std::string(1, c) + '\0';
    struct Case {
        const char* what;
        std::string content;
        std::string message;
    };
    // Only the carriage-return case prints the opening line before its error; the empty and UTF-16
    // files are refused with no opening line.
    const Case cases[] = {
        {"empty", "", "ERROR QVXparameters.txt is empty; it must hold the thirteen parameter lines\n"},
        {"CR line ends", cr_only,
         kOpening + "ERROR QVXparameters.txt ends its lines with a carriage return alone; save it with LF or CR LF "
                    "line ends\n"},
        {"UTF-16 with mark", "\xFF\xFE" + utf16,
         "ERROR QVXparameters.txt is not plain text (UTF-16 or zero bytes); save it as plain text (ASCII or UTF-8)\n"},
        {"UTF-16 without mark", utf16,
         "ERROR QVXparameters.txt is not plain text (UTF-16 or zero bytes); save it as plain text (ASCII or UTF-8)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reading r(c.content);
        EXPECT_TRUE(r.stopped);
        EXPECT_EQ(r.cap.screen, c.message);
    }
    // A folder under the parameter file's name gets a message of its own.
    TempFolder dir;
    std::filesystem::create_directory(dir / "QVXparameters.txt");
    Captured cap;
    qvx::test::use_folder(*cap, dir);
    EXPECT_TRUE(stops([&] { qvx::read_parameters(*cap); }));
    EXPECT_EQ(cap.screen, "ERROR QVXparameters.txt is a folder, not a parameter file\n");
}

// A UTF-8 byte-order mark before the first value is not part of it.
TEST(ReadParameters, ByteOrderMarkIsSkipped) {
    // The three bytes of the UTF-8 byte-order mark come before "3"; data_type must still read as
    // 3, so the echo is unchanged.
    Reading r("\xEF\xBB\xBF" + qvx::test::parameter_file(kBase));
    ASSERT_FALSE(r.stopped);
    EXPECT_EQ(r.cap.screen, kOpening + echo_lines(kBaseShown) + kFinished);
}

// A line beyond 65536 characters is refused by its number and first
// characters, without holding all of it in memory.
TEST(ReadParameters, OverlongLineStops) {
    std::vector<std::string> values = kBase;
    values[4] = "n " + std::string(70000, 'c');
    Reading r(qvx::test::parameter_file(values));
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.cap.screen, kOpening + echo_lines(kBaseShown, 4) +
                                "ERROR line 5 of QVXparameters.txt is longer than 65536 characters (it starts \"n "
                                "cccccccccccccccccccccccccccccccccccccc\"); a line holds one value and a short "
                                "comment\n");
}

// A fourteenth and fifteenth line are added; the screen shows no trace of them.
TEST(ReadParameters, LinesAfterTheThirteenthAreIgnored) {
    std::vector<std::string> values = kBase;
    values.push_back("99");
    values.push_back("y");
    Reading r(qvx::test::parameter_file(values));
    EXPECT_EQ(r.cap.screen, kOpening + echo_lines(kBaseShown) + kFinished);
}

// A long comment must stay on its own line. At 2001 characters the cut at
// 1999 would fall just before "77", which would then be read as the next
// parameter; a much longer line is read whole as well.
TEST(ReadParameters, LongLineDoesNotSpillIntoTheNext) {
    for (size_t filler : {size_t{1997}, size_t{1998}, size_t{20000}}) {
        std::vector<std::string> values = kBase;
        values[0] = "3," + std::string(filler, 'x') + "77";
        values[4] = "n " + std::string(filler, 'y') + "\t9";
        Reading r(qvx::test::parameter_file(values));
        ASSERT_FALSE(r.stopped);
        EXPECT_EQ(r.cap.screen, kOpening + echo_lines(kBaseShown) + kFinished) << filler;
        EXPECT_EQ(r.cap->params.ML_precision, 4);
        EXPECT_EQ(r.cap->params.detection_limit, 0.05);
    }
}

// The folder holds no parameter file at all.
TEST(ReadParameters, MissingFileStops) {
    TempFolder dir;
    Captured cap;
    qvx::test::use_folder(*cap, dir);
    EXPECT_TRUE(stops([&] { qvx::read_parameters(*cap); }));
    // Nothing goes to the captured file output.
    EXPECT_EQ(cap.screen, "cannot open QVXparameters file QVXparameters.txt for reading\n");
    EXPECT_EQ(cap.file, "");
}

// ------------------------------------------------------------ assumptions

const std::string kHead = "This programme estimates malaria haplotype frequency by max. likelihood\n";
// "Data is type 3" depends on base() setting data_type to 3.
const std::string kRuns = "It runs with the following user defined assumptions\nData is type 3\n";
const std::string kKnown = "The multiplicity of infection is known exactly for each person\n";
const std::string kUnknown =
    "The multiplicity of infection is unknown for each person, so a distribution will be assumed\n";
const std::string kExact = "The genotypes of all infecting clones within a person are known exactly\n";
// Replaces kExact when minority clones are lost. The limit is printed with six decimals and
// followed by a blank line.
const std::string kLimit =
    "It is assumed that minority clonal genotypes are not detected if their frequency within a person is less "
    "than 0.050000\n\n";
const std::string kIntensityError =
    "Error reading intensity of transmission to be used for simulations. Must be either H or L\n";
const std::string kBothModes = "Error cannot check hillclimbing algorithm and programme accuarcy at the same time\n";

struct AssumptionCase {
    const char* name;
    void (*setup)(qvx::State&);
    std::string screen;
    // Whether print_assumptions is expected to stop.
    bool stops;
    // Checked only for cases that do not stop.
    int reps;  // required_reps afterwards (when not stopped)
};

void PrintTo(const AssumptionCase& c, std::ostream* os) { *os << c.name; }

// The base: data type 3, clonality known, distribution 7 (not looked at when
// clonality is known), all clones seen, analysis mode, 1000 reps in the file.
void base(qvx::State& st) {
    // ML_precision and CI_precision are not set here; the check_run_settings test sets them
    // itself.
    st.setup().data_type = 3;
    st.setup().max_clones = 8;
    st.setup().lose_minority_clones = 'n';
    st.setup().detection_limit = 0.05;
    st.setup().clonality_known = 'y';
    st.setup().distribution_type = 7;
    st.setup().check_hillclimb = 'n';
    st.setup().check_programme_accuracy = 'n';
    st.setup().simulation_transmission_intensity = 'H';
    st.setup().required_dataset_size = 250;
    st.setup().required_reps = 1000;
}

// In analysis mode (both check modes 'n') required_reps becomes 1 whatever the file says;
// convergence mode keeps 1000 and accuracy mode keeps the file's 0. The distribution line appears
// only when clonality is not 'y'.
const AssumptionCase kAssumptions[] = {
    {"analysis_mode_runs_one_replicate", [](qvx::State&) {}, kHead + kRuns + kKnown + kExact, false, 1},
    {"low_intensity", [](qvx::State& st) { st.setup().simulation_transmission_intensity = 'L'; },
     kHead + kRuns + kKnown + kExact, false, 1},
    {"negative_binomial",
     [](qvx::State& st) {
         // Any clonality value other than 'y' takes the unknown-clonality branch, so a
         // distribution must be named.
         st.setup().clonality_known = 'n';
         st.setup().distribution_type = 0;
     },
     kHead + kRuns + kUnknown + "A negative binomial distribution of MOI will be assumed\n" + kExact, false, 1},
    {"poisson",
     [](qvx::State& st) {
         st.setup().clonality_known = 'n';
         st.setup().distribution_type = 1;
     },
     kHead + kRuns + kUnknown + "A Poisson distribution of MOI will be assumed\n" + kExact, false, 1},
    {"conditional_poisson",
     [](qvx::State& st) {
         st.setup().clonality_known = 'n';
         st.setup().distribution_type = 2;
     },
     kHead + kRuns + kUnknown + "A Conditional Poisson distribution of MOI will be assumed\n" + kExact, false, 1},
    {"unknown_clonality_bad_distribution", [](qvx::State& st) { st.setup().clonality_known = 'n'; },
     kHead + kRuns + kUnknown + "ERROR distribution of MOI must be given a value of either 0, 1 or 2\n", true, 0},
    // Only a lower-case 'y' means yes here.
    {"upper_case_Y_is_not_yes",
     [](qvx::State& st) {
         // 'Y' is read as "not known", as the expected banner shows.
         st.setup().clonality_known = 'Y';
         st.setup().distribution_type = 0;
     },
     kHead + kRuns + kUnknown + "A negative binomial distribution of MOI will be assumed\n" + kExact, false, 1},
    {"minority_clones_lost", [](qvx::State& st) { st.setup().lose_minority_clones = 'y'; },
     kHead + kRuns + kKnown + kLimit, false, 1},
    // ...and only a lower-case 'n' means no where 'n' is tested for.
    {"upper_case_N_is_not_no", [](qvx::State& st) { st.setup().lose_minority_clones = 'N'; },
     kHead + kRuns + kKnown + kLimit, false, 1},
    {"lower_case_h_stops", [](qvx::State& st) { st.setup().simulation_transmission_intensity = 'h'; },
     kHead + kIntensityError, true, 0},
    {"lower_case_l_stops", [](qvx::State& st) { st.setup().simulation_transmission_intensity = 'l'; },
     kHead + kIntensityError, true, 0},
    {"both_check_modes_stop",
     [](qvx::State& st) {
         // Both check modes at once: the banner is printed in full, then the run stops.
         st.setup().check_hillclimb = 'y';
         st.setup().check_programme_accuracy = 'y';
     },
     kHead + kRuns + kKnown + kExact + kBothModes, true, 0},
    {"convergence_mode_keeps_reps", [](qvx::State& st) { st.setup().check_hillclimb = 'y'; },
     kHead + kRuns + kKnown + kExact, false, 1000},
    {"accuracy_mode_keeps_zero_reps",
     [](qvx::State& st) {
         // Accuracy mode leaves required_reps as the file gave it, here zero.
         st.setup().check_programme_accuracy = 'y';
         st.setup().required_reps = 0;
     },
     kHead + kRuns + kKnown + kExact, false, 0},
    {"upper_case_check_mode_is_analysis", [](qvx::State& st) { st.setup().check_hillclimb = 'Y'; },
     kHead + kRuns + kKnown + kExact, false, 1},
    // The observation table holds at most 20 clones per person.
    {"max_clones_zero", [](qvx::State& st) { st.setup().max_clones = 0; },
     kHead + kRuns + kKnown + kExact + "ERROR max_clones is 0 but must lie between 1 and 20\n", true, 0},
    {"max_clones_21", [](qvx::State& st) { st.setup().max_clones = 21; },
     kHead + kRuns + kKnown + kExact + "ERROR max_clones is 21 but must lie between 1 and 20\n", true, 0},
    {"max_clones_negative_in_convergence_mode",
     [](qvx::State& st) {
         // Combined with convergence mode, to show that the max_clones range check is made in that
         // mode too.
         st.setup().max_clones = -4;
         st.setup().check_hillclimb = 'y';
     },
     kHead + kRuns + kKnown + kExact + "ERROR max_clones is -4 but must lie between 1 and 20\n", true, 0},
    {"max_clones_1", [](qvx::State& st) { st.setup().max_clones = 1; }, kHead + kRuns + kKnown + kExact, false, 1},
    {"max_clones_20", [](qvx::State& st) { st.setup().max_clones = 20; }, kHead + kRuns + kKnown + kExact, false, 1},
};

class PrintAssumptions : public ::testing::TestWithParam<AssumptionCase> {};

// Each case starts from base() and changes only what its setup lambda sets.
TEST_P(PrintAssumptions, ScreenAndOutcome) {
    const AssumptionCase& c = GetParam();
    Captured cap;
    base(*cap);
    c.setup(*cap);
    EXPECT_EQ(stops([&] { qvx::print_assumptions(*cap); }), c.stops);
    EXPECT_EQ(cap.screen, c.screen);
    // The banner goes only to the screen.
    EXPECT_EQ(cap.file, "");
    if (!c.stops) {
        EXPECT_EQ(cap->params.required_reps, c.reps);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PrintAssumptions, ::testing::ValuesIn(kAssumptions),
                         [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------- settings refused at start-up

// Settings that used to give results meaning nothing, refused by
// check_run_settings with the line, the value and what is allowed.
TEST(CheckRunSettings, RefusesSettingsWithoutMeaning) {
    struct Case {
        const char* what;
        void (*change)(qvx::State&);
        const char* message;  // nullptr: accepted
    };
    // "limit 1.5" is accepted because minority clones are not lost, yet "limit inf" is refused
    // with them not lost too: the finite check applies always, the 0 to 0.5 range only with lost
    // clones. 0x10 is 16.0, printed as 16.
    const Case cases[] = {
        {"base", [](qvx::State&) {}, nullptr},
        {"lost clones, limit 0",
         [](qvx::State& st) { st.setup().lose_minority_clones = 'y', st.setup().detection_limit = 0.0; }, nullptr},
        {"lost clones, limit 0.49",
         [](qvx::State& st) { st.setup().lose_minority_clones = 'y', st.setup().detection_limit = 0.49; }, nullptr},
        {"limit 1.5 unused when every clone is seen", [](qvx::State& st) { st.setup().detection_limit = 1.5; },
         nullptr},
        {"precisions 1 and 12", [](qvx::State& st) { st.setup().ML_precision = 12, st.setup().CI_precision = 1; },
         nullptr},
        {"lose_minority_clones N", [](qvx::State& st) { st.setup().lose_minority_clones = 'N'; },
         "ERROR line 5 of QVXparameters.txt (lose_minority_clones) is 'N' but must be a lower-case y or n\n"},
        {"clonality_known Y", [](qvx::State& st) { st.setup().clonality_known = 'Y'; },
         "ERROR line 7 of QVXparameters.txt (clonality_known) is 'Y' but must be a lower-case y or n\n"},
        {"check_hillclimb x", [](qvx::State& st) { st.setup().check_hillclimb = 'x'; },
         "ERROR line 9 of QVXparameters.txt (check_hillclimb) is 'x' but must be a lower-case y or n\n"},
        {"check_programme_accuracy missing", [](qvx::State& st) { st.setup().check_programme_accuracy = '\0'; },
         "ERROR line 10 of QVXparameters.txt (check_programme_accuracy) is nothing but must be a lower-case y or n\n"},
        {"clonality_known empty line", [](qvx::State& st) { st.setup().clonality_known = '\n'; },
         "ERROR line 7 of QVXparameters.txt (clonality_known) is an empty line but must be a lower-case y or n\n"},
        {"limit 1", [](qvx::State& st) { st.setup().lose_minority_clones = 'y', st.setup().detection_limit = 1.0; },
         "ERROR detection_limit is 1 but must lie from 0 up to (not including) 0.5 when minority clones are lost\n"},
        {"limit 0.5", [](qvx::State& st) { st.setup().lose_minority_clones = 'y', st.setup().detection_limit = 0.5; },
         "ERROR detection_limit is 0.5 but must lie from 0 up to (not including) 0.5 when minority clones are lost\n"},
        {"limit 0x10", [](qvx::State& st) { st.setup().lose_minority_clones = 'y', st.setup().detection_limit = 16.0; },
         "ERROR detection_limit is 16 but must lie from 0 up to (not including) 0.5 when minority clones are lost\n"},
        {"limit -0.5", [](qvx::State& st) { st.setup().lose_minority_clones = 'y', st.setup().detection_limit = -0.5; },
         "ERROR detection_limit is -0.5 but must lie from 0 up to (not including) 0.5 when minority clones are "
         "lost\n"},
        {"limit inf", [](qvx::State& st) { st.setup().detection_limit = HUGE_VAL; },
         "ERROR line 6 of QVXparameters.txt (detection_limit) is inf but must be a finite number\n"},
        {"limit nan",
         [](qvx::State& st) { st.setup().lose_minority_clones = 'y', st.setup().detection_limit = std::nan(""); },
         "ERROR line 6 of QVXparameters.txt (detection_limit) is nan but must be a finite number\n"},
        {"ML_precision 0", [](qvx::State& st) { st.setup().ML_precision = 0; },
         "ERROR ML_precision is 0 but must lie between 1 and 12\n"},
        {"ML_precision 13", [](qvx::State& st) { st.setup().ML_precision = 13; },
         "ERROR ML_precision is 13 but must lie between 1 and 12\n"},
        {"CI_precision -1", [](qvx::State& st) { st.setup().CI_precision = -1; },
         "ERROR CI_precision is -1 but must lie between 1 and 12\n"},
    };
    // Each case gets a fresh state: base() plus precisions 3 and 2, which base leaves unset.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Captured cap;
        base(*cap);
        cap->setup().ML_precision = 3;
        cap->setup().CI_precision = 2;
        c.change(*cap);
        const bool stopped = stops([&] { qvx::check_run_settings(*cap); });
        EXPECT_EQ(stopped, c.message != nullptr);
        // An accepted setting prints nothing.
        EXPECT_EQ(cap.screen, c.message != nullptr ? c.message : "");
    }
}

// Through the whole program: refused after the banner, before any replicate,
// with status 1 and nothing in the results file.
TEST(CheckRunSettings, WholeRunStopsBeforeAnyReplicate) {
    TempFolder dir;
    std::vector<std::string> values = kBase;
    values[1] = "0";
    write_file(dir / "QVXparameters.txt", qvx::test::parameter_file(values));
    const qvx::test::RunResult r = qvx::test::run_quorvex(dir.path);
    EXPECT_EQ(r.status, 1);
    const std::string tail =
        "The genotypes of all infecting clones within a person are known exactly\n"
        "ERROR ML_precision is 0 but must lie between 1 and 12\n";
    // Guards the substr below against a screen shorter than the expected tail.
    ASSERT_GE(r.screen.size(), tail.size());
    // The refusal follows the last banner line directly.
    EXPECT_EQ(r.screen.substr(r.screen.size() - tail.size()), tail);
    // The results file stays empty: no replicate ran.
    EXPECT_EQ(r.results, "");
}

}  // namespace
