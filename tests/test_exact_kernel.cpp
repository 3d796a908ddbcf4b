// The exact likelihood's recursions: values and gradients against those the
// engine computed before its kernel was rewritten (stored below), the same
// bits in every run and on every thread, the stop at the largest observed
// number of clones (known clonality: nothing changes, to the last bit) and
// at a negligible MOI tail (unknown clonality: within the stated 1e-15), and
// the analysis example printing the same estimates.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "exact/exact.h"
#include "run/run.h"
#include "support.h"

namespace qvx {
namespace {

// A model built by hand: all eight haplotypes (data type 3) or the five of
// data type 4, counts from a fixed congruential sequence on every pattern
// the model allows (people with 1 to 8 clones when clonality is known).
struct KernelCase {
    const char* name;
    bool type4;
    bool known;
    int family;
    bool lose;
    double limit;
    int max_clones;
    double mean, disp;
};

const double kFreq3[8] = {0.30, 0.05, 0.10, 0.05, 0.20, 0.05, 0.10, 0.15};
const double kFreq4[8] = {0.30, 0.10, 0.0, 0.25, 0.0, 0.15, 0.0, 0.20};

exact::Model kernel_model(const KernelCase& c) {
    exact::Model m;
    m.max_clones = c.max_clones;
    m.lose_minority_clones = c.lose;
    m.detection_limit = c.limit;
    m.clonality_known = c.known;
    m.distribution_type = c.family;
    const double* f = c.type4 ? kFreq4 : kFreq3;
    for (int h = 0; h < 8; ++h)
        if (f[h] > 0) m.haplotypes.push_back(h);
    m.counts.assign(c.max_clones + 1, {});
    unsigned s = 12345;
    auto next = [&]() {
        s = s * 1103515245u + 12345u;
        return (s >> 16) & 0x7fff;
    };
    for (int n = 1; n <= (c.known ? 8 : 1); ++n)
        for (int p = 0; p < exact::kPatterns; ++p) {
            const bool mixed = (p / 9) == 1 || ((p / 3) % 3) == 1 || (p % 3) == 1;
            if (c.known && n == 1 && mixed) continue;
            m.counts[n][p] = static_cast<int>(next() % 6);
        }
    m.constant = -3.0;
    exact::PatternChances chances(m);
    chances.compute(f);
    for (int n = 1; n <= c.max_clones; ++n)
        for (int p = 0; p < exact::kPatterns; ++p) {
            bool possible = false;
            for (int j = 1; j <= c.max_clones; ++j) possible = possible || chances.P(c.known ? n : j, p) > 0.0;
            if (!possible) m.counts[n][p] = 0;
        }
    return m;
}

exact::Point kernel_point(const KernelCase& c) {
    exact::Point x;
    for (int h = 0; h < 8; ++h) x.f[h] = (c.type4 ? kFreq4 : kFreq3)[h];
    x.mean = c.mean;
    x.disp = c.disp;
    return x;
}

// Log-likelihood and gradient as the engine computed them before the
// kernel was rewritten, at the cases' points.
struct Stored {
    KernelCase c;
    double LL;
    double f[8];
    double mean, disp;
};
const Stored kStored[] = {
    {{"unknown_nb_lost_20", false, false, 0, true, 0.2, 20, 2.5, 3.2},
     -244.20285160770698,
     {82.287229428528121, 273.32399866580943, 126.1324177603033, 265.45462661657791, 118.2039263743027,
      215.3532431374268, 218.44046420863407, 188.45619503073135},
     -7.9154695670710851,
     0.67522025289704213},
    {{"unknown_nb_lost_40", false, false, 0, true, 0.2, 40, 2.5, 3.2},
     -244.20284531604761,
     {82.287460676592318, 273.32423988842169, 126.13259572952465, 265.45482189223509, 118.20416154116734,
      215.35348753904464, 218.44064758755994, 188.45640084557468},
     -7.915444301750262,
     0.6752093778063637},
    {{"unknown_nb_lost_60", false, false, 0, true, 0.2, 60, 1.4, 0.7},
     -243.95965928776405,
     {81.05295990788207, 270.83252325732917, 124.02963084458035, 261.44034688232546, 115.60609436977148,
      211.98355510288332, 213.01148667447171, 183.56827702371362},
     -3.7830843256371596,
     6.3898487783957085},
    {{"known_lost_20", false, true, 0, true, 0.2, 20, 2.5, 3.2},
     -2684.7299473644462,
     {1382.3883037496271, 4075.8631909652931, 2712.0021857421966, 4444.0059044245199, 1799.8109515865015,
      3659.450041743969, 2547.1725128016847, 2796.2526123115613},
     0,
     0},
    {{"unknown_poisson_30", false, false, 1, false, 0.0, 30, 1.8, 20.0},
     -237.71589959590676,
     {63.859857956783003, 251.66590699129316, 109.59476430317514, 245.68469275176818, 97.723312604901821,
      190.92061109612536, 196.3143348119749, 165.10226199020303},
     -3.7539242355678928,
     0},
    {{"type4_cpoisson_lost_25", true, false, 2, true, 0.3, 25, 2.2, 1.0},
     -86.797259541816729,
     {67.130072141564838, 97.336269603696877, 0, 69.08445521421163, 0, 99.751963211716117, 0, 90.583131699295436},
     1.6021614346495869,
     0},
};

TEST(ExactKernel, ValuesAndGradientsAsBeforeTheRewrite) {
    for (const Stored& s : kStored) {
        SCOPED_TRACE(s.c.name);
        const exact::Model model = kernel_model(s.c);
        exact::PatternChances chances(model);
        exact::Gradient g;
        const double LL = exact::log_likelihood(model, chances, kernel_point(s.c), &g);
        EXPECT_NEAR(LL, s.LL, 1e-12 * std::fabs(s.LL));
        EXPECT_EQ(exact::log_likelihood(model, chances, kernel_point(s.c)), LL);  // with or without the gradient
        double scale = 0.0;
        for (int h = 0; h < 8; ++h) {
            EXPECT_NEAR(g.f[h], s.f[h], 1e-12 * std::fabs(s.f[h])) << "haplotype " << h;
            scale = std::max(scale, std::fabs(s.f[h]));
        }
        // The MOI derivatives are sums of terms of both signs: relative to
        // the scale of the gradient.
        EXPECT_NEAR(g.mean, s.mean, 1e-12 * scale);
        EXPECT_NEAR(g.disp, s.disp, 1e-12 * scale);
    }
}

// The same input gives the same bits: again on the same object, on a fresh
// one, and on two threads at once, each with its own object.
TEST(ExactKernel, SameBitsInEveryRunAndOnEveryThread) {
    for (const Stored& s : kStored) {
        SCOPED_TRACE(s.c.name);
        const exact::Model model = kernel_model(s.c);
        struct Result {
            double LL = 0.0;
            exact::Gradient g;
        };
        auto evaluate = [&](exact::PatternChances& chances, exact::Point x, Result& r) {
            x.f[0] += 0.01;  // somewhere else first, so nothing is left over from the point itself
            x.f[1] -= 0.01;
            exact::log_likelihood(model, chances, x, &r.g);
            r.LL = exact::log_likelihood(model, chances, kernel_point(s.c), &r.g);
        };
        exact::PatternChances mine(model);
        Result first, again, t1, t2;
        evaluate(mine, kernel_point(s.c), first);
        evaluate(mine, kernel_point(s.c), again);
        std::thread a([&] {
            exact::PatternChances own(model);
            evaluate(own, kernel_point(s.c), t1);
        });
        std::thread b([&] {
            exact::PatternChances own(model);
            evaluate(own, kernel_point(s.c), t2);
        });
        a.join();
        b.join();
        for (const Result* r : {&again, &t1, &t2}) {
            EXPECT_EQ(std::memcmp(&r->LL, &first.LL, sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(&r->g, &first.g, sizeof(exact::Gradient)), 0);
        }
    }
}

// With known clonality the likelihood does not involve max_clones: the
// recursion stops at the largest observed number of clones, and a whole fit
// with its intervals gives the same bits at max_clones 8 (the largest
// observed) as at 40. A chance above the stop is still there on request.
TEST(ExactKernel, KnownClonalityStopsAtLargestObservedCountWithTheSameBits) {
    for (bool lose : {false, true}) {
        SCOPED_TRACE(lose ? "lost clones" : "every clone seen");
        const KernelCase small{"small", false, true, 0, lose, 0.2, 8, 1.0, 1.0};
        KernelCase large = small;
        large.max_clones = 40;
        const exact::Model a = kernel_model(small), b = kernel_model(large);
        exact::PatternChances chances(b);
        exact::Gradient ga, gb;
        exact::PatternChances chances_a(a);
        const double LLa = exact::log_likelihood(a, chances_a, kernel_point(small), &ga);
        const double LLb = exact::log_likelihood(b, chances, kernel_point(large), &gb);
        EXPECT_EQ(chances.layers(), 8);
        EXPECT_EQ(LLa, LLb);
        EXPECT_EQ(std::memcmp(&ga, &gb, sizeof ga), 0);
        exact::PatternChances full(b);
        full.compute(kernel_point(large).f);
        for (int p = 0; p < exact::kPatterns; ++p) EXPECT_EQ(chances.P(40, p), full.P(40, p)) << "pattern " << p;

        const exact::Fit fa = exact::maximise(a), fb = exact::maximise(b);
        EXPECT_EQ(fa.LL, fb.LL);
        EXPECT_EQ(std::memcmp(fa.x.f, fb.x.f, sizeof fa.x.f), 0);
        for (int h : {0, 5}) {
            const exact::Interval ia = exact::profile_interval(a, fa, exact::Quantity::frequency, h);
            const exact::Interval ib = exact::profile_interval(b, fb, exact::Quantity::frequency, h);
            EXPECT_EQ(ia.lower.value, ib.lower.value) << "haplotype " << h;
            EXPECT_EQ(ia.upper.value, ib.upper.value) << "haplotype " << h;
        }
    }
}

// With unknown clonality the recursion stops once the people with more
// clones than those summed could move the log-likelihood by at most 1e-15
// of its value. The full sum over every number of clones, computed here
// from the MOI distribution and the chances, differs by no more (and a few
// roundings); a heavy tail runs to max_clones.
TEST(ExactKernel, UnknownClonalityStopsWhereTheTailIsNegligible) {
    struct Row {
        KernelCase c;
        bool stops_early;
    };
    const Row rows[] = {
        {{"poisson_mean_1.8", false, false, 1, false, 0.0, 40, 1.8, 20.0}, true},
        {{"nb_lost_mean_1.2", false, false, 0, true, 0.2, 40, 1.2, 5.0}, true},
        {{"cpoisson_type4_lost", true, false, 2, true, 0.3, 30, 2.2, 1.0}, true},
        {{"nb_heavy_tail", false, false, 0, true, 0.2, 30, 6.0, 0.5}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.c.name);
        const exact::Model model = kernel_model(r.c);
        exact::PatternChances chances(model);
        const exact::Point x = kernel_point(r.c);
        const double LL = exact::log_likelihood(model, chances, x);
        if (r.stops_early)
            EXPECT_LT(chances.layers(), r.c.max_clones);
        else
            EXPECT_EQ(chances.layers(), r.c.max_clones);
        const exact::Moi moi = exact::moi_distribution(r.c.family, r.c.max_clones, x.mean, x.disp, false);
        double full = model.constant;
        for (int p = 0; p < exact::kPatterns; ++p) {
            if (model.counts[1][p] == 0) continue;
            double R = 0.0;
            for (int n = 1; n <= r.c.max_clones; ++n) R += moi.q[n] * chances.P(n, p);
            full += model.counts[1][p] * std::log(R);
        }
        EXPECT_NEAR(LL, full, 1e-15 * std::fabs(full) + 8 * std::numeric_limits<double>::epsilon() * std::fabs(full));
    }
}

// Every line the analysis example printed before the kernel was rewritten
// is printed again, in order: the same text, every estimate the same at the
// printed precision, numbers printed to more digits within 1e-12, and the
// limits of intervals within one unit of their last digit. The optimality
// line only has to stay below 1e-8.
bool same_at_printed_precision(const std::string& want, const std::string& got) {
    std::size_t i = 0, j = 0;
    bool in_interval = false, optimality = false;
    while (i < want.size() && j < got.size()) {
        const bool number = std::isdigit(static_cast<unsigned char>(want[i])) &&
                            (i == 0 || !std::isalnum(static_cast<unsigned char>(want[i - 1])));
        if (!number) {
            if (want[i] != got[j]) return false;
            if (want.compare(i, 3, "CI ") == 0) in_interval = true;
            if (want.compare(i, 18, "conditions met to ") == 0) optimality = true;
            ++i;
            ++j;
            continue;
        }
        char* end_want = nullptr;
        char* end_got = nullptr;
        const double a = std::strtod(want.c_str() + i, &end_want);
        const double b = std::strtod(got.c_str() + j, &end_got);
        const std::string text_a(want.c_str() + i, static_cast<const char*>(end_want));
        const std::string text_b(got.c_str() + j, static_cast<const char*>(end_got));
        const std::size_t point = text_a.find('.');
        const std::size_t decimals = point == std::string::npos ? 0 : text_a.size() - point - 1;
        if (optimality) {
            if (!(b < 1e-8)) return false;
        } else if (decimals > 6) {
            if (!(std::fabs(a - b) <= 1e-12 * std::fabs(a))) return false;
        } else if (in_interval) {
            if (!(std::fabs(a - b) <= 1.01 * std::pow(10.0, -static_cast<double>(decimals)))) return false;
        } else if (text_a != text_b) {
            return false;
        }
        i = static_cast<std::size_t>(end_want - want.c_str());
        j = static_cast<std::size_t>(end_got - got.c_str());
    }
    return i == want.size() && j == got.size();
}

void expect_lines_in_order(const std::string& want, const std::string& got, const char* what) {
    SCOPED_TRACE(what);
    const std::vector<std::string> w = test::lines_of(want), g = test::lines_of(got);
    std::size_t at = 0;
    for (const std::string& line : w) {
        std::size_t k = at;
        while (k < g.size() && !same_at_printed_precision(line, g[k])) ++k;
        if (k == g.size()) {
            ADD_FAILURE() << "not printed (or changed) after line " << at << ": " << line;
            return;
        }
        at = k + 1;
    }
}

TEST(ExactKernel, AnalysisExamplePrintsTheSameEstimates) {
    const std::filesystem::path source(QVX_SOURCE_DIR);
    test::TempFolder dir;
    for (const char* name : {"QVXparameters.txt", "QVXdatafile.txt"})
        std::filesystem::copy_file(source / "examples" / "analysis" / name, dir / name);
    test::Captured m;
    test::use_folder(*m, dir);
    m->setup().options.engine = Engine::exact;
    ASSERT_EQ(run_program(*m), 0);
    const std::filesystem::path stored = source / "tests" / "fixtures" / "exact_analysis";
    expect_lines_in_order(test::read_file(stored / "screen.expected"), m.screen, "screen");
    expect_lines_in_order(test::read_file(stored / "results.expected"), m.file, "results file");
}

// The comparison itself: what it lets pass and what it catches.
TEST(ExactKernel, PrintedPrecisionComparison) {
    struct Row {
        const char* want;
        const char* got;
        bool same;
    };
    const Row rows[] = {
        {"best estimate of freq[0][0][0]=0.278541", "best estimate of freq[0][0][0]=0.278541", true},
        {"best estimate of freq[0][0][0]=0.278541", "best estimate of freq[0][0][0]=0.278542", false},
        {"maximum log likelihood=-636.7929292038022595079", "maximum log likelihood=-636.7929292038021000000", true},
        {"maximum log likelihood=-636.7929292038022595079", "maximum log likelihood=-636.7929292138022595079", false},
        {"allele[0][0][0] 0.278541 CI 0.216867 to 0.344888", "allele[0][0][0] 0.278541 CI 0.216868 to 0.344887", true},
        {"allele[0][0][0] 0.278541 CI 0.216867 to 0.344888", "allele[0][0][0] 0.278541 CI 0.216869 to 0.344888", false},
        {"allele[0][0][0] 0.278541 CI 0.216867 to 0.344888", "allele[0][0][0] 0.278540 CI 0.216867 to 0.344888", false},
        {"optimality conditions met to 8.9e-17 (relative)", "optimality conditions met to 3.1e-12 (relative)", true},
        {"optimality conditions met to 8.9e-17 (relative)", "optimality conditions met to 2.0e-08 (relative)", false},
        {"Record 12 being included", "Record 13 being included", false},
    };
    for (const Row& r : rows) EXPECT_EQ(same_at_printed_precision(r.want, r.got), r.same) << r.want << " | " << r.got;
}

}  // namespace
}  // namespace qvx
