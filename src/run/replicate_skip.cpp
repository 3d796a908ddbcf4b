// A replicate skipped by --replicates: the same draws as a replicate that is
// run, on a scratch state whose output is kept aside, so the random source
// stands where the whole run would have it when the next replicate starts.
#include <memory>

#include "data/data.h"
#include "run/run.h"

namespace qvx {

void skip_replicate(State& st) {
    auto scratch = std::make_unique<State>();
    scratch->setup() = st.params;
    scratch->rng = st.rng;
    std::string screen, file;
    scratch->out.capture(&screen, &file);
    scratch->out.open_results("scratch");
    try {
        Initialise(*scratch);
        if (st.params.check_programme_accuracy == 'y')
            simulate_data(scratch->data_stage(), st.params.required_dataset_size);
    } catch (const FatalStop&) {
        // The replicate could not even draw its data: the run stops as the
        // whole run would, with the same message.
        const std::size_t end = screen.find_last_not_of('\n');
        const std::size_t start = end == std::string::npos ? std::string::npos : screen.rfind('\n', end);
        st.out.screen("%s\n", screen.substr(start == std::string::npos ? 0 : start + 1).c_str());
        stop(st.out);
    }
    st.rng = scratch->rng;
}

}  // namespace qvx
