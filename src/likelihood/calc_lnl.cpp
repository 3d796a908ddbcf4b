// Log-likelihood of the observed blood genotypes. A host infected by n clones
// carries n independent draws from the eight haplotypes; the laboratory sees
// at each codon only wildtype, mutant or both. Every split of n clones over
// the haplotypes is enumerated, coded to the blood genotype it would show,
// and its multinomial probability accumulated; the observed counts are then
// scored, per clone number when it is known and through the MOI distribution
// when it is not.
#include <cmath>

#include "likelihood/calc_lnl_internal.h"
#include "likelihood/likelihood.h"

namespace qvx {

int codon_code(const FitContext& fit, int m, int n) {
    if (m == 0) return 0;
    if (m == n) return 2;
    if (fit.params.lose_minority_clones == 'y') {
        double share = static_cast<double>(m) / n;
        if (share < fit.params.detection_limit) return 0;
        if (share > 1.0 - fit.params.detection_limit) return 2;
    }
    return 1;
}

namespace {

[[noreturn]] void bad_split(const FitContext& fit, double P, const int (&c)[8]) {
    fit.out.screen("error...prob combination =%f\n", P);
    fit.out.screen("cycling i1=%d i2=%d i3=%d i4=%d i5=%d i6=%d i7=%d i8=%d\n", c[0], c[1], c[2], c[3], c[4], c[5],
                   c[6], c[7]);
    for_each_haplotype(
        [&](Haplotype h) { fit.out.screen("freq[%d][%d][%d]=%11.10f\n", h.i(), h.j(), h.k(), at(fit.model.freq, h)); });
    stop(fit.out);
}

void add_split(const FitContext& fit, ProbTable& prob, int n, const int (&c)[8]) {
    const int m1 = c[4] + c[5] + c[6] + c[7];
    const int m2 = c[2] + c[3] + c[6] + c[7];
    const int m3 = c[1] + c[3] + c[5] + c[7];
    const int a = codon_code(fit, m1, n);
    const int b = codon_code(fit, m2, n);
    const int cc = codon_code(fit, m3, n);
    double L = fit.Ln_factorial[n];
    for (int h = 0; h < 8; ++h) L = L - fit.Ln_factorial[c[h]];
    double P = std::exp(L);
    for_each_haplotype(
        [&](Haplotype h) { P = P * std::pow(at(fit.model.freq, h), static_cast<double>(c[h.index()])); });
    if (!(P >= 0.0 && P <= 1.0)) bad_split(fit, P, c);  // a NaN fails too
    prob[a][b][cc][n] += P;
}

bool excluded_haplotype_guard(const FitContext& fit) {
    for (int x = 0; x < Haplotype::kCount; ++x) {
        const Haplotype h(x);
        if (at(fit.model.haplotype_included, h) == 'n' && at(fit.model.freq, h) != 0.0) {
            fit.out.screen("error invoking calc_LnL... frequency of allele[%d][%d][%d]=%f but should be set to zero",
                           h.i(), h.j(), h.k(), at(fit.model.freq, h));
            return false;
        }
    }
    return true;
}

void check_classes(const FitContext& fit, ProbTable& prob) {
    for (int n = 1; n <= fit.params.max_clones; ++n) {
        double total = 0.0;
        int class_total = 0;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                for (int c = 0; c < 3; ++c) {
                    total += prob[a][b][c][n];
                    // A cell that holds every split of its clone number sums
                    // to 1 only up to rounding (a share on the detection
                    // limit puts all of them in one cell); it is allowed the
                    // same margin as the total below.
                    if (!(prob[a][b][c][n] >= 0.0 && prob[a][b][c][n] <= kEntryHigh))
                        fatal(fit.out, "prob[%d][%d][%d][%d] equals %.17g so lies outwith range 0.0 to 1.0\n", a, b, c,
                              n, prob[a][b][c][n]);
                    const int k = fit.obs.observed[a][b][c][n];
                    if (k < 0)
                        fatal(fit.out, "error in calc_lnL observed[%d][%d][%d][%d] is %d i.e. less than zero\n", a, b,
                              c, n, k);
                    // ln k! comes from the table, which ends at kLnFactorialTop.
                    if (k > kLnFactorialTop)
                        fatal(fit.out,
                              "error in calc_lnL observed[%d][%d][%d][%d] is %d i.e. more than %d, the largest count "
                              "whose log factorial is tabled\n",
                              a, b, c, n, k, kLnFactorialTop);
                    class_total += k;
                }
        // With known clonality ln N! of the class total is scored as well.
        if (fit.params.clonality_known == 'y' && class_total > kLnFactorialTop)
            fatal(fit.out,
                  "error in calc_lnL %d people carry %d clones i.e. more than %d, the largest count whose log "
                  "factorial is tabled\n",
                  class_total, n, kLnFactorialTop);
        if (!(total >= kSumLow && total <= kEntryHigh)) {  // a NaN fails too
            fit.out.screen("fatal error in function calc_LnL... total probability is %f so does not sum to unity\n",
                           total);
            fit.out.screen("value is %f\n", total);
            fit.out.screen("dumping a selection of diagnostic values to output.txt\n");
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    for (int c = 0; c < 3; ++c) fit.out.file("prob[%d][%d][%d][%d]=%f\n", a, b, c, n, prob[a][b][c][n]);
            dump_diagnoses(fit);
            stop(fit.out);
        }
    }
}

// Mixes the tables of every clone number into slot 1 over the distribution of
// clones per host.
//
// That distribution is only as exact as the gamma routine behind it, about
// 1e-8. When the probability of more than max_clones clones is smaller than
// that error, the raw total can come out just above 1; no tail is then folded
// and the conditioned distribution sums to 1 + 2e-8 or so (from 9 clones up at
// the starting values, mean 0.3 and dispersal 3.2). Its own check allows 1e-6.
// The two checks here are therefore measured against the distribution
// actually mixed: an entry may not exceed its total (which is what an entry
// of 1 in every table becomes, summed in the same order), and the mixture
// must keep that total to within 1e-10. Measured against 1 they would stop
// such runs at their first evaluation; measured against the distribution they
// still catch any fault of the mixing itself.
void mix_over_moi(const FitContext& fit, ProbTable& prob) {
    moi_distribution(fit);
    for (int n = 1; n <= fit.params.max_clones; ++n)
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                for (int c = 0; c < 3; ++c) {
                    if (n == 1)
                        prob[a][b][c][1] = prob[a][b][c][1] * fit.model.MOI_freq[1];
                    else
                        prob[a][b][c][1] = prob[a][b][c][n] * fit.model.MOI_freq[n] + prob[a][b][c][1];
                }
    double moi_total = 0.0;
    for (int n = 1; n <= fit.params.max_clones; ++n) moi_total += fit.model.MOI_freq[n];
    const double ceiling = moi_total > 1.0 ? moi_total : 1.0;
    double total = 0.0;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c) {
                if (!(prob[a][b][c][1] >= 0.0 && prob[a][b][c][1] <= ceiling))  // a NaN fails too
                    fatal(fit.out, "prob[%d][%d][%d][1] equals %f so lies outwith range 0.0 to 1.0\n", a, b, c,
                          prob[a][b][c][1]);
                total += prob[a][b][c][1];
            }
    const double drift = total - moi_total;
    if (!(drift >= -1e-10 && drift <= 1e-10))  // a NaN fails too
        fatal(fit.out,
              "ERROR from calc_LnL when clonality is not known... total probaility equals %f but should equal unity\n",
              total);
}

// The scored likelihood, or -1e30 through `impossible` when an observed blood
// genotype cannot arise at the current frequencies.
double score(const FitContext& fit, ProbTable& prob, bool& impossible, int& observations) {
    double LL = 0.0;
    impossible = false;
    observations = 0;
    if (fit.params.clonality_known == 'n') {
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                for (int c = 0; c < 3; ++c) {
                    const int k = fit.obs.observed[a][b][c][1];
                    const double p = prob[a][b][c][1];
                    if (p == 0.0 && k >= 1) {
                        fit.out.screen(
                            "Calc_LnL has encountered an impossible blood genotype so is returning a very lowLL\n");
                        impossible = true;
                        return -1e30;
                    }
                    LL = LL - fit.Ln_factorial[k];
                    if (k != 0) {
                        const double pk = std::pow(p, static_cast<double>(k));
                        // p^k can underflow to 0 although p > 0: take k ln p.
                        if (pk == 0.0)
                            LL = LL + k * std::log(p);
                        else
                            LL = LL + std::log(pk);
                    }
                    observations += k;
                }
    } else if (fit.params.clonality_known == 'y') {
        for (int n = 1; n <= fit.params.max_clones; ++n) {
            int class_total = 0;
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    for (int c = 0; c < 3; ++c) {
                        const int k = fit.obs.observed[a][b][c][n];
                        const double p = prob[a][b][c][n];
                        if (p == 0.0 && k >= 1) {
                            fit.out.screen("Calc_LnL has encountered an impossible blood genotype i.e.\n");
                            fit.out.screen("prob[%d][%d][%d][%d]=%f and\n", a, b, c, n, p);
                            fit.out.screen("and  observed[%d][%d][%d][%d] =%d\n", a, b, c, n, k);
                            fit.out.screen("so is returning a very lowLL\n");
                            impossible = true;
                            return -1e30;
                        }
                        LL = LL - fit.Ln_factorial[k];
                        if (k != 0) LL = LL + std::log(p) * k;
                        class_total += k;
                    }
            observations += class_total;
            LL = LL + fit.Ln_factorial[class_total];
        }
    } else {
        fatal(fit.out, "ERROR clonality must be y or n\n");
    }
    return LL;
}

using Filler = void (*)(const FitContext&, ProbTable&);

double evaluate(const FitContext& fit, Filler fill) {
    fit.out.flush();
    // The tables hold 1..kMaxCloneSlot clones; start-up refuses anything else.
    if (fit.params.max_clones < 1 || fit.params.max_clones > kMaxCloneSlot)
        fatal(fit.out, "ERROR max_clones is %d but must lie between 1 and %d\n", fit.params.max_clones, kMaxCloneSlot);
    if (!excluded_haplotype_guard(fit)) stop(fit.out);
    ProbTable prob;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c)
                for (int n = 1; n <= fit.params.max_clones; ++n) prob[a][b][c][n] = 0.0;
    fill(fit, prob);
    check_classes(fit, prob);
    if (fit.params.clonality_known == 'n') mix_over_moi(fit, prob);
    bool impossible = false;
    int observations = 0;
    double LL = score(fit, prob, impossible, observations);
    if (impossible) return LL;
    if (LL > 0.0) {
        fit.out.screen("Calc_LnL is about to return a Log Likelihood of %f ie greater than zero\n", LL);
        fatal(fit.out, "out of a total of %d observations\n", observations);
    }
    if (LL > -0.1 || LL < -9e200)
        fit.out.screen("WARNING Calc_LnL is about to return a suspicious Log Likelihood of %f\n", LL);
    return LL;
}

}  // namespace

void fill_prob_plain(const FitContext& fit, ProbTable& prob) {
    for_each_split(fit.params.max_clones, [&](int n, const int(&c)[8]) { add_split(fit, prob, n, c); });
}

double calc_LnL(const FitContext& fit) { return evaluate(fit, fill_prob_fast); }

double calc_LnL_plain(const FitContext& fit) { return evaluate(fit, fill_prob_plain); }

void dump_diagnoses(const FitContext& fit) {
    fit.out.screen("function dump_diagnoses is dumping some values of key variables to output.txt\n");
    fit.out.screen("******************************************\n");
    double total = 0.0;
    for_each_haplotype([&](Haplotype h) {
        fit.out.file("freq[%d][%d][%d]=%f\n", h.i(), h.j(), h.k(), at(fit.model.freq, h));
        fit.out.screen("freq[%d][%d][%d]=%f\n", h.i(), h.j(), h.k(), at(fit.model.freq, h));
        total += at(fit.model.freq, h);
    });
    fit.out.file("total freq is %f \n", total);
    fit.out.screen("******************************************\n");
}

}  // namespace qvx
