// Placeholder: the field data reader comes with the observations work.
#include "data/data.h"

namespace qvx {

void read_real_data(State& st) {
    fatal(st, "cannot open QVXdatafile %s for reading\n", "QVXdatafile.txt");
}

}  // namespace qvx
