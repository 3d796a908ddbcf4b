// The parameter file "QVXparameters.txt": thirteen positional lines, one
// value at the start of each, optionally followed by a comment after a space,
// tab or comma. Also the banner of assumptions printed before the run.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "run/run.h"

namespace qvx {

namespace {

// Reads one whole line, the line end included when there is one. However long
// the line, its rest never spills into the next read. Returns false when
// nothing could be read (end of file or read error).
bool read_whole_line(std::FILE* fp, std::string& line) {
    line.clear();
    int ch;
    while ((ch = std::getc(fp)) != EOF) {
        line.push_back(static_cast<char>(ch));
        if (ch == '\n') break;
    }
    if (line.empty()) return false;
    return true;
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
    int State::*as_int;
    char State::*as_char;
    double State::*as_real;
    const char* failure;
};

constexpr const char* kProblem = "problem reading external parameters";

const ParameterLine kLines[13] = {
    {"data_type read as %d\n", Kind::Integer, &State::data_type, nullptr, nullptr, kProblem},
    {"ML_precision read as %d\n", Kind::Integer, &State::ML_precision, nullptr, nullptr, kProblem},
    {"CI_precision read as %d\n", Kind::Integer, &State::CI_precision, nullptr, nullptr, kProblem},
    {"max_clones read as %d\n", Kind::Integer, &State::max_clones, nullptr, nullptr, kProblem},
    {"lose_minority_clones read as %c\n", Kind::Character, nullptr, &State::lose_minority_clones, nullptr, kProblem},
    {"detection_limit read as %f\n", Kind::Real, nullptr, nullptr, &State::detection_limit, kProblem},
    {"clonality_known read as %c\n", Kind::Character, nullptr, &State::clonality_known, nullptr, kProblem},
    {"distribution_type read as %d\n", Kind::Integer, &State::distribution_type, nullptr, nullptr, kProblem},
    {"check_hillclimb read as %c\n", Kind::Character, nullptr, &State::check_hillclimb, nullptr, kProblem},
    {"check_programme_accuracy read as %c\n", Kind::Character, nullptr, &State::check_programme_accuracy, nullptr,
     kProblem},
    {"simulation_transmission_intensity read as %c\n", Kind::Character, nullptr,
     &State::simulation_transmission_intensity, nullptr,
     "problem reading parameter for simulation_transmission_intensity"},
    {"required_dataset_size read as %d\n", Kind::Integer, &State::required_dataset_size, nullptr, nullptr, kProblem},
    {"required_reps read as %d\n", Kind::Integer, &State::required_reps, nullptr, nullptr, kProblem},
};

}  // namespace

void read_parameters(State& st) {
    const std::string name = st.options.shown(st.options.params_file);
    std::FILE* fp = std::fopen(st.options.params_file.c_str(), "r");
    if (fp == nullptr) fatal(st, "cannot open QVXparameters file %s for reading\n", name.c_str());
    st.out.screen("Now reading input parameters from file %s\n", name.c_str());

    std::string line;
    for (const ParameterLine& p : kLines) {
        if (!read_whole_line(fp, line)) {
            st.out.screen("%s", p.failure);
            continue;
        }
        const char* value = value_of(line);
        switch (p.kind) {
            case Kind::Integer:
                st.*p.as_int = to_int(value);
                st.out.screen(p.echo, st.*p.as_int);
                break;
            case Kind::Character:
                st.*p.as_char = value[0];
                st.out.screen(p.echo, st.*p.as_char);
                break;
            case Kind::Real:
                st.*p.as_real = std::atof(value);
                st.out.screen(p.echo, st.*p.as_real);
                break;
        }
    }
    std::fclose(fp);
    st.CI_LnL_drop = 2.0;
    st.out.screen("finished reading external parameters");
}

void print_assumptions(State& st) {
    st.out.screen("This programme estimates malaria haplotype frequency by max. likelihood\n");
    if (st.simulation_transmission_intensity != 'H' && st.simulation_transmission_intensity != 'L')
        fatal(st, "Error reading intensity of transmission to be used for simulations. Must be either H or L\n");
    st.out.screen("It runs with the following user defined assumptions\n");
    st.out.screen("Data is type %d\n", st.data_type);
    if (st.clonality_known == 'y') {
        st.out.screen("The multiplicity of infection is known exactly for each person\n");
    } else {
        st.out.screen("The multiplicity of infection is unknown for each person, so a distribution will be assumed\n");
        switch (st.distribution_type) {
            case 0: st.out.screen("A negative binomial distribution of MOI will be assumed\n"); break;
            case 1: st.out.screen("A Poisson distribution of MOI will be assumed\n"); break;
            case 2: st.out.screen("A Conditional Poisson distribution of MOI will be assumed\n"); break;
            default: fatal(st, "ERROR distribution of MOI must be given a value of either 0, 1 or 2\n");
        }
    }
    if (st.lose_minority_clones == 'n')
        st.out.screen("The genotypes of all infecting clones within a person are known exactly\n");
    else
        st.out.screen(
            "It is assumed that minority clonal genotypes are not detected if their frequency within a person is "
            "less than %f\n\n",
            st.detection_limit);
    if (st.check_hillclimb == 'y' && st.check_programme_accuracy == 'y')
        fatal(st, "Error cannot check hillclimbing algorithm and programme accuarcy at the same time\n");
    if (st.check_hillclimb != 'y' && st.check_programme_accuracy != 'y') st.required_reps = 1;

    // The observation and probability tables hold at most 20 clones per host.
    if (st.max_clones < 1 || st.max_clones > 20)
        fatal(st, "ERROR max_clones is %d but must lie between 1 and 20\n", st.max_clones);
    // A simulated data set needs at least one person, and the log-factorial
    // table covers counts up to 5000.
    if (st.check_programme_accuracy == 'y' && (st.required_dataset_size < 1 || st.required_dataset_size > 5000))
        fatal(st, "ERROR required_dataset_size is %d but must lie between 1 and 5000 for simulated data sets\n",
              st.required_dataset_size);
}

}  // namespace qvx
