// The parts of a run that fitting the model reads and writes: the likelihood,
// the hill-climb and the interval search take nothing else. The parameters
// and observations are read-only; the model is what a fit moves; the caches
// only ever change how fast a value is found.
#pragma once

#include "likelihood/caches.h"
#include "state/log_factorials.h"
#include "state/model.h"
#include "state/observations.h"
#include "state/observer.h"
#include "state/output.h"
#include "state/run_parameters.h"

namespace qvx {

struct FitContext {
    const RunParameters& params;
    const Observations& obs;
    const LogFactorials& Ln_factorial;
    ReplicateModel& model;
    LikelihoodCaches& caches;
    Output& out;
    RunObserver* observer = nullptr;  // null: nobody watches

    operator RunView() const { return {params, model, obs}; }
};

}  // namespace qvx
