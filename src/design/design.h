// Study design: data sets simulated from given haplotype frequencies, MOI
// family and parameters (or known clonality), detection limit and number of
// people, each fitted by the exact engine; bias, RMSE and interval coverage
// of every estimated quantity. Callable with settings held in memory (the
// command line and the R package both use it).
//
// Random numbers come from the program's one generator, seeded once per run.
// Replicate r draws its data set from the stream where replicate r - 1 left
// it, so a run restricted to replicates A..B draws the data sets of the
// replicates before A (and skips their fits) and fits exactly what the whole
// run fits there: shards of one run join into the whole run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exact/exact.h"
#include "state/output.h"
#include "state/rng.h"

namespace qvx::design {

struct Settings {
    int people = 100;
    int replicates = 100;
    std::uint32_t seed = 3;
    int data_type = 3;
    std::array<double, 8> frequencies{};  // haplotypes 000..111 (codon 1 first, 1 mutant)
    bool frequencies_given = false;
    int distribution_type = 0;  // 0 negative binomial, 1 Poisson, 2 conditional Poisson
    double mean = 2.0;          // mean of the untruncated distribution
    double dispersal = 1.0;     // negative binomial only
    bool clonality_known = false;
    bool lose_minority_clones = false;
    double detection_limit = 0.1;
    int max_clones = 10;
};

// The names a settings file or --set may give, in the order the canonical
// text lists them.
const std::vector<std::string>& setting_names();

// Sets one setting from its text. Returns "" or what is wrong (naming the
// setting and the value).
std::string apply(Settings& s, const std::string& name, const std::string& value);

// Reads `name = value` lines (blank lines and lines starting with '#' are
// skipped; a value may be followed by '#' and a comment). Returns "" or the
// first problem as "SOURCE:LINE: message".
std::string parse(Settings& s, const std::string& text, const std::string& source);

// Whether the settings describe a study that can be simulated and fitted:
// "" or what is wrong.
std::string validate(const Settings& s);

// Every setting as `name = value`, one a line, in a fixed order and full
// precision: two runs with the same canonical text simulate the same data.
std::string canonical_text(const Settings& s);

// The haplotypes fitted: those the data type takes part in.
std::vector<int> fitted_haplotypes(const Settings& s);

// An exact-engine model for the settings with no people counted yet.
exact::Model empty_model(const Settings& s);

// The clone-number distribution people are drawn from (q[1..max_clones]).
exact::Moi truth_moi(const Settings& s);

// Adds one simulated data set of s.people to model.counts (which must be
// zero), drawing from `rng`: per person the number of clones from q, each
// clone's haplotype from the frequencies, the blood genotype by the same
// detection rule the likelihood uses.
void simulate(const Settings& s, const exact::Moi& q, Rng& rng, exact::Model& model);

// One estimated quantity of one replicate.
struct EstimateRow {
    int replicate = 0;
    // frequency, mean, dispersal, mean_clones, and the derived quantities
    // prevalence, mutant_frequency, mutant_prevalence, LD_D, LD_Dprime, LD_r2
    std::string quantity;
    // haplotype code (frequency, prevalence), codon name (51, 59, 108), pair
    // of codons (51-59), NA for the MOI parameters
    std::string item;
    double truth = 0.0, estimate = 0.0, lower = 0.0, upper = 0.0;
    int covered = 0;
};

struct ReplicateRow {
    int replicate = 0;
    std::uint32_t rng_state = 0;  // generator state before the replicate's first draw
    double max_log_likelihood = 0.0;
    double kkt = 0.0;
};

struct SummaryRow {
    std::string quantity, item;
    int replicates = 0;
    double truth = 0.0, mean_estimate = 0.0, bias = 0.0, rmse = 0.0, mean_width = 0.0;
    int covered = 0;
    double coverage = 0.0, lower = 0.0, upper = 0.0;  // proportion and its Clopper-Pearson 95% range
};

struct Result {
    std::vector<ReplicateRow> replicates;
    std::vector<EstimateRow> estimates;
};

// Hears each replicate as it is finished (for rows written as the run goes
// and progress).
using ReplicateDone = std::function<void(const ReplicateRow&, const std::vector<EstimateRow>&)>;

// Runs replicates first..last (1-based, within 1..s.replicates) of the run
// the settings describe. `out` receives one progress line per replicate.
// Each replicate's intervals are solved on `threads` threads (0: one per
// core); the results do not depend on it.
Result run(const Settings& s, int first, int last, Output& out, const ReplicateDone& done = {}, int threads = 1);

// Bias, RMSE, mean interval width and coverage with its Clopper-Pearson
// range per quantity and item, from rows in replicate order.
std::vector<SummaryRow> summarise(const std::vector<EstimateRow>& rows);

// Table texts (header row, tab-separated, full precision, NA for a value
// that does not apply).
extern const char* const kReplicatesHeader;
extern const char* const kEstimatesHeader;
extern const char* const kSummaryHeader;
std::string replicate_line(const ReplicateRow& r);
std::string estimate_line(const EstimateRow& r);
std::string summary_text(const std::vector<SummaryRow>& rows);

// Reads estimate rows back from the text of an estimates table; "" or what
// is wrong ("SOURCE:LINE: ...").
std::string read_estimates(const std::string& text, const std::string& source, std::vector<EstimateRow>& rows);

}  // namespace qvx::design
