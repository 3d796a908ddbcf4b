// One replicate with the exact engine: the same initialisation, data and
// reports as the classic engine, with the maximum reached on its optimality
// conditions and intervals solved on the profile likelihood.
#include <cmath>
#include <vector>

#include "data/data.h"
#include "exact/derived.h"
#include "exact/exact.h"
#include "models/models.h"
#include "exact/parallel.h"
#include "run/run.h"

namespace qvx {

namespace {

// One limit to solve: of a parameter (a frequency, the mean, the
// dispersal, the mean number of clones) or of a derived quantity.
struct LimitTask {
    exact::Quantity q = exact::Quantity::frequency;
    int haplotype = 0;
    const exact::Derived* derived = nullptr;
    bool upper = false;
};

// Every interval of the replicate: the limits are independent solves, run
// on the threads asked for; each writes only its own slot, so the results
// do not depend on how many threads there are. The observer then hears,
// for each parameter in order, its limits and the estimate with their
// profile log-likelihoods.
void set_intervals(State& st, const exact::Model& model, const exact::Fit& fit) {
    using exact::Quantity;
    // The accuracy check scores the haplotype intervals only: it leaves the
    // derived quantities (all but the mean number of clones) out.
    std::vector<exact::Derived> derived = exact::derived_quantities(model, st.params.options.codon_names);
    if (st.params.check_programme_accuracy == 'y')
        std::erase_if(derived, [](const exact::Derived& d) { return d.quantity != "mean_clones"; });
    std::vector<LimitTask> tasks;
    auto both = [&](LimitTask t) {
        tasks.push_back(t);
        t.upper = true;
        tasks.push_back(t);
    };
    for (int h : model.haplotypes) both({Quantity::frequency, h, nullptr, false});
    if (model.moi_free()) both({Quantity::mean, 0, nullptr, false});
    if (model.disp_free()) both({Quantity::disp, 0, nullptr, false});
    // The mean number of clones is both an MOI row and a derived quantity:
    // solved once, as the parameter. With one MOI parameter it rises with
    // the mean: its limits are taken at the mean's, not solved again.
    const bool clones_by_mean = !model.disp_free();
    std::size_t mean_task = 0;
    for (std::size_t i = 0; i < tasks.size(); ++i)
        if (tasks[i].derived == nullptr && tasks[i].q == Quantity::mean) {
            mean_task = i;
            break;
        }
    for (const exact::Derived& d : derived)
        if (d.quantity == "mean_clones")
            both({Quantity::mean_clones, 0, nullptr, false});
        else
            both({Quantity::frequency, 0, &d, false});

    std::vector<exact::Limit> limits(tasks.size());
    auto by_mean = [&](const LimitTask& t) {
        return clones_by_mean && t.derived == nullptr && t.q == Quantity::mean_clones;
    };
    exact::for_each_parallel(static_cast<int>(tasks.size()), st.params.options.threads, [&](int i) {
        const LimitTask& t = tasks[static_cast<std::size_t>(i)];
        if (by_mean(t)) return;
        limits[static_cast<std::size_t>(i)] = t.derived
                                                  ? exact::derived_limit(model, fit, *t.derived, t.upper)
                                                  : exact::constrained_limit(model, fit, t.q, t.haplotype, t.upper);
    });

    for (std::size_t i = 0; i < tasks.size(); ++i)
        if (by_mean(tasks[i])) {
            exact::Limit l = limits[mean_task + (tasks[i].upper ? 1 : 0)];
            l.x.mean = l.value;
            l.value = exact::quantity_value(model, Quantity::mean_clones, 0, l.x);
            limits[i] = l;
        }

    // Where the values within the drop are not one interval, the limit is
    // the outermost of them (the bound); the run says so.
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const LimitTask& t = tasks[i];
        if (t.derived != nullptr || t.q == Quantity::frequency || !limits[i].gap) continue;
        const char* name = t.q == Quantity::mean   ? "NB or Poisson mean"
                           : t.q == Quantity::disp ? "NB dispersal parameter"
                                                   : "mean number of clones per infected person";
        st.out.screen(
            "WARNING the values of the %s within the drop of the log likelihood are not one interval: "
            "its %s limit %f is the outermost of them, at the bound\n",
            name, t.upper ? "upper" : "lower", limits[i].value);
    }

    exact::PatternChances chances(model);
    std::size_t k = 0;
    auto next = [&](int code, double estimate) {
        const exact::Limit& lower = limits[k++];
        const exact::Limit& upper = limits[k++];
        if (st.observer != nullptr && code >= 0) {
            st.observer->interval_started(st.run_view(), code);
            st.observer->profile_point(st.run_view(), code, lower.value,
                                       exact::log_likelihood(model, chances, lower.x));
            st.observer->profile_point(st.run_view(), code, estimate, fit.LL);
            st.observer->profile_point(st.run_view(), code, upper.value,
                                       exact::log_likelihood(model, chances, upper.x));
        }
        return std::pair<const exact::Limit&, const exact::Limit&>{lower, upper};
    };
    for (int h : model.haplotypes) {
        const int i = h >> 2, j = (h >> 1) & 1, l = h & 1;
        const auto [lower, upper] = next(i * 100 + j * 10 + l, fit.x.f[h]);
        st.model.allele_CI[i][j][l][0] = lower.value;
        st.model.allele_CI[i][j][l][2] = upper.value;
    }
    if (model.moi_free()) {
        const auto [lower, upper] = next(kHeldMean, fit.x.mean);
        st.model.NB_mean_CI[0] = lower.value;
        st.model.NB_mean_CI[2] = upper.value;
        st.model.NB_disp_at_lower_mean = lower.x.disp;
        st.model.NB_disp_at_upper_mean = upper.x.disp;
    }
    if (model.disp_free()) {
        const auto [lower, upper] = next(kHeldDispersal, fit.x.disp);
        st.model.NB_disp_CI[0] = lower.value;
        st.model.NB_disp_CI[2] = upper.value;
    }
    st.model.derived.clear();
    for (const exact::Derived& d : derived) {
        const double estimate = d.value(fit.x, nullptr);
        const auto [lower, upper] = next(-1, estimate);
        st.model.derived.push_back(
            {d.quantity, d.item, estimate, lower.value, upper.value, lower.at_bound, upper.at_bound});
        if (d.quantity == "mean_clones") {
            st.model.mean_clones_CI[0] = lower.value;
            st.model.mean_clones_CI[1] = estimate;
            st.model.mean_clones_CI[2] = upper.value;
        }
    }
}

// The derived quantities with their intervals, after the parameters'.
void report_derived(State& st) {
    if (st.model.derived.empty()) return;
    st.out.both(
        "derived quantities with 95 percent profile CI (a limit marked * is where the quantity's range, "
        "not the likelihood, ends it)\n");
    for (const DerivedEstimate& d : st.model.derived)
        st.out.both("%-17s %-8s %f CI %f%s to %f%s\n", d.quantity.c_str(), d.item.c_str(), d.estimate, d.lower,
                    d.lower_at_bound ? "*" : "", d.upper, d.upper_at_bound ? "*" : "");
}

void score_generating(State& st) {
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                const double truth = st.obs.generating_freq[i][j][k];
                const int inside =
                    (st.model.allele_CI[i][j][k][0] <= truth && truth <= st.model.allele_CI[i][j][k][2]) ? 1 : 0;
                if (inside) st.summary.CI_hits_generating[i][j][k] += 1.0;
                st.out.both("for haplotype[%d][%d][%d] generating freq is %f and whether falls into CI is %d \n", i, j,
                            k, truth, inside);
            }
}

// The random start Initialise drew: frequencies and MOI parameters.
exact::Point start_of(const State& st) {
    exact::Point x;
    for_each_haplotype([&](Haplotype h) { x.f[h.index()] = at(st.model.freq, h); });
    x.mean = st.model.NB_mean;
    x.disp = st.model.NB_disp;
    return x;
}

// After the intervals: warnings about the fit, the comparison of the
// families of clone-number distributions (--moi-compare) and the goodness
// of fit (on the screen when asked with --gof-bootstrap, in the tables with
// --out).
void check_model(State& st, const exact::Model& model, const exact::Fit& fit, int r) {
    const RunOptions& options = st.params.options;
    if (model.moi_free()) models::warn(st.out, models::describe(model, fit), model.max_clones);
    if (options.moi_compare) {
        const std::vector<FamilyFit> fits = models::compare_families(model, fit);
        for (const FamilyFit& f : fits)
            if (f.family != model.distribution_type) models::warn(st.out, f, model.max_clones);
        models::print_comparison(st.out, fits);
        if (st.observer != nullptr) st.observer->models_compared(st.run_view(), fits);
    }
    if (options.gof_bootstrap < 0 && st.observer == nullptr) return;
    GoodnessOfFit gof = models::goodness_of_fit(model, fit.x);
    if (options.gof_bootstrap > 0) {
        st.out.screen("goodness-of-fit bootstrap: %d data sets simulated from the fit\n", options.gof_bootstrap);
        st.out.flush();
        // Seeded from the run's seed and the replicate, apart from the
        // program's random source.
        const std::uint64_t seed = (static_cast<std::uint64_t>(options.seed) << 32) ^ static_cast<std::uint64_t>(r);
        models::bootstrap(model, fit.x, options.gof_bootstrap, seed, gof, [&](int done) {
            if (st.observer != nullptr) st.observer->bootstrap_step(st.run_view(), done, options.gof_bootstrap);
        });
    }
    if (options.gof_bootstrap >= 0) models::print_gof(st.out, gof);
    if (st.observer != nullptr) st.observer->fit_checked(st.run_view(), gof);
}

}  // namespace

void run_replicate_exact(State& st, int r) {
    Initialise(st);
    if (st.params.check_programme_accuracy == 'y') {
        simulate_data(st.data_stage(), st.params.required_dataset_size);
        // The simulator leaves the generating frequencies in freq.
        for_each_haplotype([&](Haplotype h) { at(st.obs.generating_freq, h) = at(st.model.freq, h); });
    } else {
        read_real_data(st.data_stage());
    }

    const exact::Model model = exact::Model::from_context(st.fit_context());
    // The convergence check climbs from this replicate's random start alone,
    // so that its replicates show whether the maximum depends on the start.
    const bool convergence = st.params.check_hillclimb == 'y';
    const exact::Fit fit = convergence ? exact::maximise_from(model, start_of(st)) : exact::maximise(model);
    if (!std::isfinite(fit.LL))
        fatal(st.out,
              "ERROR the observed blood genotypes cannot arise under this model at any haplotype frequencies\n");
    if (convergence)
        st.out.screen(
            "exact engine: maximum from this replicate's random start, optimality conditions met to %.1e "
            "(relative)\n",
            fit.kkt);
    else
        st.out.screen("exact engine: maximum from %d starts, optimality conditions met to %.1e (relative)\n",
                      fit.starts, fit.kkt);
    if (fit.spread > 1e-6)
        st.out.screen("WARNING exact engine: the starts reached maxima up to %g apart; the largest is reported\n",
                      fit.spread);

    for_each_haplotype([&](Haplotype h) { at(st.model.freq, h) = fit.x.f[h.index()]; });
    if (model.moi_free()) {
        st.model.NB_mean = fit.x.mean;
        if (model.disp_free()) st.model.NB_disp = fit.x.disp;
    }
    st.model.max_LnL = fit.LL;
    st.out.screen("best ML estimates found\n");

    keep_and_report_estimates(st);

    if (st.params.check_hillclimb == 'y') record_spread(st);
    if (st.params.searches_intervals()) {
        set_intervals(st, model, fit);
        report_intervals(st);
        if (model.moi_free())
            st.out.both("mean number of clones per infected person is %f with 95 percent profile CI %f to %f\n",
                        st.model.mean_clones_CI[1], st.model.mean_clones_CI[0], st.model.mean_clones_CI[2]);
        report_derived(st);
        check_model(st, model, fit, r);
    } else if (model.moi_free()) {
        models::warn(st.out, models::describe(model, fit), model.max_clones);
    }
    if (st.params.check_programme_accuracy == 'y') {
        score_intervals(st);
        score_generating(st);
    }
    ++st.summary.replicates_run;
}

}  // namespace qvx
