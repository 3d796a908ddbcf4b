\name{qvx_design}
\alias{qvx_design}
\alias{print.qvx_design}
\title{A study design: how precise and how right estimates are at a sample size}
\description{
Simulates data sets from given haplotype frequencies and a clone-number
distribution (negative binomial, "Poisson" or conditional Poisson, cut at
\code{max_clones} and conditioned on at least one clone; minority clones
below the detection limit unseen when asked), fits each with the exact engine
and scores every estimated quantity against its true value: the haplotype
frequencies, the MOI parameters and the mean number of clones per infected
person, and the derived quantities (prevalence of each haplotype, mutant
frequency and prevalence at each codon, D, D' and r² between codons). The
numbers are those of the command \code{quorvex design} with the same
settings, to the last bit.
}
\usage{
qvx_design(freqs, people = 100, replicates = 100,
           moi = c("nbinom", "poisson", "cpoisson"), mean = 2, dispersal = 1,
           clonality_known = FALSE, lose_minority = FALSE, detection_limit = 0.1,
           max_clones = 10, data_type = 3, seed = 3, range = NULL, threads = 1)

\method{print}{qvx_design}(x, digits = 3L, ...)
}
\arguments{
  \item{freqs}{eight haplotype frequencies summing to 1, \code{"000"} to
    \code{"111"} (or named by those codes); 0 for haplotypes the data type
    leaves out.}
  \item{people}{people per simulated data set.}
  \item{replicates}{data sets of the whole run.}
  \item{moi}{family of the number of clones per person, drawn and fitted.}
  \item{mean, dispersal}{its parameters before truncation (the dispersal for
    the negative binomial only).}
  \item{clonality_known}{each person's number of clones recorded and used.}
  \item{lose_minority, detection_limit}{clones below the limit go unseen.}
  \item{max_clones}{largest number of clones (1 to 60).}
  \item{data_type}{haplotypes fitted, as the first line of the parameter file.}
  \item{seed}{seed of the engine's random source (R's is not used).}
  \item{range}{\code{c(A, B)}: fit only replicates A to B of the run (a
    shard; the data sets are those of the whole run).}
  \item{threads}{threads of each replicate's interval solves (0: one per
    core); the results do not depend on it.}
  \item{x}{a \code{qvx_design}.}
  \item{digits}{significant digits printed.}
  \item{...}{not used.}
}
\value{
An object of class \code{qvx_design}: data frames \code{replicates}
(\code{replicate rng_state max_log_likelihood kkt_violation}),
\code{estimates} (\code{replicate quantity item true_value estimate lower95
upper95 covered}) and \code{summary} (\code{quantity item replicates
true_value mean_estimate bias rmse mean_width covered coverage lower95
upper95}, the last two the Clopper-Pearson range of the coverage), and
\code{settings} (their canonical text).
}
\examples{
d <- qvx_design(c(0.5, 0, 0.2, 0, 0.2, 0, 0.1, 0), people = 40, replicates = 2,
                data_type = 2, mean = 1.5, dispersal = 2, max_clones = 5)
d$summary[d$summary$quantity == "frequency", ]
}
