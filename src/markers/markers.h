// Haplotypes of any number of biallelic markers (1 to kMaxMarkers): the
// model of the exact engine (known clonality or a negative binomial, Poisson
// or conditional Poisson number of clones folded at max_clones; minority
// clones lost below a detection limit) over 2^K haplotypes and 3^K blood
// patterns, its likelihood with an analytic gradient, maximisation and
// profile-likelihood intervals, and the quantities derived from a fit.
//
// Haplotype h is a K-bit number, marker 1 the most significant bit, 1 the
// mutant allele; a blood pattern is a K-digit base-3 number, marker 1 the
// most significant digit, each digit 0 wildtype only, 1 both, 2 mutant only.
// At K = 3 both are the exact engine's flat indices.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvx::markers {

inline constexpr int kMaxMarkers = 8;
inline constexpr int kMissing = -1;  // a marker not typed in a sample

// How the number of clones per person is treated.
enum class MoiFamily { known, nbinom, poisson, cpoisson };

// The data: one row of codes per sample. With MoiFamily::known every sample
// carries its number of clones.
struct Data {
    std::vector<std::string> markers;     // K names
    std::vector<std::vector<int>> codes;  // per sample: K codes 0, 1, 2 or kMissing
    std::vector<int> clones;              // per sample (empty: none given); 0 unknown
    std::vector<std::string> samples;     // optional: how messages name each sample (default "sample N")
};

struct Settings {
    MoiFamily moi = MoiFamily::nbinom;
    int max_clones = 20;
    bool lose_minority = false;
    double detection_limit = 0.0;
    bool intervals = true;  // profile intervals of every frequency and MOI parameter
    int threads = 0;        // threads for the interval searches (0: one per core); results do not depend on it
    // The most an analysis with lost clones may cost (see kLostCloneCostLimit);
    // a benchmark may lift it to time what the engine refuses.
    double lost_clone_cost_limit = 2e8;
};

// Data or settings the engine refuses; the message says which and why.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Hears what the analysis is doing (stage and a number), for progress lines.
using Progress = std::function<void(const std::string& stage, int done, int total)>;

// The parameters: frequencies of all 2^K haplotypes (excluded ones 0) and the
// MOI mean and dispersal.
struct Point {
    std::vector<double> f;
    double mean = 1.0;
    double disp = 1.0;
};
struct Gradient {
    std::vector<double> f;
    double mean = 0.0;
    double disp = 0.0;
};

// The data reduced to what the likelihood needs, with the run's settings.
struct Model {
    int K = 0;
    int max_clones = 1;
    bool lose_minority = false;
    double detection_limit = 0.0;
    bool clonality_known = false;
    int family = 0;               // 0 negative binomial, 1 Poisson, 2 conditional Poisson (the exact engine's codes)
    std::vector<int> haplotypes;  // included: some observation can hold them
    std::vector<int> excluded;    // no observation can hold them
    // Samples showing the same codes form a class; a missing marker stands
    // for each of its three codes, so a class is the list of patterns it
    // may be. count[n]: samples of the class with n clones (known
    // clonality), or count[1] all of them.
    struct Class {
        std::vector<int> patterns;
        std::vector<int> count;
    };
    std::vector<Class> classes;
    double constant = 0.0;  // the multinomial terms that do not depend on parameters
    int samples = 0;

    int haplotype_count() const { return 1 << K; }
    bool moi_free() const { return !clonality_known; }
    bool disp_free() const { return !clonality_known && family == 0; }
    // Checks the data and settings (throws Refused) and builds the model.
    static Model build(const Data& data, const Settings& settings);
};

// Number of multiply-adds of one evaluation with lost clones (0 without):
// the sum over n of the states of the numbers of clones mutant at the
// markers with n - 1 clones (numbers that keep a marker mixed for good count
// as one) times the H included haplotypes plus 8 (the walk over a state),
// and H^3 / 2 for the search's own step.
double lost_clone_cost(const Model& model);
// Number of searches an analysis makes, in units of one limit search: the
// fit counts as 10, and with intervals every limit of a frequency, MOI
// parameter and derived quantity as one.
int analysis_searches(const Model& model, bool intervals);
// The most an analysis with lost clones may cost, as lost_clone_cost times
// analysis_searches: under a minute on one core (measured at up to 1.8e-7 s
// per unit). With intervals and detection limit 0.2 it lets through 2
// markers at max_clones 60, 3 at 40, 4 at 16 and 5 at 10; at 6 or more
// markers only max_clones where no minority can hide.
inline constexpr double kLostCloneCostLimit = 2e8;
static_assert(Settings{}.lost_clone_cost_limit == kLostCloneCostLimit);

// The chance of every pattern present in the data for every number of
// clones, by a recursion over clones that adds positive terms only: over the
// patterns below those observed (without lost clones) or over the numbers of
// clones mutant at each marker (with lost clones).
class PatternChances {
public:
    // Without lost clones the layers are kept either over the patterns below
    // the present ones (sparse: few patterns or markers) or over all 3^K
    // patterns with the join applied marker by marker (dense); automatic
    // takes the cheaper. Both give the same chances up to rounding.
    enum class Layers { automatic, sparse, dense };
    explicit PatternChances(const Model& model, Layers layers = Layers::automatic);
    void compute(const std::vector<double>& f);
    // Chance that a person with n clones shows pattern p (present in the data).
    double P(int n, int pattern) const;
    // Gradient of sum over n and present patterns of weight[n][slot] * P,
    // slot as in slot_of, with respect to every frequency.
    void gradient(const std::vector<std::vector<double>>& weight, std::vector<double>& grad) const;
    int slot_of(int pattern) const { return slot_[static_cast<std::size_t>(pattern)]; }
    int slots() const { return static_cast<int>(present_.size()); }

private:
    void compute_codes();
    void compute_dense();
    void compute_counts();
    const Model& model_;
    std::vector<double> f_;
    std::vector<int> present_;            // patterns present in the data
    std::vector<int> slot_;               // pattern -> index in present_, or -1
    std::vector<std::vector<double>> P_;  // P_[n][slot]
    // Without lost clones: the patterns below the present ones, the pattern
    // after each included haplotype joins, and the layers of the recursion.
    std::vector<int> state_pattern_;
    // Joins from state s, grouped by where they lead: step g, from
    // step_start_[s] to step_start_[s + 1], leads to step_to_[g] when one of
    // the haplotypes step_hap_[step_hap_start_[g] .. step_hap_start_[g + 1])
    // (indices among the included) joins. Its chance step_f_[g], the sum of
    // their frequencies, does not depend on the number of clones, so each
    // layer costs one multiply-add per step rather than per haplotype.
    std::vector<std::size_t> step_start_, step_hap_start_;
    std::vector<int> step_to_, step_hap_;
    std::vector<double> step_f_;
    mutable std::vector<double> step_grad_, adj_, back_;  // gradient's work space
    std::vector<int> first_;                              // first_[i]: state of one clone of haplotype i, or -1
    std::vector<int> state_slot_;
    // With lost clones: per layer n the values of the number of mutant
    // clones at each marker (count_size_[n][k] of them; states in mixed
    // radix, marker 1 the most significant), the present slot of every
    // state, and where a value v of layer n - 1 at marker k goes in layer n
    // when a clone with allele a joins, as a step of the index:
    // count_step_[n][k][2 v + a].
    std::vector<std::vector<int>> count_size_;
    std::vector<std::vector<std::vector<int>>> count_step_;
    std::vector<std::vector<int>> count_slot_;
    std::vector<int> count_first_;  // [i]: state of one clone of haplotype i
    // The included haplotypes by their allele at the last marker: index i
    // and the haplotype without that marker.
    std::vector<int> last_hap_[2], last_rest_[2];
    template <class Visit>
    void walk_counts(int n, Visit&& visit) const;
    std::vector<std::vector<double>> layer_;
    bool by_counts_ = false;
    // Dense layers: index = pattern; the frequencies of all 2^K haplotypes
    // (excluded ones 0), whether each subtree of them (heap order, the
    // haplotypes its leaves) has one above 0, and the recursion's work space.
    bool dense_ = false;
    std::vector<double> dense_f_;
    std::vector<char> live_;
    mutable std::vector<double> work_;
};

double log_likelihood(const Model& model, PatternChances& chances, const Point& x, Gradient* grad = nullptr);

// Largest violation of the first-order optimality conditions, relative to
// max(1, |log-likelihood|).
double kkt_violation(const Model& model, PatternChances& chances, const Point& x);

struct Fit {
    Point x;
    double LL = 0.0;
    double kkt = 0.0;
    double spread = 0.0;
    int starts = 0;
};
Fit maximise(const Model& model);

enum class Quantity { frequency, mean, disp };
struct Limit {
    double value = 0.0;
    bool at_bound = false;
};
struct Interval {
    Limit lower, upper;
};
double profile(const Model& model, Quantity q, int haplotype, double value, const Point& start, Point* at);
// One limit (the upper when `upper`) of a profile interval; independent of
// every other, so limits may be searched on separate threads.
Limit profile_limit(const Model& model, const Fit& fit, Quantity q, int haplotype, bool upper);
Interval profile_interval(const Model& model, const Fit& fit, Quantity q, int haplotype);

// A function of the parameters: its value at a point, its gradient in
// `grad` when given.
using PointFunction = std::function<double(const Point& x, Gradient* grad)>;

// One limit of the 95 percent profile interval of a function of the
// parameters: its smallest or largest value where the log-likelihood is
// within exact::kProfileDrop of the maximum, found as one constrained solve
// (SLSQP, the log-likelihood an inequality constraint) from the fit, within
// [low, high]; at_bound when that range, not the likelihood, ends it.
Limit region_limit(const Model& model, const Fit& fit, const PointFunction& quantity, double low, double high,
                   bool upper);

// The profile log-likelihood where `held` equals `value`, from `start`.
double profile_held(const Model& model, const PointFunction& held, double value, const Point& start, Point* at);
// The limit of a function of the parameters: the constrained solve above,
// settled by a search of the profile of the function held.
Limit function_limit(const Model& model, const Fit& fit, const PointFunction& quantity, double low, double high,
                     bool upper);

// The lower limit of the larger of smooth pieces (the upper limit of the
// smaller with `upper`), where the larger (smaller) is the quantity: a
// search of the profile with every piece held at most (at least) the value.
// `from` is a value the limit does not pass (the largest of the pieces' own
// lower limits), where the search takes its first step.
Limit envelope_limit(const Model& model, const Fit& fit, const std::vector<PointFunction>& pieces, double low,
                     double high, bool upper, double from);
// Its profile: the maximum log-likelihood with every piece at most (at
// least, with `upper`) `value`, from `start`; the maximising point in `at`.
double profile_envelope(const Model& model, const std::vector<PointFunction>& pieces, bool upper, double value,
                        const Point& start, Point* at);

// A quantity derived from the parameters, as the exact engine names them:
// quantity prevalence (item: haplotype name), mutant_frequency and
// mutant_prevalence (item: marker), LD_D, LD_Dprime, LD_r2 (item: the two
// markers joined by a dash), mean_clones (item "all"). D' has kinks: its
// upper (lower) limit is the largest (smallest) of the limits of its smooth
// pieces when that lies above (below) 0.
struct Derived {
    std::string quantity, item;
    double low = 0.0, high = 1.0;
    PointFunction value;
    std::vector<PointFunction> upper_pieces, lower_pieces;
};
// Every derived quantity of the model in report order: the prevalence of
// each included haplotype; the mutant frequency and prevalence at each
// marker where the included haplotypes differ; D, D' and r^2 of each pair of
// such markers; the mean number of clones when the MOI is estimated. The
// functions refer to `model`, which must outlive them.
std::vector<Derived> derived_quantities(const Model& model, const std::vector<std::string>& markers,
                                        const std::vector<std::string>& haplotype_names);
Limit derived_limit(const Model& model, const Fit& fit, const Derived& d, bool upper);

// Haplotype names. Without alleles a haplotype is its 0/1 string ("10110").
// With alleles (wildtype and mutant letter of every marker) it is the
// letters in marker order, a dash where the gene changes; a marker's gene is
// its name without the trailing digits (dhfr51 -> dhfr), so dhfr51, dhfr59,
// dhfr108, dhps437, dhps540 name the quintuple mutant IRN-GE.
struct Alleles {
    std::vector<std::string> wildtype, mutant;  // empty, or one per marker
};
std::string haplotype_code(int K, int h);
std::string haplotype_name(const std::vector<std::string>& markers, const Alleles& alleles, int h);

// Results of an analysis, as plain values.
struct HaplotypeResult {
    std::string name, code;
    bool included = true;
    double estimate = 0.0;
    double lower = 0.0, upper = 0.0;  // NaN-free: without intervals both equal the estimate
    bool has_interval = false;
    double prevalence = 0.0;  // chance that a person carries at least one clone of it
};
struct MarkerResult {
    std::string name;
    double frequency = 0.0;   // mutant allele among clones
    double prevalence = 0.0;  // chance that a person carries a mutant clone
};
struct PairResult {
    std::string first, second;
    double D = 0.0;
    bool has_Dprime = false, has_r2 = false;
    double Dprime = 0.0, r2 = 0.0;
};
struct DerivedResult {
    std::string quantity, item;
    double estimate = 0.0;
    bool has_interval = false;
    double lower = 0.0, upper = 0.0;
    bool lower_at_bound = false, upper_at_bound = false;
};
struct MoiResult {
    std::string parameter;  // mean, dispersal, mean_clones_per_infected_person
    double estimate = 0.0;
    bool has_interval = false;
    double lower = 0.0, upper = 0.0;
};
struct Result {
    int K = 0;
    int samples = 0;
    double log_likelihood = 0.0;
    double kkt = 0.0;
    double spread = 0.0;
    std::vector<HaplotypeResult> haplotypes;  // all 2^K, in code order
    std::vector<MarkerResult> markers;
    std::vector<PairResult> pairs;
    std::vector<MoiResult> moi;              // unknown clonality only
    std::vector<DerivedResult> derived;      // the derived quantities, with intervals when asked
    std::vector<double> clone_distribution;  // [n], n = 1..max_clones (entry 0 unused): fitted or, known, observed
};

// The whole analysis of an in-memory table: checks (throws Refused),
// maximisation, intervals when asked, derived quantities.
Result analyse(const Data& data, const Settings& settings, const Alleles& alleles = {}, const Progress& progress = {});

}  // namespace qvx::markers
