/*
 * Keeps one self-overwriting progress line for a run. Each run event updates the replicate, stage
 * count, stage text or latest log-likelihood, then calls maybe_draw, which redraws at most every
 * 250 ms unless forced. line() builds the text, with an estimate of the time left from finished
 * replicates or from the current replicate's share of stages. Screen text from the run can wipe
 * the line first, and finish() either wipes it or leaves it ending in a newline.
 */
#include "cli/progress.h"

#include <algorithm>

namespace qvx {

namespace {

constexpr auto kRedraw = std::chrono::milliseconds(250);

// Rounds to the nearest second: 3725.4 gives "1:02:05" and 59.6 gives "1:00".
std::string clock_text(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// Any code other than the two named ones prints as three digits, so 12 gives "haplotype 012".
std::string held_name(int held) {
    if (held == kHeldMean) return "MOI mean";
    if (held == kHeldDispersal) return "dispersal";
    char code[4] = {static_cast<char>('0' + held / 100), static_cast<char>('0' + (held / 10) % 10),
                    static_cast<char>('0' + held % 10), '\0'};
    return std::string("haplotype ") + code;
}

}  // namespace

ProgressLine::ProgressLine(std::FILE* stream, bool clear_for_screen)
    : stream_(stream), clear_for_screen_(clear_for_screen) {}

// required_reps is the total shown as "of N" and used for the time left.
void ProgressLine::parameters_read(const RunView& st) { replicates_ = st.params.required_reps; }

// One stage for the climb, plus one per haplotype taking part for the data type (types outside 1
// to 4 use row 3), plus two, or one, when clonality is unknown. A hill-climb check counts only the
// climb. The draw is forced so a new replicate shows at once.
void ProgressLine::replicate_started(const RunView& st, int replicate) {
    replicate_ = replicate;
    replicate_start_ = Clock::now();
    stage_ = "climb";
    stages_done_ = 0;
    stages_ = 1;
    if (st.params.check_hillclimb != 'y') {
        for (int h = 0; h < 8; ++h)
            if (kHaplotypeTakesPart[st.params.data_type >= 1 && st.params.data_type <= 4 ? st.params.data_type : 3][h])
                ++stages_;
        if (st.params.clonality_known == 'n') stages_ += st.params.distribution_type == 0 ? 2 : 1;
    }
    have_likelihood_ = false;
    maybe_draw(true);
}

void ProgressLine::estimates_reported(const RunView& st) {
    // Reported estimates mark the climb, the first stage, as done.
    stages_done_ = 1;
    have_likelihood_ = true;
    log_likelihood_ = st.model.max_LnL;
    maybe_draw();
}

void ProgressLine::replicate_finished(const RunView& st, int) {
    log_likelihood_ = st.model.max_LnL;
    ++finished_;
    // The summed replicate times give the average used for the time left.
    finished_seconds_ += std::chrono::duration<double>(Clock::now() - replicate_start_).count();
    stages_done_ = stages_;
    stage_ = "finished";
    maybe_draw();
}

void ProgressLine::interval_started(const RunView&, int held) {
    stage_ = "interval for " + held_name(held);
    // Each interval start counts one stage, capped so the share never exceeds 1.
    stages_done_ = std::min(stages_done_ + 1, stages_);
    maybe_draw();
}

void ProgressLine::bootstrap_step(const RunView&, int done, int total) {
    stage_ = "goodness-of-fit bootstrap " + std::to_string(done) + " of " + std::to_string(total);
    maybe_draw();
}

void ProgressLine::profile_point(const RunView&, int, double, double log_likelihood) {
    have_likelihood_ = true;
    log_likelihood_ = log_likelihood;
    maybe_draw();
}

void ProgressLine::climb_pass(const RunView&, double best) {
    if (best > -1e199) {  // a pass that improved nothing leaves no value
        have_likelihood_ = true;
        log_likelihood_ = best;
    }
    maybe_draw();
}

std::string ProgressLine::line(Clock::time_point now) const {
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double in_replicate = std::chrono::duration<double>(now - replicate_start_).count();
    std::string text = "replicate " + std::to_string(replicate_) + " of " + std::to_string(replicates_) + ", " + stage_;
    if (have_likelihood_) {
        char ll[48];
        std::snprintf(ll, sizeof ll, ", log-likelihood %.4f", log_likelihood_);
        text += ll;
    }
    text += ", elapsed " + clock_text(elapsed);

    // Time per replicate from the finished ones, else from the share of the
    // current replicate's stages done so far.
    const double share = stages_ > 0 ? static_cast<double>(stages_done_) / stages_ : 0.0;
    double per_replicate = -1.0, current_left = -1.0;
    if (finished_ > 0) {
        per_replicate = finished_seconds_ / finished_;
        current_left = std::max(0.0, per_replicate - in_replicate);
    } else if (share > 0.0) {
        per_replicate = in_replicate / share;
        current_left = per_replicate - in_replicate;
    }
    // The estimate is shown only while the current replicate is unfinished. For replicate 3 of 10,
    // with two finished averaging 40 s and 15 s spent so far, the time left is 25 + 7 × 40 = 305
    // s, shown as "about 5:05 left".
    if (replicate_ > finished_ && per_replicate >= 0.0)
        text += ", about " + clock_text(current_left + (replicates_ - replicate_) * per_replicate) + " left";
    return text;
}

void ProgressLine::maybe_draw(bool force) {
    const Clock::time_point now = Clock::now();
    if (!force && now - last_draw_ < kRedraw) return;
    last_draw_ = now;
    const std::string text = line(now);
    // Spaces cover what is left of a longer earlier line.
    std::string padded = "\r" + text;
    if (text.size() < drawn_) padded += std::string(drawn_ - text.size(), ' ');
    std::fputs(padded.c_str(), stream_);
    std::fflush(stream_);
    // The drawn length is kept so the next draw or wipe can blank the rest.
    drawn_ = text.size();
    ever_drawn_ = true;
}

void ProgressLine::wipe() {
    // Nothing is drawn, so nothing is written.
    if (drawn_ == 0) return;
    std::fputs(("\r" + std::string(drawn_, ' ') + "\r").c_str(), stream_);
    std::fflush(stream_);
    drawn_ = 0;
}

void ProgressLine::text(Output::Stream stream, const std::string&) {
    // Only screen text wipes the line, and the next maybe_draw redraws it.
    if (stream == Output::Stream::screen && clear_for_screen_) wipe();
}

void ProgressLine::finish() {
    if (clear_for_screen_) {
        wipe();
    } else if (ever_drawn_) {
        maybe_draw(true);
        std::fputc('\n', stream_);
        std::fflush(stream_);
    }
}

}  // namespace qvx
