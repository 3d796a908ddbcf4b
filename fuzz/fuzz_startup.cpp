// Fuzz target: the whole start-up, both files at once. The input holds the
// parameter file, a line "%%" and the data file; each part is written into a
// private folder and the run's own sequence reads them: read_parameters,
// print_assumptions, check_run_settings, then (unless the parameters ask for
// simulated data) read_real_data. A fatal stop is an ordinary outcome; when
// start-up completes, what the climb takes for granted must hold.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "data/data.h"
#include "fuzz_common.h"
#include "run/run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::make_private_folder("quorvex-fuzz-startup");
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find("\n%%\n");
    const std::size_t data_start = cut == std::string::npos ? size : cut + 4;
    const std::size_t params_size = cut == std::string::npos ? size : cut + 1;

    auto st = std::make_unique<qvx::State>();
    st->setup().options.params_file = fuzz::write_input("QVXparameters.txt", data, params_size);
    st->setup().options.data_file = fuzz::write_input("QVXdatafile.txt", data + data_start, size - data_start);
    std::string screen, file;
    st->out.capture(&screen, &file);
    st->out.open_results("QVXoutput.txt");
    bool simulated = false;
    try {
        qvx::read_parameters(*st);
        qvx::check_parameter_values(*st);
        qvx::print_assumptions(*st);
        qvx::check_run_settings(*st);
        simulated = st->params.check_programme_accuracy == 'y';
        if (!simulated) qvx::read_real_data(st->data_stage());
    } catch (const qvx::FatalStop&) {
        return 0;
    }
    fuzz::require(st->params.max_clones >= 1 && st->params.max_clones <= 20);
    fuzz::require(st->params.ML_precision >= 1 && st->params.ML_precision <= 12);
    fuzz::require(std::isfinite(st->params.detection_limit));
    fuzz::require(st->params.clonality_known == 'y' || st->params.clonality_known == 'n');
    if (simulated) return 0;
    // At least one record, at most 1500, each in a cell the likelihood uses.
    fuzz::require(st->obs.n_records >= 1 && st->obs.n_records <= 1500);
    fuzz::require_observations_usable(*st);
    return 0;
}
