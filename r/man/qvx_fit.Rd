\name{qvx_fit}
\alias{qvx_fit}
\alias{print.qvx_fit}
\alias{summary.qvx_fit}
\alias{coef.qvx_fit}
\alias{confint.qvx_fit}
\alias{logLik.qvx_fit}
\alias{nobs.qvx_fit}
\alias{as.data.frame.qvx_fit}
\alias{plot.qvx_fit}
\title{Haplotype frequencies and multiplicity of infection by maximum likelihood}
\description{
Fits the frequencies of the eight haplotypes of three dhfr codons, and the
distribution of the number of clones per person, to blood samples that may
carry several clones, with the Quorvex engine (the same C++ code as the
\command{quorvex} command line). Returns the engine's tables as data frames.
}
\usage{
qvx_fit(data, moi = c("known", "nbinom", "poisson", "cpoisson"),
        lose_minority = FALSE, detection_limit = 0.2, max_clones = 20,
        engine = c("exact", "classic"), intervals = TRUE,
        ml_precision = 4, ci_precision = 2, seed = 3)

\method{print}{qvx_fit}(x, digits = 4L, ...)
\method{summary}{qvx_fit}(object, ...)
\method{coef}{qvx_fit}(object, ...)
\method{confint}{qvx_fit}(object, parm, level = 0.95, ...)
\method{logLik}{qvx_fit}(object, ...)
\method{nobs}{qvx_fit}(object, ...)
\method{as.data.frame}{qvx_fit}(x, row.names = NULL, optional = FALSE,
  what = c("haplotypes", "moi", "moi_distribution", "records", "profile"), ...)
\method{plot}{qvx_fit}(x, main = "Haplotype frequencies with 95\% intervals", ...)
}
\arguments{
  \item{data}{a data frame with one row per person: three codon columns
    (named \code{codon1}, \code{codon2}, \code{codon3}, or else the first three
    columns) coded 0 (wildtype only), 1 (mixed), 2 (mutant only) or missing
    (\code{NA}, \code{""}, \code{"."} or 99), and for \code{moi = "known"} a
    column \code{clones} (or \code{moi}) with each person's number of clones.
    A cell that is none of these is an error naming its row, column and value.}
  \item{moi}{number of clones per person: known for each person, or fitted as a
    negative binomial, Poisson or conditional Poisson distribution.}
  \item{lose_minority}{whether clones below \code{detection_limit} of a
    person's parasites go undetected.}
  \item{detection_limit}{within-person frequency below which a minority clone
    is not seen (below 0.5 when clones are lost).}
  \item{max_clones}{largest number of clones a person may carry: 1 to 60 for
    the exact engine, 1 to 20 for the classic one.}
  \item{engine}{\code{"exact"}: exact likelihood, maximised to its optimality
    conditions, profile limits at a fall of 1.92; \code{"classic"}: the
    fixed-step hill-climb and interval search of the classic program, digit
    for digit.}
  \item{intervals}{whether to search the 95\% profile intervals (the limits
    are \code{NA} without).}
  \item{ml_precision, ci_precision}{precision cycles of the classic engine's
    hill-climbs (steps 0.1, 0.01, ...); the exact engine does not use them.}
  \item{seed}{seed of the engine's random source.}
  \item{x, object}{a \code{qvx_fit}.}
  \item{digits}{significant digits printed.}
  \item{parm}{names (haplotype codes, MOI parameters) or positions of the
    parameters.}
  \item{level}{must be 0.95: the engine's intervals are 95\% intervals.}
  \item{row.names, optional}{as for \code{\link{as.data.frame}}.}
  \item{what}{which table \code{as.data.frame} returns.}
  \item{main}{title of the plot.}
  \item{...}{further arguments: graphical parameters for \code{plot}, unused
    elsewhere.}
}
\details{
Haplotype codes are \code{"000"} to \code{"111"}: codons 1, 2, 3 in order,
1 = mutant. The data are written to a temporary folder as the data file of
the command line and the engine runs there; its screen and results file are
kept as text (\code{fit$output}). The engine's warnings become R warnings; a
run the engine stops is an R error (class \code{qvx_error}) with its message.

The log-likelihood is the engine's, which includes the multinomial
coefficient over the distinct blood genotypes; its degrees of freedom are the
included haplotypes less one plus the MOI parameters (two for the negative
binomial, one for the Poisson families, none when clonality is known), so
\code{AIC} compares MOI families fitted to one data set.
}
\value{
An object of class \code{qvx_fit}, a list of
  \item{haplotypes}{\code{haplotype}, \code{included}, \code{estimate},
    \code{lower}, \code{upper}.}
  \item{moi}{\code{parameter} (\code{mean}, \code{dispersal} for the negative
    binomial, and \code{mean_clones_per_infected_person} with its own
    profile interval from the exact engine, or
    \code{mean_clones_at_limits_of_mean} from the classic one),
    \code{estimate}, \code{lower}, \code{upper}; no rows when clonality is
    known.}
  \item{moi_distribution}{\code{clones}, \code{freq} and, for the negative
    binomial, \code{freq_at_lower_limit}, \code{freq_at_upper_limit}: the
    fitted share of infected people carrying each number of clones.}
  \item{records}{one row per row of \code{data}: \code{row}, the codes as
    given, \code{status} (\code{"used"} or \code{"skipped"}), \code{reason},
    the codes after recoding.}
  \item{profile}{every point the interval search scored: \code{parameter},
    \code{value}, \code{log_likelihood}.}
  \item{derived}{exact engine: quantities derived from the fit
    (prevalence of each haplotype, frequency and prevalence of each mutant
    codon, linkage disequilibrium, mean number of clones) with their 95\%
    profile intervals: \code{quantity}, \code{item}, \code{estimate},
    \code{lower}, \code{upper}, \code{at_bound}.}
  \item{loglik, df, nobs}{maximum log-likelihood, free parameters, people
    used.}
  \item{settings, version, warnings, output}{the settings of the fit, the
    engine's version, its warnings and its screen and results text.}
}
\seealso{\code{\link{qvx_read}}, \code{\link{qvx_simulate}},
  \code{vignette("quorvex")}}
\examples{
data <- qvx_read(system.file("extdata", "QVXdatafile.txt", package = "quorvex"))
fit <- qvx_fit(data, moi = "nbinom", lose_minority = TRUE, max_clones = 10)
fit
confint(fit, c("000", "111"))
AIC(fit, qvx_fit(data, moi = "poisson", lose_minority = TRUE, max_clones = 10,
                 intervals = FALSE))
}
