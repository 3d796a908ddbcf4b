// Everything one Quorvex run owns, part by part: its parameters, the model
// of the current replicate, the observations, the summary kept across
// replicates, the table of log factorials, the random source, the output
// facility, the likelihood's work tables and who watches the run. One
// instance exists per run (tests build their own); each stage takes the
// parts it reads and writes.
#pragma once

#include "likelihood/caches.h"
#include "state/haplotype.h"
#include "state/limits.h"
#include "state/log_factorials.h"
#include "state/model.h"
#include "state/observations.h"
#include "state/observer.h"
#include "state/output.h"
#include "state/rng.h"
#include "state/run_parameters.h"
#include "state/summary.h"

namespace qvx {

struct State {
    RunParameters params;
    ReplicateModel model;
    Observations obs;
    RunSummary summary;
    LogFactorials Ln_factorial;

    Rng rng;
    Output out;
    RunObserver* observer = nullptr;  // null: nobody watches the run
    LikelihoodCaches caches;
};

}  // namespace qvx
