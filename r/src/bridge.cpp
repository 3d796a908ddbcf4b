// The package's door to the engine: one run on files in a folder, with the
// screen and the results file captured as text and the tidy tables written
// beside them, and the spreadsheet import. Nothing here prints or ends the
// process: the R side turns the status and the captured text into results,
// warnings or an error.
#include <Rcpp.h>

#include <memory>
#include <string>

#include "design/design.h"
#include "import/import.h"
#include "markers/markers.h"
#include "run/run.h"
#include "tables/tables.h"

// [[Rcpp::export(.engine_run)]]
Rcpp::List engine_run(std::string folder, std::string engine, std::string out_prefix, bool intervals, double seed) {
    auto st = std::make_unique<qvx::State>();
    qvx::RunOptions& options = st->setup().options;
    // A folder without a trailing slash gets one, so "data" and "data/" both lead to
    // "data/QVXparameters.txt"; an empty folder stays empty, and the three file names are then
    // relative paths.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    options.folder = folder;
    options.params_file = folder + "QVXparameters.txt";
    options.data_file = folder + "QVXdatafile.txt";
    options.results_file = folder + "QVXoutput.txt";
    // The seed arrives as an R double and the cast truncates it toward zero, so 42.9 becomes 42.
    options.seed = static_cast<std::uint32_t>(seed);
    // Any engine name other than "exact", including a misspelling or an empty string, selects the
    // classic engine.
    options.engine = engine == "exact" ? qvx::Engine::exact : qvx::Engine::classic;
    options.out_prefix = out_prefix;
    options.intervals = intervals;

    // What the run writes to the screen and to the results stream is collected in these two
    // strings, and both are returned to R as text.
    std::string screen, results;
    st->out.capture(&screen, &results);
    int status;
    {
        qvx::TableWriter tables(out_prefix);
        // The writer is the run's observer only while run_program runs; it is detached before
        // finish, so st holds no pointer to it once the block ends.
        st->observer = &tables;
        status = qvx::run_program(*st);
        st->observer = nullptr;
        // finish is called with the status for every outcome, including a run that did not
        // complete.
        tables.finish(*st, status);
    }
    return Rcpp::List::create(Rcpp::Named("status") = status, Rcpp::Named("screen") = screen,
                              Rcpp::Named("results") = results);
}

// [[Rcpp::export(.engine_import)]]
Rcpp::List engine_import(std::string sheet, Rcpp::CharacterVector codons, std::string clones, std::string id,
                         std::string folder) {
    qvx::ImportOptions options;
    options.sheet = sheet;
    // Codons are copied in R's order, and their count is not checked here; the fuzz target shows
    // import_sheet being given exactly three non-empty ones.
    for (R_xlen_t k = 0; k < codons.size(); ++k) options.codons.push_back(Rcpp::as<std::string>(codons[k]));
    options.clones = clones;
    options.id = id;
    options.folder = folder;
    // force is set on every call from R, while the fuzz target leaves it at its default.
    options.force = true;
    qvx::Output out;
    // Only the screen text is returned; anything written to the results stream lands in ignored
    // and is dropped.
    std::string screen, ignored;
    out.capture(&screen, &ignored);
    const int status = qvx::import_sheet(options, out);
    return Rcpp::List::create(Rcpp::Named("status") = status, Rcpp::Named("screen") = screen);
}

// A study design from settings given by name and text (as `quorvex design
// --set` takes them): replicates first..last simulated and fitted by the
// exact engine, returned as the texts of its tables.
// [[Rcpp::export(.engine_design)]]
Rcpp::List engine_design(Rcpp::CharacterVector names, Rcpp::CharacterVector values, int first, int last,
                         int threads) {
    qvx::design::Settings settings;
    std::string problem;
    // Settings start from their defaults and each name/value pair is applied in order; the first
    // problem ends the loop, so later pairs are not applied and only one message is returned.
    for (R_xlen_t k = 0; k < names.size() && problem.empty(); ++k)
        problem = qvx::design::apply(settings, Rcpp::as<std::string>(names[k]), Rcpp::as<std::string>(values[k]));
    if (problem.empty()) problem = qvx::design::validate(settings);
    // With 100 replicates, first 1 and last 100 pass, while first 0, last 101, or first 5 with
    // last 4 are refused, for example as "replicates 5-4 are not within 1-100".
    if (problem.empty() && (first < 1 || last < first || last > settings.replicates))
        problem = "replicates " + std::to_string(first) + "-" + std::to_string(last) + " are not within 1-" +
                  std::to_string(settings.replicates);
    // Every refusal found before running returns status 1 with its message, and no replicate is
    // simulated.
    if (!problem.empty()) return Rcpp::List::create(Rcpp::Named("status") = 1, Rcpp::Named("message") = problem);
    qvx::Output out;
    std::string screen, ignored;
    out.capture(&screen, &ignored);
    qvx::design::Result result;
    try {
        result = qvx::design::run(settings, first, last, out, {}, threads);
    } catch (const qvx::FatalStop&) {
        return Rcpp::List::create(Rcpp::Named("status") = 1, Rcpp::Named("message") = screen);
    }
    // Each table's text is its header line followed by the row lines, concatenated as
    // replicate_line and estimate_line return them.
    std::string replicates = std::string(qvx::design::kReplicatesHeader) + "\n";
    for (const qvx::design::ReplicateRow& r : result.replicates) replicates += qvx::design::replicate_line(r);
    std::string estimates = std::string(qvx::design::kEstimatesHeader) + "\n";
    for (const qvx::design::EstimateRow& e : result.estimates) estimates += qvx::design::estimate_line(e);
    return Rcpp::List::create(Rcpp::Named("status") = 0, Rcpp::Named("replicates") = replicates,
                              Rcpp::Named("estimates") = estimates,
                              Rcpp::Named("summary") = qvx::design::summary_text(qvx::design::summarise(result.estimates)),
                              Rcpp::Named("settings") = qvx::design::canonical_text(settings));
}

// An analysis of any number of markers on data in memory: `codes` holds one
// integer column per marker (0, 1, 2, or -1 missing), `clones` one count per
// sample (0 unknown; empty for none). Returns the status (0 done, 1 refused
// with its message) and the results as columns.
// [[Rcpp::export(.engine_analyse)]]
Rcpp::List engine_analyse(Rcpp::List codes, Rcpp::CharacterVector markers, Rcpp::IntegerVector clones,
                          std::string moi, bool lose_minority, double detection_limit, int max_clones,
                          bool intervals) {
    qvx::markers::Data data;
    for (R_xlen_t k = 0; k < markers.size(); ++k) data.markers.push_back(Rcpp::as<std::string>(markers[k]));
    // The number of rows is the length of the first column, and with no columns there are no rows;
    // every other column is read at the same indices.
    const R_xlen_t K = codes.size();
    const R_xlen_t n = K > 0 ? Rf_xlength(codes[0]) : 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        std::vector<int> row;
        // Codes are transposed from R's one-column-per-marker layout into one row per sample: with
        // two markers and three samples, codes[1][2] becomes data.codes[2][1].
        for (R_xlen_t k = 0; k < K; ++k) row.push_back(Rcpp::IntegerVector(codes[k])[i]);
        data.codes.push_back(row);
        // Samples are named "row 1", "row 2" and so on, one-based like R's row numbers.
        data.samples.push_back("row " + std::to_string(i + 1));
    }
    for (R_xlen_t i = 0; i < clones.size(); ++i) data.clones.push_back(clones[i]);
    qvx::markers::Settings settings;
    // Any moi text other than "known", "poisson" or "cpoisson" selects nbinom.
    settings.moi = moi == "known"      ? qvx::markers::MoiFamily::known
                   : moi == "poisson"  ? qvx::markers::MoiFamily::poisson
                   : moi == "cpoisson" ? qvx::markers::MoiFamily::cpoisson
                                       : qvx::markers::MoiFamily::nbinom;
    settings.lose_minority = lose_minority;
    // The detection limit is kept only when minority clones are lost; otherwise it is 0.0,
    // whatever value R passed.
    settings.detection_limit = lose_minority ? detection_limit : 0.0;
    settings.max_clones = max_clones;
    settings.intervals = intervals;
    settings.threads = 1;
    qvx::markers::Result r;
    try {
        r = qvx::markers::analyse(data, settings);
    } catch (const qvx::markers::Refused& e) {
        return Rcpp::List::create(Rcpp::Named("status") = 1, Rcpp::Named("message") = std::string(e.what()));
    }
    // Optional values become R's NA: missing interval bounds for haplotypes, MOI parameters and
    // derived quantities, and a missing D' or r2 for a pair.
    const double na = NA_REAL;
    Rcpp::CharacterVector hname, hcode;
    Rcpp::LogicalVector included;
    Rcpp::NumericVector estimate, lower, upper, prevalence;
    for (const auto& h : r.haplotypes) {
        hname.push_back(h.name);
        hcode.push_back(h.code);
        included.push_back(h.included);
        estimate.push_back(h.estimate);
        lower.push_back(h.has_interval ? h.lower : na);
        upper.push_back(h.has_interval ? h.upper : na);
        prevalence.push_back(h.prevalence);
    }
    Rcpp::CharacterVector mpar;
    Rcpp::NumericVector mest, mlo, mhi;
    for (const auto& m : r.moi) {
        mpar.push_back(m.parameter);
        mest.push_back(m.estimate);
        mlo.push_back(m.has_interval ? m.lower : na);
        mhi.push_back(m.has_interval ? m.upper : na);
    }
    Rcpp::IntegerVector dn;
    Rcpp::NumericVector dq;
    // Index 0 of clone_distribution is skipped, so the table starts at one clone: a distribution
    // of size 4 gives rows for 1, 2 and 3 clones.
    for (std::size_t c = 1; c < r.clone_distribution.size(); ++c) {
        dn.push_back(static_cast<int>(c));
        dq.push_back(r.clone_distribution[c]);
    }
    Rcpp::CharacterVector mk;
    Rcpp::NumericVector mf, mp;
    for (const auto& m : r.markers) {
        mk.push_back(m.name);
        mf.push_back(m.frequency);
        mp.push_back(m.prevalence);
    }
    Rcpp::CharacterVector l1, l2;
    Rcpp::NumericVector lD, lDp, lr2;
    for (const auto& p : r.pairs) {
        l1.push_back(p.first);
        l2.push_back(p.second);
        lD.push_back(p.D);
        lDp.push_back(p.has_Dprime ? p.Dprime : na);
        lr2.push_back(p.has_r2 ? p.r2 : na);
    }
    Rcpp::CharacterVector dqn, ditem, dbound;
    Rcpp::NumericVector dest, dlo, dhi;
    for (const auto& d : r.derived) {
        dqn.push_back(d.quantity);
        ditem.push_back(d.item);
        dest.push_back(d.estimate);
        dlo.push_back(d.has_interval ? d.lower : na);
        dhi.push_back(d.has_interval ? d.upper : na);
        // at_bound is NA when there is no interval; otherwise it is "both", "lower", "upper" or
        // "none", according to which interval ends lie at a bound.
        if (!d.has_interval)
            dbound.push_back(NA_STRING);
        else
            dbound.push_back(std::string(d.lower_at_bound ? (d.upper_at_bound ? "both" : "lower")
                                                          : (d.upper_at_bound ? "upper" : "none")));
    }
    // frame marks a named list as a data.frame in place; row.names c(NA, -rows) is R's compact
    // form for rows 1..rows, so a first column of 5 values gives c(NA, -5).
    auto frame = [](Rcpp::List columns) {
        columns.attr("class") = "data.frame";
        const R_xlen_t rows = columns.size() > 0 ? Rf_xlength(columns[0]) : 0;
        columns.attr("row.names") = Rcpp::IntegerVector::create(NA_INTEGER, static_cast<int>(-rows));
        return columns;
    };
    // A completed analysis returns status 0, the six tables, and the log-likelihood, kkt and
    // samples values from the result.
    return Rcpp::List::create(
        Rcpp::Named("status") = 0,
        Rcpp::Named("haplotypes") =
            frame(Rcpp::List::create(Rcpp::Named("haplotype") = hname, Rcpp::Named("code") = hcode,
                                     Rcpp::Named("included") = included, Rcpp::Named("estimate") = estimate,
                                     Rcpp::Named("lower") = lower, Rcpp::Named("upper") = upper,
                                     Rcpp::Named("prevalence") = prevalence)),
        Rcpp::Named("moi") = frame(Rcpp::List::create(Rcpp::Named("parameter") = mpar, Rcpp::Named("estimate") = mest,
                                                      Rcpp::Named("lower") = mlo, Rcpp::Named("upper") = mhi)),
        Rcpp::Named("moi_distribution") =
            frame(Rcpp::List::create(Rcpp::Named("clones") = dn, Rcpp::Named("freq") = dq)),
        Rcpp::Named("markers") = frame(Rcpp::List::create(Rcpp::Named("marker") = mk, Rcpp::Named("frequency") = mf,
                                                          Rcpp::Named("prevalence") = mp)),
        Rcpp::Named("ld") = frame(Rcpp::List::create(Rcpp::Named("marker1") = l1, Rcpp::Named("marker2") = l2,
                                                     Rcpp::Named("D") = lD, Rcpp::Named("Dprime") = lDp,
                                                     Rcpp::Named("r2") = lr2)),
        Rcpp::Named("derived") =
            frame(Rcpp::List::create(Rcpp::Named("quantity") = dqn, Rcpp::Named("item") = ditem,
                                     Rcpp::Named("estimate") = dest, Rcpp::Named("lower") = dlo,
                                     Rcpp::Named("upper") = dhi, Rcpp::Named("at_bound") = dbound)),
        Rcpp::Named("loglik") = r.log_likelihood, Rcpp::Named("kkt") = r.kkt, Rcpp::Named("samples") = r.samples);
}

// [[Rcpp::export(.engine_version)]]
std::string engine_version() { return QVX_VERSION; }
