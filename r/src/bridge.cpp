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
#include "run/run.h"
#include "tables/tables.h"

// [[Rcpp::export(.engine_run)]]
Rcpp::List engine_run(std::string folder, std::string engine, std::string out_prefix, bool intervals, double seed) {
    auto st = std::make_unique<qvx::State>();
    qvx::RunOptions& options = st->setup().options;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    options.folder = folder;
    options.params_file = folder + "QVXparameters.txt";
    options.data_file = folder + "QVXdatafile.txt";
    options.results_file = folder + "QVXoutput.txt";
    options.seed = static_cast<std::uint32_t>(seed);
    options.engine = engine == "exact" ? qvx::Engine::exact : qvx::Engine::classic;
    options.out_prefix = out_prefix;
    options.intervals = intervals;

    std::string screen, results;
    st->out.capture(&screen, &results);
    int status;
    {
        qvx::TableWriter tables(out_prefix);
        st->observer = &tables;
        status = qvx::run_program(*st);
        st->observer = nullptr;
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
    for (R_xlen_t k = 0; k < codons.size(); ++k) options.codons.push_back(Rcpp::as<std::string>(codons[k]));
    options.clones = clones;
    options.id = id;
    options.folder = folder;
    options.force = true;
    qvx::Output out;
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
    for (R_xlen_t k = 0; k < names.size() && problem.empty(); ++k)
        problem = qvx::design::apply(settings, Rcpp::as<std::string>(names[k]), Rcpp::as<std::string>(values[k]));
    if (problem.empty()) problem = qvx::design::validate(settings);
    if (problem.empty() && (first < 1 || last < first || last > settings.replicates))
        problem = "replicates " + std::to_string(first) + "-" + std::to_string(last) + " are not within 1-" +
                  std::to_string(settings.replicates);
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
    std::string replicates = std::string(qvx::design::kReplicatesHeader) + "\n";
    for (const qvx::design::ReplicateRow& r : result.replicates) replicates += qvx::design::replicate_line(r);
    std::string estimates = std::string(qvx::design::kEstimatesHeader) + "\n";
    for (const qvx::design::EstimateRow& e : result.estimates) estimates += qvx::design::estimate_line(e);
    return Rcpp::List::create(Rcpp::Named("status") = 0, Rcpp::Named("replicates") = replicates,
                              Rcpp::Named("estimates") = estimates,
                              Rcpp::Named("summary") = qvx::design::summary_text(qvx::design::summarise(result.estimates)),
                              Rcpp::Named("settings") = qvx::design::canonical_text(settings));
}

// [[Rcpp::export(.engine_version)]]
std::string engine_version() { return QVX_VERSION; }
