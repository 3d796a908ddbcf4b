// The parameter file "QVXparameters.txt": thirteen positional lines, one
// value at the start of each, optionally followed by a comment after a space,
// tab or comma. Also the banner of assumptions printed before the run.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "run/run.h"
#include "state/input_file.h"
#include "state/text_input.h"

namespace qvx {

namespace {

// Stops on files that cannot be a parameter file before any line is read,
// so that they draw one clear message instead of thirteen failed reads; and
// steps over a UTF-8 byte-order mark, which some editors write.
void check_file_kind(State& st, std::FILE* fp, const char* name) {
    struct stat info;
    if (fstat(fileno(fp), &info) == 0 && S_ISDIR(info.st_mode))
        fatal(st.out, "ERROR %s is a folder, not a parameter file\n", name);
    const FileHead head = skip_byte_order_mark(fp);
    if (head.got == 0) {
        if (head.read_error) fatal(st.out, "ERROR cannot read %s: %s\n", name, std::strerror(head.error_number));
        fatal(st.out, "ERROR %s is empty; it must hold the thirteen parameter lines\n", name);
    }
    if (head.utf16_mark() || head.zero_byte())
        fatal(st.out, "ERROR %s is not plain text (UTF-16 or zero bytes); save it as plain text (ASCII or UTF-8)\n",
              name);
}

// A first line that runs to the end of the file with a carriage return
// inside it: the file ends its lines with CR alone, so everything would be
// read as the first value.
bool only_carriage_returns(const std::string& first_line) {
    if (first_line.empty() || first_line.back() == '\n') return false;
    const std::size_t cr = first_line.find('\r');
    return cr != std::string::npos && first_line.find_first_not_of('\r', cr) != std::string::npos;
}

// Cuts the value at the first space, tab or comma; returns the C string that
// the standard conversions read.
const char* value_of(std::string& line) {
    const char* c = line.c_str();
    std::size_t len = std::strlen(c);
    for (std::size_t i = 0; i < len; ++i) {
        if (line[i] == '\t' || line[i] == ' ' || line[i] == ',') {
            line[i] = '\0';
            break;
        }
    }
    return line.c_str();
}

// Decimal integer as atoi reads it (leading blanks, optional sign, digits;
// no digits gives 0), except that a number beyond the range of int, for
// which atoi is undefined, is held at the nearest end of that range.
int to_int(const char* text) {
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

enum class Kind { Integer, Character, Real };

struct ParameterLine {
    const char* echo;
    Kind kind;
    int RunParameters::*as_int;
    char RunParameters::*as_char;
    double RunParameters::*as_real;
    const char* failure;
};

constexpr const char* kProblem = "problem reading external parameters";

const ParameterLine kLines[13] = {
    {"data_type read as %d\n", Kind::Integer, &RunParameters::data_type, nullptr, nullptr, kProblem},
    {"ML_precision read as %d\n", Kind::Integer, &RunParameters::ML_precision, nullptr, nullptr, kProblem},
    {"CI_precision read as %d\n", Kind::Integer, &RunParameters::CI_precision, nullptr, nullptr, kProblem},
    {"max_clones read as %d\n", Kind::Integer, &RunParameters::max_clones, nullptr, nullptr, kProblem},
    {"lose_minority_clones read as %c\n", Kind::Character, nullptr, &RunParameters::lose_minority_clones, nullptr,
     kProblem},
    {"detection_limit read as %f\n", Kind::Real, nullptr, nullptr, &RunParameters::detection_limit, kProblem},
    {"clonality_known read as %c\n", Kind::Character, nullptr, &RunParameters::clonality_known, nullptr, kProblem},
    {"distribution_type read as %d\n", Kind::Integer, &RunParameters::distribution_type, nullptr, nullptr, kProblem},
    {"check_hillclimb read as %c\n", Kind::Character, nullptr, &RunParameters::check_hillclimb, nullptr, kProblem},
    {"check_programme_accuracy read as %c\n", Kind::Character, nullptr, &RunParameters::check_programme_accuracy,
     nullptr, kProblem},
    {"simulation_transmission_intensity read as %c\n", Kind::Character, nullptr,
     &RunParameters::simulation_transmission_intensity, nullptr,
     "problem reading parameter for simulation_transmission_intensity"},
    {"required_dataset_size read as %d\n", Kind::Integer, &RunParameters::required_dataset_size, nullptr, nullptr,
     kProblem},
    {"required_reps read as %d\n", Kind::Integer, &RunParameters::required_reps, nullptr, nullptr, kProblem},
};

// A yes/no value shown as read: the character, or what stands for it.
std::string shown_char(char c) {
    if (c == '\0') return "nothing";
    if (c == '\n' || c == '\r') return "an empty line";
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) {
        char code[16];
        std::snprintf(code, sizeof code, "byte %u", static_cast<unsigned>(u));
        return code;
    }
    return std::string("'") + c + "'";
}

}  // namespace

void read_parameters(State& st) {
    const std::string shown = st.params.options.shown(st.params.options.params_file);
    const char* name = shown.c_str();
    const InputFile file = open_input_or_stop(st.out, st.params.options.params_file, name, "QVXparameters file");
    std::FILE* fp = file.get();
    check_file_kind(st, fp, name);
    st.out.screen("Now reading input parameters from file %s\n", name);

    std::string line;
    int number = 0;
    for (const ParameterLine& p : kLines) {
        ++number;
        LineRead got = read_text_line(fp, line, LineEnds::newline_kept);
        // A value given on the command line stands in for the line's.
        for (const auto& [key, text] : st.params.options.set_values)
            if (key == kParameterNames[number - 1]) {
                line = text;
                got = LineRead::Ok;
            }
        if (got == LineRead::End) {
            st.out.screen("%s", p.failure);
            continue;
        }
        if (got == LineRead::TooLong)
            fatal(st.out,
                  "ERROR line %d of %s is longer than %zu characters (it starts \"%s\"); a line holds one value "
                  "and a short comment\n",
                  number, name, kMaxLineLength, printable_start(line, 40).c_str());
        if (number == 1 && only_carriage_returns(line))
            fatal(st.out, "ERROR %s ends its lines with a carriage return alone; save it with LF or CR LF line ends\n",
                  name);
        std::string& kept = st.setup().parameter_lines[static_cast<std::size_t>(number - 1)];
        kept = line.substr(0, line.find_first_of("\r\n"));
        st.setup().parameter_lines_read = number;
        const char* value = value_of(line);
        switch (p.kind) {
            case Kind::Integer:
                st.setup().*p.as_int = to_int(value);
                st.out.screen(p.echo, st.params.*p.as_int);
                break;
            case Kind::Character:
                st.setup().*p.as_char = value[0];
                st.out.screen(p.echo, st.params.*p.as_char);
                break;
            case Kind::Real:
                st.setup().*p.as_real = std::atof(value);
                st.out.screen(p.echo, st.params.*p.as_real);
                break;
        }
    }
    st.setup().CI_LnL_drop = ci_loglik_drop(st.params.options.engine);
    st.out.screen("finished reading external parameters");
}

namespace {

// A value as a message shows it: printable ASCII as it is, any other byte
// as \xHH, at most 40 characters.
std::string shown_value(const std::string& text) {
    std::string shown;
    for (std::size_t i = 0; i < text.size() && i < 40; ++i) {
        const unsigned char u = static_cast<unsigned char>(text[i]);
        if (u >= 32 && u <= 126) {
            shown.push_back(text[i]);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned>(u));
            shown += code;
        }
    }
    if (text.size() > 40) shown += "...";
    return shown;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// What is wrong with the form of a number line (nullptr: nothing).
const char* number_form_problem(const std::string& line, Kind kind) {
    if (line.find_first_not_of(" \t") == std::string::npos) return "holds no value";
    if (is_blank(line[0])) return "begins with a blank, so its value is not read";
    const std::size_t cut = line.find_first_of(" \t,");
    const std::string token = line.substr(0, cut);
    for (char c : token)
        if (static_cast<unsigned char>(c) > 126 || static_cast<unsigned char>(c) < 32)
            return "holds a character that is not plain ASCII";
    if (cut != std::string::npos && line[cut] == ',' && cut + 1 < line.size() && line[cut + 1] >= '0' &&
        line[cut + 1] <= '9')
        return "has a decimal comma, so only what comes before it would be read";
    if (token.empty()) return "holds no value before the comma";
    if (kind == Kind::Integer) {
        std::size_t i = token[0] == '+' || token[0] == '-' ? 1 : 0;
        if (i == token.size()) return "is not a whole number";
        for (; i < token.size(); ++i)
            if (token[i] < '0' || token[i] > '9') return "is not a whole number";
        return nullptr;
    }
    char* end = nullptr;
    std::strtod(token.c_str(), &end);
    if (end != token.c_str() + token.size()) return "is not a number";
    return nullptr;
}

}  // namespace

void check_parameter_values(State& st) {
    const std::string shown = st.params.options.shown(st.params.options.params_file);
    const char* name = shown.c_str();
    const int lines = st.params.parameter_lines_read;
    if (lines < 13) {
        const char* key = kLines[lines].echo;
        fatal(st.out,
              "\nERROR %s has %d line%s: line %d (%.*s) is missing; the file must hold thirteen lines, one value at "
              "the start of each\n",
              name, lines, lines == 1 ? "" : "s", lines + 1, static_cast<int>(std::strcspn(key, " ")), key);
    }
    for (int n = 1; n <= 13; ++n) {
        const ParameterLine& p = kLines[n - 1];
        if (p.kind == Kind::Character) continue;
        const std::string& line = st.params.parameter_lines[static_cast<std::size_t>(n - 1)];
        const char* problem = number_form_problem(line, p.kind);
        if (problem == nullptr) continue;
        const int key_length = static_cast<int>(std::strcspn(p.echo, " "));
        fatal(st.out, "\nERROR line %d of %s (%.*s) is \"%s\": it %s; it must be %s\n", n, name, key_length, p.echo,
              shown_value(line).c_str(), problem,
              p.kind == Kind::Real ? "a number written with a decimal point, e.g. 0.2" : "a whole number, e.g. 3");
    }
    const struct {
        int line;
        const char* key;
        int value;
    } counts[] = {{12, "required_dataset_size", st.params.required_dataset_size},
                  {13, "required_reps", st.params.required_reps}};
    for (const auto& c : counts)
        if (c.value < 1)
            fatal(st.out, "\nERROR line %d of %s (%s) is %d but must be a whole number from 1\n", c.line, name, c.key,
                  c.value);
}

void print_assumptions(State& st) {
    st.out.screen("This programme estimates malaria haplotype frequency by max. likelihood\n");
    if (st.params.simulation_transmission_intensity != 'H' && st.params.simulation_transmission_intensity != 'L')
        fatal(st.out, "Error reading intensity of transmission to be used for simulations. Must be either H or L\n");
    st.out.screen("It runs with the following user defined assumptions\n");
    st.out.screen("Data is type %d\n", st.params.data_type);
    if (st.params.clonality_known == 'y') {
        st.out.screen("The multiplicity of infection is known exactly for each person\n");
    } else {
        st.out.screen("The multiplicity of infection is unknown for each person, so a distribution will be assumed\n");
        switch (st.params.distribution_type) {
            case 0:
                st.out.screen("A negative binomial distribution of MOI will be assumed\n");
                break;
            case 1:
                st.out.screen("A Poisson distribution of MOI will be assumed\n");
                break;
            case 2:
                st.out.screen("A Conditional Poisson distribution of MOI will be assumed\n");
                break;
            default:
                fatal(st.out, "ERROR distribution of MOI must be given a value of either 0, 1 or 2\n");
        }
    }
    if (st.params.lose_minority_clones == 'n')
        st.out.screen("The genotypes of all infecting clones within a person are known exactly\n");
    else
        st.out.screen(
            "It is assumed that minority clonal genotypes are not detected if their frequency within a person is "
            "less than %f\n\n",
            st.params.detection_limit);
    if (st.params.check_hillclimb == 'y' && st.params.check_programme_accuracy == 'y')
        fatal(st.out, "Error cannot check hillclimbing algorithm and programme accuarcy at the same time\n");
    if (st.params.check_hillclimb != 'y' && st.params.check_programme_accuracy != 'y') st.setup().required_reps = 1;

    const int clone_top = clone_limit(st.params.options.engine);
    if (st.params.max_clones < 1 || st.params.max_clones > clone_top)
        fatal(st.out, "ERROR max_clones is %d but must lie between 1 and %d\n", st.params.max_clones, clone_top);
    // A simulated data set needs at least one person, and the log-factorial
    // table covers counts up to kLnFactorialTop.
    if (st.params.check_programme_accuracy == 'y' &&
        (st.params.required_dataset_size < 1 || st.params.required_dataset_size > kLnFactorialTop))
        fatal(st.out, "ERROR required_dataset_size is %d but must lie between 1 and %d for simulated data sets\n",
              st.params.required_dataset_size, kLnFactorialTop);
}

// Settings that would otherwise give results that mean nothing: any yes/no
// other than lower-case y or n is read as "not y" by some stages and as "not
// n" by others; a detection limit of 0.5 or more (or not a number) turns the
// rules that tell mixed from pure codons upside down; fewer than one precision
// cycle leaves the climb undone, and beyond twelve the steps fall below the
// resolution of the likelihood.
void check_run_settings(State& st) {
    const std::string shown = st.params.options.shown(st.params.options.params_file);
    const char* name = shown.c_str();
    struct YesNo {
        int line;
        const char* key;
        char value;
    };
    const YesNo yes_no[] = {{5, "lose_minority_clones", st.params.lose_minority_clones},
                            {7, "clonality_known", st.params.clonality_known},
                            {9, "check_hillclimb", st.params.check_hillclimb},
                            {10, "check_programme_accuracy", st.params.check_programme_accuracy}};
    for (const YesNo& v : yes_no)
        if (v.value != 'y' && v.value != 'n')
            fatal(st.out, "ERROR line %d of %s (%s) is %s but must be a lower-case y or n\n", v.line, name, v.key,
                  shown_char(v.value).c_str());
    if (!std::isfinite(st.params.detection_limit))
        fatal(st.out, "ERROR line 6 of %s (detection_limit) is %g but must be a finite number\n", name,
              st.params.detection_limit);
    if (st.params.lose_minority_clones == 'y' && !(st.params.detection_limit >= 0.0 && st.params.detection_limit < 0.5))
        fatal(st.out,
              "ERROR detection_limit is %g but must lie from 0 up to (not including) 0.5 when minority clones are "
              "lost\n",
              st.params.detection_limit);
    if (!(st.params.ML_precision >= 1 && st.params.ML_precision <= 12))
        fatal(st.out, "ERROR ML_precision is %d but must lie between 1 and 12\n", st.params.ML_precision);
    if (!(st.params.CI_precision >= 1 && st.params.CI_precision <= 12))
        fatal(st.out, "ERROR CI_precision is %d but must lie between 1 and 12\n", st.params.CI_precision);
}

}  // namespace qvx
