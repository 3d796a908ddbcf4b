// Progress of a long run on one line of standard error: replicate r of N,
// stage (climb, or the interval of which parameter), current
// log-likelihood, elapsed time and an estimate of the time left. Redrawn at
// most four times a second; it steps aside whenever the screen output is
// written to the same terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "state/observer.h"
#include "state/output.h"

namespace qvx {

class ProgressLine : public RunObserver {
public:
    // `clear_for_screen`: standard output shares the terminal, so the line
    // is wiped before screen text is written.
    ProgressLine(std::FILE* stream, bool clear_for_screen);

    void parameters_read(const RunView& st) override;
    void replicate_started(const RunView& st, int replicate) override;
    void estimates_reported(const RunView& st) override;
    void replicate_finished(const RunView& st, int replicate) override;
    void interval_started(const RunView& st, int held) override;
    void profile_point(const RunView& st, int held, double value, double log_likelihood) override;
    void climb_pass(const RunView& st, double best) override;
    void bootstrap_step(const RunView& st, int done, int total) override;

    void text(Output::Stream stream, const std::string& text);
    // Leaves the line: wiped on a terminal, ended with a newline elsewhere.
    void finish();

    // The line as it would be drawn now (for tests).
    std::string line(std::chrono::steady_clock::time_point now) const;

private:
    using Clock = std::chrono::steady_clock;
    void maybe_draw(bool force = false);
    void wipe();

    std::FILE* stream_;
    bool clear_for_screen_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point replicate_start_ = start_;
    Clock::time_point last_draw_{};
    std::size_t drawn_ = 0;  // length of the line on display (0: none)
    bool ever_drawn_ = false;

    int replicates_ = 0;
    int replicate_ = 0;
    int finished_ = 0;
    double finished_seconds_ = 0.0;  // time spent on finished replicates
    std::string stage_ = "starting";
    int stages_ = 1;       // stages of a replicate: the climb, then each interval
    int stages_done_ = 0;  // of the current replicate
    bool have_likelihood_ = false;
    double log_likelihood_ = 0.0;
};

}  // namespace qvx
