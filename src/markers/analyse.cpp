// A whole analysis of an in-memory table: the fit, its intervals, the
// haplotype names and the quantities derived from the fit.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include "exact/exact.h"
#include "exact/parallel.h"
#include "markers/markers.h"

namespace qvx::markers {

namespace {

// Marker k's bit in haplotype index h, with marker 0 as the most significant bit. For K = 3 and h
// = 6 (binary 110), k = 0 gives (6 >> 2) & 1 = 1 and k = 2 gives (6 >> 0) & 1 = 0.
int bit(int K, int h, int k) { return (h >> (K - 1 - k)) & 1; }

// Drops trailing digits, so "dhfr51" gives "dhfr". A name made only of digits gives the empty
// string.
std::string gene_of(const std::string& marker) {
    std::size_t end = marker.size();
    while (end > 0 && std::isdigit(static_cast<unsigned char>(marker[end - 1]))) --end;
    return marker.substr(0, end);
}

}  // namespace

// K characters, most significant marker first, so K = 3 and h = 6 give "110". This code is the
// haplotype's position in the frequency vector written out in binary.
std::string haplotype_code(int K, int h) {
    std::string s;
    for (int k = 0; k < K; ++k) s += bit(K, h, k) ? '1' : '0';
    return s;
}

std::string haplotype_name(const std::vector<std::string>& markers, const Alleles& alleles, int h) {
    const int K = static_cast<int>(markers.size());
    // Allele lists that do not match the markers one to one cannot name the haplotype, so the
    // binary code stands in.
    if (alleles.wildtype.size() != markers.size() || alleles.mutant.size() != markers.size())
        return haplotype_code(K, h);
    std::string s;
    for (int k = 0; k < K; ++k) {
        const std::size_t uk = static_cast<std::size_t>(k);
        // A hyphen goes between neighbouring markers whose gene prefixes differ. For markers a1,
        // a2 and b1 the name has the form "xy-z".
        if (k > 0 && gene_of(markers[uk]) != gene_of(markers[uk - 1])) s += '-';
        s += bit(K, h, k) ? alleles.mutant[uk] : alleles.wildtype[uk];
    }
    return s;
}

// Counts the searches an analysis runs so the cost check can weigh them: 10 without intervals,
// otherwise 10 plus two (a lower and an upper limit) for each limited quantity. Those are the
// included haplotypes, the free mean, the free dispersal and each derived quantity. With 3
// haplotypes, a free mean, a fixed dispersal and 2 derived quantities that is 10 + 2 * 6 = 22.
int analysis_searches(const Model& model, bool intervals) {
    if (!intervals) return 10;
    std::vector<std::string> codes;
    for (int h = 0; h < model.haplotype_count(); ++h) codes.push_back(haplotype_code(model.K, h));
    // The marker names stay empty because only the number of derived quantities is used here, not
    // their names.
    const std::vector<std::string> markers(static_cast<std::size_t>(model.K));
    const std::size_t limits = model.haplotypes.size() + (model.moi_free() ? 1 : 0) + (model.disp_free() ? 1 : 0) +
                               derived_quantities(model, markers, codes).size();
    return 10 + 2 * static_cast<int>(limits);
}

Result analyse(const Data& data, const Settings& settings, const Alleles& alleles, const Progress& progress) {
    const Model model = Model::build(data, settings);
    const double cost = lost_clone_cost(model);
    const int searches = analysis_searches(model, settings.intervals);
    // Refuses before any fitting when one evaluation's cost times the number of searches exceeds
    // the limit, so an infeasible run stops at once.
    if (cost * searches > settings.lost_clone_cost_limit)
        throw Refused("lost minority clones at " + std::to_string(model.K) + " markers and max_clones " +
                      std::to_string(model.max_clones) + " are beyond what the engine computes in reasonable time (" +
                      std::to_string(static_cast<long>(cost)) + " multiply-adds an evaluation times " +
                      std::to_string(searches) + " searches, at most " +
                      std::to_string(static_cast<long>(settings.lost_clone_cost_limit)) +
                      "); lower --max-clones or the number of markers" +
                      (settings.intervals ? ", or leave out the intervals" : ""));
    const int K = model.K;
    const std::size_t N = static_cast<std::size_t>(model.haplotype_count());
    if (progress) progress("maximising", 0, 1);
    const Fit fit = maximise(model);

    Result r;
    r.K = K;
    r.samples = model.samples;
    r.log_likelihood = fit.LL;
    r.kkt = fit.kkt;
    r.spread = fit.spread;

    // The distribution of clones per infected person: fitted, or as observed.
    const std::size_t M = static_cast<std::size_t>(model.max_clones);
    // Index 0 stays at zero; entries 1..M hold the share of infected people with n clones.
    r.clone_distribution.assign(M + 1, 0.0);
    if (model.clonality_known) {
        // With clonality known, the distribution is the observed count at each clone number over
        // all classes, divided by the number of samples.
        for (const Model::Class& c : model.classes)
            for (std::size_t n = 1; n <= M; ++n) r.clone_distribution[n] += c.count[n];
        for (std::size_t n = 1; n <= M; ++n) r.clone_distribution[n] /= model.samples;
    } else {
        const exact::Moi moi = exact::moi_distribution(model.family, model.max_clones, fit.x.mean, fit.x.disp, false);
        for (std::size_t n = 1; n <= M; ++n) r.clone_distribution[n] = moi.q[n];
    }
    // Chance that a person carries at least one clone of a kind of frequency p.
    auto prevalence = [&](double p) {
        // One minus the chance of no clone of that kind among n clones, averaged over n. With q1 =
        // q2 = 0.5 and p = 0.2, none = 0.5 * 0.8 + 0.5 * 0.64 = 0.72 and the prevalence is 0.28.
        // The clamp keeps rounding inside [0, 1].
        double none = 0.0;
        for (std::size_t n = 1; n <= M; ++n)
            none += r.clone_distribution[n] * std::pow(1.0 - p, static_cast<double>(n));
        return std::clamp(1.0 - none, 0.0, 1.0);
    };

    // Every limit is its own search: they run on the threads asked for, each
    // writing its own slot, and progress counts them as they finish.
    std::vector<std::string> names;
    for (std::size_t h = 0; h < N; ++h) names.push_back(haplotype_name(data.markers, alleles, static_cast<int>(h)));
    const std::vector<Derived> derived = derived_quantities(model, data.markers, names);
    struct Task {
        Quantity q;
        int haplotype;
        bool upper;
        int derived;  // index among the derived quantities, or -1 for a parameter
    };
    std::vector<Task> tasks;
    // All lower limits are queued first, then all upper limits in the same order. Each task
    // records its quantity, haplotype and side so the results can be matched back.
    if (settings.intervals) {
        for (bool upper : {false, true}) {
            for (int h : model.haplotypes) tasks.push_back({Quantity::frequency, h, upper, -1});
            if (model.moi_free()) tasks.push_back({Quantity::mean, 0, upper, -1});
            if (model.disp_free()) tasks.push_back({Quantity::disp, 0, upper, -1});
            for (std::size_t i = 0; i < derived.size(); ++i)
                tasks.push_back({Quantity::frequency, 0, upper, static_cast<int>(i)});
        }
    }
    // Limits are sized and indexed like the tasks, so each thread writes only its own slot. The
    // mutex guards only the finished count and the progress calls.
    std::vector<Limit> limits(tasks.size());
    {
        std::mutex lock;
        int done = 0;
        const int total = static_cast<int>(tasks.size());
        if (progress && total > 0) progress("intervals", 0, total);
        exact::for_each_parallel(total, settings.threads, [&](int i) {
            const Task& t = tasks[static_cast<std::size_t>(i)];
            limits[static_cast<std::size_t>(i)] =
                t.derived >= 0 ? derived_limit(model, fit, derived[static_cast<std::size_t>(t.derived)], t.upper)
                               : profile_limit(model, fit, t.q, t.haplotype, t.upper);
            if (progress) {
                const std::lock_guard<std::mutex> hold(lock);
                progress("intervals", ++done, total);
            }
        });
    }
    // Collects the lower and upper limit of a parameter by scanning the tasks. A side with no
    // matching task keeps a default-constructed Limit.
    auto interval_of = [&](Quantity q, int haplotype) {
        Interval in;
        for (std::size_t i = 0; i < tasks.size(); ++i)
            if (tasks[i].derived < 0 && tasks[i].q == q && tasks[i].haplotype == haplotype)
                (tasks[i].upper ? in.upper : in.lower) = limits[i];
        return in;
    };
    for (std::size_t h = 0; h < N; ++h) {
        HaplotypeResult hr;
        hr.code = haplotype_code(K, static_cast<int>(h));
        hr.name = names[h];
        // Haplotypes left out of the model, and every haplotype when intervals are off, report the
        // estimate as both limits.
        hr.included =
            std::find(model.haplotypes.begin(), model.haplotypes.end(), static_cast<int>(h)) != model.haplotypes.end();
        hr.estimate = fit.x.f[h];
        hr.lower = hr.upper = hr.estimate;
        if (hr.included && settings.intervals) {
            const Interval in = interval_of(Quantity::frequency, static_cast<int>(h));
            hr.lower = in.lower.value;
            hr.upper = in.upper.value;
            hr.has_interval = true;
        }
        hr.prevalence = prevalence(hr.estimate);
        r.haplotypes.push_back(hr);
    }

    if (model.moi_free()) {
        // The returned copy lets the mean's limits be reused below for the mean number of clones.
        auto add = [&](const std::string& name, Quantity q, double estimate) {
            MoiResult m;
            m.parameter = name;
            m.estimate = estimate;
            if (settings.intervals) {
                const Interval in = interval_of(q, 0);
                m.has_interval = true;
                m.lower = in.lower.value;
                m.upper = in.upper.value;
            }
            r.moi.push_back(m);
            return m;
        };
        const MoiResult mean = add("mean", Quantity::mean, fit.x.mean);
        if (model.disp_free()) add("dispersal", Quantity::disp, fit.x.disp);
        MoiResult clones;
        clones.parameter = "mean_clones_per_infected_person";
        // Mean clones per infected person at a given MOI mean, with the dispersal held at its
        // fitted value.
        auto clones_at = [&](double mean_value) {
            return exact::mean_clones(
                exact::moi_distribution(model.family, model.max_clones, mean_value, fit.x.disp, false));
        };
        clones.estimate = clones_at(fit.x.mean);
        // With one MOI parameter the mean number of clones rises with it, so
        // its interval is that of the mean carried over.
        if (!model.disp_free() && mean.has_interval) {
            clones.has_interval = true;
            clones.lower = clones_at(mean.lower);
            clones.upper = clones_at(mean.upper);
        }
        r.moi.push_back(clones);
    }

    // Each derived quantity has a lower and an upper task when intervals are on. Each one found
    // fills its side and records whether that limit ended at a bound.
    for (std::size_t i = 0; i < derived.size(); ++i) {
        DerivedResult d;
        d.quantity = derived[i].quantity;
        d.item = derived[i].item;
        // The value at the fitted parameters; the null second argument is passed as the callee's
        // signature takes it.
        d.estimate = derived[i].value(fit.x, nullptr);
        d.lower = d.upper = d.estimate;
        for (std::size_t t = 0; t < tasks.size(); ++t)
            if (tasks[t].derived == static_cast<int>(i)) {
                d.has_interval = true;
                (tasks[t].upper ? d.upper : d.lower) = limits[t].value;
                (tasks[t].upper ? d.upper_at_bound : d.lower_at_bound) = limits[t].at_bound;
            }
        r.derived.push_back(d);
    }

    // Per marker: the mutant allele's frequency among clones and its prevalence.
    std::vector<double> p(static_cast<std::size_t>(K), 0.0);
    for (int k = 0; k < K; ++k) {
        // Mutant allele frequency at marker k: the sum of the frequencies of every haplotype whose
        // bit k is set.
        for (std::size_t h = 0; h < N; ++h)
            if (bit(K, static_cast<int>(h), k)) p[static_cast<std::size_t>(k)] += fit.x.f[h];
        MarkerResult mr;
        mr.name = data.markers[static_cast<std::size_t>(k)];
        mr.frequency = p[static_cast<std::size_t>(k)];
        mr.prevalence = prevalence(mr.frequency);
        r.markers.push_back(mr);
    }
    // Pairwise linkage disequilibrium between the mutant alleles.
    for (int a = 0; a < K; ++a)
        for (int b = a + 1; b < K; ++b) {
            double pab = 0.0;
            for (std::size_t h = 0; h < N; ++h)
                if (bit(K, static_cast<int>(h), a) && bit(K, static_cast<int>(h), b)) pab += fit.x.f[h];
            const double pa = p[static_cast<std::size_t>(a)], pb = p[static_cast<std::size_t>(b)];
            PairResult pr;
            pr.first = data.markers[static_cast<std::size_t>(a)];
            pr.second = data.markers[static_cast<std::size_t>(b)];
            // With pa = 0.5, pb = 0.4 and pab = 0.3, D = 0.3 - 0.2 = 0.1.
            pr.D = pab - pa * pb;
            // The largest D possible given the allele frequencies, chosen by the sign of D. In the
            // example, min(0.5 * 0.6, 0.5 * 0.4) = 0.2, so D' = 0.5.
            const double dmax =
                pr.D >= 0.0 ? std::min(pa * (1.0 - pb), (1.0 - pa) * pb) : std::min(pa * pb, (1.0 - pa) * (1.0 - pb));
            // Dmax is zero when either allele is absent or fixed; D' is then left unset rather
            // than divided by zero.
            if (dmax > 0.0) {
                pr.has_Dprime = true;
                pr.Dprime = pr.D / dmax;
            }
            // In the example, var = 0.25 * 0.24 = 0.06 and r2 = 0.01 / 0.06, about 0.167. A fixed
            // or absent allele makes var zero and leaves r2 unset.
            const double var = pa * (1.0 - pa) * pb * (1.0 - pb);
            if (var > 0.0) {
                pr.has_r2 = true;
                pr.r2 = pr.D * pr.D / var;
            }
            r.pairs.push_back(pr);
        }
    return r;
}

}  // namespace qvx::markers
