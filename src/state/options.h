// How a run was asked for: the files it reads and writes, the seed, the
// engine and the optional outputs. Set once by `main` before the run starts;
// the defaults are those of a run with no argument in the current folder.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvx {

// The classic engine reproduces the fixed-step hill-climb and the interval
// search by re-climbs to the last digit; the exact engine maximises the same
// likelihood to its optimality conditions and solves true profile limits.
enum class Engine { classic, exact };

// Fall of the log-likelihood below its maximum that bounds a 95% interval:
// the classic search's fixed 2 units, or the exact engine's 1.92, half the
// 95% point of chi-square with one degree of freedom. Set once at start-up
// (RunParameters::CI_LnL_drop) and read back by the run record and the report.
inline constexpr double ci_loglik_drop(Engine engine) { return engine == Engine::exact ? 1.92 : 2.0; }

// Names of the parameter file's thirteen lines, in order (--set NAME=VALUE).
inline constexpr const char* kParameterNames[13] = {"data_type",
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

struct RunOptions {
    // The folder named on the command line, with its trailing '/' ("" for the
    // current folder). The default file names below are joined to it.
    std::string folder;
    // Paths the files are opened by.
    std::string params_file = "QVXparameters.txt";
    std::string data_file = "QVXdatafile.txt";
    std::string results_file = "QVXoutput.txt";
    std::uint32_t seed = 3;
    Engine engine = Engine::classic;
    std::string out_prefix;  // empty: no tables, run record or report
    bool report = false;     // with out_prefix: also the HTML report and SVG plots
    bool progress = false;   // progress line on standard error
    bool quiet = false;      // leave out the per-record lines on the screen
    // Exact engine only: fit every family of clone-number distributions and
    // compare them by AIC; data sets of the goodness-of-fit bootstrap (-1:
    // none asked, the table is still written with --out).
    bool moi_compare = false;
    int gof_bootstrap = -1;
    // Exact engine: threads for the interval solves of one analysis (0: one
    // per core of the machine); the output is the same for any number.
    int threads = 0;
    // The haplotype the report's headline shows (codons in order, 1 mutant),
    // and the names of the three codons in reports and tables.
    std::string focus = "111";
    std::array<std::string, 3> codon_names = {"51", "59", "108"};
    // Report only the first kSkippedLinesShown skipped lines of the data file
    // one by one, and count the rest (runs with --out, the input check).
    bool cap_line_warnings = false;
    // --set NAME=VALUE: the value read in place of that line of the parameter
    // file, in the order given (a later one for the same name wins).
    std::vector<std::pair<std::string, std::string>> set_values;
    // --replicates A-B: the replicates of a check that are fitted (0: all).
    // The others draw their random numbers and are skipped, so the rows of
    // A..B are the whole run's rows.
    int replicates_first = 0, replicates_last = 0;
    // An analysis searches the 95% limits of every estimate; false leaves
    // them out (the estimates alone, much sooner). Not on the command line.
    bool intervals = true;

    // A file name as messages print it: a file inside the run's folder by its
    // name alone, so that a run on a folder prints what a run inside it does.
    std::string shown(const std::string& path) const {
        if (!folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0)
            return path.substr(folder.size());
        return path;
    }
};

}  // namespace qvx
