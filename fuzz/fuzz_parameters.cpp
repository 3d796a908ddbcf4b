// Fuzz target: the parameter file reader and the banner of assumptions.
// Each input is written as "QVXparameters.txt" in a private folder and read
// with read_parameters, then checked by print_assumptions and
// check_run_settings. A fatal stop is an ordinary outcome; when the checks
// pass, the settings the rest of the program relies on must hold.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_common.h"
#include "run/run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::make_private_folder("quorvex-fuzz-parameters");
    auto st = std::make_unique<qvx::State>();
    st->options.params_file = fuzz::write_input("QVXparameters.txt", data, size);
    std::string screen, file;
    st->out.capture(&screen, &file);
    st->out.open_results("QVXoutput.txt");
    try {
        qvx::read_parameters(*st);
        fuzz::require(st->CI_LnL_drop == 2.0);
        qvx::print_assumptions(*st);
        qvx::check_run_settings(*st);
    } catch (const qvx::FatalStop&) {
        return 0;
    }
    // The settings that every later stage takes for granted.
    fuzz::require(st->max_clones >= 1 && st->max_clones <= 20);
    fuzz::require(st->simulation_transmission_intensity == 'H' || st->simulation_transmission_intensity == 'L');
    fuzz::require(!(st->check_hillclimb == 'y' && st->check_programme_accuracy == 'y'));
    if (st->clonality_known != 'y') fuzz::require(st->distribution_type >= 0 && st->distribution_type <= 2);
    if (st->check_programme_accuracy == 'y')
        fuzz::require(st->required_dataset_size >= 1 && st->required_dataset_size <= 5000);
    if (st->check_hillclimb != 'y' && st->check_programme_accuracy != 'y') fuzz::require(st->required_reps == 1);
    for (char yes_no : {st->lose_minority_clones, st->clonality_known, st->check_hillclimb, st->check_programme_accuracy})
        fuzz::require(yes_no == 'y' || yes_no == 'n');
    fuzz::require(std::isfinite(st->detection_limit));
    if (st->lose_minority_clones == 'y') fuzz::require(st->detection_limit >= 0.0 && st->detection_limit < 0.5);
    fuzz::require(st->ML_precision >= 1 && st->ML_precision <= 12);
    fuzz::require(st->CI_precision >= 1 && st->CI_precision <= 12);
    fuzz::require(file.empty());  // nothing of this goes to the results file
    return 0;
}
