// The single model state shared by every stage of a Quorvex run, together
// with the program's random source, its output facility and the fatal-stop
// exception. One instance exists per run (tests build their own) and it is
// always passed by reference.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "state/haplotype.h"
#include "state/observer.h"
#include "state/options.h"

namespace qvx {

// 15-bit linear congruential generator: s = s * 214013 + 2531011 (mod 2^32),
// yielding (s >> 16) & 0x7FFF. Every random value the program uses is one of
// these integers divided by 32768.0. `draws` counts every integer handed out
// so tests can see how many draws a stage spent.
struct Rng {
    std::uint32_t s = 0;
    long draws = 0;
    void seed(std::uint32_t value) { s = value; }
    int next() {
        s = s * 214013u + 2531011u;
        ++draws;
        return static_cast<int>((s >> 16) & 0x7FFFu);
    }
    double uniform() { return next() / 32768.0; }
};

// Everything the program prints goes through here: the screen (standard
// output) and the results file "QVXoutput.txt". Either stream can be pointed
// at a string buffer so tests can capture it byte for byte. Formats are
// printf formats, so numbers come out exactly as the C library prints them.
class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();

    // Capture: screen text goes to *screen_buffer, results-file text to
    // *file_buffer (once the results file is "opened").
    void capture(std::string* screen_buffer, std::string* file_buffer);

    // Opens the results file for writing (replacing an earlier one) and holds
    // an exclusive lock on it until it is closed; in capture mode it only
    // marks the file buffer as open. Returns false when the file cannot be
    // opened or another process holds the lock (the file is then left
    // untouched); every later file write is then skipped.
    bool open_results(const char* name);
    // Closes the results file. Returns false when it, or any write or flush
    // before it, failed (see results_error).
    bool close_results();
    bool results_open() const { return file_open_; }
    // Pushes what was written so far to the results file.
    void flush_results();
    // The process holding the lock on the results file when open_results
    // failed for that reason (-1 when it could not be told), else 0.
    long lock_holder() const { return lock_holder_; }
    // The system's error number of the first failure to open, write, flush
    // or close the results file (not counting a lock held elsewhere); 0 when
    // all went well.
    int results_error() const { return results_error_; }
    const std::string& results_name() const { return results_name_; }

    void screen(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void file(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The same line on the screen first, then in the results file.
    void both(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Flushes the screen; then, if an interrupt arrived, throws Interrupted.
    void flush();

    // Quiet mode leaves a stretch of screen lines out (the results file is
    // unaffected); a stop lifts it so its message is always seen.
    void set_muted(bool muted) { muted_ = muted; }

    // Sees every text as it is written, before it is written: the progress
    // line clears itself from the terminal, the run record keeps the last
    // message and counts warnings.
    enum class Stream { screen, file };
    using Tap = std::function<void(Stream, const std::string&)>;
    void set_tap(Tap tap) { tap_ = std::move(tap); }

    // One piece of text as it was written to one stream.
    struct Written {
        bool to_file = false;
        std::string text;
    };
    // While a log is set, every piece of text written is also appended to it,
    // results-file text even while the file is closed; replay() writes such
    // a log again, each piece to its stream, as if written afresh now.
    void record(std::vector<Written>* log) { record_ = log; }
    void replay(const std::vector<Written>& log);

private:
    void write_screen(const std::string& text);
    void write_file(const std::string& text);
    void note_results_error(int error);

    std::string* screen_buffer_ = nullptr;
    std::string* file_buffer_ = nullptr;
    std::FILE* file_ = nullptr;
    bool file_open_ = false;
    bool muted_ = false;
    Tap tap_;
    std::vector<Written>* record_ = nullptr;
    std::string results_name_;
    long lock_holder_ = 0;
    int results_error_ = 0;
};

// Interrupts (SIGINT, SIGTERM) only set a flag; the run notices it at its
// next screen line or flush, which happen many times a second, and unwinds
// with Interrupted so that the results file is completed and closed.
void install_interrupt_handlers();
void restore_interrupt_handlers();
// The signal received so far (0: none); clear_interrupt forgets it.
int pending_interrupt();
void clear_interrupt();

class Interrupted : public std::exception {
public:
    explicit Interrupted(int signal) : signal_(signal) {}
    int signal() const { return signal_; }
    const char* what() const noexcept override { return "Quorvex was interrupted"; }

private:
    int signal_;
};

// Thrown after the messages of a fatal stop have been printed. `main` catches
// it, closes the results file and exits with status 1.
class FatalStop : public std::exception {
public:
    const char* what() const noexcept override { return "Quorvex stopped after a fatal error"; }
};

// Largest number of clones the observation and probability tables hold, and
// the largest count whose log factorial is tabled.
inline constexpr int kMaxCloneSlot = 20;
inline constexpr int kLnFactorialTop = 5000;
// Sizes of the tables indexed by clone number (0..kMaxCloneSlot) and by the
// count whose log factorial is wanted (0..kLnFactorialTop, with a few spare
// entries that stay 0). The MOI distribution keeps room well beyond any
// clone number in use.
inline constexpr int kCloneSlots = kMaxCloneSlot + 1;
inline constexpr int kLnFactorialSlots = kLnFactorialTop + 9;
inline constexpr int kMoiSlots = 200;
// Largest number of clones the observations hold: the exact engine takes up
// to 60 clones per person, the classic engine stays at kMaxCloneSlot.
inline constexpr int kMaxObservedClones = 60;
inline constexpr int kObservedSlots = kMaxObservedClones + 1;

// Work tables of the fast likelihood evaluation: everything about a split of
// clones over the eight haplotypes that does not depend on the frequencies.
// Built on first use and rebuilt whenever anything it was built from differs.
struct SplitCache {
    // Splits grouped by clone number n and then by the blood genotype (cell)
    // they show; inside a group they keep the order of the plain enumeration,
    // so every cell of the probability table is summed in the same order.
    struct Table {
        std::vector<std::uint16_t> coefficient;  // index into coefficient_value
        std::vector<std::uint32_t> pairs;        // byte q: index of the counts of haplotypes 2q, 2q+1
        std::vector<std::uint32_t> group_start;  // (n - 1) * 27 + cell -> first split; end last
    };

    // What the tables were built from.
    bool valid = false;
    int max_clones = -1;
    char lose_minority_clones = 0;
    double detection_limit = 0.0;  // compared bit for bit
    double ln_factorial[kCloneSlots] = {};  // compared bit for bit

    bool tabled = false;  // all coefficients indexed (at most 65536 distinct values)
    bool finite = false;  // every coefficient finite
    std::vector<double> coefficient_value;  // exp of the log multinomial coefficients
    Table all;

    // The splits of `all` that give no clone to a haplotype in zero_mask:
    // the only ones that add anything while those frequencies are 0. The
    // few sets of zero frequencies met last, the latest first.
    struct Sparse {
        unsigned zero_mask = 0;
        Table table;
    };
    std::vector<Sparse> sparse;

    // Probability tables already filled from these split tables, keyed by the
    // exact bits of the eight frequencies: a search evaluates the same
    // frequencies again and again while only the clone-number parameters
    // move. Emptied whenever the split tables are rebuilt.
    struct Filled {
        std::uint64_t freq_bits[8] = {};
        std::uint64_t last_use = 0;
        double prob[27][20] = {};  // cell, clones - 1
    };
    std::vector<Filled> filled;
};

// Hits and misses of one of the caches below.
struct CacheCounts {
    long hits = 0;
    long misses = 0;
};

// Distributions of the number of clones per host already computed, keyed by
// the exact bits of everything the computation reads, with every line of
// output it wrote so that a reuse writes them again.
struct MoiCache {
    struct Entry {
        std::uint64_t mean_bits = 0;
        std::uint64_t disp_bits = 0;
        int distribution_type = 0;
        int max_clones = 0;
        std::uint64_t last_use = 0;
        double moi_freq[21] = {};
        std::vector<Output::Written> output;
    };
    std::vector<Entry> entries;
};

// Reuse of earlier results by the likelihood. Results are identical either
// way; `enabled` exists so tests can prove it. The counters are read by tests
// and benchmarks only.
struct LikelihoodReuse {
    bool enabled = true;
    std::size_t table_capacity = 32;
    std::size_t moi_capacity = 32;
    std::uint64_t clock = 0;  // orders uses, for evicting the least recently used
    CacheCounts tables;
    CacheCounts moi;
    MoiCache moi_cache;
};


// Haplotypes that take part in the analysis for each data type 1..4 (row 0
// is unused), in flat order i*4 + j*2 + k. 1: only the first codon varies;
// 2: the first two vary; 3: all eight; 4: a mutant first or second codon only
// occurs together with a mutant third codon.
inline constexpr bool kHaplotypeTakesPart[5][8] = {
    {false, false, false, false, false, false, false, false},
    {true, false, false, false, true, false, false, false},
    {true, false, true, false, true, false, true, false},
    {true, true, true, true, true, true, true, true},
    {true, true, false, true, false, true, false, true},
};

struct State {
    // How the run was asked for (files, seed, engine, optional outputs).
    RunOptions options;

    // Run parameters, read once from "QVXparameters.txt".
    int data_type = 0;
    int ML_precision = 0;
    int CI_precision = 0;
    int max_clones = 0;
    char lose_minority_clones = 0;
    double detection_limit = 0.0;
    char clonality_known = 0;
    int distribution_type = 0;
    char check_hillclimb = 0;
    char check_programme_accuracy = 0;
    char simulation_transmission_intensity = 0;
    int required_dataset_size = 0;
    int required_reps = 0;
    double CI_LnL_drop = 0.0;

    // Haplotype frequencies, indexed [codon 1][codon 2][codon 3], 0 wildtype.
    double freq[2][2][2] = {};
    char haplotype_included[2][2][2] = {};
    double saved_freq[2][2][2] = {};
    double true_freq[2][2][2] = {};
    double allele_CI[2][2][2][3] = {};  // lower limit, best estimate, upper limit
    double max_LnL = 0.0;
    int precision = 0;

    // Distribution of the number of clones per host (unknown clonality).
    double NB_mean = 0.0;
    double NB_disp = 0.0;
    double NB_mean_CI[3] = {};
    double NB_disp_CI[3] = {};
    double NB_disp_at_lower_mean = 0.0;
    double NB_disp_at_upper_mean = 0.0;
    // Exact engine: mean number of clones per infected person, lower limit,
    // estimate, upper limit.
    double mean_clones_CI[3] = {};
    double MOI_freq[kMoiSlots] = {};
    double MOI_freq_CI[kMoiSlots][3] = {};

    // Observations: counts by blood genotype [a][b][c] and number of clones.
    int observed[3][3][3][kObservedSlots] = {};
    int n_records = 0;
    // Digest of the data file as the first replicate read it; a later
    // replicate that reads other bytes stops the run.
    std::uint64_t data_digest = 0;
    bool data_digest_known = false;

    double Ln_factorial[kLnFactorialSlots] = {};

    // Run-level results kept across replicates.
    double CI_hits[2][2][2] = {};
    // Exact engine, accuracy check: the frequencies that generated the data
    // set, and per haplotype the intervals that held them.
    double generating_freq[2][2][2] = {};
    double CI_hits_generating[2][2][2] = {};
    double largest_LnL = 0.0;
    double lowest_LnL = 0.0;
    double lowest_estimate[2][2][2] = {};
    double highest_estimate[2][2][2] = {};
    int replicates_run = 0;

    Rng rng;
    Output out;
    RunObserver* observer = nullptr;  // null: nobody watches the run
    SplitCache split_cache;
    LikelihoodReuse reuse;
};

// Calls fn(h) in flat order for each haplotype not marked 'n' in
// haplotype_included (the mark Initialise gives those the data type leaves
// out).
template <typename Fn>
void for_each_included(const State& st, Fn&& fn) {
    for_each_haplotype([&](Haplotype h) {
        if (at(st.haplotype_included, h) != 'n') fn(h);
    });
}

// Ends the run: flushes the screen and throws FatalStop. Callers print their
// messages first.
[[noreturn]] void stop(State& st);

// Prints one message on the screen, then stops.
[[noreturn]] void fatal(State& st, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qvx
