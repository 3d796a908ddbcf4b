// Whole runs of the built program, in each of its three modes (analysis of
// field data, convergence check, accuracy check), read back line by line.
//
// The numbers of a run cannot be known in advance, so the screen and the
// results file are checked for their structure exactly (which lines come, in
// which order, how many of each, with which number formats, on which stream)
// and for the consistency of their numbers: limits around their estimates,
// the same value printed in two places, scores and summaries recomputed from
// the per-replicate lines, the fitted MOI distribution recomputed from its
// printed parameters. Where a closed form exists (one clone per person, known
// clonality) the estimates and their limits are compared with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support.h"

namespace {

using qvx::test::lines_of;
using qvx::test::parameter_file;
using qvx::test::run_quorvex;
using qvx::test::RunResult;
using qvx::test::TempFolder;
using qvx::test::write_file;

// ---------------------------------------------------------------------------
// Run parameters and fixtures

struct Params {
    int data_type = 2;
    int ML_precision = 3;
    int CI_precision = 2;
    int max_clones = 3;
    char lose_minority_clones = 'n';
    const char* detection_limit = "0.1";
    char clonality_known = 'y';
    int distribution_type = 0;
    char check_hillclimb = 'n';
    char check_accuracy = 'n';
    char intensity = 'L';
    int dataset_size = 40;
    int required_reps = 1;

    bool convergence() const { return check_hillclimb == 'y'; }
    bool accuracy() const { return check_accuracy == 'y'; }
    bool unknown() const { return clonality_known == 'n'; }
    // An analysis always runs exactly one replicate, whatever the file says.
    int replicates() const {
        if (!convergence() && !accuracy()) return 1;
        return std::max(required_reps, 0);
    }
};

// The parameter file as users write it: each value followed by a comment.
std::string parameter_text(const Params& p) {
    auto num = [](int v, const char* comment) { return std::to_string(v) + "\t" + comment; };
    auto chr = [](char c, const char* comment) { return std::string(1, c) + ", " + comment; };
    return parameter_file(
        {num(p.data_type, "data type"), num(p.ML_precision, "ML precision"), num(p.CI_precision, "CI precision"),
         num(p.max_clones, "max clones"), chr(p.lose_minority_clones, "lose minority clones"),
         std::string(p.detection_limit) + " detection limit", chr(p.clonality_known, "clonality known"),
         num(p.distribution_type, "MOI distribution"), chr(p.check_hillclimb, "check hillclimb"),
         chr(p.check_accuracy, "check accuracy"), chr(p.intensity, "transmission intensity"),
         num(p.dataset_size, "simulated data set size"), num(p.required_reps, "replicates")});
}

// A data file from (record, how many times) pairs.
std::string data_text(const std::vector<std::pair<const char*, int>>& records) {
    std::string text;
    for (const auto& [record, times] : records)
        for (int n = 0; n < times; ++n) text += std::string(record) + "\n";
    return text;
}

// Two codons typed (data type 2), number of clones unknown.
const std::string kUnknownTwoCodons = data_text({{"0 0 0 99", 15},
                                                 {"2 0 0 99", 8},
                                                 {"0 2 0 99", 6},
                                                 {"2 2 0 99", 5},
                                                 {"1 0 0 99", 5},
                                                 {"0 1 0 99", 4},
                                                 {"1 1 0 99", 3},
                                                 {"1 2 0 99", 2},
                                                 {"2 1 0 99", 2}});

// Two codons typed, number of clones known (1 to 3).
const std::string kKnownTwoCodons = data_text({{"0 0 0 1", 8},
                                               {"2 0 0 1", 5},
                                               {"0 2 0 1", 4},
                                               {"2 2 0 1", 3},
                                               {"0 0 0 2", 3},
                                               {"1 0 0 2", 4},
                                               {"0 1 0 2", 3},
                                               {"1 1 0 2", 2},
                                               {"0 0 0 3", 2},
                                               {"2 1 0 3", 2},
                                               {"1 1 0 3", 2},
                                               {"1 2 0 3", 1}});

// Three codons typed with the five haplotypes of data type 4, clones known
// (1 to 4), so that a minority of one clone in four can go unseen.
const std::string kKnownFiveHaplotypes = data_text({{"0 0 0 1", 6},
                                                    {"0 0 2 1", 4},
                                                    {"0 2 2 1", 4},
                                                    {"2 0 2 1", 3},
                                                    {"2 2 2 1", 5},
                                                    {"0 0 1 2", 3},
                                                    {"0 1 2 2", 2},
                                                    {"1 0 2 3", 2},
                                                    {"1 1 1 3", 2},
                                                    {"0 0 0 4", 2},
                                                    {"2 2 2 4", 2},
                                                    {"0 0 1 4", 2}});

// Three codons typed, clones unknown, every haplotype present.
const std::string kUnknownThreeCodons = data_text({{"0 0 0 99", 10},
                                                   {"2 2 2 99", 10},
                                                   {"1 1 1 99", 6},
                                                   {"0 2 2 99", 6},
                                                   {"2 0 2 99", 4},
                                                   {"0 1 1 99", 3},
                                                   {"1 0 1 99", 3},
                                                   {"0 2 0 99", 2},
                                                   {"2 0 0 99", 2},
                                                   {"2 2 0 99", 2},
                                                   {"0 0 2 99", 2},
                                                   {"1 1 0 99", 2}});

// ---------------------------------------------------------------------------
// Matching lines against their printf formats

// Turns a printf format into a regular expression for exactly what it
// prints: literal text escaped, %d an integer, %f six decimals, %20.19f and
// %12.10f nineteen and ten decimals (those values are never short enough to
// be padded).
std::string format_regex(const std::string& format) {
    static const std::pair<const char*, const char*> kConversions[] = {{"%20.19f", R"((-?\d+\.\d{19}))"},
                                                                       {"%12.10f", R"((-?\d+\.\d{10}))"},
                                                                       {"%d", R"((-?\d+))"},
                                                                       {"%f", R"((-?\d+\.\d{6}))"}};
    std::string out;
    for (size_t i = 0; i < format.size();) {
        bool converted = false;
        for (const auto& [conversion, regex] : kConversions) {
            if (format.compare(i, std::strlen(conversion), conversion) == 0) {
                out += regex;
                i += std::strlen(conversion);
                converted = true;
                break;
            }
        }
        if (converted) continue;
        if (std::strchr("\\^$.|?*+()[]{}", format[i]) != nullptr) out += '\\';
        out += format[i++];
    }
    return out;
}

// Captured fields of `line` if it is exactly what `format` prints.
bool matches(const std::string& line, const std::string& format, std::vector<std::string>* fields = nullptr) {
    static std::map<std::string, std::regex> compiled;
    auto it = compiled.find(format);
    if (it == compiled.end()) it = compiled.emplace(format, std::regex(format_regex(format))).first;
    std::smatch m;
    if (!std::regex_match(line, m, it->second)) return false;
    if (fields != nullptr) {
        fields->clear();
        for (size_t g = 1; g < m.size(); ++g) fields->push_back(m[g].str());
    }
    return true;
}

struct Mismatch {
    std::string what;
};

// Reads a stream's lines in order; every line must be accounted for.
class Cursor {
public:
    Cursor(const std::vector<std::string>& lines, size_t begin, size_t end, std::string stream)
        : lines_(lines), pos_(begin), end_(end), stream_(std::move(stream)) {}

    bool done() const { return pos_ >= end_; }
    const std::string& peek() const { return lines_[pos_]; }
    const std::string& last() const { return lines_[pos_ - 1]; }
    void skip() { ++pos_; }

    std::vector<std::string> take(const std::string& format) {
        std::vector<std::string> fields;
        if (!take_if(format, &fields)) fail("expected \"" + format + "\"");
        return fields;
    }
    bool take_if(const std::string& format, std::vector<std::string>* fields = nullptr) {
        if (done() || !matches(peek(), format, fields)) return false;
        ++pos_;
        return true;
    }
    void finish() {
        if (!done()) fail("expected nothing more");
    }
    [[noreturn]] void fail(const std::string& why) const {
        throw Mismatch{stream_ + " line " + std::to_string(pos_ + 1) + ": " + why + ", found " +
                       (done() ? std::string("the end") : "\"" + peek() + "\"")};
    }

private:
    const std::vector<std::string>& lines_;
    size_t pos_;
    size_t end_;
    std::string stream_;
};

double number(const std::string& text) { return std::stod(text); }

std::string f6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// Haplotypes in their printing order, flat index h = i*4 + j*2 + k.
std::string hap(int h) {
    return "[" + std::to_string(h >> 2) + "][" + std::to_string((h >> 1) & 1) + "][" + std::to_string(h & 1) + "]";
}

bool included(int data_type, int h) {
    switch (data_type) {
        case 1:
            return h == 0 || h == 4;
        case 2:
            return h == 0 || h == 2 || h == 4 || h == 6;
        case 4:
            return h == 0 || h == 1 || h == 3 || h == 5 || h == 7;
        default:
            return true;
    }
}

// ---------------------------------------------------------------------------
// What one replicate reports

struct Interval {
    std::string best, lower, upper;
};

struct Replicate {
    int records = -1;
    int records_read = -1;  // the data reader's own total, field data only
    std::string max_LnL;
    std::string freq[8];
    std::string NB_mean, NB_disp, conditional_mean;
    std::vector<std::string> MOI;  // clone numbers 1..max_clones
    // What find_CI told on the screen, by haplotype.
    std::map<int, std::string> found_lower, found_upper;
    std::string NB_mean_upper, NB_mean_lower, NB_disp_upper, NB_disp_lower;
    Interval allele[8];
    Interval NB_mean_CI, NB_disp_CI;
    Interval MOI_mean;
    std::vector<Interval> MOI_CI;
    std::string true_freq[8];
    int score[8] = {};
    // Lines meant for both streams, as the screen shows them (the results
    // file must hold the same lines).
    std::vector<std::string> both;
};

struct Report {
    std::vector<Replicate> reps;
    std::vector<std::string> summary;  // screen lines after the last replicate
};

// Screen lines that the confidence-interval search and the climbs inside it
// print between the estimates and the interval report.
void take_search_line(Cursor& c, Replicate& rep) {
    std::vector<std::string> f;
    auto flat = [&f] { return std::stoi(f[0]) * 4 + std::stoi(f[1]) * 2 + std::stoi(f[2]); };
    if (c.take_if("searching for CI for allele[%d][%d][%d]") ||
        c.take_if("NOT searching for CI for invariant allele[%d][%d][%d]") ||
        c.take_if("lower CI for allele[%d][%d][%d] does not include zero") ||
        c.take_if("so the upper limit is essentially a poisson distribution") ||
        c.take_if("Hillclimb is breaking out of precision cycle no %d after %d iterations") ||
        c.take_if("Hillclimb having to ajdust frequencies because one has a value of %f") ||
        c.take_if("Calc_LnL has encountered an impossible blood genotype so is returning a very lowLL") ||
        c.take_if("Calc_LnL has encountered an impossible blood genotype i.e.") ||
        c.take_if("prob[%d][%d][%d][%d]=%f and") || c.take_if("and  observed[%d][%d][%d][%d] =%d") ||
        c.take_if("so is returning a very lowLL"))
        return;
    if (c.take_if("lower CI for allele[%d][%d][%d] includes zero", &f)) {
        rep.found_lower[flat()] = "0.000000";
    } else if (c.take_if("find_CI has found lower CI for allele[%d][%d][%d]=%f", &f)) {
        rep.found_lower[flat()] = f[3];
    } else if (c.take_if("upper CI for allele[%d][%d][%d] includes 1.0", &f)) {
        rep.found_upper[flat()] = "1.000000";
    } else if (c.take_if("find_CI has found upper CI for allele[%d][%d][%d]=%f", &f)) {
        rep.found_upper[flat()] = f[3];
    } else if (c.take_if("upper 95 percent CI for NB_mean is %f", &f)) {
        rep.NB_mean_upper = f[0];
    } else if (c.take_if("lower 95 percent CI for NB_mean is %f", &f)) {
        rep.NB_mean_lower = f[0];
    } else if (c.take_if("upper CI for neg. binomial dispersal parameter exceeds 20")) {
        rep.NB_disp_upper = "20.000000";
    } else if (c.take_if("upper 95 percent CI for NB_disp is %f", &f)) {
        rep.NB_disp_upper = f[0];
    } else if (c.take_if("lower 95 percent CI for NB_disp is %f", &f)) {
        rep.NB_disp_lower = f[0];
    } else if (!c.done() &&
               c.peek().rfind("WARNING Calc_LnL is about to return a suspicious Log Likelihood of ", 0) == 0) {
        c.skip();  // its value may be -inf, which no %f pattern matches
    } else {
        c.fail("expected a line of the confidence-interval search");
    }
}

// One replicate on the screen, from "best ML estimates found" on.
void parse_screen_replicate(Cursor& c, const Params& p, Replicate& rep) {
    c.take("best ML estimates found");
    rep.records = std::stoi(c.take(p.accuracy() ? "total no. of records in simulated dataset=%d"
                                                : "total no. of records in field data set=%d")[0]);
    rep.max_LnL = c.take("maximum log likelihood=%20.19f")[0];
    for (int h = 0; h < 8; ++h) rep.freq[h] = c.take("best estimate of freq" + hap(h) + "=%f")[0];
    if (p.unknown()) {
        rep.NB_mean = c.take("best estimate of Poisson or NB_mean=%12.10f")[0];
        if (p.distribution_type == 0) rep.NB_disp = c.take("best estimate of NB_disp=%f")[0];
        rep.conditional_mean = c.take("best estimate of conditional Poisson or NB_mean=%f")[0];
        for (int n = 1; n <= p.max_clones; ++n)
            rep.MOI.push_back(c.take("frequency of clonal multiplicity " + std::to_string(n) + " if %20.19f")[0]);
    }
    if (p.convergence()) return;

    while (!c.take_if("best estimates with 95 percent CI for allele frequencies are as follows"))
        take_search_line(c, rep);
    auto both = [&](const std::string& format) {
        std::vector<std::string> f = c.take(format);
        rep.both.push_back(c.last());
        return f;
    };
    for (int h = 0; h < 8; ++h) {
        auto f = both("allele" + hap(h) + " %f CI %f to %f");
        rep.allele[h] = {f[0], f[1], f[2]};
    }
    if (p.unknown()) {
        auto f = both("best estimate of NB or Poisson mean is %f with CI %f to %f");
        rep.NB_mean_CI = {f[0], f[1], f[2]};
        if (p.distribution_type == 0) {
            f = both("best estimate of NB dispersal parameter is %f with CI %f to %f");
            rep.NB_disp_CI = {f[0], f[1], f[2]};
            f = both("conditional mean of NB distribution is %f with 95 percent CI %f to %f");
            rep.MOI_mean = {f[0], f[1], f[2]};
            c.take("if fitting negative binomial distribution treat results with DEEP suspicion");
            c.take("because they do not investigate each combination of mean and dispersal within the CI");
            c.take("");
            both("freq of each clonal multiplicity with freq at each 95percent CI limit are as follows");
            for (int n = 1; n <= p.max_clones; ++n) {
                f = both("multiplicity " + std::to_string(n) + "  freq is %f with values at CI limits %f to %f");
                rep.MOI_CI.push_back({f[0], f[1], f[2]});
            }
        } else {
            both("fitted distribution is Poisson so there are no CI for dispersal parameter");
        }
    }
    if (p.accuracy()) {
        for (int h = 0; h < 8; ++h) {
            auto f = both("for haplotype" + hap(h) +
                          " best estimate is %f true freq is %f and whether falls into CI is %d ");
            if (f[0] != rep.allele[h].best)
                throw Mismatch{"accuracy line of haplotype " + hap(h) + " shows best estimate " + f[0] +
                               ", the interval " + rep.allele[h].best};
            rep.true_freq[h] = f[1];
            rep.score[h] = std::stoi(f[2]);
        }
    }
}

// Indices of the replicate headers ("\n Starting replicate number %d\n"),
// checked to count 1, 2, ... and to stand after an empty line.
std::vector<size_t> headers(const std::vector<std::string>& lines, const char* stream) {
    std::vector<size_t> at;
    std::vector<std::string> f;
    for (size_t n = 0; n < lines.size(); ++n) {
        if (!matches(lines[n], " Starting replicate number %d", &f)) continue;
        if (std::stoi(f[0]) != static_cast<int>(at.size()) + 1 || n == 0 || !lines[n - 1].empty())
            throw Mismatch{std::string(stream) + " line " + std::to_string(n + 1) + ": header out of place"};
        at.push_back(n);
    }
    return at;
}

Report parse_screen(const std::vector<std::string>& lines, const Params& p) {
    Report report;
    const std::vector<size_t> at = headers(lines, "screen");
    if (static_cast<int>(at.size()) != p.replicates())
        throw Mismatch{"screen shows " + std::to_string(at.size()) + " replicates, expected " +
                       std::to_string(p.replicates())};
    for (size_t r = 0; r < at.size(); ++r) {
        const size_t end = r + 1 < at.size() ? at[r + 1] - 1 : lines.size();
        Replicate rep;
        // Up to the end of the climb: initialisation, data file or simulation,
        // messages of the climb; none of it is this report's.
        size_t n = at[r] + 1;
        std::vector<std::string> f;
        while (n < end && lines[n] != "best ML estimates found") {
            if (matches(lines[n], "total no.of observations incorporated into analysis=%d", &f))
                rep.records_read = std::stoi(f[0]);
            ++n;
        }
        Cursor c(lines, n, end, "screen");
        parse_screen_replicate(c, p, rep);
        if (r + 1 < at.size()) {
            c.finish();
        } else {
            for (; !c.done(); c.skip()) report.summary.push_back(c.peek());
        }
        report.reps.push_back(std::move(rep));
    }
    if (at.empty() && lines.size() >= 3) {
        // No replicate: the summary closes the screen after the assumptions.
        report.summary.assign(lines.end() - 3, lines.end());
    }
    return report;
}

// Results-file lines that the confidence-interval search and the MOI
// distribution write before the interval report.
void take_file_search_line(Cursor& c, const Replicate& rep, const std::string& max_LnL, int& searching) {
    std::vector<std::string> f;
    if (c.take_if("searching for CI for allele[%d][%d][%d]", &f)) {
        searching = std::stoi(f[0]) * 4 + std::stoi(f[1]) * 2 + std::stoi(f[2]);
    } else if (c.take_if("current best estimate for freq is %f", &f)) {
        if (searching < 0 || f[0] != rep.allele[searching].best)
            c.fail("best estimate written by the search differs from the interval report");
    } else if (c.take_if("about to look for upper CI for NB_mean, ML is %f", &f)) {
        if (f[0] != max_LnL) c.fail("maximum log likelihood differs from " + max_LnL);
    } else if (c.take_if("NOT searching for CI for invariant allele[%d][%d][%d]") ||
               c.take_if("lower CI for allele[%d][%d][%d] includes zero") ||
               c.take_if("find_CI has found lower CI for allele[%d][%d][%d]=%f") ||
               c.take_if("upper CI for allele[%d][%d][%d] includes 1.0") ||
               c.take_if("find_CI has found upper CI for allele[%d][%d][%d]=%f") ||
               c.take_if("LL for NB_mean %f is %f") || c.take_if("about to look for lower CI for NB_mean")) {
    } else if (!c.take_if("may need to increase value of max_clones") ||
               !c.take_if("%f percentage of hosts have greater than max_clones")) {
        c.fail("expected a line of the confidence-interval search");
    }
}

void skip_truncation_warnings(Cursor& c) {
    while (c.take_if("may need to increase value of max_clones"))
        c.take("%f percentage of hosts have greater than max_clones");
}

// The results file must hold the replicate headers, the lines other stages
// write there, and exactly this report's file lines, in order.
void parse_file(const std::vector<std::string>& lines, const Params& p, const Report& screen) {
    const std::vector<size_t> at = headers(lines, "QVXoutput.txt");
    if (at.size() != screen.reps.size())
        throw Mismatch{"QVXoutput.txt holds " + std::to_string(at.size()) + " replicate headers"};
    if (!at.empty() && at[0] != 1) throw Mismatch{"QVXoutput.txt does not begin with the first replicate header"};
    if (at.empty() && !lines.empty()) throw Mismatch{"QVXoutput.txt is not empty"};
    for (size_t r = 0; r < at.size(); ++r) {
        const Replicate& rep = screen.reps[r];
        const size_t end = r + 1 < at.size() ? at[r + 1] - 1 : lines.size();
        Cursor c(lines, at[r] + 1, end, "QVXoutput.txt");
        if (p.convergence()) {
            skip_truncation_warnings(c);
            c.finish();
            continue;
        }
        int searching = -1;
        while (!c.done() && !matches(c.peek(), "allele[0][0][0] %f CI %f to %f"))
            take_file_search_line(c, rep, f6(number(rep.max_LnL)), searching);
        std::vector<std::string> both;
        auto take_both = [&](const std::string& format) {
            c.take(format);
            both.push_back(c.last());
        };
        for (int h = 0; h < 8; ++h) take_both("allele" + hap(h) + " %f CI %f to %f");
        if (p.unknown()) {
            take_both("best estimate of NB or Poisson mean is %f with CI %f to %f");
            if (p.distribution_type == 0) {
                take_both("best estimate of NB dispersal parameter is %f with CI %f to %f");
                skip_truncation_warnings(c);  // the distribution at the three points of the mean
                take_both("conditional mean of NB distribution is %f with 95 percent CI %f to %f");
                c.take("if fitting negative binomial distribution treat the following results with DEEP suspicion");
                c.take("because they do not investigate each combination of mean and dispersal within the CI");
                c.take("");
                take_both("freq of each clonal multiplicity with freq at each 95percent CI limit are as follows");
                for (int n = 1; n <= p.max_clones; ++n)
                    take_both("multiplicity " + std::to_string(n) + "  freq is %f with values at CI limits %f to %f");
            } else {
                take_both("fitted distribution is Poisson so there are no CI for dispersal parameter");
            }
        }
        if (p.accuracy())
            for (int h = 0; h < 8; ++h)
                take_both("for haplotype" + hap(h) +
                          " best estimate is %f true freq is %f and whether falls into CI is %d ");
        c.finish();
        if (both != rep.both)
            throw Mismatch{"replicate " + std::to_string(r + 1) + ": results lines differ from the screen's"};
    }
}

// ---------------------------------------------------------------------------
// Consistency of the numbers

// The MOI distribution from its parameters, computed independently: the
// family's probabilities for 0..max_clones, the tail folded into the last
// class, conditioned on at least one clone.
std::vector<double> reference_MOI(int distribution_type, double mean, double disp, int max_clones) {
    std::vector<double> p(max_clones + 1);
    for (int n = 0; n <= max_clones; ++n) {
        if (distribution_type == 2) {
            p[n] = n == 0 ? 0.0 : std::exp(n * std::log(mean) - std::lgamma(n + 1.0) - std::log(std::exp(mean) - 1.0));
        } else {
            double k = distribution_type == 1 ? 20.0 : disp;
            p[n] = std::exp(std::lgamma(n + k) - std::lgamma(n + 1.0) - std::lgamma(k) + k * std::log(k / (k + mean)) +
                            n * std::log(mean / (mean + k)));
        }
    }
    double total = 0.0;
    for (double v : p) total += v;
    if (total < 1.0) p[max_clones] += 1.0 - total;
    for (int n = 1; n <= max_clones; ++n) p[n] /= 1.0 - p[0];
    return p;
}

void expect_interval(const Interval& v, const std::string& what) {
    EXPECT_LE(number(v.lower), number(v.best)) << what;
    EXPECT_LE(number(v.best), number(v.upper)) << what;
}

void check_replicate(const Params& p, const Replicate& rep, int r) {
    SCOPED_TRACE("replicate " + std::to_string(r));
    EXPECT_EQ(rep.records, p.accuracy() ? p.dataset_size : rep.records_read);

    double total = 0.0;
    for (int h = 0; h < 8; ++h) {
        total += number(rep.freq[h]);
        if (!included(p.data_type, h)) {
            EXPECT_EQ(rep.freq[h], "0.000000") << hap(h);
        }
    }
    EXPECT_NEAR(total, 1.0, 8 * 5e-7);

    if (p.unknown()) {
        const double mean = number(rep.NB_mean);
        const double disp = p.distribution_type == 0 ? number(rep.NB_disp) : 0.0;
        EXPECT_GT(mean, 0.0);
        const std::vector<double> want = reference_MOI(p.distribution_type, mean, disp, p.max_clones);
        double sum = 0.0, conditional = 0.0;
        for (int n = 1; n <= p.max_clones; ++n) {
            const double got = number(rep.MOI[n - 1]);
            EXPECT_NEAR(got, want[n], 2e-5) << "clone number " << n;
            sum += got;
            conditional += n * got;
        }
        EXPECT_NEAR(sum, 1.0, 1e-6);
        // The plain sum of n times the frequency, not divided by anything.
        EXPECT_NEAR(number(rep.conditional_mean), conditional, 5e-7 + 1e-12);
    }
    if (p.convergence()) return;

    for (int h = 0; h < 8; ++h) {
        SCOPED_TRACE("allele" + hap(h));
        const Interval& a = rep.allele[h];
        EXPECT_EQ(a.best, rep.freq[h]);
        expect_interval(a, "haplotype interval");
        if (!included(p.data_type, h)) {
            EXPECT_EQ(a.lower, "0.000000");
            EXPECT_EQ(a.upper, "0.000000");
            EXPECT_EQ(rep.found_lower.count(h) + rep.found_upper.count(h), 0u);
        } else {
            EXPECT_EQ(rep.found_lower.count(h) ? rep.found_lower.at(h) : "(none)", a.lower);
            EXPECT_EQ(rep.found_upper.count(h) ? rep.found_upper.at(h) : "(none)", a.upper);
        }
    }
    if (p.unknown()) {
        EXPECT_NEAR(number(rep.NB_mean_CI.best), number(rep.NB_mean), 5e-7 + 1e-12);
        expect_interval(rep.NB_mean_CI, "mean of the MOI distribution");
        EXPECT_EQ(rep.NB_mean_CI.upper, rep.NB_mean_upper);
        EXPECT_EQ(rep.NB_mean_CI.lower, rep.NB_mean_lower);
        if (p.distribution_type == 0) {
            EXPECT_EQ(rep.NB_disp_CI.best, rep.NB_disp);
            expect_interval(rep.NB_disp_CI, "dispersal parameter");
            EXPECT_EQ(rep.NB_disp_CI.upper, rep.NB_disp_upper);
            EXPECT_EQ(rep.NB_disp_CI.lower, rep.NB_disp_lower);
            EXPECT_EQ(rep.MOI_mean.best, rep.conditional_mean);
            double sums[3] = {}, means[3] = {};
            for (int n = 1; n <= p.max_clones; ++n) {
                const Interval& m = rep.MOI_CI[n - 1];
                EXPECT_NEAR(number(m.best), number(rep.MOI[n - 1]), 5e-7 + 1e-12) << "clone number " << n;
                const double at[3] = {number(m.best), number(m.lower), number(m.upper)};
                for (int c = 0; c < 3; ++c) {
                    sums[c] += at[c];
                    means[c] += n * at[c];
                }
            }
            const double printed[3] = {number(rep.MOI_mean.best), number(rep.MOI_mean.lower),
                                       number(rep.MOI_mean.upper)};
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(sums[c], 1.0, p.max_clones * 5e-7 + 1e-6);
                EXPECT_NEAR(means[c], printed[c], p.max_clones * p.max_clones * 5e-7 + 1e-6);
            }
        }
    }
    if (p.accuracy()) {
        double truth = 0.0;
        for (int h = 0; h < 8; ++h) {
            SCOPED_TRACE("allele" + hap(h));
            const Interval& a = rep.allele[h];
            truth += number(rep.true_freq[h]);
            if (!included(p.data_type, h)) {
                // Held at zero: truth 0 and limits 0, so inside.
                EXPECT_EQ(rep.true_freq[h], "0.000000");
                EXPECT_EQ(rep.score[h], 1);
                continue;
            }
            // Both ends count as inside; a true value printed equal to a limit
            // cannot be judged from six decimals.
            if (rep.true_freq[h] == a.lower || rep.true_freq[h] == a.upper) continue;
            const double t = number(rep.true_freq[h]);
            EXPECT_EQ(rep.score[h], number(a.lower) <= t && t <= number(a.upper) ? 1 : 0);
        }
        EXPECT_NEAR(truth, 1.0, 8 * 5e-7);
    }
}

void check_summary(const Params& p, const Report& report) {
    const std::vector<std::string>& s = report.summary;
    if (!p.convergence() && !p.accuracy()) {
        EXPECT_TRUE(s.empty()) << "an analysis prints no run-level summary";
        return;
    }
    if (report.reps.empty()) {
        const std::vector<std::string> want = {"", "",
                                               "no replicates were run (required_reps is " +
                                                   std::to_string(p.required_reps) +
                                                   ") so there are no results to summarise"};
        EXPECT_EQ(s, want);
        return;
    }
    std::vector<std::string> want;
    if (p.convergence()) {
        double largest = -1e300, lowest = 1e300;
        double low[8], high[8];
        std::fill(low, low + 8, 1e300);
        std::fill(high, high + 8, -1e300);
        for (const Replicate& rep : report.reps) {
            largest = std::max(largest, number(rep.max_LnL));
            lowest = std::min(lowest, number(rep.max_LnL));
            for (int h = 0; h < 8; ++h) {
                low[h] = std::min(low[h], number(rep.freq[h]));
                high[h] = std::max(high[h], number(rep.freq[h]));
            }
        }
        want = {"", "",
                "Programe has run " + std::to_string(p.required_reps) +
                    " replicates to check it always converges on the same set of ML estimates",
                "irrespective of starting estimates of haplotype frequency",
                "largest ML was " + f6(largest) + " lowest was " + f6(lowest)};
        for (int h = 0; h < 8; ++h)
            want.push_back("lowest estimate of haplotype" + hap(h) + " was " + f6(low[h]) + " highest was " +
                           f6(high[h]));
    } else {
        for (int h = 0; h < 8; ++h) {
            int hits = 0;
            for (const Replicate& rep : report.reps) hits += rep.score[h];
            want.push_back("a proportion " + f6(static_cast<double>(hits) / p.required_reps) +
                           " of true haplotype[ii1][ii2][ii3] frequencies falls within 95 percent CI");
        }
    }
    EXPECT_EQ(s.size(), want.size());
    for (size_t n = 0; n < s.size() && n < want.size(); ++n) EXPECT_EQ(s[n], want[n]) << "summary line " << n + 1;
}

// Runs a case twice in a fresh folder; the two runs must agree byte for byte.
RunResult run_twice(const Params& p, const std::string& data) {
    TempFolder dir;
    write_file(dir / "QVXparameters.txt", parameter_text(p));
    if (!data.empty()) write_file(dir / "QVXdatafile.txt", data);
    RunResult first = run_quorvex(dir.path);
    RunResult second = run_quorvex(dir.path);
    EXPECT_EQ(first.status, second.status);
    EXPECT_TRUE(first.screen == second.screen) << "screen output differs between two runs";
    EXPECT_TRUE(first.results == second.results) << "QVXoutput.txt differs between two runs";
    return first;
}

// Parses and checks a completed run; returns what the screen reported.
Report check_run(const Params& p, const RunResult& run) {
    EXPECT_EQ(run.status, 0);
    Report report;
    const std::vector<std::string> screen = lines_of(run.screen);
    const std::vector<std::string> file = lines_of(run.results);
    EXPECT_TRUE(!run.screen.empty() && run.screen.back() == '\n') << "the screen ends with a line end";
    try {
        report = parse_screen(screen, p);
        parse_file(file, p, report);
    } catch (const Mismatch& m) {
        ADD_FAILURE() << m.what;
        return report;
    }
    for (size_t r = 0; r < report.reps.size(); ++r) check_replicate(p, report.reps[r], static_cast<int>(r) + 1);
    check_summary(p, report);
    static const std::regex kNotANumber(R"((^|[^A-Za-z])-?(inf|nan)($|[^A-Za-z]))");
    for (const std::string& line : screen) EXPECT_FALSE(std::regex_search(line, kNotANumber)) << line;
    for (const std::string& line : file) EXPECT_FALSE(std::regex_search(line, kNotANumber)) << line;
    return report;
}

// ---------------------------------------------------------------------------
// Whole runs in every mode

struct Case {
    const char* name;
    Params params;
    const std::string* data;  // nullptr: no data file (accuracy check)
};

Params analysis(int data_type, char clonality, int distribution, int max_clones) {
    Params p;
    p.data_type = data_type;
    p.clonality_known = clonality;
    p.distribution_type = distribution;
    p.max_clones = max_clones;
    return p;
}

Params lost_minority(Params p, const char* limit) {
    p.lose_minority_clones = 'y';
    p.detection_limit = limit;
    return p;
}

Params convergence(Params p, int reps) {
    p.check_hillclimb = 'y';
    p.required_reps = reps;
    return p;
}

Params accuracy(Params p, char intensity, int size, int reps) {
    p.check_accuracy = 'y';
    p.intensity = intensity;
    p.dataset_size = size;
    p.required_reps = reps;
    return p;
}

Params with_reps(Params p, int reps) {
    p.required_reps = reps;
    return p;
}

const Case kCases[] = {
    // Analysis of field data; the replicate count in the file is ignored.
    {"AnalysisKnownClonality", with_reps(analysis(2, 'y', 0, 3), 1000), &kKnownTwoCodons},
    {"AnalysisNegativeBinomial", analysis(2, 'n', 0, 3), &kUnknownTwoCodons},
    {"AnalysisPoisson", analysis(2, 'n', 1, 3), &kUnknownTwoCodons},
    {"AnalysisConditionalPoisson", analysis(2, 'n', 2, 3), &kUnknownTwoCodons},
    {"AnalysisKnownLostMinorityClones", lost_minority(analysis(4, 'y', 7, 4), "0.3"), &kKnownFiveHaplotypes},
    {"AnalysisNegativeBinomialLostMinorityClones", lost_minority(analysis(3, 'n', 0, 3), "0.4"), &kUnknownThreeCodons},
    // Convergence check from random starts.
    {"ConvergenceKnownClonality", convergence(analysis(2, 'y', 0, 3), 3), &kKnownTwoCodons},
    {"ConvergenceNegativeBinomial", convergence(lost_minority(analysis(2, 'n', 0, 3), "0.3"), 2), &kUnknownTwoCodons},
    {"ConvergenceConditionalPoissonOneReplicate", convergence(analysis(3, 'n', 2, 3), 1), &kUnknownThreeCodons},
    // Accuracy check on simulated data sets.
    {"AccuracyKnownClonality", accuracy(analysis(2, 'y', 0, 3), 'L', 40, 3), nullptr},
    // Eight haplotypes from people carrying about three clones each: several
    // intervals miss the truth, so the proportions are not all 1.
    {"AccuracyPoissonHighTransmission", accuracy(analysis(3, 'n', 1, 6), 'H', 60, 2), nullptr},
    {"AccuracyNegativeBinomialLostMinorityClones", accuracy(lost_minority(analysis(2, 'n', 0, 3), "0.3"), 'L', 60, 2),
     nullptr},
    {"AccuracyConditionalPoisson", accuracy(analysis(4, 'n', 2, 3), 'L', 60, 2), nullptr},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WholeRun : public ::testing::TestWithParam<Case> {};

TEST_P(WholeRun, ReportMatchesItsLayoutAndItsNumbersAgree) {
    const Case& c = GetParam();
    const RunResult run = run_twice(c.params, c.data ? *c.data : std::string());
    const Report report = check_run(c.params, run);
    EXPECT_EQ(static_cast<int>(report.reps.size()), c.params.replicates());
}

INSTANTIATE_TEST_SUITE_P(Modes, WholeRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Closed form: one clone per person, known clonality, first codon only. The
// likelihood is binomial, ln L(p) = ln C(N, m) + m ln p + (N - m) ln(1 - p)
// with m mutant people out of N, so the estimate is m / N and the interval
// holds every p with ln L(p) above the maximum less 2.

double binomial_LnL(int m, int N, double p) {
    return std::lgamma(N + 1.0) - std::lgamma(m + 1.0) - std::lgamma(N - m + 1.0) + m * std::log(p) +
           (N - m) * std::log(1.0 - p);
}

// The p on the side of the estimate given by lo..hi where ln L(p) = target.
double crossing(int m, int N, double target, double lo, double hi) {
    const bool rising = binomial_LnL(m, N, lo) < binomial_LnL(m, N, hi);
    for (int n = 0; n < 200; ++n) {
        const double mid = (lo + hi) / 2;
        if ((binomial_LnL(m, N, mid) > target) == rising)
            hi = mid;
        else
            lo = mid;
    }
    return (lo + hi) / 2;
}

TEST(EndToEnd, OneClonePerPersonMatchesTheBinomialClosedForm) {
    const int m = 12, N = 30;
    Params p = analysis(1, 'y', 0, 2);
    const std::string data = data_text({{"2 0 0 1", m}, {"0 0 0 1", N - m}});
    const RunResult run = run_twice(p, data);
    const Report report = check_run(p, run);
    ASSERT_EQ(report.reps.size(), 1u);
    const Replicate& rep = report.reps[0];

    // The climb ends on a grid of step 0.001 (ML precision 3) next to m / N.
    const double p_hat = static_cast<double>(m) / N;
    const double estimate = number(rep.freq[4]);
    EXPECT_NEAR(estimate, p_hat, 0.001 + 5e-7);
    EXPECT_NEAR(number(rep.freq[0]), 1.0 - estimate, 1e-6);
    // The maximum printed is the likelihood at the printed estimate, and no
    // point beats the closed-form maximum.
    const double max_LnL = number(rep.max_LnL);
    EXPECT_NEAR(max_LnL, binomial_LnL(m, N, estimate), 1e-5);
    EXPECT_LE(max_LnL, binomial_LnL(m, N, p_hat) + 1e-9);

    // Each limit is the outer end of a bisection bracket narrower than 0.001
    // around the crossing of the maximum less 2.
    const double target = max_LnL - 2.0;
    const double lower = crossing(m, N, target, 1e-9, p_hat);
    const double upper = crossing(m, N, target, p_hat, 1.0 - 1e-9);
    const Interval& mutant = rep.allele[4];
    EXPECT_LE(number(mutant.lower), lower + 5e-7);
    EXPECT_GT(number(mutant.lower) + 0.001 + 5e-7, lower);
    EXPECT_GE(number(mutant.upper), upper - 5e-7);
    EXPECT_LT(number(mutant.upper) - 0.001 - 5e-7, upper);
    const Interval& wildtype = rep.allele[0];
    EXPECT_LE(number(wildtype.lower), 1.0 - upper + 5e-7);
    EXPECT_GT(number(wildtype.lower) + 0.001 + 5e-7, 1.0 - upper);
    EXPECT_GE(number(wildtype.upper), 1.0 - lower - 5e-7);
    EXPECT_LT(number(wildtype.upper) - 0.001 - 5e-7, 1.0 - lower);
}

// ---------------------------------------------------------------------------
// Runs that stop: exit status 1, the reason last on the screen, and whatever
// was already written to the results file kept.

TEST(EndToEnd, MissingDataFileStopsWithStatusOne) {
    const RunResult run = run_twice(analysis(2, 'y', 0, 3), "");
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> screen = lines_of(run.screen);
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(screen.back(), "cannot open QVXdatafile QVXdatafile.txt for reading");
    EXPECT_EQ(run.results, "\n Starting replicate number 1\n");
}

// Every record shows wildtype only: the number of clones cannot be bounded
// from above, so the search for the upper limit of the mean gives up.
TEST(EndToEnd, UnboundedMeanNumberOfClonesStopsWithStatusOne) {
    Params p = analysis(1, 'n', 1, 3);
    p.ML_precision = 2;
    const RunResult run = run_twice(p, data_text({{"0 0 0 99", 20}}));
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> screen = lines_of(run.screen);
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(screen.back(), "probable error, CI for NB mean can exceed 5.000000");
    // The haplotype searches finished and wrote their lines; no interval
    // report followed.
    EXPECT_NE(run.results.find("searching for CI for allele[1][0][0]\n"), std::string::npos);
    EXPECT_EQ(run.results.find("\nallele[0][0][0] "), std::string::npos);
    EXPECT_EQ(run.screen.find("best estimates with 95 percent CI"), std::string::npos);
}

// With high transmission and at most 5 clones the simulator cannot place a
// person whose draw lies above 0.95; here that happens in the third data set.
// The first two replicates are reported in full and stay in the results file.
TEST(EndToEnd, AccuracyCheckStoppingMidRunKeepsEarlierReplicates) {
    Params p = accuracy(analysis(1, 'y', 0, 5), 'H', 8, 8);
    p.ML_precision = 2;
    const RunResult run = run_twice(p, "");
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> screen = lines_of(run.screen);
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(screen.back(), "error simulating data set..number of clones not found");
    EXPECT_EQ(run.screen.find("a proportion"), std::string::npos);

    const std::vector<std::string> file = lines_of(run.results);
    ASSERT_GE(file.size(), 2u);
    EXPECT_EQ(file[file.size() - 2], "");
    EXPECT_EQ(file.back(), " Starting replicate number 3");
    int scores = 0;
    for (const std::string& line : file)
        if (matches(line,
                    "for haplotype[%d][%d][%d] best estimate is %f true freq is %f and whether falls into CI is %d "))
            ++scores;
    EXPECT_EQ(scores, 16);
    // The completed replicates read back like those of a completed run.
    Params two = p;
    two.required_reps = 2;
    const size_t cut = run.screen.rfind("\n Starting replicate number 3\n");
    const size_t file_cut = run.results.rfind("\n Starting replicate number 3\n");
    ASSERT_NE(cut, std::string::npos);
    ASSERT_NE(file_cut, std::string::npos);
    Report report;
    try {
        std::vector<std::string> head = lines_of(run.screen.substr(0, cut));
        report = parse_screen(head, two);
        parse_file(lines_of(run.results.substr(0, file_cut)), two, report);
    } catch (const Mismatch& m) {
        FAIL() << m.what;
    }
    ASSERT_EQ(report.reps.size(), 2u);
    for (size_t r = 0; r < 2; ++r) check_replicate(two, report.reps[r], static_cast<int>(r) + 1);
    // Nothing follows the second replicate's scores before the third header.
    EXPECT_TRUE(report.summary.empty());
}

}  // namespace
