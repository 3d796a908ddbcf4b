#include "check/check.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/data.h"
#include "run/run.h"

namespace qvx {

namespace {

constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";

bool read_bytes(const std::string& name, std::string& text) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return !in.bad();
}

bool has_byte_order_mark(const std::string& text) { return text.rfind(kByteOrderMark, 0) == 0; }

// A carriage return not followed by a line feed: lines ended the old Mac way.
bool has_lone_carriage_return(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return true;
    return false;
}

// The lines of a file as a careful reader sees them: LF, CR LF and CR each
// end a line, and a byte-order mark is not part of the first line. Only used
// to look for mistakes; the judgement on every line is the run's reader's.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t i = has_byte_order_mark(text) ? 3 : 0;
    std::string line;
    bool open = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.push_back(line);
            line.clear();
            open = false;
        } else {
            line.push_back(c);
            open = true;
        }
    }
    if (open) lines.push_back(line);
    return lines;
}

bool is_blank(const std::string& line) {
    for (char c : line)
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
}

bool has_letter(const std::string& line) {
    for (char c : line)
        if (std::isalpha(static_cast<unsigned char>(c))) return true;
    return false;
}

// Digits on both sides of a comma or semicolon: values of a spreadsheet
// export rather than four numbers separated by blanks.
bool has_list_separator(const std::string& line) {
    for (std::size_t i = 1; i + 1 < line.size(); ++i) {
        if (line[i] != ',' && line[i] != ';') continue;
        std::size_t before = i, after = i + 1;
        while (before > 0 && line[before - 1] == ' ') --before;
        while (after < line.size() && line[after] == ' ') ++after;
        if (before > 0 && after < line.size() && std::isdigit(static_cast<unsigned char>(line[before - 1])) &&
            std::isdigit(static_cast<unsigned char>(line[after])))
            return true;
    }
    return false;
}

// Shown in a message: at most 60 bytes of the line.
std::string excerpt(const std::string& line) { return line.size() <= 60 ? line : line.substr(0, 60) + "..."; }

std::string shown_char(char c) {
    if (c == '\0') return "(empty)";
    if (c > ' ' && c < 0x7F) return std::string(1, c);
    return "(character code " + std::to_string(static_cast<unsigned char>(c)) + ")";
}

const char* const kYesNoNames[4] = {"lose_minority_clones", "clonality_known", "check_hillclimb",
                                    "check_programme_accuracy"};
const int kYesNoLines[4] = {5, 7, 9, 10};

// Mistakes of encoding and line ends, the same for both files.
void check_encoding(const std::string& name, const std::string& text, std::vector<std::string>& warnings) {
    if (has_byte_order_mark(text))
        warnings.push_back(formatted("%s starts with a byte-order mark (an invisible mark some editors add); save it "
                                  "as plain text without one",
                                  name.c_str()));
    if (has_lone_carriage_return(text))
        warnings.push_back(formatted("%s ends its lines with a carriage return alone (old Mac line ends); save it with "
                                  "ordinary line ends",
                                  name.c_str()));
}

void check_parameter_text(const std::string& name, const std::string& text, std::vector<std::string>& warnings) {
    check_encoding(name, text, warnings);
    const std::vector<std::string> lines = lines_of(text);
    for (int k = 0; k < 4; ++k) {
        const int n = kYesNoLines[k];
        if (static_cast<int>(lines.size()) < n || lines[n - 1].empty()) continue;
        const char c = lines[n - 1][0];
        if (c == 'Y' || c == 'N')
            warnings.push_back(formatted("line %d (%s) is \"%c\": yes/no values are a lower-case y or n", n,
                                      kYesNoNames[k], c));
    }
    // The value ends at the first space, tab or comma, so a run refuses "0,2".
    if (lines.size() >= 6) {
        const std::string& line = lines[5];
        std::size_t i = 0;
        if (i < line.size() && (line[i] == '+' || line[i] == '-')) ++i;
        std::size_t digits_before = i;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        if (i > digits_before && i + 1 < line.size() && line[i] == ',' &&
            std::isdigit(static_cast<unsigned char>(line[i + 1]))) {
            std::size_t end = i + 1;
            while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
            std::string written = line.substr(0, end);
            std::string meant = written;
            meant[i] = '.';
            warnings.push_back(formatted("line 6 (detection_limit) \"%s\" has a decimal comma, which a run refuses; "
                                      "write %s",
                                      written.c_str(), meant.c_str()));
        }
    }
}

// Four whole numbers at the start of the line, read leniently: enough to see
// the clone counts that max_clones leaves out.
bool four_numbers(const std::string& line, long (&v)[4]) {
    std::istringstream in(line);
    for (long& x : v)
        if (!(in >> x)) return false;
    return true;
}

void check_data_text(const std::string& name, const std::string& text, const State& st, bool parameters_read,
                     std::vector<std::string>& warnings) {
    check_encoding(name, text, warnings);
    const std::vector<std::string> lines = lines_of(text);
    std::size_t first = 0;
    while (first < lines.size() && is_blank(lines[first])) ++first;
    if (first < lines.size() && has_letter(lines[first]))
        warnings.push_back(formatted("line %zu of %s looks like a header row (\"%s\"): it is not a record and is "
                                  "skipped; the data file holds records only",
                                  first + 1, name.c_str(), excerpt(lines[first]).c_str()));

    int separated = 0, first_separated = 0;
    int over = 0;
    long largest = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (has_list_separator(lines[i])) {
            if (separated++ == 0) first_separated = static_cast<int>(i) + 1;
        }
        long v[4];
        if (parameters_read && st.params.max_clones >= 1 && four_numbers(lines[i], v) && v[3] != 99 &&
            v[3] > st.params.max_clones) {
            ++over;
            if (v[3] > largest) largest = v[3];
        }
    }
    if (separated > 0)
        warnings.push_back(formatted("%d line%s of %s separate%s values with commas or semicolons (line %d: \"%s\"); "
                                  "a record is four whole numbers separated by spaces or tabs (quorvex import "
                                  "converts a spreadsheet)",
                                  separated, separated == 1 ? "" : "s", name.c_str(), separated == 1 ? "s" : "",
                                  first_separated, excerpt(lines[first_separated - 1]).c_str()));
    if (over > 0) {
        const int limit = clone_limit(st.params.options.engine);
        std::string advice = largest <= limit ? formatted("set max_clones to at least %ld", largest)
                                              : formatted("max_clones can be at most %d", limit);
        warnings.push_back(formatted("%d record%s give%s more clones than max_clones (%d), up to %ld: a run skips "
                                  "%s; %s",
                                  over, over == 1 ? "" : "s", over == 1 ? "s" : "", st.params.max_clones, largest,
                                  over == 1 ? "it" : "them", advice.c_str()));
    }
}

// The reader's verdict on every line of the data file, so that used and
// skipped are exactly the run's judgement.
class LineVerdicts : public RunObserver {
public:
    int lines = 0;
    std::vector<int> used, skipped;
    void data_line(const RunView&, int line, const int*, const int* codes, const char*) override {
        lines = line;
        (codes != nullptr ? used : skipped).push_back(line);
    }
};

// Screen text may hold zero bytes (a "%c" of an empty value); they are passed
// on as they are.
void relay(Output& out, const std::string& text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t zero = text.find('\0', pos);
        std::size_t end = zero == std::string::npos ? text.size() : zero;
        if (end > pos) out.screen("%s", text.substr(pos, end - pos).c_str());
        if (zero == std::string::npos) break;
        out.screen("%c", '\0');
        pos = zero + 1;
    }
}

void print_parameters(Output& out, const State& st) {
    out.screen("parameters as understood from %s:\n", st.params.options.params_file.c_str());
    out.screen("  data_type %d\n", st.params.data_type);
    out.screen("  ML_precision %d\n", st.params.ML_precision);
    out.screen("  CI_precision %d\n", st.params.CI_precision);
    out.screen("  max_clones %d\n", st.params.max_clones);
    out.screen("  lose_minority_clones %s\n", shown_char(st.params.lose_minority_clones).c_str());
    out.screen("  detection_limit %g\n", st.params.detection_limit);
    out.screen("  clonality_known %s\n", shown_char(st.params.clonality_known).c_str());
    out.screen("  distribution_type %d\n", st.params.distribution_type);
    out.screen("  check_hillclimb %s\n", shown_char(st.params.check_hillclimb).c_str());
    out.screen("  check_programme_accuracy %s\n", shown_char(st.params.check_programme_accuracy).c_str());
    out.screen("  simulation_transmission_intensity %s\n", shown_char(st.params.simulation_transmission_intensity).c_str());
    out.screen("  required_dataset_size %d\n", st.params.required_dataset_size);
    out.screen("  required_reps %d\n", st.params.required_reps);
}

void print_mode(Output& out, const State& st) {
    if (st.params.check_programme_accuracy == 'y')
        out.screen("mode: accuracy check, %d simulated data sets of %d people; the data file is not read\n",
                   st.params.required_reps, st.params.required_dataset_size);
    else if (st.params.check_hillclimb == 'y')
        out.screen("mode: convergence check, %d replicates on the field data from random starts\n", st.params.required_reps);
    else
        out.screen("mode: analysis of the field data\n");
}

void print_records(Output& out, const std::string& name, const LineVerdicts& v) {
    out.screen("records in %s: %d line%s, %zu used, %zu skipped", name.c_str(), v.lines, v.lines == 1 ? "" : "s",
               v.used.size(), v.skipped.size());
    if (!v.skipped.empty()) {
        constexpr std::size_t kShown = 20;
        out.screen(" (line%s", v.skipped.size() == 1 ? "" : "s");
        for (std::size_t i = 0; i < v.skipped.size() && i < kShown; ++i)
            out.screen("%s %d", i == 0 ? "" : ",", v.skipped[i]);
        if (v.skipped.size() > kShown) out.screen(" and %zu more", v.skipped.size() - kShown);
        out.screen("; reasons above)");
    }
    out.screen("\n");
}

}  // namespace

int check_inputs(const RunOptions& options, Output& out) {
    auto st = std::make_unique<State>();
    st->setup().options = options;
    // Both streams are captured: the results file is never opened on disk,
    // and what the readers write to it is dropped.
    std::string screen, results;
    st->out.capture(&screen, &results);
    LineVerdicts verdicts;
    st->observer = &verdicts;

    out.screen("Checking %s and %s as a run would read them; nothing is written\n\n", options.params_file.c_str(),
               options.data_file.c_str());

    bool parameters_read = false, data_read = false, stopped = false, settings_refused = false;
    try {
        read_parameters(*st);
        parameters_read = true;
        check_parameter_values(*st);
        print_assumptions(*st);
        // A run refuses these settings before it reads the data; the check
        // still reads the data, so that one pass shows every finding.
        try {
            check_run_settings(*st);
        } catch (const FatalStop&) {
            settings_refused = true;
        }
        if (st->params.check_programme_accuracy != 'y') {
            read_real_data(st->data_stage());
            data_read = true;
        }
    } catch (const FatalStop&) {
        stopped = true;
        // The reader read the whole file and then stopped because no record
        // was usable: reported below as the data's own finding.
        if (parameters_read && st->obs.data_digest_known && st->obs.n_records == 0) {
            data_read = true;
            stopped = false;
        }
    }
    if (settings_refused) stopped = true;
    relay(out, screen);

    std::vector<std::string> warnings;
    std::string text;
    if (read_bytes(options.params_file, text)) check_parameter_text(options.params_file, text, warnings);
    const bool data_wanted = !(parameters_read && st->params.check_programme_accuracy == 'y');
    if (data_wanted && read_bytes(options.data_file, text))
        check_data_text(options.data_file, text, *st, parameters_read, warnings);
    const bool no_record = data_read && st->obs.n_records == 0;
    if (no_record)
        warnings.push_back(formatted("no usable record in %s: a record is four whole numbers (codon1 codon2 codon3 "
                                  "clones) separated by spaces or tabs, e.g. \"2 0 1 3\"",
                                  options.data_file.c_str()));

    out.screen("\n\n---------- input check ----------\n");
    if (parameters_read) {
        print_parameters(out, *st);
        print_mode(out, *st);
    }
    if (data_read) print_records(out, options.data_file, verdicts);
    for (const std::string& w : warnings) out.screen("WARNING %s\n", w.c_str());
    const bool could_start = !stopped && !no_record;
    if (could_start)
        out.screen("a run could start\n");
    else if (stopped)
        out.screen("a run could not start: it stops with the message above\n");
    else
        out.screen("a run could not start: no usable record\n");
    out.flush();
    return could_start ? 0 : 1;
}

}  // namespace qvx
