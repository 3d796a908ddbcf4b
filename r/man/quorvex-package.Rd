\name{quorvex-package}
\alias{quorvex-package}
\alias{quorvex}
\docType{package}
\title{Quorvex: haplotype frequencies and multiplicity of infection}
\description{
Maximum-likelihood estimates, with 95\% profile-likelihood intervals, of the
frequencies of the eight haplotypes of three dhfr codons of
\emph{Plasmodium falciparum} from blood samples that may carry several
clones, with the distribution of the number of clones per person. The
package runs the C++ engine of the Quorvex command-line program: a data
frame in (\code{\link{qvx_read}}), data frames out (\code{\link{qvx_fit}});
\code{\link{qvx_simulate}} and \code{\link{qvx_accuracy}} help design a
study. See \code{vignette("quorvex")}.
}
