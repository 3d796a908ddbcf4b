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
    st->setup().options.params_file = fuzz::write_input("QVXparameters.txt", data, size);
    std::string screen, file;
    st->out.capture(&screen, &file);
    st->out.open_results("QVXoutput.txt");
    try {
        qvx::read_parameters(*st);
        qvx::check_parameter_values(*st);
        fuzz::require(st->params.CI_LnL_drop == 2.0);
        qvx::print_assumptions(*st);
        qvx::check_run_settings(*st);
    } catch (const qvx::FatalStop&) {
        return 0;
    }
    // The settings that every later stage takes for granted.
    fuzz::require(st->params.max_clones >= 1 && st->params.max_clones <= 20);
    fuzz::require(st->params.simulation_transmission_intensity == 'H' ||
                  st->params.simulation_transmission_intensity == 'L');
    fuzz::require(!(st->params.check_hillclimb == 'y' && st->params.check_programme_accuracy == 'y'));
    if (st->params.clonality_known != 'y')
        fuzz::require(st->params.distribution_type >= 0 && st->params.distribution_type <= 2);
    if (st->params.check_programme_accuracy == 'y')
        fuzz::require(st->params.required_dataset_size >= 1 && st->params.required_dataset_size <= 5000);
    if (st->params.check_hillclimb != 'y' && st->params.check_programme_accuracy != 'y')
        fuzz::require(st->params.required_reps == 1);
    for (char yes_no : {st->params.lose_minority_clones, st->params.clonality_known, st->params.check_hillclimb,
                        st->params.check_programme_accuracy})
        fuzz::require(yes_no == 'y' || yes_no == 'n');
    fuzz::require(std::isfinite(st->params.detection_limit));
    if (st->params.lose_minority_clones == 'y')
        fuzz::require(st->params.detection_limit >= 0.0 && st->params.detection_limit < 0.5);
    fuzz::require(st->params.ML_precision >= 1 && st->params.ML_precision <= 12);
    fuzz::require(st->params.CI_precision >= 1 && st->params.CI_precision <= 12);
    fuzz::require(file.empty());  // nothing of this goes to the results file
    return 0;
}
