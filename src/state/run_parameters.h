// The parameters of a run: how it was asked for, and the settings read once
// from the parameter file. Written only while the run starts up (the reader
// and the start-up checks); every later stage takes them read-only.
#pragma once

#include <array>
#include <string>

#include "state/options.h"

namespace qvx {

struct RunParameters {
    // How the run was asked for (files, seed, engine, optional outputs).
    RunOptions options;

    // Settings of the parameter file.
    int data_type = 0;
    int ML_precision = 0;
    int CI_precision = 0;
    int max_clones = 0;
    char lose_minority_clones = 0;
    double detection_limit = 0.0;
    char clonality_known = 0;
    int distribution_type = 0;
    char check_hillclimb = 0;
    char check_programme_accuracy = 0;
    char simulation_transmission_intensity = 0;
    int required_dataset_size = 0;
    int required_reps = 0;
    // The parameter file's lines as read, without their line ends, and how
    // many there were (at most the thirteen that are read): the start-up
    // check judges the form of each value from them.
    std::array<std::string, 13> parameter_lines;
    int parameter_lines_read = 0;
    // Fall of the log-likelihood that bounds a 95% interval.
    double CI_LnL_drop = 0.0;

    // Whether a replicate searches the 95% limits of its estimates: never in
    // a convergence check, always in an accuracy check (which scores them),
    // in an analysis unless the options leave them out.
    bool searches_intervals() const {
        if (check_hillclimb == 'y') return false;
        return options.intervals || check_programme_accuracy == 'y';
    }
};

}  // namespace qvx
