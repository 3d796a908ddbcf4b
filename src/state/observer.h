// Milestones of a run, for what watches it without changing it: the tidy
// tables, the run record and the progress line. A run without watchers
// (a null observer) takes none of these calls, so its output cannot depend
// on them. A watcher sees the run read-only, through a RunView.
#pragma once

#include <cstdint>

#include "state/fit_checks.h"
#include "state/model.h"
#include "state/observations.h"
#include "state/run_parameters.h"

namespace qvx {

// What a watcher sees of the run at a milestone.
struct RunView {
    const RunParameters& params;
    const ReplicateModel& model;
    const Observations& obs;
    // State of the random source (before a replicate's first draw at
    // replicate_started), for tables that let a replicate be found again.
    std::uint32_t rng_state = 0;
};

// Held parameter of the interval search, coded as the hill-climb codes it:
// i*100 + j*10 + k for haplotype [i][j][k], 222 the MOI mean, 333 the
// dispersal.
inline constexpr int kHeldMean = 222;
inline constexpr int kHeldDispersal = 333;

class RunObserver {
public:
    virtual ~RunObserver() = default;

    // The parameter file has been read and its assumptions accepted.
    virtual void parameters_read(const RunView&) {}
    virtual void replicate_started(const RunView&, int /*replicate*/) {}
    // The maximum-likelihood estimates of the replicate have been printed.
    virtual void estimates_reported(const RunView&) {}
    virtual void replicate_finished(const RunView&, int /*replicate*/) {}

    // One line of the data file. `fields` holds the four numbers as read, or
    // is null when the line did not hold them; `codes` the codes after
    // recoding when the record is used, else null; `reason` says why a line
    // that did not hold four numbers was skipped.
    virtual void data_line(const RunView&, long long /*line*/, const int* /*fields*/, const int* /*codes*/,
                           const char* /*reason*/) {}

    // The interval search starts on a parameter (code as above), and one
    // trial value of it has been scored.
    virtual void interval_started(const RunView&, int /*held*/) {}
    virtual void profile_point(const RunView&, int /*held*/, double /*value*/, double /*log_likelihood*/) {}

    // One pass of a hill-climb has ended with this best log-likelihood; a
    // precision cycle ended at the cap on passes.
    virtual void climb_pass(const RunView&, double /*best*/) {}
    virtual void climb_cap(const RunView&) {}

    // The exact engine has fitted every family of clone-number distributions
    // (--moi-compare), and has compared the observed blood genotypes with
    // those the fit expects; one data set of the goodness-of-fit bootstrap
    // (out of `total`) has been refitted.
    virtual void models_compared(const RunView&, const std::vector<FamilyFit>& /*fits*/) {}
    virtual void fit_checked(const RunView&, const GoodnessOfFit& /*gof*/) {}
    virtual void bootstrap_step(const RunView&, int /*done*/, int /*total*/) {}
};

}  // namespace qvx
