\name{qvx_simulate}
\alias{qvx_simulate}
\alias{qvx_accuracy}
\alias{print.qvx_accuracy}
\title{Simulated data sets with known truth, and the accuracy of fits to them}
\description{
\code{qvx_simulate} draws people carrying clones whose haplotypes come from
given frequencies; each codon reads 0 when every clone is wildtype there, 2
when every clone is mutant and 1 otherwise (every clone is seen).
\code{qvx_accuracy} fits many such data sets with \code{\link{qvx_fit}} and
tabulates bias, root mean square error and how often the 95\% intervals hold
the true frequency, with the exact (Clopper-Pearson) range of that share.
}
\usage{
qvx_simulate(n, freqs, moi = "L", dispersal = NULL, max_clones = 20, seed = NULL)

qvx_accuracy(n, freqs, moi = "L", replicates = 20, dispersal = NULL,
             fit_moi = c("known", "cpoisson", "poisson", "nbinom"),
             max_clones = 20, engine = c("exact", "classic"), seed = NULL, ...)

\method{print}{qvx_accuracy}(x, digits = 3L, ...)
}
\arguments{
  \item{n}{people per data set.}
  \item{freqs}{eight haplotype frequencies summing to 1, in the order
    \code{"000"} to \code{"111"} or named by those codes.}
  \item{moi}{clones per person: \code{"L"} or \code{"H"} (the low and high
    transmission distributions of the engine's accuracy check), a vector of
    the chances of 1, 2, ... clones, or one number: the mean parameter of a
    Poisson (or, with \code{dispersal}, negative binomial) distribution
    conditioned on at least one clone and cut at \code{max_clones}.}
  \item{dispersal}{dispersal of the negative binomial.}
  \item{max_clones}{largest number of clones; also passed to the fit.}
  \item{seed}{seed of R's random numbers, or \code{NULL} to leave them.}
  \item{replicates}{number of data sets.}
  \item{fit_moi}{the \code{moi} of the fits; with \code{"known"} the
    simulated clone counts are given to the fit.}
  \item{engine}{the fits' engine.}
  \item{...}{further arguments of \code{\link{qvx_fit}}.}
  \item{x}{a \code{qvx_accuracy}.}
  \item{digits}{significant digits printed.}
}
\value{
\code{qvx_simulate}: a data frame \code{codon1}, \code{codon2},
\code{codon3}, \code{clones} with the attribute \code{truth} (the
frequencies and the distribution of clones).
\code{qvx_accuracy}: an object of class \code{qvx_accuracy}: \code{replicates}
(each data set's estimate, limits and whether they hold the truth),
\code{summary} (per haplotype: \code{truth}, \code{mean_estimate},
\code{bias}, \code{rmse}, \code{covered}, \code{replicates}, \code{coverage},
\code{coverage_lower}, \code{coverage_upper}) and \code{settings}.
}
\examples{
freqs <- c(0.3, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1)
head(qvx_simulate(100, freqs, moi = "H", seed = 1))
qvx_accuracy(100, freqs, moi = "L", replicates = 2, max_clones = 5, seed = 1)
}
