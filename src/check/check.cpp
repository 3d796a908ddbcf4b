#include "check/check.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/data.h"
#include "run/run.h"
#include "state/text_input.h"

namespace qvx {

namespace {

// The lines of a file as a careful reader sees them, one at a time: LF,
// CR LF and CR each end a line, and a byte-order mark is not part of the
// first line. Only the first kMaxLineLength bytes of a line are kept, so a file of any
// size is read in little memory. Only used to look for mistakes; the judgement
// on every line is the run's reader's.
class TextLines {
public:
    explicit TextLines(const std::string& name) : fp_(std::fopen(name.c_str(), "rb")) {
        if (fp_ != nullptr) byte_order_mark_ = skip_byte_order_mark(fp_).utf8_mark();
    }
    ~TextLines() {
        if (fp_ != nullptr) std::fclose(fp_);
    }
    TextLines(const TextLines&) = delete;
    TextLines& operator=(const TextLines&) = delete;

    bool is_open() const { return fp_ != nullptr; }
    // The next line; false at the end of the file. A last line without an
    // end counts when it holds anything.
    bool next(std::string& line) { return read_text_line(fp_, line, LineEnds::any, &notes_) != LineRead::End; }
    // Once read to the end: whether the file held these.
    bool byte_order_mark() const { return byte_order_mark_; }
    bool lone_carriage_return() const { return notes_.lone_carriage_return; }

private:
    std::FILE* fp_;
    bool byte_order_mark_ = false;
    LineNotes notes_;
};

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

// Mistakes of encoding and line ends, the same for both files, once the
// file has been read to its end.
void check_encoding(const std::string& name, const TextLines& text, std::vector<std::string>& warnings) {
    if (text.byte_order_mark())
        warnings.push_back(
            formatted("%s starts with a byte-order mark (an invisible mark some editors add); save it "
                      "as plain text without one",
                      name.c_str()));
    if (text.lone_carriage_return())
        warnings.push_back(
            formatted("%s ends its lines with a carriage return alone (old Mac line ends); save it with "
                      "ordinary line ends",
                      name.c_str()));
}

void check_parameter_text(const std::string& name, std::vector<std::string>& warnings) {
    TextLines text(name);
    if (!text.is_open()) return;
    // The first lines are all that matter; the rest is read for its line ends.
    std::vector<std::string> lines;
    for (std::string line; text.next(line);)
        if (lines.size() < 13) lines.push_back(line);
    check_encoding(name, text, warnings);
    for (int k = 0; k < 4; ++k) {
        const int n = kYesNoLines[k];
        if (static_cast<int>(lines.size()) < n || lines[n - 1].empty()) continue;
        const char c = lines[n - 1][0];
        if (c == 'Y' || c == 'N')
            warnings.push_back(
                formatted("line %d (%s) is \"%c\": yes/no values are a lower-case y or n", n, kYesNoNames[k], c));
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
            warnings.push_back(
                formatted("line 6 (detection_limit) \"%s\" has a decimal comma, which a run refuses; "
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

void check_data_text(const std::string& name, const State& st, bool parameters_read,
                     std::vector<std::string>& warnings) {
    TextLines text(name);
    if (!text.is_open()) return;
    long long separated = 0, first_separated = 0;
    std::string separated_line;
    long long over = 0;
    long largest = 0;
    bool seen_content = false;
    long long number = 0;
    for (std::string line; text.next(line);) {
        ++number;
        if (!seen_content && !is_blank(line)) {
            seen_content = true;
            if (has_letter(line))
                warnings.push_back(
                    formatted("line %lld of %s looks like a header row (\"%s\"): it is not a record and "
                              "is skipped; the data file holds records only",
                              number, name.c_str(), excerpt(line).c_str()));
        }
        if (has_list_separator(line) && separated++ == 0) {
            first_separated = number;
            separated_line = line;
        }
        long v[4];
        if (parameters_read && st.params.max_clones >= 1 && four_numbers(line, v) && v[3] != 99 &&
            v[3] > st.params.max_clones) {
            ++over;
            if (v[3] > largest) largest = v[3];
        }
    }
    check_encoding(name, text, warnings);
    if (separated > 0)
        warnings.push_back(
            formatted("%lld line%s of %s separate%s values with commas or semicolons (line %lld: \"%s\"); "
                      "a record is four whole numbers separated by spaces or tabs (quorvex import "
                      "converts a spreadsheet)",
                      separated, separated == 1 ? "" : "s", name.c_str(), separated == 1 ? "s" : "", first_separated,
                      excerpt(separated_line).c_str()));
    if (over > 0) {
        const int limit = clone_limit(st.params.options.engine);
        std::string advice = largest <= limit ? formatted("set max_clones to at least %ld", largest)
                                              : formatted("max_clones can be at most %d", limit);
        warnings.push_back(
            formatted("%lld record%s give%s more clones than max_clones (%d), up to %ld: a run skips "
                      "%s; %s",
                      over, over == 1 ? "" : "s", over == 1 ? "s" : "", st.params.max_clones, largest,
                      over == 1 ? "it" : "them", advice.c_str()));
    }
}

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

// The reader's verdict on every line of the data file, so that used and
// skipped are exactly the run's judgement. What the reader printed for each
// line is passed on at once, so that the check holds one line's text at a
// time.
class LineVerdicts : public RunObserver {
public:
    static constexpr std::size_t kShown = 20;  // skipped lines named in the summary

    LineVerdicts(Output& out, std::string& screen) : out_(out), screen_(screen) {}
    long long lines = 0, used = 0, skipped = 0;
    std::vector<long long> first_skipped;
    void data_line(const RunView&, long long line, const int*, const int* codes, const char*) override {
        lines = line;
        if (codes != nullptr) {
            ++used;
        } else {
            ++skipped;
            if (first_skipped.size() < kShown) first_skipped.push_back(line);
        }
        pass_on();
    }
    void pass_on() {
        relay(out_, screen_);
        screen_.clear();
    }

private:
    Output& out_;
    std::string& screen_;
};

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
    out.screen("  simulation_transmission_intensity %s\n",
               shown_char(st.params.simulation_transmission_intensity).c_str());
    out.screen("  required_dataset_size %d\n", st.params.required_dataset_size);
    out.screen("  required_reps %d\n", st.params.required_reps);
}

void print_mode(Output& out, const State& st) {
    if (st.params.check_programme_accuracy == 'y')
        out.screen("mode: accuracy check, %d simulated data sets of %d people; the data file is not read\n",
                   st.params.required_reps, st.params.required_dataset_size);
    else if (st.params.check_hillclimb == 'y')
        out.screen("mode: convergence check, %d replicates on the field data from random starts\n",
                   st.params.required_reps);
    else
        out.screen("mode: analysis of the field data\n");
}

void print_records(Output& out, const std::string& name, const LineVerdicts& v) {
    out.screen("records in %s: %lld line%s, %lld used, %lld skipped", name.c_str(), v.lines, v.lines == 1 ? "" : "s",
               v.used, v.skipped);
    if (v.skipped > 0) {
        out.screen(" (line%s", v.skipped == 1 ? "" : "s");
        for (std::size_t i = 0; i < v.first_skipped.size(); ++i)
            out.screen("%s %lld", i == 0 ? "" : ",", v.first_skipped[i]);
        const long long more = v.skipped - static_cast<long long>(v.first_skipped.size());
        if (more > 0) out.screen(" and %lld more", more);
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
    // A file of millions of unusable lines gets the first reports and a count.
    st->setup().options.cap_line_warnings = true;
    LineVerdicts verdicts(out, screen);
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
    verdicts.pass_on();

    std::vector<std::string> warnings;
    check_parameter_text(options.params_file, warnings);
    const bool data_wanted = !(parameters_read && st->params.check_programme_accuracy == 'y');
    if (data_wanted) check_data_text(options.data_file, *st, parameters_read, warnings);
    const bool no_record = data_read && st->obs.n_records == 0;
    if (no_record)
        warnings.push_back(
            formatted("no usable record in %s: a record is four whole numbers (codon1 codon2 codon3 "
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
