\name{qvx_analyse}
\alias{qvx_analyse}
\alias{print.qvx_analysis}
\alias{coef.qvx_analysis}
\alias{logLik.qvx_analysis}
\title{Haplotype frequencies of any number of biallelic markers}
\description{
Estimates the frequencies of the \eqn{2^K} haplotypes of \eqn{K = 1} to 8
biallelic markers (for example dhfr codons 51, 59, 108 with dhps codons 437
and 540), and the distribution of the number of clones per person, from
blood samples that may carry several clones, with the engine of
\command{quorvex analyse}: the exact likelihood maximised to its
optimality conditions, profile-likelihood intervals (a fall of 1.92), and
the derived quantities with their intervals. At three markers it gives the
numbers of \code{qvx_fit(engine = "exact")}.
}
\usage{
qvx_analyse(data, markers, moi = NULL, lose_minority = FALSE,
            detection_limit = 0.2, max_clones = 20, clones = NULL,
            id = NULL, intervals = TRUE)

\method{print}{qvx_analysis}(x, ...)
\method{coef}{qvx_analysis}(object, ...)
\method{logLik}{qvx_analysis}(object, ...)
}
\arguments{
  \item{data}{a data frame with one row per sample.}
  \item{markers}{names of the marker columns, in haplotype order; each coded
    0 (wildtype only), 1 (mixed), 2 (mutant only) or missing (\code{NA},
    \code{""}, \code{"."} or 99). A cell that is none of these is an error
    naming its row, column and value.}
  \item{moi}{\code{"known"}, \code{"nbinom"}, \code{"poisson"} or
    \code{"cpoisson"}; by default \code{"known"} when \code{clones} is given,
    else \code{"nbinom"}.}
  \item{lose_minority}{whether clones below \code{detection_limit} of a
    person's clones go undetected.}
  \item{detection_limit}{share of a person's clones below which a minority
    is not seen (below 0.5).}
  \item{max_clones}{largest number of clones a person may carry, 1 to 60.}
  \item{clones}{name of the column of clone counts (missing: unknown), or
    \code{NULL}.}
  \item{id}{name of a column of sample ids used in messages, or \code{NULL}.}
  \item{intervals}{whether to compute the profile-likelihood intervals.}
  \item{x, object}{a \code{qvx_analysis}.}
  \item{...}{unused.}
}
\value{
A list of class \code{qvx_analysis} with the data frames \code{haplotypes}
(\code{haplotype code included estimate lower upper prevalence}), \code{moi}
(\code{parameter estimate lower upper}, unknown clonality),
\code{moi_distribution} (\code{clones freq}), \code{markers}
(\code{marker frequency prevalence}), \code{ld}
(\code{marker1 marker2 D Dprime r2}) and \code{derived}
(\code{quantity item estimate lower upper at_bound}), and \code{loglik},
\code{df}, \code{nobs}, \code{settings}, \code{version}. Limits are
\code{NA} without intervals.
}
\examples{
set.seed(1)
data <- data.frame(dhfr51 = sample(0:2, 40, TRUE), dhfr108 = sample(0:2, 40, TRUE))
fit <- qvx_analyse(data, c("dhfr51", "dhfr108"), max_clones = 6, intervals = FALSE)
fit$haplotypes
}
