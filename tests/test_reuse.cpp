// Reuse of filled probability tables and of clone-number distributions: a run
// gives the same bytes with reuse on and off, and a reused distribution
// writes its warning lines again exactly as a fresh computation does.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "likelihood/likelihood.h"
#include "run/run.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using qvx::State;
using qvx::test::Captured;
using qvx::test::stops;

struct InProcessRun {
    int status = -1;
    std::string screen;
    std::string file;
    qvx::LikelihoodReuse reuse;
};

// Runs the golden case `name` on a scratch copy of its folder, in this
// process, with both streams captured.
InProcessRun run_case(const std::string& name, bool reuse) {
    const fs::path source = fs::path(QVX_SOURCE_DIR) / "tests" / "golden" / name;
    qvx::test::TempFolder scratch;
    for (const char* input : {"QVXparameters.txt", "QVXdatafile.txt"})
        if (fs::exists(source / input)) fs::copy_file(source / input, scratch / input);
    InProcessRun r;
    Captured cap;
    qvx::test::use_folder(*cap, scratch);
    cap->caches.reuse.enabled = reuse;
    r.status = qvx::run_program(*cap);
    r.screen = cap.screen;
    r.file = cap.file;
    r.reuse = cap->caches.reuse;
    return r;
}

class WholeRun : public ::testing::TestWithParam<const char*> {};

TEST_P(WholeRun, SameBytesWithReuseOnAndOff) {
    const InProcessRun off = run_case(GetParam(), false);
    const InProcessRun on = run_case(GetParam(), true);
    EXPECT_EQ(on.status, off.status);
    EXPECT_EQ(on.screen, off.screen);
    EXPECT_EQ(on.file, off.file);
    // Off means off; on must actually have reused something to prove anything.
    EXPECT_EQ(off.reuse.tables.hits + off.reuse.tables.misses + off.reuse.moi.hits + off.reuse.moi.misses, 0);
    EXPECT_GT(on.reuse.tables.hits, 0);
}

// Every golden case that climbs: both clonalities, the three distributions,
// lost clones, data types 2 to 4, all three modes, and a run that stops.
INSTANTIATE_TEST_SUITE_P(GoldenCases, WholeRun,
                         ::testing::Values("analysis_example", "convergence_example", "accuracy_example",
                                           "nb_lost_clones_type2", "known_clonality_type4", "poisson_unknown",
                                           "conditional_poisson_lost", "stop_unbounded_mean"));

// The same sequence of distributions and other output, computed afresh and
// with reuse: identical streams and distributions, bit for bit.
struct Step {
    int type;
    double mean;
    double disp;
    int max_clones;
    bool file_open;  // the results file is open for this step
};

struct Trace {
    std::string screen;
    std::string file;
    std::vector<std::uint64_t> moi_bits;
    qvx::LikelihoodReuse reuse;
};

Trace run_steps(const std::vector<Step>& steps, bool reuse) {
    Captured cap;
    State& st = *cap;
    st.caches.reuse.enabled = reuse;
    Trace t;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        if (s.file_open && !st.out.results_open()) {
            // Reopening empties the captured file: keep what it held.
            t.file += cap.file;
            st.out.open_results("QVXoutput.txt");
        } else if (!s.file_open) {
            st.out.close_results();
        }
        st.setup().distribution_type = s.type;
        st.model.NB_mean = s.mean;
        st.model.NB_disp = s.disp;
        st.setup().max_clones = s.max_clones;
        st.out.both("step %zu\n", i);
        qvx::moi_distribution(st.fit_context());
        for (int n = 0; n <= s.max_clones; ++n)
            t.moi_bits.push_back(std::bit_cast<std::uint64_t>(st.model.MOI_freq[n]));
    }
    t.file += cap.file;
    t.screen = cap.screen;
    t.reuse = st.caches.reuse;
    return t;
}

TEST(MoiReuse, ReplaysTruncationWarningsLikeAFreshComputation) {
    // Mean 3, dispersal 0.5, 8 clones: 8.6 percent of hosts carry more, so
    // every computation warns; mean 0.3, dispersal 3.2 warns nothing.
    const std::vector<Step> steps = {
        {0, 3.0, 0.5, 8, true},   // computed: warns
        {0, 0.3, 3.2, 8, true},   // computed: silent
        {0, 3.0, 0.5, 8, true},   // reused: warns again
        {0, 3.0, 0.5, 9, true},   // another max_clones: computed
        {1, 3.0, 0.5, 8, true},   // Poisson, same bits otherwise: computed, silent
        {0, 3.0, 0.5, 8, false},  // reused while the file is closed: nothing written
        {0, 0.3, 3.2, 8, true},   // reused: silent
        {0, 3.0, 0.5, 8, true},   // reused after the file reopened: warns
    };
    const Trace fresh = run_steps(steps, false);
    const Trace reused = run_steps(steps, true);
    EXPECT_EQ(reused.file, fresh.file);
    EXPECT_EQ(reused.screen, fresh.screen);
    EXPECT_EQ(reused.moi_bits, fresh.moi_bits);
    EXPECT_EQ(reused.reuse.moi.misses, 4);
    EXPECT_EQ(reused.reuse.moi.hits, 4);

    // The warnings are where a fresh computation puts them.
    const std::vector<std::string> lines = qvx::test::lines_of(fresh.file);
    std::vector<std::string> warned_after;
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (lines[i] == "may need to increase value of max_clones") warned_after.push_back(lines[i - 1]);
    EXPECT_EQ(warned_after, (std::vector<std::string>{"step 0", "step 2", "step 3", "step 7"}));
    EXPECT_EQ(fresh.screen.find("max_clones"), std::string::npos);
}

TEST(MoiReuse, AComputationThatStopsIsNotKept) {
    Captured plain;
    Captured cap;
    for (State* s : {&*plain, &*cap}) {
        s->setup().distribution_type = 0;
        s->model.NB_mean = 1.0;
        s->model.NB_disp = 170.0;  // Gamma(175) overflows
        s->setup().max_clones = 8;
    }
    plain->caches.reuse.enabled = false;
    EXPECT_TRUE(stops([&] { qvx::moi_distribution(plain->fit_context()); }));
    ASSERT_NE(plain.screen, "");
    // Twice on one state: the second call computes and stops again.
    EXPECT_TRUE(stops([&] { qvx::moi_distribution(cap->fit_context()); }));
    EXPECT_TRUE(stops([&] { qvx::moi_distribution(cap->fit_context()); }));
    EXPECT_EQ(cap.screen, plain.screen + plain.screen);
    EXPECT_EQ(cap.file, "");
    EXPECT_EQ(cap->caches.reuse.moi.misses, 2);
    EXPECT_EQ(cap->caches.reuse.moi.hits, 0);
    EXPECT_TRUE(cap->caches.reuse.moi_cache.entries.empty());
}

}  // namespace
