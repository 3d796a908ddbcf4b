// The drawing module of the report: scales, round ticks, domains, number
// formats and XML escaping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "report/svg.h"

namespace qvx::svg {
namespace {

// Frequencies of the analysis example mapped onto the haplotype plot's
// x range [138, 582] (an area from 130 to 590, inset 8 pixels each side);
// expected coordinates worked out by hand: 138 + 444 * f.
TEST(SvgScale, KnownEstimatesMapToExpectedCoordinates) {
    // Maps the domain 0..1 onto 138..582, so each case expects 138 + 444 * f as printed by num;
    // 0.277558 gives 261.235752, shown as 261.24, and 0.041452 gives 156.404688, shown as 156.4
    // once the trailing zero is dropped.
    const Scale x{0.0, 1.0, 138.0, 582.0};
    struct Case {
        double f;
        const char* expected;
    } cases[] = {
        {0.0, "138"},         {1.0, "582"},         {0.5, "360"},        {0.277558, "261.24"}, {0.041452, "156.4"},
        {0.065330, "167.01"}, {0.159831, "208.96"}, {0.029502, "151.1"}, {0.259776, "253.34"}, {0.25, "249"},
    };
    for (const Case& c : cases) EXPECT_EQ(num(x(c.f)), c.expected) << c.f;
}

TEST(SvgScale, ReversedRangeAndValuesOutsideHeldAtTheEnds) {
    const Scale y{-640.0, -636.0, 300.0, 100.0};  // y grows downwards
    // -638 is halfway and lands on 200; -700 and 0 lie outside the domain and are held at 300 and
    // 100, while NaN comes back as NaN rather than being held at an end.
    EXPECT_EQ(y(-640.0), 300.0);
    EXPECT_EQ(y(-636.0), 100.0);
    EXPECT_EQ(y(-638.0), 200.0);
    EXPECT_EQ(y(-700.0), 300.0);
    EXPECT_EQ(y(0.0), 100.0);
    EXPECT_TRUE(std::isnan(y(std::nan(""))));
}

TEST(SvgTicks, StepsAreOneTwoOrFiveTimesAPowerOfTen) {
    struct Case {
        double span;
        int target;
        double step;
    } cases[] = {{1.0, 5, 0.2},    {0.0013, 5, 0.0005}, {45.3, 5, 10.0}, {7.0, 5, 2.0},
                 {100.0, 4, 50.0}, {3.0, 3, 1.0},       {0.35, 6, 0.1},  {1e-6, 4, 5e-7}};
    // The cases fit the smallest step of 1, 2 or 5 times a power of ten not below span / target:
    // 100 / 4 = 25 gives 50, 0.0013 / 5 = 0.00026 gives 0.0005, and 3 / 3 = 1 stays 1.
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(nice_step(c.span, c.target), c.step) << c.span;
}

// Over assorted data ranges: every tick is a whole multiple of a round step,
// its label shows it exactly, the domain holds the data and ends on ticks.
TEST(SvgTicks, TicksAreRoundAndCoverTheDomain) {
    // The ranges include a single point (0.277 to 0.277) and zero to zero, where the domain must
    // still widen so that lo < hi.
    const double ranges[][2] = {{0.0, 1.0},  {-640.37, -636.9},  {0.0083, 0.0655}, {-0.00031, 0.00044}, {1.2, 20.0},
                                {0.5, 10.5}, {-642.1, -637.103}, {0.942, 3.103},   {0.277, 0.277},      {0.0, 0.0}};
    for (const auto& r : ranges) {
        Domain d = nice_domain(r[0], r[1], 5);
        EXPECT_LE(d.lo, r[0]);
        EXPECT_GE(d.hi, r[1]);
        EXPECT_LT(d.lo, d.hi);
        // The 1e-9 nudge keeps a step whose log10 falls just under a whole number from being given
        // a mantissa of 10 instead of 1.
        double mant = d.step / std::pow(10.0, std::floor(std::log10(d.step) + 1e-9));
        EXPECT_TRUE(std::fabs(mant - 1) < 1e-9 || std::fabs(mant - 2) < 1e-9 || std::fabs(mant - 5) < 1e-9) << d.step;
        std::vector<double> t = ticks(d.lo, d.hi, d.step);
        ASSERT_GE(t.size(), 2u) << r[0];
        // Between 2 and 12 ticks, with the first and last within a billionth of a step of the
        // domain ends.
        EXPECT_LE(t.size(), 12u);
        EXPECT_NEAR(t.front(), d.lo, d.step * 1e-9);
        EXPECT_NEAR(t.back(), d.hi, d.step * 1e-9);
        for (double v : t) {
            // Reading the label back checks that it shows the tick exactly and is a whole multiple
            // of the step.
            std::string label = tick_label(v, d.step);
            double shown = std::strtod(label.c_str(), nullptr);
            EXPECT_NEAR(shown, v, d.step * 1e-9) << label;
            double k = shown / d.step;
            EXPECT_NEAR(k, std::round(k), 1e-6) << label;
            EXPECT_NE(label, "-0");
        }
    }
}

TEST(SvgTicks, LabelsOfTheUnitInterval) {
    std::vector<std::string> labels;
    // Labels carry as many decimals as the step needs: step 0.2 gives one, so 0 shows as 0.0;
    // -1e-17 shows as 0.0, not -0.0.
    for (double v : ticks(0.0, 1.0, 0.2)) labels.push_back(tick_label(v, 0.2));
    EXPECT_EQ(labels, (std::vector<std::string>{"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}));
    EXPECT_EQ(tick_label(-638.0, 2.0), "-638");
    EXPECT_EQ(tick_label(0.0005, 0.0005), "0.0005");
    EXPECT_EQ(tick_label(-1e-17, 0.1), "0.0");
}

TEST(SvgText, EscapesMarkupCharactersAndControlCharacters) {
    // Escapes the five markup characters, turns a control byte such as \x01 into ?, and keeps tab
    // and non-ASCII bytes; titles and text go through the same escaping.
    EXPECT_EQ(escape("a<b & \"c\" 'd' >"), "a&lt;b &amp; &quot;c&quot; &#39;d&#39; &gt;");
    EXPECT_EQ(escape(std::string("x\x01y\tz", 5)), "x?y\tz");
    EXPECT_EQ(escape("µ"), "µ");
    Doc doc(100, 50, "t<&>");
    doc.text(10, 20, "1 < 2 & \"3\"");
    std::string s = doc.str();
    EXPECT_NE(s.find("<title>t&lt;&amp;&gt;</title>"), std::string::npos);
    EXPECT_NE(s.find(">1 &lt; 2 &amp; &quot;3&quot;</text>"), std::string::npos);
}

TEST(SvgNumbers, CoordinatesAreShortAndNeverNegativeZero) {
    // At most two decimals, trailing zeros dropped; -0.001 rounds to zero and prints as 0, never
    // -0.
    EXPECT_EQ(num(12.0), "12");
    EXPECT_EQ(num(12.346), "12.35");
    EXPECT_EQ(num(-0.001), "0");
    EXPECT_EQ(num(0.1), "0.1");
    EXPECT_EQ(num(-3.5), "-3.5");
}

TEST(SvgDoc, ElementsWithoutFiniteCoordinatesAreLeftOut) {
    Doc doc(100, 100, "t");
    const double nan = std::nan("");
    // Each call has a NaN or infinite coordinate or a negative width, so the document must hold no
    // circle, line or text and no nan or inf anywhere.
    doc.circle(nan, 5, 3, kInk);
    doc.line(0, 0, INFINITY, 1, kInk);
    doc.hwhisker(5, nan, 10, 3);
    doc.rect(0, 0, -1, 5, kInk);
    doc.text(nan, 1, "x");
    std::string s = doc.str();
    EXPECT_EQ(s.find("<circle"), std::string::npos);
    EXPECT_EQ(s.find("<text"), std::string::npos);
    EXPECT_EQ(s.find("<line"), std::string::npos);
    EXPECT_EQ(s.find("nan"), std::string::npos);
    EXPECT_EQ(s.find("inf"), std::string::npos);
}

// Axes put every label outside the plot area, on both sides.
TEST(SvgDoc, AxisLabelsStayOutsideThePlotArea) {
    Doc doc(400, 300, "t");
    Box area{90, 40, 280, 180};
    Domain yd = nice_domain(-642.7, -636.9, 4);
    // Both scales sit 8 pixels inside the area; y is reversed so the highest log-likelihood is
    // nearest the top.
    Scale x{0.0, 1.0, area.x + 8, area.right() - 8};
    Scale y{yd.lo, yd.hi, area.bottom() - 8, area.y + 8};
    plot_area(doc, area, x, ticks(0, 1, 0.2), y, ticks(yd.lo, yd.hi, yd.step));
    x_axis(doc, area, x, ticks(0, 1, 0.2), 0.2, "frequency");
    y_axis(doc, area, y, ticks(yd.lo, yd.hi, yd.step), yd.step, "log-likelihood");
    // At least 8 label boxes are required, so the checks below cannot pass on an empty list.
    ASSERT_GE(doc.text_boxes().size(), 8u);
    for (const Box& b : doc.text_boxes()) {
        EXPECT_FALSE(b.overlaps(area)) << b.x << "," << b.y;
        EXPECT_GE(b.x, 0.0);
        EXPECT_LE(b.right(), doc.width());
    }
}

}  // namespace
}  // namespace qvx::svg
