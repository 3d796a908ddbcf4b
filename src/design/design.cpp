/*
 * Runs a simulation study of the estimator. Settings are read from "name = value" text and
 * checked. Each replicate then draws a data set of people from fixed haplotype frequencies and a
 * clone-number distribution, fits it with exact::maximise, and computes an interval and an
 * estimate for every fitted quantity. One generator, seeded once, runs through the replicates in
 * order, so a replicate's data depend only on the seed and its number. Rows go to a callback and
 * into the Result; summarise pools them by quantity and item. The tab-separated lines written here
 * can be read back by read_estimates.
 */
#include "design/design.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "exact/derived.h"
#include "exact/parallel.h"
#include "state/limits.h"
#include "tables/tables.h"

namespace qvx::design {

namespace {

// "%.17g" prints enough digits for strtod to give back the same double. Non-finite values become
// "NA", which read_estimates turns back into NaN.
std::string num(double v) {
    if (!std::isfinite(v)) return "NA";
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// A value in a message: as short as the C library's %g makes it.
std::string shown(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Carriage returns are stripped too, so lines ending in "\r\n" give the same name and value. Text
// made only of these characters gives "".
std::string trim(const std::string& t) {
    const std::size_t a = t.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    const std::size_t b = t.find_last_not_of(" \t\r");
    return t.substr(a, b - a + 1);
}

// Fails on empty text, trailing characters ("12x" stops at 'x'), a strtol overflow (ERANGE) or a
// value outside [low, high]. `value` may be written even when the result is false.
bool to_int(const std::string& text, long low, long high, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// There is no errno check: an overflow gives HUGE_VAL and is refused by isfinite, as are "inf" and
// "nan". Underflow to a tiny number is accepted.
bool to_real(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(value);
}

// Only the exact strings "y" and "n" count; "Y" or "yes" is refused and `value` is left alone.
bool to_yes_no(const std::string& text, bool& value) {
    if (text == "y")
        value = true;
    else if (text == "n")
        value = false;
    else
        return false;
    return true;
}

// Bit 2 of h is the first codon, bit 1 the second and bit 0 the third. For example h = 6 (binary
// 110) gives haplotype_code(1, 1, 0). simulate reads the bits in the same order.
std::string code_of(int h) { return haplotype_code(h >> 2, (h >> 1) & 1, h & 1); }

// A uniform deviate in (0, 1) from two draws of the 15-bit generator (30 bits).
double uniform30(Rng& rng) {
    const int a = rng.next();
    const int b = rng.next();
    return (static_cast<double>(a) * 32768.0 + b + 0.5) / 1073741824.0;
}

// Indexed by distribution_type; apply also accepts these names as values.
const char* const kFamilies[3] = {"negative_binomial", "poisson", "conditional_poisson"};

}  // namespace

// The same order as the lines of canonical_text and the list in the unknown-setting message. The
// vector is built once, on the first call.
const std::vector<std::string>& setting_names() {
    static const std::vector<std::string> names = {"people",
                                                   "replicates",
                                                   "seed",
                                                   "data_type",
                                                   "frequencies",
                                                   "distribution_type",
                                                   "mean",
                                                   "dispersal",
                                                   "clonality_known",
                                                   "lose_minority_clones",
                                                   "detection_limit",
                                                   "max_clones"};
    return names;
}

// Returns "" on success or a message naming the setting and value. A refused value leaves `s`
// unchanged; frequencies are buffered in `f` for this reason. A later call for the same name
// overwrites the earlier value.
std::string apply(Settings& s, const std::string& name, const std::string& value_text) {
    const std::string v = trim(value_text);
    const std::string bad = name + ": '" + v + "' is not ";
    long n = 0;
    double x = 0.0;
    if (name == "people") {
        if (!to_int(v, 1, 100000, n)) return bad + "a whole number from 1 to 100000";
        s.people = static_cast<int>(n);
    } else if (name == "replicates") {
        if (!to_int(v, 1, 10000000, n)) return bad + "a whole number from 1 to 10000000";
        s.replicates = static_cast<int>(n);
    } else if (name == "seed") {
        if (!to_int(v, 0, 4294967295L, n)) return bad + "a whole number from 0 to 4294967295";
        s.seed = static_cast<std::uint32_t>(n);
    } else if (name == "data_type") {
        if (!to_int(v, 1, 4, n)) return bad + "1, 2, 3 or 4";
        s.data_type = static_cast<int>(n);
    } else if (name == "frequencies") {
        // Eight numbers, haplotypes 000..111, separated by commas, spaces or tabs.
        std::string t = v;
        // After this replacement the stream splits on spaces, so "0.5,0.5,0,0,0,0,0,0" gives eight
        // words. Doubled separators such as ",," give no empty entry; they are simply skipped.
        for (char& c : t)
            if (c == ',' || c == '\t' || c == ';') c = ' ';
        std::istringstream in(t);
        std::string word;
        std::array<double, 8> f{};
        int count = 0;
        while (in >> word) {
            // Checking count == 8 before storing refuses a ninth number instead of writing past
            // the end of `f`.
            if (count == 8 || !to_real(word, x) || x < 0.0)
                return bad + "eight frequencies (haplotypes 000 to 111, each 0 or more)";
            f[static_cast<std::size_t>(count++)] = x;
        }
        if (count != 8) return bad + "eight frequencies (haplotypes 000 to 111, each 0 or more)";
        s.frequencies = f;
        s.frequencies_given = true;
    } else if (name == "distribution_type") {
        if (v == "0" || v == kFamilies[0] || v == "nb")
            s.distribution_type = 0;
        else if (v == "1" || v == kFamilies[1])
            s.distribution_type = 1;
        else if (v == "2" || v == kFamilies[2])
            s.distribution_type = 2;
        else
            return bad + "0 (negative_binomial), 1 (poisson) or 2 (conditional_poisson)";
    } else if (name == "mean") {
        // The bounds are open and come from exact::kMeanLow and kMeanHigh, the limits the fitting
        // code uses.
        if (!to_real(v, x) || !(x > exact::kMeanLow && x < exact::kMeanHigh))
            return bad + "a number between 1e-6 and 100";
        s.mean = x;
    } else if (name == "dispersal") {
        if (!to_real(v, x) || !(x > exact::kDispLow && x <= exact::kDispHigh))
            return bad + "a number above 1e-6 and at most 20";
        s.dispersal = x;
    } else if (name == "clonality_known" || name == "lose_minority_clones") {
        bool b = false;
        if (!to_yes_no(v, b)) return bad + "y or n";
        (name == "clonality_known" ? s.clonality_known : s.lose_minority_clones) = b;
    } else if (name == "detection_limit") {
        if (!to_real(v, x) || !(x >= 0.0 && x < 0.5)) return bad + "a number from 0 to below 0.5";
        s.detection_limit = x;
    } else if (name == "max_clones") {
        if (!to_int(v, 1, 60, n)) return bad + "a whole number from 1 to 60";
        s.max_clones = static_cast<int>(n);
    } else {
        // A name that is not known lists every known setting, comma-separated, in setting_names
        // order.
        std::string known;
        for (const std::string& k : setting_names()) known += (known.empty() ? "" : ", ") + k;
        return "unknown setting '" + name + "' (known: " + known + ")";
    }
    return "";
}

// Line numbers count every line, blank and comment lines included, so a message points at the real
// line of `source`. It stops at the first problem, with the settings of earlier lines already
// applied to `s`.
std::string parse(Settings& s, const std::string& text, const std::string& source) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        line = trim(line);
        if (line.empty()) continue;
        // Splits at the first '='. Any later '=' stays in the value and makes it invalid for every
        // setting.
        const std::size_t eq = line.find('=');
        const std::string where = source + ":" + std::to_string(number) + ": ";
        if (eq == std::string::npos) return where + "'" + line + "' is not a line 'name = value'";
        const std::string problem = apply(s, trim(line.substr(0, eq)), line.substr(eq + 1));
        if (!problem.empty()) return where + problem;
    }
    return "";
}

// Haplotype indices 0..7, ascending, that take part under s.data_type.
std::vector<int> fitted_haplotypes(const Settings& s) {
    std::vector<int> h;
    for (int x = 0; x < 8; ++x)
        if (kHaplotypeTakesPart[s.data_type][x]) h.push_back(x);
    return h;
}

// Checks, in order: frequencies were given, no excluded haplotype has a positive frequency, and
// the total lies within 1e-6 of 1. Only with unknown clonality does a last test apply: a mean of
// 4*max_clones + 20 or more is refused (max_clones 20 allows a mean below 100).
std::string validate(const Settings& s) {
    if (!s.frequencies_given) return "frequencies: not given (eight numbers, haplotypes 000 to 111)";
    double total = 0.0;
    for (int x = 0; x < 8; ++x) {
        const double f = s.frequencies[static_cast<std::size_t>(x)];
        if (f > 0.0 && !kHaplotypeTakesPart[s.data_type][x])
            return "frequencies: haplotype " + code_of(x) + " has frequency " + shown(f) + " but data_type " +
                   std::to_string(s.data_type) + " leaves it out";
        total += f;
    }
    if (!(std::fabs(total - 1.0) <= 1e-6)) return "frequencies: they sum to " + shown(total) + ", not 1";
    if (s.clonality_known) return "";
    if (s.mean >= s.max_clones * 4.0 + 20.0)
        return "mean: " + shown(s.mean) + " puts nearly every person beyond max_clones " + std::to_string(s.max_clones);
    return "";
}

// Lines follow setting_names order, with round-trip digits, so parsing this text gives back the
// same finite values. frequencies_given is set again by the frequencies line.
std::string canonical_text(const Settings& s) {
    std::string f;
    for (int x = 0; x < 8; ++x) f += (x ? "," : "") + num(s.frequencies[static_cast<std::size_t>(x)]);
    std::string t;
    auto line = [&t](const char* name, const std::string& value) { t += std::string(name) + " = " + value + "\n"; };
    line("people", std::to_string(s.people));
    line("replicates", std::to_string(s.replicates));
    line("seed", std::to_string(s.seed));
    line("data_type", std::to_string(s.data_type));
    line("frequencies", f);
    line("distribution_type", std::to_string(s.distribution_type));
    line("mean", num(s.mean));
    line("dispersal", num(s.dispersal));
    line("clonality_known", s.clonality_known ? "y" : "n");
    line("lose_minority_clones", s.lose_minority_clones ? "y" : "n");
    line("detection_limit", num(s.detection_limit));
    line("max_clones", std::to_string(s.max_clones));
    return t;
}

exact::Model empty_model(const Settings& s) {
    exact::Model m;
    m.max_clones = s.max_clones;
    m.lose_minority_clones = s.lose_minority_clones;
    m.detection_limit = s.detection_limit;
    m.clonality_known = s.clonality_known;
    m.distribution_type = s.distribution_type;
    m.haplotypes = fitted_haplotypes(s);
    // Rows 0..max_clones are value-initialised, so a clone number n indexes its row directly. Row
    // 0 is never counted.
    m.counts.assign(static_cast<std::size_t>(s.max_clones + 1), {});
    return m;
}

exact::Moi truth_moi(const Settings& s) {
    return exact::moi_distribution(s.distribution_type, s.max_clones, s.mean, s.dispersal, false);
}

// Each person uses 1 + n draws (n clones), so the generator's position after a replicate depends
// on the data drawn. This is why run must simulate skipped replicates too.
void simulate(const Settings& s, const exact::Moi& q, Rng& rng, exact::Model& model) {
    const int M = s.max_clones;
    for (int person = 0; person < s.people; ++person) {
        // Clones: the first n whose cumulative chance reaches the deviate
        // (the last class when rounding leaves the total short of it).
        double u = uniform30(rng);
        double running = 0.0;
        // The default of M is used when rounding leaves the running total of q.q[1..M] below u.
        int n = M;
        for (int k = 1; k <= M; ++k) {
            running += q.q[static_cast<std::size_t>(k)];
            if (running >= u) {
                n = k;
                break;
            }
        }
        int mutants[3] = {0, 0, 0};
        for (int c = 0; c < n; ++c) {
            u = uniform30(rng);
            running = 0.0;
            int found = -1;
            // Zero frequencies are skipped. `found` keeps the last positive haplotype, so a
            // rounding shortfall falls to it. validate guarantees a positive frequency exists, so
            // `found` is never -1 here.
            for (int h = 0; h < 8; ++h) {
                const double f = s.frequencies[static_cast<std::size_t>(h)];
                if (!(f > 0.0)) continue;
                found = h;
                running += f;
                if (running >= u) break;
            }
            for (int codon = 0; codon < 3; ++codon) mutants[codon] += (found >> (2 - codon)) & 1;
        }
        int pattern = 0;
        for (int codon = 0; codon < 3; ++codon) {
            const int m = mutants[codon];
            // Without minority loss, a mixed codon stays 1 (mixed).
            int code = 1;
            if (m == 0)
                code = 0;
            else if (m == n)
                code = 2;
            else if (s.lose_minority_clones) {
                // The likelihood's detection rule, the same arithmetic.
                const double share = static_cast<double>(m) / n;
                // Example: n = 4 and a limit of 0.3. With m = 1 the share is 0.25, below 0.3, so
                // it reads wildtype (0). With m = 3 the share is 0.75, above 0.7, so it reads
                // mutant (2).
                if (share < s.detection_limit)
                    code = 0;
                else if (share > 1.0 - s.detection_limit)
                    code = 2;
            }
            // A base-3 number with the first codon most significant. Codes (2, 1, 0) give 2*9 +
            // 1*3 + 0 = 21.
            pattern = pattern * 3 + code;
        }
        // With unknown clonality every person is pooled in row 1.
        ++model.counts[static_cast<std::size_t>(s.clonality_known ? n : 1)][static_cast<std::size_t>(pattern)];
    }
    // The multinomial terms, as the model built from a data file carries them.
    const int last = s.clonality_known ? M : 1;
    for (int k = 1; k <= last; ++k) {
        int total = 0;
        for (int p = 0; p < exact::kPatterns; ++p) {
            const int c = model.counts[static_cast<std::size_t>(k)][static_cast<std::size_t>(p)];
            total += c;
            model.constant -= std::lgamma(c + 1.0);
        }
        // The log multinomial coefficient total!/(c1!...ck!) for each clone row. With unknown
        // clonality only the -log c! terms are added.
        if (s.clonality_known) model.constant += std::lgamma(total + 1.0);
    }
}

Result run(const Settings& s, int first, int last, Output& out, const ReplicateDone& done, int threads) {
    using exact::Quantity;
    const std::string problem = validate(s);
    if (!problem.empty()) fatal(out, "ERROR study design: %s\n", problem.c_str());
    // first and last are 1-based, inclusive, and must lie within 1..s.replicates.
    if (first < 1 || last > s.replicates || first > last)
        fatal(out, "ERROR study design: replicates %d-%d are not within 1-%d\n", first, last, s.replicates);
    const exact::Moi q = truth_moi(s);
    const double truth_clones = exact::mean_clones(q);
    Rng rng;
    rng.seed(s.seed);
    Result result;
    // The loop starts at 1 whatever `first` is. Replicates before `first` are simulated but not
    // fitted, so replicate r gets the same data in any batch.
    for (int r = 1; r <= last; ++r) {
        ReplicateRow rep;
        rep.replicate = r;
        // The generator state before this replicate's draws.
        rep.rng_state = rng.s;
        exact::Model model = empty_model(s);
        simulate(s, q, rng, model);
        if (r < first) continue;
        const exact::Fit fit = exact::maximise(model);
        // A non-finite maximum log-likelihood stops the whole run.
        if (!std::isfinite(fit.LL))
            fatal(out, "ERROR study design: replicate %d: the simulated data cannot arise under the model\n", r);
        rep.max_log_likelihood = fit.LL;
        rep.kkt = fit.kkt;
        // Every interval of the replicate, each an independent search on
        // the threads asked for, each writing only its own slot: the rows do
        // not depend on the number of threads.
        struct Task {
            const char* quantity;
            std::string item;
            double truth;
            Quantity q;
            int h;
            // When `derived` is set, q and h are placeholders and are not read.
            const exact::Derived* derived;
        };
        std::vector<Task> tasks;
        for (int h : model.haplotypes)
            tasks.push_back(
                {"frequency", code_of(h), s.frequencies[static_cast<std::size_t>(h)], Quantity::frequency, h, nullptr});
        if (model.moi_free()) {
            tasks.push_back({"mean", "NA", s.mean, Quantity::mean, 0, nullptr});
            if (model.disp_free()) tasks.push_back({"dispersal", "NA", s.dispersal, Quantity::disp, 0, nullptr});
            tasks.push_back({"mean_clones", "NA", truth_clones, Quantity::mean_clones, 0, nullptr});
        }
        // The derived quantities (the mean number of clones is above, as a
        // parameter of the MOI), their true values from the generating
        // frequencies and MOI parameters; with known clonality prevalence is
        // over this data set's clone counts, as the estimate is.
        const std::vector<exact::Derived> derived = exact::derived_quantities(model);
        exact::Point truth;
        for (int h = 0; h < 8; ++h) truth.f[h] = s.frequencies[static_cast<std::size_t>(h)];
        truth.mean = s.mean;
        truth.disp = s.dispersal;
        for (const exact::Derived& d : derived)
            if (d.quantity != "mean_clones")
                tasks.push_back({d.quantity.c_str(), d.item, d.value(truth, nullptr), Quantity::frequency, 0, &d});
        std::vector<EstimateRow> rows(tasks.size());
        exact::for_each_parallel(static_cast<int>(tasks.size()), threads, [&](int i) {
            const Task& t = tasks[static_cast<std::size_t>(i)];
            const exact::Interval in = t.derived ? exact::derived_interval(model, fit, *t.derived)
                                                 : exact::profile_interval(model, fit, t.q, t.h);
            EstimateRow& e = rows[static_cast<std::size_t>(i)];
            e.replicate = r;
            e.quantity = t.quantity;
            e.item = t.item;
            e.truth = t.truth;
            e.estimate = t.derived ? t.derived->value(fit.x, nullptr) : exact::quantity_value(model, t.q, t.h, fit.x);
            e.lower = in.lower.value;
            e.upper = in.upper.value;
            // A NaN bound compares false, so the row counts as not covered.
            e.covered = (e.lower <= e.truth && e.truth <= e.upper) ? 1 : 0;
        });
        out.screen("study design: replicate %d of %d fitted (log-likelihood %.6f)\n", r, s.replicates, fit.LL);
        // The callback sees each replicate as soon as it is fitted, before the replicate is
        // appended to the result.
        if (done) done(rep, rows);
        result.replicates.push_back(rep);
        result.estimates.insert(result.estimates.end(), rows.begin(), rows.end());
    }
    return result;
}

// Groups rows by (quantity, item) in order of first appearance. `index` maps each key to its
// position in `acc`. The true value is taken from the first row of each group.
std::vector<SummaryRow> summarise(const std::vector<EstimateRow>& rows) {
    struct Acc {
        SummaryRow s;
        double sum_est = 0.0, sum_err = 0.0, sum_sq = 0.0, sum_width = 0.0;
    };
    std::vector<Acc> acc;
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    for (const EstimateRow& e : rows) {
        auto key = std::make_pair(e.quantity, e.item);
        auto it = index.find(key);
        if (it == index.end()) {
            it = index.emplace(key, acc.size()).first;
            Acc a;
            a.s.quantity = e.quantity;
            a.s.item = e.item;
            a.s.truth = e.truth;
            acc.push_back(a);
        }
        Acc& a = acc[it->second];
        ++a.s.replicates;
        a.s.covered += e.covered;
        a.sum_est += e.estimate;
        a.sum_err += e.estimate - e.truth;
        a.sum_sq += (e.estimate - e.truth) * (e.estimate - e.truth);
        a.sum_width += e.upper - e.lower;
    }
    std::vector<SummaryRow> out;
    for (Acc& a : acc) {
        // n is at least 1, as a group exists only once a row has been added to it.
        const double n = a.s.replicates;
        a.s.mean_estimate = a.sum_est / n;
        a.s.bias = a.sum_err / n;
        a.s.rmse = std::sqrt(a.sum_sq / n);
        a.s.mean_width = a.sum_width / n;
        // Example: 95 covered out of 100 gives 0.95. clopper_pearson then sets the bounds of that
        // proportion.
        a.s.coverage = a.s.covered / n;
        clopper_pearson(a.s.covered, a.s.replicates, a.s.lower, a.s.upper);
        out.push_back(a.s);
    }
    return out;
}

const char* const kReplicatesHeader = "replicate\trng_state\tmax_log_likelihood\tkkt_violation";
const char* const kEstimatesHeader = "replicate\tquantity\titem\ttrue_value\testimate\tlower95\tupper95\tcovered";
const char* const kSummaryHeader =
    "quantity\titem\treplicates\ttrue_value\tmean_estimate\tbias\trmse\tmean_"
    "width\tcovered\tcoverage\tlower95\tupper95";

std::string replicate_line(const ReplicateRow& r) {
    return std::to_string(r.replicate) + "\t" + std::to_string(r.rng_state) + "\t" + num(r.max_log_likelihood) + "\t" +
           num(r.kkt) + "\n";
}

std::string estimate_line(const EstimateRow& r) {
    return std::to_string(r.replicate) + "\t" + r.quantity + "\t" + r.item + "\t" + num(r.truth) + "\t" +
           num(r.estimate) + "\t" + num(r.lower) + "\t" + num(r.upper) + "\t" + std::to_string(r.covered) + "\n";
}

std::string summary_text(const std::vector<SummaryRow>& rows) {
    std::string t = std::string(kSummaryHeader) + "\n";
    for (const SummaryRow& s : rows)
        t += s.quantity + "\t" + s.item + "\t" + std::to_string(s.replicates) + "\t" + num(s.truth) + "\t" +
             num(s.mean_estimate) + "\t" + num(s.bias) + "\t" + num(s.rmse) + "\t" + num(s.mean_width) + "\t" +
             std::to_string(s.covered) + "\t" + num(s.coverage) + "\t" + num(s.lower) + "\t" + num(s.upper) + "\n";
    return t;
}

// Appends to `rows` without clearing it. On the first problem it returns a message, and rows read
// before that remain appended.
std::string read_estimates(const std::string& text, const std::string& source, std::vector<EstimateRow>& rows) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (number == 1) {
            // The comparison is exact, so a header line ending in "\r" is refused.
            if (line != kEstimatesHeader) return source + ":1: not the header of an estimates table";
            continue;
        }
        if (line.empty()) continue;
        std::vector<std::string> cells;
        std::size_t start = 0;
        while (true) {
            // With no tab left, substr takes the rest of the line, so a line with k tabs gives k +
            // 1 cells.
            const std::size_t tab = line.find('\t', start);
            cells.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        const std::string where = source + ":" + std::to_string(number) + ": ";
        if (cells.size() != 8) return where + "expected 8 columns, found " + std::to_string(cells.size());
        EstimateRow e;
        long n = 0;
        double v[4] = {0, 0, 0, 0};
        if (!to_int(cells[0], 1, 10000000, n)) return where + "replicate '" + cells[0] + "' is not a whole number";
        e.replicate = static_cast<int>(n);
        e.quantity = cells[1];
        e.item = cells[2];
        for (int c = 0; c < 4; ++c) {
            const std::string& t = cells[static_cast<std::size_t>(3 + c)];
            // "NA" is how num writes a non-finite value.
            if (t == "NA")
                v[c] = std::nan("");
            else if (!to_real(t, v[c]))
                return where + "'" + t + "' is not a number";
        }
        e.truth = v[0];
        e.estimate = v[1];
        e.lower = v[2];
        e.upper = v[3];
        if (cells[7] != "0" && cells[7] != "1") return where + "covered '" + cells[7] + "' is not 0 or 1";
        e.covered = cells[7] == "1" ? 1 : 0;
        rows.push_back(e);
    }
    // Empty text has no header line at all.
    if (number == 0) return source + ": empty";
    return "";
}

}  // namespace qvx::design
