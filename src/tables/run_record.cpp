/*
 * Keeps a running account of a run and writes it out as a JSON run record. RunRecord hashes the
 * parameters and data files when it is constructed. data_line counts the data lines, and text
 * counts recognised warnings and keeps the last line sent to the screen. write assembles these
 * with the parameters, the replicates, the notes from run_notes and the outputs into one ordered
 * object. Counts of data lines and the small-sample warning are taken only from the first
 * replicate, since a convergence check reads the same file again for each replicate. write accepts
 * kRunning, so a record can be written before the run has ended.
 */
#include "tables/run_record.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "output_set/output_set.h"
#include "tables/sha256.h"

namespace qvx {

// gmtime_r converts to UTC into a local struct. The formatted text has the form
// YYYY-MM-DDTHH:MM:SSZ, 20 characters, which fits within the 32-byte buffer.
std::string utc_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

namespace {

// What the run prints when it warns, by kind. Records skipped or recoded
// are counted from the reader's report of each line instead.
struct WarningText {
    // A warning is counted when a text sent to this stream begins with starts, and kind names its
    // counter in warnings_.
    Output::Stream stream;
    const char* starts;
    const char* kind;
};
// Each prefix must match the start of the printed message exactly, spelling included, or the
// warning goes uncounted.
const WarningText kWarningTexts[] = {
    {Output::Stream::screen, "WARNING>>>> sample size is small", "small_sample"},
    {Output::Stream::screen, "Hillclimb having to ajdust frequencies", "frequency_of_one_moved"},
    {Output::Stream::screen, "WARNING  cannot open file", "results_file_not_opened"},
    {Output::Stream::file, "may need to increase value of max_clones", "moi_beyond_max_clones"},
    {Output::Stream::screen, "WARNING dispersal at its lower bound", "dispersal_at_bound"},
    {Output::Stream::screen, "WARNING more than 1 percent of infected people folded into max_clones",
     "moi_folded_into_max_clones"},
    {Output::Stream::screen, "WARNING the values of the", "interval_not_connected"},
};

// Maps '\0' to an empty string, so an unset character parameter appears as "" in the record.
std::string one_char(char c) { return c == '\0' ? std::string() : std::string(1, c); }

}  // namespace

// The pass-cap note applies only to the classic engine. The other notes need the parameters to
// have been read with clonality_known equal to 'n'. For example, type 1 gets both the dispersal
// note and the note on the mean, types 0 and 2 get only the note on the mean, and other types get
// neither.
std::vector<std::string> run_notes(const RunView& st, Engine engine, long climbs_at_cap, bool parameters_read) {
    std::vector<std::string> notes;
    if (engine == Engine::classic && climbs_at_cap > 0)
        notes.push_back("The classic hill-climb stopped at its cap of 1000 passes " + std::to_string(climbs_at_cap) +
                        (climbs_at_cap == 1 ? " time" : " times") +
                        ": it may not have reached the maximum of the likelihood, so the estimates and intervals "
                        "may not be those of the maximum. The exact engine (--engine exact) climbs until the "
                        "optimality conditions hold and finds it.");
    if (!parameters_read || st.params.clonality_known != 'n') return notes;
    const int type = st.params.distribution_type;
    if (type == 1)
        notes.push_back(
            "Distribution type 1 (\"Poisson\") is fitted as a negative binomial whose dispersal is fixed "
            "at 20: close to a Poisson, but not exactly one.");
    if (type >= 0 && type <= 2)
        notes.push_back(std::string("mean is the mean of the ") +
                        (type == 2 ? "Poisson distribution before it is conditioned on at least one clone"
                                   : "negative binomial distribution of clones per person before its truncation") +
                        ", people with zero clones included; the mean number of clones per infected person "
                        "(mean_clones_per_infected_person, or mean_clones_at_limits_of_mean with the classic engine) "
                        "is the mean among infected people (1 to max_clones clones), the number to compare with "
                        "counts of clones in blood samples.");
    return notes;
}

// Every counter is seeded at 0, so each kind appears in the record even when it never occurs, and
// the at() calls in write find their keys.
RunRecord::RunRecord(const RunOptions& options, std::vector<std::string> arguments)
    : options_(options),
      arguments_(std::move(arguments)),
      start_time_(utc_time_now()),
      start_(std::chrono::steady_clock::now()) {
    for (const char* kind : {"record_skipped", "record_recoded", "small_sample", "climb_pass_cap",
                             "frequency_of_one_moved", "moi_beyond_max_clones", "results_file_not_opened",
                             "dispersal_at_bound", "moi_folded_into_max_clones", "interval_not_connected"})
        warnings_[kind] = 0;
    // The inputs as they were when the run began.
    for (auto [role, path] : {std::pair{"parameters", options.params_file}, std::pair{"data", options.data_file}}) {
        Input in;
        in.role = role;
        in.path = path;
        // present is false when the file cannot be hashed, and write leaves such inputs out of
        // files.
        in.present = sha256_file(path, in.sha256, in.size);
        inputs_.push_back(in);
    }
}

void RunRecord::data_line(const RunView&, long long, const int* fields, const int* codes, const char*) {
    // A convergence check reads the same file for every replicate.
    if (replicate_ > 1) return;
    ++read_;
    // Null codes mean the reader skipped the line, so it counts as read and skipped but not used.
    if (codes == nullptr) {
        ++skipped_;
        ++warnings_["record_skipped"];
        return;
    }
    ++used_;
    // A used line counts as recoded once if any of its first four codes differs from the field
    // read, even when several differ.
    for (int f = 0; f < 4; ++f)
        if (codes[f] != fields[f]) {
            ++warnings_["record_recoded"];
            break;
        }
}

void RunRecord::text(Output::Stream stream, const std::string& text) {
    // A text can match several entries, and each match is counted separately.
    for (const WarningText& w : kWarningTexts)
        if (w.stream == stream && text.rfind(w.starts, 0) == 0) {
            // The data file's warnings come again with every replicate of a
            // convergence check; they are counted once.
            if (std::string(w.kind) == "small_sample" && replicate_ > 1) continue;
            ++warnings_[w.kind];
        }
    // Only screen text is tracked for the last line, which write falls back on as the stop
    // message.
    if (stream != Output::Stream::screen) return;
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.empty()) return;
    // Trailing newlines are stripped first: "a\nb\n\n" leaves "b". A text made only of newlines
    // leaves last_screen_line_ unchanged.
    const std::size_t newline = line.rfind('\n');
    last_screen_line_ = newline == std::string::npos ? line : line.substr(newline + 1);
}

namespace {

// The run's state as the record names it.
const char* status_name(int status) {
    // 130 and 143 are named "interrupted", and any other nonzero status is named "stopped".
    if (status == RunRecord::kRunning) return "running";
    if (status == 0) return "completed";
    if (status == 130 || status == 143) return "interrupted";
    return "stopped";
}

}  // namespace

int RunRecord::write(const State& st, int status, const std::string& path, std::vector<std::string> outputs,
                     const std::string& stop_message) const {
    const bool running = status == kRunning;
    // Keys in the agreed order, for readers who look at the file.
    using json = nlohmann::ordered_json;
    json files = json::array();
    // The accuracy flag is read only when the parameters were read, since st.params is used only
    // then.
    const bool accuracy = parameters_read_ && st.params.check_programme_accuracy == 'y';
    for (const Input& in : inputs_) {
        // A simulated data set replaces the data file in the accuracy check.
        if (!in.present || (in.role == "data" && accuracy)) continue;
        files.push_back({{"role", in.role}, {"name", in.path}, {"size", in.size}, {"sha256", in.sha256}});
    }
    Input results;
    results.path = options_.results_file;
    // The results file is listed only once the run has ended, when it was opened and could be
    // hashed. It is then placed first in outputs.
    if (!running && warnings_.at("results_file_not_opened") == 0 &&
        sha256_file(results.path, results.sha256, results.size)) {
        files.push_back(
            {{"role", "results"}, {"name", results.path}, {"size", results.size}, {"sha256", results.sha256}});
        outputs.insert(outputs.begin(), results.path);
    }
    // The record names itself as the last output.
    outputs.push_back(path);

    json parameters = nullptr;
    // When the parameters were not read, parameters, ci_loglik_drop and replicates stay null.
    if (parameters_read_)
        parameters = {{"data_type", st.params.data_type},
                      {"ML_precision", st.params.ML_precision},
                      {"CI_precision", st.params.CI_precision},
                      {"max_clones", st.params.max_clones},
                      {"lose_minority_clones", one_char(st.params.lose_minority_clones)},
                      {"detection_limit", st.params.detection_limit},
                      {"clonality_known", one_char(st.params.clonality_known)},
                      {"distribution_type", st.params.distribution_type},
                      {"check_hillclimb", one_char(st.params.check_hillclimb)},
                      {"check_programme_accuracy", one_char(st.params.check_programme_accuracy)},
                      {"simulation_transmission_intensity", one_char(st.params.simulation_transmission_intensity)},
                      {"required_dataset_size", st.params.required_dataset_size},
                      {"required_reps", st.params.required_reps}};

    // The fall of the log-likelihood that bounds the intervals, as the run
    // set it for its engine.
    json drop = nullptr;
    if (parameters_read_) drop = st.params.CI_LnL_drop;

    // The parameter lines given on the command line (--set), as given.
    json set_values = json::array();
    // Each --set pair is recorded as "key=value", in the order of set_values.
    for (const auto& [key, value] : options_.set_values) set_values.push_back(key + "=" + value);

    // The replicates this run fitted, of how many (a shard of --replicates
    // fits some of them; `quorvex merge` joins shards by these).
    json replicates = nullptr;
    if (parameters_read_) {
        const int total = st.params.required_reps;
        // A positive replicates_first marks a shard. First 11 and last 20 of 100 replicates give
        // {11, 20, 100}; without a shard the result is {1, 100, 100}. merge_runs checks shards
        // against these values.
        const bool shard = options_.replicates_first > 0;
        replicates = {{"first", shard ? options_.replicates_first : 1},
                      {"last", shard ? options_.replicates_last : total},
                      {"total", total}};
    }

    // elapsed_seconds is measured on the steady clock since construction. stop_message is null on
    // success or while running; otherwise it is the message given or, if none, the last screen
    // line.
    json record = {
        {"program", "quorvex"},
        {"version", QVX_VERSION},
        {"status", status_name(status)},
        {"engine", options_.engine == Engine::exact ? "exact" : "classic"},
        {"command_line", arguments_},
        {"files", files},
        {"parameters", parameters},
        {"set", set_values},
        {"ci_loglik_drop", drop},
        {"focus", options_.focus},
        {"codon_names", options_.codon_names},
        {"seed", options_.seed},
        {"replicates", replicates},
        {"start_time", start_time_},
        {"elapsed_seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()},
        {"exit_status", running ? json(nullptr) : json(status)},
        {"records", {{"read", read_}, {"used", used_}, {"skipped", skipped_}}},
        {"warnings", warnings_},
        {"notes", run_notes(st.run_view(), options_.engine, warnings_.at("climb_pass_cap"), parameters_read_)},
        {"stop_message",
         status == 0 || running ? json(nullptr) : json(stop_message.empty() ? last_screen_line_ : stop_message)},
        {"outputs", outputs},
    };
    // Invalid UTF-8 from a file's bytes is replaced rather than refused.
    return write_whole_file(path, record.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

}  // namespace qvx
