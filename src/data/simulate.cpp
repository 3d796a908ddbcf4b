// Placeholder: the simulator comes with the observations work.
#include "data/data.h"

namespace qvx {

void simulate_data(State& st, int size) {
    (void)size;
    fatal(st, "Error from function simulate_data, variable simulation_transmission_intensity must be either 'H' or 'L'\n\n");
}

}  // namespace qvx
