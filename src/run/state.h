// Everything one Quorvex run owns, part by part: its parameters, the model
// of the current replicate, the observations, the summary kept across
// replicates, the table of log factorials, the random source, the output
// facility, the likelihood's work tables and who watches the run. One
// instance exists per run (tests build their own). The stages below the run
// take only the parts they read and write: a State lends them as the
// FitContext of the likelihood and the searches (fit_context()), the
// DataStage of the data reader and the simulation (data_stage()), and the
// read-only RunView of a watcher (run_view()).
#pragma once

#include "data/data.h"
#include "likelihood/caches.h"
#include "likelihood/fit_context.h"
#include "state/haplotype.h"
#include "state/limits.h"
#include "state/log_factorials.h"
#include "state/model.h"
#include "state/observations.h"
#include "state/observer.h"
#include "state/output.h"
#include "state/replicate_reset.h"
#include "state/rng.h"
#include "state/run_parameters.h"
#include "state/summary.h"

namespace qvx {

struct State {
private:
    RunParameters parameters_;

public:
    // Read-only: the parameters are written while the run starts up (the
    // command line, the parameter file and its checks) and by tests setting
    // up a case, through setup(); every stage after that only reads them.
    const RunParameters& params = parameters_;
    RunParameters& setup() { return parameters_; }

    ReplicateModel model;
    Observations obs;
    RunSummary summary;
    LogFactorials Ln_factorial;

    Rng rng;
    Output out;
    RunObserver* observer = nullptr;  // null: nobody watches the run
    LikelihoodCaches caches;

    // The parts each stage is lent, asked for by name where it is lent.
    FitContext fit_context() { return {params, obs, Ln_factorial, model, caches, out, observer}; }
    DataStage data_stage() { return {params, obs, model, rng, out, summary, observer}; }
    RunView run_view() const { return {params, model, obs, rng.s}; }
};

}  // namespace qvx
