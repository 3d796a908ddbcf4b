/*
 * Writes the tidy tables of a run as an observer of it, together with the number formatting and
 * the exact binomial interval those tables use. The constructor opens the first six tables in the
 * order of layouts(), and the callbacks append rows, each written and flushed at once; the
 * derived, models and goodness-of-fit tables open at their first rows. estimates_reported() saves
 * what the screen showed, replicate_finished() writes the rows and records the replicate as done,
 * and finish() uses both to write the rows of a replicate cut short. finish() then adds the
 * summary and commits every table.
 */
#include "tables/tables.h"

#include <cmath>

#include "data/records.h"
#include "models/models.h"
#include "state/haplotype.h"
#include "state/limits.h"

namespace qvx {

namespace {

const char* const kNA = "NA";

std::string num(double v) {
    // Results never hold NaN or infinity; should one appear, R reads NA.
    if (!std::isfinite(v)) return kNA;
    char text[40];
    // %.17g prints enough significant digits for the text to read back as the same double.
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

std::string num(long v) { return std::to_string(v); }

}  // namespace

std::string table_number(double v) { return num(v); }

namespace {

// A held haplotype is three decimal digits, one per codon: held 110 gives i = 1, j = 11 % 10 = 1,
// k = 0, so "110". The mean and dispersal codes are tested first so they are never split into
// digits.
std::string parameter_name(int held) {
    if (held == kHeldMean) return "mean";
    if (held == kHeldDispersal) return "dispersal";
    return haplotype_code(held / 100, (held / 10) % 10, held % 10);
}

// P(X >= x) and P(X <= x) for X binomial(n, p), 0 < p < 1.
double binomial_at_least(int x, int n, double p) {
    // Sums the binomial probabilities in log space with lgamma, so n choose k never overflows;
    // log(p) and log1p(-p) need p strictly inside (0, 1).
    double total = 0.0;
    for (int k = x; k <= n; ++k)
        total += std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) + k * std::log(p) +
                          (n - k) * std::log1p(-p));
    return total;
}
// Same terms as binomial_at_least, summed from k = 0 up to x.
double binomial_at_most(int x, int n, double p) {
    double total = 0.0;
    for (int k = 0; k <= x; ++k)
        total += std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) + k * std::log(p) +
                          (n - k) * std::log1p(-p));
    return total;
}

// The p in (0, 1) where a monotone tail probability crosses 0.025, by
// bisection to the last representable step.
template <typename Tail>
double crossing(Tail tail, bool increasing) {
    double lo = 0.0, hi = 1.0;
    // 2000 steps is only a guard; the loop normally ends when the midpoint can no longer fall
    // strictly between lo and hi, that is, when they are adjacent doubles.
    for (int step = 0; step < 2000; ++step) {
        const double mid = lo + (hi - lo) / 2;
        if (mid <= lo || mid >= hi) break;
        const bool below = tail(mid) < 0.025;
        // For a rising tail, a value below 0.025 at mid puts the crossing above mid, so lo moves
        // up. For a falling tail the same result puts it below mid, so hi moves down.
        if (below == increasing)
            lo = mid;
        else
            hi = mid;
    }
    return lo + (hi - lo) / 2;
}

}  // namespace

std::string haplotype_code(int i, int j, int k) {
    // Each argument becomes one character, '0' + value, so (1, 0, 1) gives "101"; the values must
    // be single digits.
    return std::string{static_cast<char>('0' + i), static_cast<char>('0' + j), static_cast<char>('0' + k)};
}

// The lower limit is the p where P(X >= covered) reaches 0.025, and the upper limit is the p where
// P(X <= covered) falls to 0.025. At covered = 0 the lower limit is 0 and at covered = n the upper
// limit is 1, with no search. Example: covered = n = 10 gives upper 1 and lower near 0.6915, where
// p^10 = 0.025.
void clopper_pearson(int covered, int n, double& lower, double& upper) {
    lower = covered <= 0 ? 0.0 : crossing([&](double p) { return binomial_at_least(covered, n, p); }, true);
    upper = covered >= n ? 1.0 : crossing([&](double p) { return binomial_at_most(covered, n, p); }, false);
}

const char* skip_reason(const RunView& st, const int fields[4]) {
    const int record[4] = {fields[0], fields[1], fields[2], fields[3]};
    // Asks the record rules of the current parameters for their verdict on these four numbers and
    // returns its reason.
    return record_fate(record, 0, record_rules(st.params)).reason;
}

namespace {

// An empty header means the table's header is given where it is opened: in finish(),
// write_derived(), models_compared() and fit_checked().
struct TableLayout {
    const char* name;
    std::vector<std::string> header;
};

// Every table of a set; the summary only follows a completed check.
const std::vector<TableLayout>& layouts() {
    // The order is relied on: the constructor opens the first six entries by index, and
    // table_files() lists files in this order.
    static const std::vector<TableLayout> tables = {
        {"haplotypes.tsv",
         {"replicate", "haplotype", "included", "estimate", "lower95", "upper95", "true_freq", "covered",
          "replicate_status"}},
        {"moi.tsv", {"replicate", "parameter", "estimate", "lower95", "upper95", "replicate_status"}},
        {"moi_distribution.tsv",
         {"replicate", "clones", "freq", "freq_at_lower_limit", "freq_at_upper_limit", "replicate_status"}},
        {"replicates.tsv",
         {"replicate", "engine", "max_log_likelihood", "records", "climb_passes", "passes_at_cap", "seconds",
          "replicate_status", "rng_state"}},
        {"profile.tsv", {"replicate", "parameter", "value", "log_likelihood"}},
        {"records.tsv",
         {"line", "codon1", "codon2", "codon3", "clones", "status", "reason", "code1", "code2", "code3",
          "clones_used"}},
        {"summary.tsv", {}},
        // Written by the exact engine's model checks when asked.
        {"models.tsv", {}},
        {"gof.tsv", {}},
        {"gof_test.tsv", {}},
        {"derived.tsv", {}},
    };
    return tables;
}

const char* status_of(bool stopped) { return stopped ? "stopped" : "finished"; }

}  // namespace

// Lists every possible name whether or not this run will open that table; the run record comes
// last.
std::vector<std::string> table_files(const std::string& prefix) {
    std::vector<std::string> files;
    for (const TableLayout& t : layouts()) files.push_back(prefix + "." + t.name);
    files.push_back(prefix + ".run.json");
    return files;
}

void TableWriter::Table::row(const std::vector<std::string>& cells) {
    // A table that was never opened, or failed to open, ignores rows, so callers write without
    // checking.
    if (!file.is_open()) return;
    std::string line;
    for (std::size_t c = 0; c < cells.size(); ++c) {
        if (c > 0) line += '\t';
        line += cells[c];
    }
    line += '\n';
    file.write(line);
    // Flushing each row keeps the staged file on disk made of whole lines while the run goes on.
    file.flush();
}

void TableWriter::open(Table& table, const std::string& name, const std::vector<std::string>& header) {
    const std::string path = prefix_ + "." + name;
    if (!table.file.open(path)) {
        // open_failure() reports only the first failure, while failed_ gets every one; a table
        // that fails to open gets no header.
        if (open_error_ == 0) {
            open_failure_ = path;
            open_error_ = table.file.error();
        }
        failed_.emplace_back(path, table.file.error());
        return;
    }
    table.row(header);
}

void TableWriter::commit(Table& table) {
    if (!table.file.is_open()) return;
    // A commit that succeeds adds the path to written(); one that fails adds the path and error to
    // failed().
    if (table.file.commit())
        written_.push_back(table.file.path());
    else
        failed_.emplace_back(table.file.path(), table.file.error());
}

const std::string& TableWriter::open_failure(int& error) const {
    error = open_error_;
    return open_failure_;
}

TableWriter::TableWriter(std::string prefix) : prefix_(std::move(prefix)) {
    // These six must stay in the same order as the first six entries of layouts(), or names and
    // headers go to the wrong tables.
    Table* tables[] = {&haplotypes_, &moi_, &moi_distribution_, &replicates_, &profile_, &records_};
    for (std::size_t t = 0; t < 6; ++t) open(*tables[t], layouts()[t].name, layouts()[t].header);
}

TableWriter::~TableWriter() = default;

void TableWriter::replicate_started(const RunView& st, int replicate) {
    replicate_ = replicate;
    // The generator state is taken at the start, so replicates.tsv gives the state each replicate
    // began from.
    rng_state_ = st.rng_state;
    passes_ = 0;
    passes_at_cap_ = 0;
    have_estimates_ = false;
    replicate_start_ = std::chrono::steady_clock::now();
}

void TableWriter::estimates_reported(const RunView& st) {
    // Element [1] of each interval triple is the estimate; it is saved because rows for a stopped
    // replicate are built from these copies.
    for_each_haplotype([&](Haplotype h) { estimate_[h.index()] = at(st.model.allele_CI, h)[1]; });
    max_log_likelihood_ = st.model.max_LnL;
    mean_ = st.model.NB_mean_CI[1];
    dispersal_ = st.model.NB_disp_CI[1];
    have_estimates_ = true;
    // The fitted distribution is printed with the estimates; the interval
    // search overwrites it afterwards.
    if (st.params.clonality_known != 'n') return;
    // MOI_freq runs from 1 to max_clones, and the copy shifts it to zero-based, so moi_freq_[n -
    // 1] holds n clones. Frequencies 0.5, 0.3 and 0.2 for 1 to 3 clones give a conditional mean of
    // 0.5 + 0.6 + 0.6 = 1.7.
    moi_freq_.assign(st.model.MOI_freq + 1, st.model.MOI_freq + st.params.max_clones + 1);
    conditional_mean_ = 0.0;
    for (int n = 1; n <= st.params.max_clones; ++n) conditional_mean_ += n * st.model.MOI_freq[n];
}

void TableWriter::replicate_finished(const RunView& st, int replicate) {
    replicate_rows(st, std::to_string(replicate), false);
    // Recording the replicate as finished stops finish() from writing its rows a second time.
    finished_ = replicate;
}

// The rows of one replicate. A replicate that stopped has only what the
// screen showed with its estimates: no limit, and no coverage.
void TableWriter::replicate_rows(const RunView& st, const std::string& r, bool stopped) {
    // Limits are written only when intervals were searched and the replicate ran to its end.
    const bool intervals = st.params.searches_intervals() && !stopped;
    const bool accuracy = st.params.check_programme_accuracy == 'y';
    const std::string status = status_of(stopped);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                const double* ci = st.model.allele_CI[i][j][k];
                const double truth = st.obs.true_freq[i][j][k];
                // covered is printed only when both the accuracy check and the intervals apply;
                // otherwise the cell is NA.
                const bool covered = ci[0] <= truth && truth <= ci[2];
                // For a stopped replicate the model may already hold interval-search values, so
                // the saved estimate is used instead.
                const double estimate = stopped ? estimate_[Haplotype(i, j, k).index()] : ci[1];
                haplotypes_.row({r, haplotype_code(i, j, k), st.model.haplotype_included[i][j][k] == 'y' ? "1" : "0",
                                 num(estimate), intervals ? num(ci[0]) : kNA, intervals ? num(ci[2]) : kNA,
                                 accuracy ? num(truth) : kNA, accuracy && intervals ? (covered ? "1" : "0") : kNA,
                                 status});
            }

    if (st.params.clonality_known == 'n') {
        const bool negative_binomial = st.params.distribution_type == 0;
        // Only the negative binomial's limits carry a whole distribution
        // with them (its dispersal at each limit of the mean).
        const bool distribution_limits = intervals && negative_binomial;
        auto limits = [&](const double* ci) {
            return std::vector<std::string>{intervals ? num(ci[0]) : kNA, intervals ? num(ci[2]) : kNA};
        };
        auto mean_limits = limits(st.model.NB_mean_CI);
        moi_.row({r, "mean", num(stopped ? mean_ : st.model.NB_mean_CI[1]), mean_limits[0], mean_limits[1], status});
        if (negative_binomial) {
            auto disp_limits = limits(st.model.NB_disp_CI);
            moi_.row({r, "dispersal", num(stopped ? dispersal_ : st.model.NB_disp_CI[1]), disp_limits[0],
                      disp_limits[1], status});
        }
        double conditional[3] = {0.0, 0.0, 0.0};
        // c takes only 0 and 2, the lower and upper columns of MOI_freq_CI, and each becomes the
        // mean number of clones of that distribution.
        if (distribution_limits)
            for (int c = 0; c < 3; c += 2)
                for (int n = 1; n <= st.params.max_clones; ++n) conditional[c] += n * st.model.MOI_freq_CI[n][c];
        if (st.params.options.engine == Engine::exact && intervals)
            // The exact engine solves the profile interval of this quantity
            // itself, for every family.
            moi_.row({r, "mean_clones_per_infected_person", num(st.model.mean_clones_CI[1]),
                      num(st.model.mean_clones_CI[0]), num(st.model.mean_clones_CI[2]), status});
        else
            // The classic engine's limits are the mean numbers of clones of
            // the distributions at the limits of the mean, not an interval
            // of this quantity: the row says so.
            moi_.row({r, "mean_clones_at_limits_of_mean", have_estimates_ ? num(conditional_mean_) : kNA,
                      distribution_limits ? num(conditional[0]) : kNA, distribution_limits ? num(conditional[2]) : kNA,
                      status});
        // moi_freq_ is filled only in estimates_reported() and only for unknown clonality, which
        // this branch already requires.
        if (have_estimates_)
            for (int n = 1; n <= st.params.max_clones; ++n)
                moi_distribution_.row({r, std::to_string(n), num(moi_freq_[static_cast<std::size_t>(n - 1)]),
                                       distribution_limits ? num(st.model.MOI_freq_CI[n][0]) : kNA,
                                       distribution_limits ? num(st.model.MOI_freq_CI[n][2]) : kNA, status});
    }

    // Derived rows are written only for a finished replicate.
    if (!stopped) write_derived(st);

    // Seconds since replicate_started() for this replicate.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - replicate_start_).count();
    // Under the accuracy check the records column gives the data set size the parameters require,
    // not the count read.
    const int records = accuracy ? st.params.required_dataset_size : st.obs.n_records;
    replicates_.row({r, st.params.options.engine == Engine::exact ? "exact" : "classic",
                     num(stopped ? max_log_likelihood_ : st.model.max_LnL), std::to_string(records), num(passes_),
                     num(passes_at_cap_), num(seconds), status, std::to_string(rng_state_)});
}

void TableWriter::write_derived(const RunView& st) {
    if (st.model.derived.empty()) return;
    // derived.tsv is opened once, at the first replicate that has derived quantities; later
    // replicates append to it.
    if (!derived_opened_) {
        derived_opened_ = true;
        open(derived_, "derived.tsv", {"quantity", "item", "estimate", "lower95", "upper95", "at_bound"});
    }
    for (const DerivedEstimate& d : st.model.derived) {
        // The two flags map to four labels: both, lower, upper or none.
        const char* bound =
            d.lower_at_bound ? (d.upper_at_bound ? "both" : "lower") : (d.upper_at_bound ? "upper" : "none");
        derived_.row({d.quantity, d.item, num(d.estimate), num(d.lower), num(d.upper), bound});
    }
}

void TableWriter::data_line(const RunView& st, long long line, const int* fields, const int* codes,
                            const char* reason) {
    // A convergence check reads the same file for every replicate.
    if (replicate_ > 1) return;
    // Skipped lines beyond the first kSkippedLinesShown are only counted;
    // finish() gives their number.
    if (codes == nullptr && ++skipped_lines_ > kSkippedLinesShown) return;
    std::vector<std::string> row{std::to_string(line)};
    // A line that did not yield four numbers has null fields and gets NA in the field columns.
    for (int f = 0; f < 4; ++f) row.push_back(fields != nullptr ? std::to_string(fields[f]) : kNA);
    if (codes != nullptr) {
        row.push_back("used");
        row.push_back(kNA);
    } else {
        row.push_back("skipped");
        // A reason given by the reader wins; otherwise it is worked out again from the fields,
        // with the plain text "skipped" when neither is available.
        if (reason == nullptr && fields != nullptr) reason = skip_reason(st, fields);
        row.push_back(reason != nullptr ? reason : "skipped");
    }
    for (int f = 0; f < 4; ++f) row.push_back(codes != nullptr ? std::to_string(codes[f]) : kNA);
    records_.row(row);
}

void TableWriter::profile_point(const RunView&, int held, double value, double log_likelihood) {
    // The replicate column is the one set by the last replicate_started().
    profile_.row({std::to_string(replicate_), parameter_name(held), num(value), num(log_likelihood)});
}

void TableWriter::models_compared(const RunView&, const std::vector<FamilyFit>& fits) {
    // An empty path marks the table as not yet opened, so the header is written only on the first
    // call.
    if (models_.file.path().empty())
        open(models_, "models.tsv",
             {"replicate", "family", "max_log_likelihood", "parameters", "aic", "delta_aic", "mean", "dispersal",
              "mean_clones", "folded_share", "dispersal_at_bound"});
    for (const FamilyFit& f : fits)
        models_.row({std::to_string(replicate_), models::family_code(f.family), num(f.max_log_likelihood),
                     std::to_string(f.parameters), num(f.aic), num(f.delta_aic), num(f.mean),
                     f.has_dispersal ? num(f.dispersal) : kNA, num(f.mean_clones), num(f.folded_share),
                     f.dispersal_at_bound ? "1" : "0"});
}

void TableWriter::fit_checked(const RunView&, const GoodnessOfFit& gof) {
    // Both goodness-of-fit tables open together on the first call, tested through gof_ alone.
    if (gof_.file.path().empty()) {
        open(gof_, "gof.tsv", {"replicate", "clones", "genotype", "observed", "expected"});
        open(gof_test_, "gof_test.tsv",
             {"replicate", "people", "cells", "g_statistic", "bootstrap_sets", "bootstrap_exceeding", "p_value"});
    }
    const std::string r = std::to_string(replicate_);
    for (const GofCell& c : gof.cells)
        gof_.row({r, c.clones > 0 ? std::to_string(c.clones) : kNA, models::pattern_code(c.pattern),
                  std::to_string(c.observed), num(c.expected)});
    // With no bootstrap sets drawn, the p-value is NA.
    gof_test_.row({r, std::to_string(gof.people), std::to_string(gof.cells.size()), num(gof.G),
                   std::to_string(gof.bootstrap), std::to_string(gof.exceeding),
                   gof.bootstrap > 0 ? num(gof.p_value()) : kNA});
}

void TableWriter::finish(const State& st, int status) {
    // Stopped rows are written only for a nonzero status, for a replicate past the last finished
    // one, and only once its estimates were shown. Example: a stop in replicate 3 after 2 finished
    // gives 3 > 2.
    if (status != 0 && replicate_ > finished_ && have_estimates_)
        replicate_rows(st.run_view(), std::to_string(replicate_), true);
    // The note fills all eleven columns of records.tsv, and its count is the skipped lines beyond
    // kSkippedLinesShown.
    if (skipped_lines_ > kSkippedLinesShown)
        records_.row({kNA, kNA, kNA, kNA, kNA, "not_listed",
                      std::to_string(skipped_lines_ - kSkippedLinesShown) +
                          " more skipped lines, not listed one by one (the run record counts every line)",
                      kNA, kNA, kNA, kNA});
    const bool convergence = st.params.check_hillclimb == 'y';
    const bool accuracy = st.params.check_programme_accuracy == 'y';
    // A summary needs a clean exit and at least one replicate; when both checks are set, the
    // convergence summary is the one written.
    if (status == 0 && st.summary.replicates_run >= 1 && (convergence || accuracy)) {
        if (convergence) {
            open(summary_, "summary.tsv", {"quantity", "lowest", "highest"});
            summary_.row({"max_log_likelihood", num(st.summary.lowest_LnL), num(st.summary.largest_LnL)});
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j)
                    for (int k = 0; k < 2; ++k)
                        summary_.row({haplotype_code(i, j, k), num(st.summary.lowest_estimate[i][j][k]),
                                      num(st.summary.highest_estimate[i][j][k])});
        } else {
            // The exact engine also scores each interval against the
            // frequency that generated the data set (NA for the classic one).
            const bool generating = st.params.options.engine == Engine::exact;
            open(summary_, "summary.tsv",
                 {"haplotype", "replicates", "covered", "proportion", "lower95", "upper95", "covered_generating",
                  "proportion_generating", "lower95_generating", "upper95_generating"});
            // Over the replicates run: all of them, or those of --replicates.
            const int reps = st.summary.replicates_run;
            auto score = [&](double hits, std::vector<std::string>& row) {
                // Hits are truncated to a whole count, and reps is at least 1 here, so the
                // division is defined. Example: 19 hits in 20 replicates give proportion 0.95 and
                // a Clopper-Pearson range around it.
                const int covered = static_cast<int>(hits);
                double lower = 0.0, upper = 0.0;
                clopper_pearson(covered, reps, lower, upper);
                for (const std::string& cell : {std::to_string(covered), num(hits / reps), num(lower), num(upper)})
                    row.push_back(cell);
            };
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j)
                    for (int k = 0; k < 2; ++k) {
                        std::vector<std::string> row{haplotype_code(i, j, k), std::to_string(reps)};
                        score(st.summary.CI_hits[i][j][k], row);
                        if (generating)
                            score(st.summary.CI_hits_generating[i][j][k], row);
                        else
                            row.insert(row.end(), 4, kNA);
                        summary_.row(row);
                    }
        }
    }
    // All eleven tables are committed, in the order written() will list them; any never opened is
    // passed over by commit().
    for (Table* t : {&haplotypes_, &moi_, &moi_distribution_, &replicates_, &profile_, &records_, &summary_, &models_,
                     &gof_, &gof_test_, &derived_})
        commit(*t);
}

}  // namespace qvx
