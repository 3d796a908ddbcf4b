// Fuzz target: the parameter file reader and the banner of assumptions.
// Each input is written as "QVXparameters.txt" in a private folder and read
// with read_parameters, then checked by print_assumptions. A fatal stop is an
// ordinary outcome; when the checks pass, the settings the rest of the
// program relies on must hold.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz_common.h"
#include "run/run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (fuzz::enter_private_folder("quorvex-fuzz-parameters"), true);
    (void)ready;

    std::FILE* fp = std::fopen("QVXparameters.txt", "wb");
    if (fp == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, fp) != size) std::abort();
    std::fclose(fp);

    auto st = std::make_unique<qvx::State>();
    std::string screen, file;
    st->out.capture(&screen, &file);
    st->out.open_results("QVXoutput.txt");
    try {
        qvx::read_parameters(*st);
        fuzz::require(st->CI_LnL_drop == 2.0);
        qvx::print_assumptions(*st);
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
    fuzz::require(file.empty());  // nothing of this goes to the results file
    return 0;
}
