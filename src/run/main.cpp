// Quorvex: maximum-likelihood estimation of dhfr haplotype frequencies from
// blood samples that may carry several parasite clones. Takes no arguments;
// reads QVXparameters.txt and QVXdatafile.txt from the working directory.
#include <memory>

#include "run/run.h"

int main() {
    auto st = std::make_unique<qvx::State>();
    return qvx::run_program(*st);
}
