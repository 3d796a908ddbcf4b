// The package's door to the engine: one run on files in a folder, with the
// screen and the results file captured as text and the tidy tables written
// beside them, and the spreadsheet import. Nothing here prints or ends the
// process: the R side turns the status and the captured text into results,
// warnings or an error.
#include <Rcpp.h>

#include <memory>
#include <string>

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

// [[Rcpp::export(.engine_version)]]
std::string engine_version() { return QVX_VERSION; }
