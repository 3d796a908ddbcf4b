// Tidy tables of a run (--out PREFIX): tab-separated, one header row, one
// observation per row, NA where a value does not apply, numbers in full
// precision. Rows are written and flushed as the run goes under the
// temporary name PREFIX.<table>.tsv.part; finish() renames each complete
// table into place, also after a stop, when the rows of the replicate that
// stopped are marked "stopped" in replicate_status.
//
//   PREFIX.haplotypes.tsv        estimates and 95% limits per replicate
//   PREFIX.moi.tsv               MOI mean, dispersal, mean clones per infected person (each with its
//                                profile interval; the classic's limits of the mean clones are
//                                taken at the limits of the mean and named so)
//   PREFIX.moi_distribution.tsv  fitted distribution of clones, and at the limits
//   PREFIX.replicates.tsv        maximum log-likelihood, records, climb passes, time
//   PREFIX.profile.tsv           every point the interval search scored
//   PREFIX.derived.tsv           exact engine: prevalence, codon frequencies, LD, mean clones with limits
//   PREFIX.records.tsv           each line of the data file and what became of it
//   PREFIX.summary.tsv           convergence or accuracy summary (completed runs)
//   PREFIX.models.tsv            each family of clone-number distributions by AIC (--moi-compare)
//   PREFIX.gof.tsv               observed and expected people per blood genotype (exact engine)
//   PREFIX.gof_test.tsv          the G statistic and its bootstrap p-value (exact engine)
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "output_set/output_set.h"
#include "run/state.h"

namespace qvx {

// Haplotype code as the tables write it: codons in order, 1 = mutant.
std::string haplotype_code(int i, int j, int k);

// Exact (Clopper-Pearson) 95% range of a binomial proportion: `covered`
// successes out of `n` trials.
void clopper_pearson(int covered, int n, double& lower, double& upper);

// Why the data reader skips a line holding four numbers (codons and
// clones as read), as a short text: the reason of its verdict on the record.
// Null when the record would be used.
const char* skip_reason(const RunView& st, const int fields[4]);

// Every file a run with --out PREFIX may write besides the report: the
// tables (the six every run writes first, in the order they are written)
// and the run record.
std::vector<std::string> table_files(const std::string& prefix);
// A number as every table writes it: full precision (%.17g), NA for a value
// that is not finite.
std::string table_number(double v);

class TableWriter : public RunObserver {
public:
    // Opens every table but the summary; see open_failure().
    explicit TableWriter(std::string prefix);
    ~TableWriter() override;
    TableWriter(const TableWriter&) = delete;
    TableWriter& operator=(const TableWriter&) = delete;

    void replicate_started(const RunView& st, int replicate) override;
    void estimates_reported(const RunView& st) override;
    void replicate_finished(const RunView& st, int replicate) override;
    void data_line(const RunView& st, long long line, const int* fields, const int* codes, const char* reason) override;
    void profile_point(const RunView& st, int held, double value, double log_likelihood) override;
    void climb_pass(const RunView&, double) override { ++passes_; }
    void climb_cap(const RunView&) override { ++passes_at_cap_; }
    void models_compared(const RunView& st, const std::vector<FamilyFit>& fits) override;
    void fit_checked(const RunView& st, const GoodnessOfFit& gof) override;

    // The end of the run: the rows of a replicate that stopped after its
    // estimates were printed, the summary of a completed convergence or
    // accuracy check, then every table renamed into place.
    void finish(const State& st, int status);

    // A table that could not be created: its name and the system's error
    // number (0 when all were).
    const std::string& open_failure(int& error) const;
    // After finish(): the tables in place, and for each one that could not be
    // written its name and the system's reason.
    const std::vector<std::string>& written() const { return written_; }
    const std::vector<std::pair<std::string, int>>& failed() const { return failed_; }

private:
    struct Table {
        StagedFile file;
        void row(const std::vector<std::string>& cells);
    };
    void open(Table& table, const std::string& name, const std::vector<std::string>& header);
    void commit(Table& table);
    void replicate_rows(const RunView& st, const std::string& r, bool stopped);

    std::string prefix_;
    Table haplotypes_, moi_, moi_distribution_, replicates_, profile_, records_, summary_;
    // Opened when a run first has rows for them.
    Table models_, gof_, gof_test_;
    Table derived_;  // opened with the first derived quantities, rows of each replicate in turn
    bool derived_opened_ = false;
    void write_derived(const RunView& st);
    std::vector<std::string> written_;
    std::vector<std::pair<std::string, int>> failed_;
    std::string open_failure_;
    int open_error_ = 0;

    int replicate_ = 0;
    int finished_ = 0;  // last replicate whose rows are written
    std::uint32_t rng_state_ = 0;
    long passes_ = 0;
    long passes_at_cap_ = 0;
    long long skipped_lines_ = 0;
    std::chrono::steady_clock::time_point replicate_start_;
    // What the screen showed with the estimates of the current replicate,
    // kept for the rows of a replicate that stops before it finishes.
    bool have_estimates_ = false;
    double estimate_[8] = {};
    double max_log_likelihood_ = 0.0;
    double mean_ = 0.0, dispersal_ = 0.0;
    std::vector<double> moi_freq_;  // fitted distribution of clones, 1..max_clones
    double conditional_mean_ = 0.0;
};

}  // namespace qvx
