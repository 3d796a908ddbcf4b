// Quorvex: maximum-likelihood estimation of dhfr haplotype frequencies from
// blood samples that may carry several parasite clones. With no argument it
// reads QVXparameters.txt and QVXdatafile.txt from the working directory;
// `quorvex --help` lists the options.
#include "cli/run_command.h"

int main(int argc, char** argv) { return qvx::run_command(argc, argv); }
